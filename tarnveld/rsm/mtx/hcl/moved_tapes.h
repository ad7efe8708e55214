#pragma once
// The tapes a drive-in-library test moved, each with where it started, so that every one of them
// can be put back however the test ends.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tarnveld/rsm/mtx/hcl/test_runner.h"
#include "tarnveld/rsm/mtx/include/changer.h"
#include "tarnveld/rsm/mtx/include/slot.h"
#include "tarnveld/rsm/scsi/include/command_buffer.h"

namespace Hcl {

class MovedTapes {
 public:
  // The drive slot of the test's drive, whose drive `drive` is (when it is the slot's drive at
  // all); ejectBeforeUnmount: the library needs the drive unloaded before a tape leaves it.
  MovedTapes(const TestRunner& runner, const Scsi::DeviceIdentifier& drive, Mtx::Changer& changer,
             std::shared_ptr<Mtx::DriveSlot> driveSlot, bool ejectBeforeUnmount);
  MovedTapes(const MovedTapes&) = delete;
  MovedTapes& operator=(const MovedTapes&) = delete;

  // Runs `step`, which moves the tape of `from` towards `to` and may fail, then notes where the
  // library reports that tape, also when the step failed. Gives back what the step returns.
  template <typename Step>
  decltype(auto) Move(const std::shared_ptr<Mtx::Container>& from, const std::shared_ptr<Mtx::Container>& to,
                      Step&& step) {
    const Observing observing{*this, from, to};
    return std::forward<Step>(step)();
  }

  // Whether the tape that started in `origin` is away from it.
  bool Away(const Mtx::Container& origin) const;
  // Whether the library last reported the tape that started in `origin` in `place`.
  bool At(const Mtx::Container& origin, const Mtx::Container& place) const;

  // Puts the tape that started in `origin` back there, when it is away. A tape that came out of
  // the drive slot goes back whenever the library reports the slot empty, without asking the
  // drive; one from a storage slot goes back by a library move, with the drive unloaded first
  // where the library needs that (ejectBeforeUnmount, or a move that leaves the tape in a ready
  // drive), only when `mayUnload` (the drive here is the slot's). An INFO line says what moves;
  // a tape that cannot go back is named with where it is, on an ERROR line of the running
  // section (a WARN outside one).
  void PutBack(const Mtx::Container& origin, bool mayUnload);
  // Every tape that is away, the last moved first.
  void PutBackAll(bool mayUnload);

 private:
  struct Tape {
    std::shared_ptr<Mtx::Container> origin;
    // Where the library last reported it, or where it was sent when the library reports it
    // neither there nor where it came from (`lost`).
    std::shared_ptr<Mtx::Container> at;
    bool lost = false;
    std::string label;  // its volume tag; empty when there is none or it could not be read
  };
  struct Observing {
    MovedTapes& tapes;
    const std::shared_ptr<Mtx::Container>& from;
    const std::shared_ptr<Mtx::Container>& to;
    ~Observing() { tapes.Observe(from, to); }
  };

  // Reads the fullness of both elements: a tape that left `from` is at `to` (or lost, when `to`
  // is empty too). An element that cannot be read changes nothing. Never throws.
  void Observe(const std::shared_ptr<Mtx::Container>& from, const std::shared_ptr<Mtx::Container>& to) noexcept;
  Tape* Find(const Mtx::Container& origin);
  const Tape* Find(const Mtx::Container& origin) const;
  std::string Place(const Mtx::Container& container) const;
  void LibraryMove(const Tape& tape);
  void MoveOutOfTheDriveSlot(const Tape& tape, bool mayUnload);

  const TestRunner& runner_;
  const Scsi::DeviceIdentifier& drive_;
  Mtx::Changer& changer_;
  const std::shared_ptr<Mtx::DriveSlot> driveSlot_;
  const bool ejectBeforeUnmount_;
  std::vector<Tape> tapes_;
};

}  // namespace Hcl
