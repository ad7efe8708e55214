#pragma once
// The tapes a library test moved, each with where it started and where the library last
// reported it, so that every one of them can be put back however the test ends.
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "tarnveld/rsm/mtx/include/changer.h"
#include "tarnveld/rsm/mtx/include/drive.h"
#include "tarnveld/rsm/mtx/include/slot.h"

namespace Hcl {

class MovedTapes {
 public:
  // The tapes of storage slots, moved by the library alone.
  explicit MovedTapes(Mtx::Changer& changer);
  // Also tapes that go back out of `driveSlot`, the drive slot of the test's drive: `drive` opens
  // that drive to unload it before a move where the library needs that (ejectBeforeUnmount, or a
  // move that leaves the tape in the drive slot).
  MovedTapes(Mtx::Changer& changer, std::shared_ptr<Mtx::DriveSlot> driveSlot,
             std::function<std::shared_ptr<Mtx::Drive>()> drive, bool ejectBeforeUnmount);
  MovedTapes(const MovedTapes&) = delete;
  MovedTapes& operator=(const MovedTapes&) = delete;

  // Runs `step`, which moves the tape of `from` towards `to` and may fail, then notes where the
  // library reports that tape, also when the step failed. Gives back what the step returns.
  template <typename Step>
  decltype(auto) Move(const std::shared_ptr<Mtx::Container>& from, const std::shared_ptr<Mtx::Container>& to,
                      Step&& step) {
    try {
      if constexpr (std::is_void_v<std::invoke_result_t<Step>>) {
        std::forward<Step>(step)();
        Note(from, to);
      } else {
        auto result = std::forward<Step>(step)();
        Note(from, to);
        return result;
      }
    } catch (...) {
      Note(from, to);
      throw;
    }
  }

  // Reads where the tape of `from`, which a step may have moved towards `to`, is now: still in
  // `from`, in `to`, or (in neither, or an element status that cannot be read, read once more)
  // of unknown place. A tape that left its first place is kept with where it started. Throws
  // nothing of the library's; a stop of the run waits for its reads, as it does for PutBack.
  void Note(const std::shared_ptr<Mtx::Container>& from, const std::shared_ptr<Mtx::Container>& to);

  // Whether the tape that started in `origin` is away from it; a tape whose place is unknown is
  // looked for again first, and counts as away while it stays unknown.
  bool Away(const Mtx::Container& origin);
  // Whether the library reports the tape that started in `origin` in `place`, looking for a tape
  // of unknown place again first.
  bool At(const Mtx::Container& origin, const Mtx::Container& place);

  // Puts the tape that started in `origin` back there, when it is away (a tape of unknown place
  // is looked for again first). A tape that came out of the drive slot goes back whenever the
  // library reports the slot empty, without asking the drive; one from a storage slot goes back
  // by a library move, sent once more when it fails, with the drive unloaded first where the
  // library needs that, only when `mayUnload` (the drive here is the slot's). An INFO line says
  // what moves; a tape that cannot go back is named with where it is, or with the places it may
  // be, on an ERROR line of the running section (a WARN outside one).
  void PutBack(const Mtx::Container& origin, bool mayUnload = false);
  // Every tape that is away, the last moved first.
  void PutBackAll(bool mayUnload = false);

 private:
  struct Tape {
    std::shared_ptr<Mtx::Container> origin;
    // Where the library last reported it; while its place is unknown, where it was sent.
    std::shared_ptr<Mtx::Container> at;
    // While its place is unknown: where it was before that move, the other place it may be.
    std::shared_ptr<Mtx::Container> before;
    bool known = true;
    // Whether the library reported both places empty (rather than not answering).
    bool inNeither = false;
    std::string label;  // its volume tag; empty when there is none or it could not be read
  };

  // Reads where the tape is between `before` and `at`, and keeps it while it is away from its
  // origin. False when the record is gone: the tape is back where it started.
  bool Locate(std::size_t index);
  // Looks for a tape of unknown place again; false when the record is gone.
  bool Relocate(std::size_t index);
  // The record of the tape that started in `origin`, looked for again when its place is unknown.
  Tape* Find(const Mtx::Container& origin);
  std::string Place(const Mtx::Container& container) const;
  void LibraryMove(const Tape& tape);

  Mtx::Changer& changer_;
  const std::shared_ptr<Mtx::DriveSlot> driveSlot_;
  const std::function<std::shared_ptr<Mtx::Drive>()> drive_;
  const bool ejectBeforeUnmount_;
  std::vector<Tape> tapes_;
};

}  // namespace Hcl
