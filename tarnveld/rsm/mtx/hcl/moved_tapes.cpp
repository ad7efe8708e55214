#include "tarnveld/rsm/mtx/hcl/moved_tapes.h"

#include <algorithm>
#include <ostream>

#include "core/common/error.h"
#include "tarnveld/rsm/mtx/hcl/log_stream.h"
#include "tarnveld/rsm/mtx/hcl/section_steps.h"
#include "tarnveld/rsm/mtx/include/computer.h"
#include "tarnveld/rsm/mtx/include/drive.h"

namespace Hcl {

MovedTapes::MovedTapes(const TestRunner& runner, const Scsi::DeviceIdentifier& drive, Mtx::Changer& changer,
                       std::shared_ptr<Mtx::DriveSlot> driveSlot, bool ejectBeforeUnmount)
    : runner_(runner),
      drive_(drive),
      changer_(changer),
      driveSlot_(std::move(driveSlot)),
      ejectBeforeUnmount_(ejectBeforeUnmount) {}

void MovedTapes::Observe(const std::shared_ptr<Mtx::Container>& from,
                         const std::shared_ptr<Mtx::Container>& to) noexcept {
  try {
    if (from->IsFull()) return;  // the tape did not leave
    const bool arrived = to->IsFull();
    auto tape = std::find_if(tapes_.begin(), tapes_.end(), [&](const Tape& t) { return !t.lost && t.at == from; });
    if (tape == tapes_.end()) {
      // A tape that has not moved before: where it is now is where it started.
      Tape moved{from, to, !arrived, {}};
      if (arrived) {
        try {
          moved.label = to->GetMedia()->GetBarcode();
        } catch (const Common::Error&) {
          // Named without its label.
        }
      }
      tapes_.push_back(std::move(moved));
      tape = tapes_.end() - 1;
    } else {
      tape->at = to;
      tape->lost = !arrived;
    }
    if (!tape->lost && tape->at == tape->origin) tapes_.erase(tape);
  } catch (...) {
    // An element that cannot be read leaves the record as it was.
  }
}

MovedTapes::Tape* MovedTapes::Find(const Mtx::Container& origin) {
  const auto tape =
      std::find_if(tapes_.begin(), tapes_.end(), [&](const Tape& t) { return t.origin.get() == &origin; });
  return tape == tapes_.end() ? nullptr : &*tape;
}

const MovedTapes::Tape* MovedTapes::Find(const Mtx::Container& origin) const {
  return const_cast<MovedTapes*>(this)->Find(origin);
}

bool MovedTapes::Away(const Mtx::Container& origin) const { return Find(origin) != nullptr; }

bool MovedTapes::At(const Mtx::Container& origin, const Mtx::Container& place) const {
  const Tape* tape = Find(origin);
  return tape != nullptr && !tape->lost && tape->at.get() == &place;
}

std::string MovedTapes::Place(const Mtx::Container& container) const {
  return (&container == driveSlot_.get() ? "drive slot '" : "slot '") + std::to_string(container.GetIndex()) + "'";
}

void MovedTapes::LibraryMove(const Tape& tape) {
  Guarded([&] { changer_.MoveMedia(tape.at->GetIndex(), tape.origin->GetIndex()); });
}

// The library's move, and the drive here unloaded where the library needs that; nothing goes
// to the drive without `mayUnload`. LastError keeps the error that stopped it, if any.
void MovedTapes::MoveOutOfTheDriveSlot(const Tape& tape, bool mayUnload) {
  std::shared_ptr<Mtx::Drive> drive;
  if (mayUnload) Guarded([&] { drive = runner_.computer->GetDrive(drive_); });
  if (drive && ejectBeforeUnmount_) {
    Info(CurrentSection) << "Ejecting tape from drive." << std::endl;
    Guarded([&] { drive->UnloadMedia(); });
    if (LastError.Failed()) return;
  }
  LibraryMove(tape);
  if (!drive || ejectBeforeUnmount_) return;
  const Common::Error moveError = LastError;
  bool stillInTheDrive = false;
  Guarded([&] { stillInTheDrive = driveSlot_->IsFull() && drive->IsReady(); });
  if (!stillInTheDrive) {
    LastError = moveError;
    return;
  }
  Info(CurrentSection) << "Trying to eject tape from drive." << std::endl;
  Guarded([&] { drive->UnloadMedia(); });
  if (!LastError.Failed()) LibraryMove(tape);
}

void MovedTapes::PutBack(const Mtx::Container& origin, bool mayUnload) {
  Tape* found = Find(origin);
  if (found == nullptr) return;
  const std::string name = found->label.empty() ? "The tape" : "The tape '" + EscapeDeviceText(found->label) + "'";
  if (found->lost) {
    // The library may have finished the move since.
    bool arrived = false;
    Guarded([&] { arrived = found->at->IsFull(); });
    if (!arrived) {
      ProblemLine() << name << " could not be put back into " << Place(origin) << ": the library reports it neither "
                    << "there nor in " << Place(*found->at) << "." << std::endl;
      return;
    }
    found->lost = false;
  }
  const Tape tape = *found;
  Info(CurrentSection) << "Putting the tape back from " << Place(*tape.at) << " into " << Place(origin) << "."
                       << std::endl;
  LastError = Common::SuccessError();
  bool slotFull = false;
  if (tape.origin == driveSlot_) {
    Guarded([&] { slotFull = driveSlot_->IsFull(); });
    if (!slotFull && !LastError.Failed()) LibraryMove(tape);
  } else {
    MoveOutOfTheDriveSlot(tape, mayUnload);
  }
  Observe(tape.at, tape.origin);
  if (Find(origin) == nullptr) return;
  LogStream& line = ProblemLine();
  if (LastError.Failed()) line << ErrorText(LastError) << std::endl;
  line << name << " could not be put back into " << Place(origin)
       << (slotFull ? ", which the library reports full" : "") << "; it is in " << Place(*tape.at) << "."
       << std::endl;
}

void MovedTapes::PutBackAll(bool mayUnload) {
  std::vector<std::shared_ptr<Mtx::Container>> origins;
  for (const Tape& tape : tapes_) origins.push_back(tape.origin);
  for (auto origin = origins.rbegin(); origin != origins.rend(); ++origin) PutBack(**origin, mayUnload);
}

}  // namespace Hcl
