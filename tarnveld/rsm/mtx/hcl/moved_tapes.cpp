/*
 * Keeps one record per tape a test moved away from where it started, and puts those tapes back.
 * Move runs BeforeTheMove, StartMove and then Note; Note and Locate read the fullness of the
 * tape's old and new element, and the transport elements when both are empty, to set its
 * whereabouts. A record is dropped once the tape is reported back in its origin. Each change
 * rewrites the away lines through ShowAway, and the destructor leaves only the lines of tapes
 * named as not put back. Reads save and restore the shared LastError, so the error a caller sees
 * is still that of the step or move.
 */
#include "tarnveld/rsm/mtx/hcl/moved_tapes.h"

#include <algorithm>
#include <list>
#include <optional>
#include <ostream>

#include "core/common/error.h"
#include "core/common/stop_request.h"
#include "tarnveld/rsm/mtx/hcl/log_stream.h"
#include "tarnveld/rsm/mtx/hcl/section_steps.h"
#include "tarnveld/rsm/mtx/hcl/tapes_away.h"
#include "tarnveld/rsm/mtx/include/errors.h"
#include "tarnveld/rsm/scsi/include/may_pass.h"

namespace Hcl {

namespace {

// Whether the library reports the element full, asked once more after an answer that may pass;
// nothing when it cannot tell, with LastError keeping the error.
std::optional<bool> ReadFullness(Mtx::Container& element) {
  try {
    return Scsi::AskOnceMore([&] { return element.IsFull(); });
  } catch (const Common::Error& error) {
    LastError = error;
  }
  return std::nullopt;
}

// What the element holds: its cartridge's volume tag ("" without one), or nothing when it is
// empty or its status cannot be read (`unread` then says so).
std::optional<std::string> ReadCartridge(Mtx::Container& element, bool& unread) {
  try {
    return Scsi::AskOnceMore([&] { return element.GetMedia()->GetBarcode(); });
  } catch (const Common::Error& error) {
    // An empty element answers with the slot-empty error, which is an answer and not a failed
    // read, so only other errors set `unread`.
    if (error.GetCode() != Mtx::kErrorSlotEmpty) unread = true;
  }
  return std::nullopt;
}

std::string ReadLabel(Mtx::Container& element) {
  bool unread = false;
  // An empty element, a failed read and a cartridge without a volume tag all give "".
  return ReadCartridge(element, unread).value_or("");
}

}  // namespace

MovedTapes::MovedTapes(Mtx::Changer& changer) : MovedTapes(changer, nullptr, nullptr, false) {}

MovedTapes::MovedTapes(Mtx::Changer& changer, std::shared_ptr<Mtx::DriveSlot> driveSlot,
                       std::function<std::shared_ptr<Mtx::Drive>()> drive, bool ejectBeforeUnmount)
    : changer_(changer),
      driveSlot_(std::move(driveSlot)),
      drive_(std::move(drive)),
      ejectBeforeUnmount_(ejectBeforeUnmount) {}

MovedTapes::~MovedTapes() { TapesAway::Settle(this, AwayLines(true)); }

MovedTapes::Before MovedTapes::BeforeTheMove(Mtx::Container& from) {
  const bool moved = std::any_of(tapes_.begin(), tapes_.end(), [&](const Tape& t) {
    return t.whereabouts == Whereabouts::kKnown && t.at.get() == &from;
  });
  // A tape that already moved keeps what was read before its first move, so it is not read again
  // from a later place.
  if (moved) return {};
  const Common::Error kept = LastError;
  Before before;
  before.label = ReadLabel(from);
  std::list<std::shared_ptr<Mtx::Transport>> transports;
  try {
    Scsi::AskOnceMore([&] { changer_.GetTransports(transports); });
  } catch (const Common::Error&) {
    // Without the list, any transport element may hold the tape after the move.
  }
  for (const auto& transport : transports) {
    bool unread = false;
    // Only elements that answer with a cartridge are recorded; empty or unread ones stay open as
    // places where this tape may later be found.
    if (ReadCartridge(*transport, unread)) before.transportsTaken.push_back(transport->GetIndex());
  }
  LastError = kept;
  return before;
}

void MovedTapes::StartMove(const Mtx::Container& from, const Mtx::Container& to, const Before& before) {
  const auto moved = std::find_if(tapes_.begin(), tapes_.end(), [&](const Tape& t) {
    return t.whereabouts == Whereabouts::kKnown && t.at.get() == &from;
  });
  // A tape already away is shown under its first origin and volume tag. For example, a tape from
  // 4097 now in 256, on its way to 4096, is still named as from slot '4097'.
  moving_ = moved == tapes_.end() ? Moving{&from, before.label, &from, &to}
                                  : Moving{moved->origin.get(), moved->label, &from, &to};
  ShowAway();
}

void MovedTapes::Note(const std::shared_ptr<Mtx::Container>& from, const std::shared_ptr<Mtx::Container>& to,
                      const Before& before) {
  // Where a tape went is read to its end: a stop of the run takes effect at the next command.
  const Common::CleanupCommands cleanup;
  const auto moved = std::find_if(tapes_.begin(), tapes_.end(), [&](const Tape& t) {
    return t.whereabouts == Whereabouts::kKnown && t.at == from;
  });
  // The index is taken before push_back, which may invalidate `moved`. For a new tape it equals
  // the old size, which is where the pushed record lands.
  const std::size_t index = static_cast<std::size_t>(moved - tapes_.begin());
  if (moved == tapes_.end()) {
    // A tape that has not moved before: where it is now is where it started.
    Tape tape;
    tape.origin = from;
    tape.label = before.label;
    tape.transportsTaken = before.transportsTaken;
    tapes_.push_back(std::move(tape));
  }
  Tape& tape = tapes_[index];
  tape.before = from;
  tape.at = to;
  tape.whereabouts = Whereabouts::kUnread;
  // Locate's reads may replace LastError; restoring it keeps the step's own error for the caller.
  const Common::Error kept = LastError;
  Locate(index);
  LastError = kept;
}

bool MovedTapes::Locate(std::size_t index) {
  Tape& tape = tapes_[index];
  const std::optional<bool> arrived = ReadFullness(*tape.at);
  // When the tape is reported in `at`, `before` is not read and counts as not full.
  const std::optional<bool> stayed = arrived == true ? std::optional<bool>(false) : ReadFullness(*tape.before);
  tape.transports.clear();
  if (arrived == true || stayed == true) {
    // Reported only in `before`: the move did not take the tape, so `at` goes back to that place.
    if (arrived != true) tape.at = tape.before;
    tape.whereabouts = Whereabouts::kKnown;
    if (tape.label.empty()) tape.label = ReadLabel(*tape.at);
  } else if (arrived == false && stayed == false) {
    bool unread = false;
    tape.transports = FindInTransport(tape, unread);
    tape.whereabouts = !tape.transports.empty() ? Whereabouts::kInTransport
                       : unread                 ? Whereabouts::kUnread
                                                : Whereabouts::kInNeither;
  } else {
    tape.whereabouts = Whereabouts::kUnread;
  }
  const bool back = tape.whereabouts == Whereabouts::kKnown && tape.at == tape.origin;
  // After the erase, `index` and any pointer into tapes_ no longer refer to this tape; callers see
  // that from the false result.
  if (back) tapes_.erase(tapes_.begin() + static_cast<std::ptrdiff_t>(index));
  // Whatever was found, the move is no longer under way, so its "between" line is dropped.
  moving_.reset();
  ShowAway();
  return !back;
}

std::vector<std::shared_ptr<Mtx::Transport>> MovedTapes::FindInTransport(Tape& tape, bool& unread) {
  std::list<std::shared_ptr<Mtx::Transport>> transports;
  try {
    Scsi::AskOnceMore([&] { changer_.GetTransports(transports); });
  } catch (const Common::Error& error) {
    LastError = error;
    // Without the list no element can be ruled in or out, so the place is left unknown rather than
    // "in neither".
    unread = true;
    return {};
  }
  // An element is another cartridge's when it held one before the tape's first move, or when
  // another tape is known to be in it.
  const auto another = [&](const Mtx::Transport& transport) {
    const std::uint32_t address = transport.GetIndex();
    if (std::find(tape.transportsTaken.begin(), tape.transportsTaken.end(), address) !=
        tape.transportsTaken.end()) {
      return true;
    }
    return std::any_of(tapes_.begin(), tapes_.end(), [&](const Tape& other) {
      // Only a tape pinned to a single element claims it; one spread over several elements claims
      // none of them.
      return &other != &tape && other.transports.size() == 1 && other.transports.front()->GetIndex() == address;
    });
  };
  std::vector<std::shared_ptr<Mtx::Transport>> found;
  std::string foundLabel;
  for (const auto& transport : transports) {
    if (another(*transport)) continue;
    const std::optional<std::string> label = ReadCartridge(*transport, unread);
    if (!label) continue;
    // A cartridge there with the tape's volume tag is the tape; one with another tag is not.
    if (!tape.label.empty() && *label == tape.label) return {transport};
    // For a tape with a tag, a cartridge with another tag is skipped and an untagged one stays a
    // candidate. For a tape without a tag, every cartridge is a candidate.
    if (!tape.label.empty() && !label->empty()) continue;
    found.push_back(transport);
    foundLabel = *label;
  }
  // With two candidates, as in the case of an untagged tape in element 0 and 'PCK001L6' in element
  // 1, no tag is taken.
  if (tape.label.empty() && found.size() == 1) tape.label = foundLabel;
  return found;
}

bool MovedTapes::Relocate(std::size_t index) {
  // A known place is not read again.
  if (tapes_[index].whereabouts == Whereabouts::kKnown) return true;
  const Common::Error kept = LastError;
  const bool away = Locate(index);
  LastError = kept;
  return away;
}

MovedTapes::Tape* MovedTapes::Find(const Mtx::Container& origin) {
  const auto tape =
      std::find_if(tapes_.begin(), tapes_.end(), [&](const Tape& t) { return t.origin.get() == &origin; });
  // The record is only reached when Relocate did not erase it, so the iterator still points at it.
  if (tape == tapes_.end() || !Relocate(static_cast<std::size_t>(tape - tapes_.begin()))) return nullptr;
  return &*tape;
}

bool MovedTapes::Away(const Mtx::Container& origin) { return Find(origin) != nullptr; }

bool MovedTapes::At(const Mtx::Container& origin, const Mtx::Container& place) {
  const Tape* tape = Find(origin);
  return tape != nullptr && tape->whereabouts == Whereabouts::kKnown && tape->at.get() == &place;
}

const Mtx::Container* MovedTapes::StartedIn(const Mtx::Container& place) const {
  for (const Tape& tape : tapes_) {
    if (tape.whereabouts == Whereabouts::kKnown && tape.at.get() == &place) return tape.origin.get();
  }
  for (const Tape& tape : tapes_) {
    // This place's own tape is away and no moved tape is known to be here.
    if (tape.origin.get() == &place) return nullptr;
  }
  // No moved tape involves this place, so whatever is in it is its own.
  return &place;
}

std::string MovedTapes::Place(const Mtx::Container& container) {
  const char* kind = dynamic_cast<const Mtx::DriveSlot*>(&container)   ? "drive slot '"
                     : dynamic_cast<const Mtx::ImportSlot*>(&container) ? "import slot '"
                     : dynamic_cast<const Mtx::Transport*>(&container)  ? "transport element '"
                                                                        : "slot '";
  return kind + std::to_string(container.GetIndex()) + "'";
}

void MovedTapes::LibraryMove(const Tape& tape) {
  // The move back is shown from `at` to the origin while it is under way.
  moving_ = Moving{tape.origin.get(), tape.label, tape.at.get(), tape.origin.get()};
  ShowAway();
  // PutBack reads the outcome of this move from LastError.
  Guarded([&] { changer_.MoveMedia(tape.at->GetIndex(), tape.origin->GetIndex()); });
}

std::string MovedTapes::AwayLines(bool namedOnly) const {
  std::string lines;
  const auto line = [&](const Mtx::Container& origin, const std::string& label, const std::string& where) {
    lines += "Not put back: the tape " +
             (label.empty() ? "from " + Place(origin) : "'" + EscapeDeviceText(label) + "', from " + Place(origin) + ",") +
             " is " + where + ".\n";
  };
  for (const Tape& tape : tapes_) {
    // The tape being moved gets its "between" line at the end instead.
    if ((namedOnly && !tape.named) || (moving_ && moving_->origin == tape.origin.get())) continue;
    switch (tape.whereabouts) {
      case Whereabouts::kKnown:
        line(*tape.origin, tape.label, "in " + Place(*tape.at));
        break;
      case Whereabouts::kUnread:
        line(*tape.origin, tape.label,
             "in " + Place(*tape.before) + " or in " + Place(*tape.at) + ": the library did not tell which");
        break;
      case Whereabouts::kInTransport: {
        if (tape.transports.size() == 1) {
          line(*tape.origin, tape.label, "in " + Place(*tape.transports.front()));
          break;
        }
        std::string where = "in one of transport elements ";
        for (std::size_t i = 0; i < tape.transports.size(); ++i) {
          where += (i == 0 ? "'" : ", '") + std::to_string(tape.transports[i]->GetIndex()) + "'";
        }
        line(*tape.origin, tape.label, where);
        break;
      }
      case Whereabouts::kInNeither:
        line(*tape.origin, tape.label, "reported by no element of the library");
        break;
    }
  }
  // The destructor passes namedOnly, so a move still under way at that point is left out.
  if (moving_ && !namedOnly) {
    line(*moving_->origin, moving_->label,
         "between " + Place(*moving_->from) + " and " + Place(*moving_->to) + ", in a move that was in progress");
  }
  return lines;
}

void MovedTapes::ShowAway() const { TapesAway::Set(this, AwayLines(false)); }

void MovedTapes::Name(Tape& tape, const std::string& head, const Mtx::Container& headPlace, bool originFull,
                      const Common::Error& error) {
  tape.named = true;
  const auto there = [&](const Mtx::Container& place) {
    return &place == &headPlace ? std::string("there") : "in " + Place(place);
  };
  // The error that left the tape there, then the line that names it, each a line of its own.
  if (error.Failed()) ProblemLine() << ErrorText(error) << std::endl;
  LogStream& line = ProblemLine();
  line << (tape.label.empty() ? "The tape" : "The tape '" + EscapeDeviceText(tape.label) + "'") << " " << head;
  switch (tape.whereabouts) {
    case Whereabouts::kKnown:
      // originFull can only be true when PutBack found the origin drive slot full.
      line << (originFull ? ", which the library reports full" : "") << "; it is in " << Place(*tape.at) << ".";
      break;
    case Whereabouts::kInTransport:
      line << "; the library reports it in ";
      if (tape.transports.size() == 1) {
        line << Place(*tape.transports.front());
      } else {
        line << "one of transport elements ";
        for (std::size_t i = 0; i < tape.transports.size(); ++i) {
          line << (i == 0 ? "'" : ", '") << tape.transports[i]->GetIndex() << "'";
        }
      }
      line << ".";
      break;
    case Whereabouts::kInNeither:
      line << ": no element of the library reports it, neither " << there(*tape.before) << " nor "
           << there(*tape.at) << " nor in a transport element.";
      break;
    case Whereabouts::kUnread:
      line << ": the library does not tell whether it is " << there(*tape.before) << " or " << there(*tape.at)
           << ".";
      break;
  }
  line << std::endl;
}

void MovedTapes::PutBack(const Mtx::Container& origin, bool mayUnload) {
  const Common::CleanupCommands cleanup;
  Tape* found = Find(origin);
  // A tape already named is neither moved nor named again.
  if (found == nullptr || found->named) return;
  const std::size_t index = static_cast<std::size_t>(found - tapes_.data());
  bool originFull = false;
  // LastError is reset so the error named with the tape comes from this put-back alone.
  LastError = Common::SuccessError();
  if (found->whereabouts == Whereabouts::kKnown) {
    Info(CurrentSection) << "Putting the tape back from " << Place(*found->at) << " into " << Place(origin) << "."
                         << std::endl;
    for (int attempt = 1; attempt <= 2; ++attempt) {
      // A copy is used because Locate may change or erase the record.
      const Tape tape = tapes_[index];
      if (tape.origin == driveSlot_) {
        const std::optional<bool> full = ReadFullness(*driveSlot_);
        originFull = full == true;
        if (full == true) break;  // no move into a full slot
        // When the second reading of the slot also fails, the loop ends and the tape is named
        // without any move.
        if (!full) continue;      // nor into one that may be: its status is read again on the second try
        LibraryMove(tape);
      } else if (tape.at == driveSlot_ && mayUnload && drive_ && (ejectBeforeUnmount_ || attempt == 2)) {
        // The library needs the drive unloaded: with the eject setting, or after a move that left the
        // tape in the drive slot.
        Info(CurrentSection) << (ejectBeforeUnmount_ ? "Ejecting tape from drive." : "Trying to eject tape from drive.")
                             << std::endl;
        Guarded([&] { drive_()->UnloadMedia(); });
        // The tape is moved only when the unload succeeded.
        if (!LastError.Failed()) LibraryMove(tape);
      } else {
        LibraryMove(tape);
      }
      const Common::Error moveError = LastError;
      tapes_[index].before = tape.at;
      tapes_[index].at = tape.origin;
      // The move back is recorded as sent from `at` to the origin, and Locate decides where the
      // tape ended up.
      tapes_[index].whereabouts = Whereabouts::kUnread;
      if (!Locate(index)) return;  // back where it started
      // A place that cannot be read is read once more.
      if (tapes_[index].whereabouts == Whereabouts::kUnread && !Locate(index)) return;
      // The move's error, and not a failed read, is the one given to Name.
      LastError = moveError;
      // A second try only for a tape still where the first one found it.
      if (tapes_[index].whereabouts != Whereabouts::kKnown || tapes_[index].at != tape.at) break;
    }
  }
  // This is also reached without any move, for a tape in a transport element or of unknown place.
  Name(tapes_[index], "could not be put back into " + Place(origin), origin, originFull, LastError);
}

void MovedTapes::PutBackAll(bool mayUnload) {
  std::vector<std::shared_ptr<Mtx::Container>> origins;
  // The origins are copied first because PutBack erases the records of tapes it returns.
  for (const Tape& tape : tapes_) origins.push_back(tape.origin);
  for (auto origin = origins.rbegin(); origin != origins.rend(); ++origin) PutBack(**origin, mayUnload);
}

void MovedTapes::NameUnlessIn(const Mtx::Container& origin, const Mtx::Container& place) {
  const Common::CleanupCommands cleanup;
  Tape* tape = Find(origin);
  // A tape whose place is known is in `place` or back in its origin, so it is not named.
  if (tape == nullptr || tape->named || tape->whereabouts == Whereabouts::kKnown) return;
  Name(*tape, "did not arrive in " + Place(place), place, false, Common::SuccessError());
}

}  // namespace Hcl
