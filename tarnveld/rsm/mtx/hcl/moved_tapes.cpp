#include "tarnveld/rsm/mtx/hcl/moved_tapes.h"

#include <algorithm>
#include <optional>
#include <ostream>

#include "core/common/error.h"
#include "core/common/stop_request.h"
#include "tarnveld/rsm/mtx/hcl/log_stream.h"
#include "tarnveld/rsm/mtx/hcl/section_steps.h"

namespace Hcl {

namespace {

// Whether the library reports the element full, read once more when the read fails; nothing
// when it fails twice, with LastError keeping the error.
std::optional<bool> ReadFullness(Mtx::Container& element) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    bool full = false;
    Guarded([&] { full = element.IsFull(); });
    if (!LastError.Failed()) return full;
  }
  return std::nullopt;
}

}  // namespace

MovedTapes::MovedTapes(Mtx::Changer& changer) : MovedTapes(changer, nullptr, nullptr, false) {}

MovedTapes::MovedTapes(Mtx::Changer& changer, std::shared_ptr<Mtx::DriveSlot> driveSlot,
                       std::function<std::shared_ptr<Mtx::Drive>()> drive, bool ejectBeforeUnmount)
    : changer_(changer),
      driveSlot_(std::move(driveSlot)),
      drive_(std::move(drive)),
      ejectBeforeUnmount_(ejectBeforeUnmount) {}

void MovedTapes::Note(const std::shared_ptr<Mtx::Container>& from, const std::shared_ptr<Mtx::Container>& to) {
  // Where a tape went is read to its end: a stop of the run takes effect at the next command.
  const Common::CleanupCommands cleanup;
  const auto moved = std::find_if(tapes_.begin(), tapes_.end(), [&](const Tape& t) { return t.known && t.at == from; });
  std::size_t index = static_cast<std::size_t>(moved - tapes_.begin());
  if (moved == tapes_.end()) {
    // A tape that has not moved before: where it is now is where it started.
    tapes_.push_back(Tape{from, to, from, false, false, {}});
  } else {
    moved->before = from;
    moved->at = to;
    moved->known = false;
  }
  const Common::Error kept = LastError;
  Locate(index);
  LastError = kept;
}

bool MovedTapes::Locate(std::size_t index) {
  Tape& tape = tapes_[index];
  const std::optional<bool> arrived = ReadFullness(*tape.at);
  const std::optional<bool> stayed = arrived == true ? std::optional<bool>(false) : ReadFullness(*tape.before);
  if (arrived == true || stayed == true) {
    if (arrived != true) tape.at = tape.before;
    tape.known = true;
    tape.inNeither = false;
    if (tape.label.empty()) {
      try {
        tape.label = tape.at->GetMedia()->GetBarcode();
      } catch (const Common::Error&) {
        // Named without its label.
      }
    }
  } else {
    tape.known = false;
    tape.inNeither = arrived == false && stayed == false;
  }
  if (tape.known && tape.at == tape.origin) {
    tapes_.erase(tapes_.begin() + static_cast<std::ptrdiff_t>(index));
    return false;
  }
  return true;
}

bool MovedTapes::Relocate(std::size_t index) {
  if (tapes_[index].known) return true;
  const Common::Error kept = LastError;
  const bool away = Locate(index);
  LastError = kept;
  return away;
}

MovedTapes::Tape* MovedTapes::Find(const Mtx::Container& origin) {
  const auto tape =
      std::find_if(tapes_.begin(), tapes_.end(), [&](const Tape& t) { return t.origin.get() == &origin; });
  if (tape == tapes_.end() || !Relocate(static_cast<std::size_t>(tape - tapes_.begin()))) return nullptr;
  return &*tape;
}

bool MovedTapes::Away(const Mtx::Container& origin) { return Find(origin) != nullptr; }

bool MovedTapes::At(const Mtx::Container& origin, const Mtx::Container& place) {
  const Tape* tape = Find(origin);
  return tape != nullptr && tape->known && tape->at.get() == &place;
}

std::string MovedTapes::Place(const Mtx::Container& container) const {
  return (&container == driveSlot_.get() ? "drive slot '" : "slot '") + std::to_string(container.GetIndex()) + "'";
}

void MovedTapes::LibraryMove(const Tape& tape) {
  Guarded([&] { changer_.MoveMedia(tape.at->GetIndex(), tape.origin->GetIndex()); });
}

void MovedTapes::PutBack(const Mtx::Container& origin, bool mayUnload) {
  const Common::CleanupCommands cleanup;
  Tape* found = Find(origin);
  if (found == nullptr) return;
  const std::size_t index = static_cast<std::size_t>(found - tapes_.data());
  const std::string name = found->label.empty() ? "The tape" : "The tape '" + EscapeDeviceText(found->label) + "'";
  const auto there = [&](const Mtx::Container& place) {
    return &place == &origin ? std::string("there") : "in " + Place(place);
  };
  bool originFull = false;
  LastError = Common::SuccessError();
  if (found->known) {
    Info(CurrentSection) << "Putting the tape back from " << Place(*found->at) << " into " << Place(origin) << "."
                         << std::endl;
    for (int attempt = 1; attempt <= 2; ++attempt) {
      const Tape tape = tapes_[index];
      if (tape.origin == driveSlot_) {
        const std::optional<bool> full = ReadFullness(*driveSlot_);
        originFull = full == true;
        if (full != false) break;  // no move into a slot that is, or may be, full
        LibraryMove(tape);
      } else if (tape.at == driveSlot_ && mayUnload && drive_ && (ejectBeforeUnmount_ || attempt == 2)) {
        // The library needs the drive unloaded: with the eject setting, or after a move that left the
        // tape in the drive slot.
        Info(CurrentSection) << (ejectBeforeUnmount_ ? "Ejecting tape from drive." : "Trying to eject tape from drive.")
                             << std::endl;
        Guarded([&] { drive_()->UnloadMedia(); });
        if (!LastError.Failed()) LibraryMove(tape);
      } else {
        LibraryMove(tape);
      }
      const Common::Error moveError = LastError;
      tapes_[index].before = tape.at;
      tapes_[index].at = tape.origin;
      tapes_[index].known = false;
      if (!Locate(index)) return;  // back where it started
      LastError = moveError;
      // A second try only for a tape still where the first one found it.
      if (!tapes_[index].known || tapes_[index].at != tape.at) break;
    }
  }
  const Tape& tape = tapes_[index];
  LogStream& line = ProblemLine();
  if (LastError.Failed()) line << ErrorText(LastError) << std::endl;
  line << name << " could not be put back into " << Place(origin);
  if (!tape.known && tape.inNeither) {
    line << ": the library reports it neither " << there(*tape.before) << " nor " << there(*tape.at) << ".";
  } else if (!tape.known) {
    line << ": the library does not tell whether it is " << there(*tape.before) << " or " << there(*tape.at) << ".";
  } else {
    line << (originFull ? ", which the library reports full" : "") << "; it is in " << Place(*tape.at) << ".";
  }
  line << std::endl;
}

void MovedTapes::PutBackAll(bool mayUnload) {
  std::vector<std::shared_ptr<Mtx::Container>> origins;
  for (const Tape& tape : tapes_) origins.push_back(tape.origin);
  for (auto origin = origins.rbegin(); origin != origins.rend(); ++origin) PutBack(**origin, mayUnload);
}

}  // namespace Hcl
