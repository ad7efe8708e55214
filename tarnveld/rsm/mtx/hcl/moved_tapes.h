#pragma once
// The tapes a library test moved, each with where it started and where the library last
// reported it, so that every one of them can be put back however the test ends. The lines that
// name the tapes away, and a move under way, are kept ready (TapesAway) for a run that ends at
// once; a tape named as not put back stays named there once the test is over.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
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
  ~MovedTapes();
  MovedTapes(const MovedTapes&) = delete;
  MovedTapes& operator=(const MovedTapes&) = delete;

  // Runs `step`, which moves the tape of `from` towards `to` and may fail, then notes where the
  // library reports that tape, also when the step failed. Before the first move of a tape, its
  // volume tag and the transport elements that hold a cartridge are read, so a tape that never
  // arrives anywhere is named with its tag and is not taken for a cartridge that was in the
  // library's transport before. Gives back what the step returns.
  template <typename Step>
  decltype(auto) Move(const std::shared_ptr<Mtx::Container>& from, const std::shared_ptr<Mtx::Container>& to,
                      Step&& step) {
    const Before before = BeforeTheMove(*from);
    StartMove(*from, *to, before);
    try {
      if constexpr (std::is_void_v<std::invoke_result_t<Step>>) {
        std::forward<Step>(step)();
        Note(from, to, before);
      } else {
        auto result = std::forward<Step>(step)();
        Note(from, to, before);
        return result;
      }
    } catch (...) {
      Note(from, to, before);
      throw;
    }
  }

  // Whether the tape that started in `origin` is away from it; a tape the library does not report
  // in a known place is looked for again first, and counts as away while it stays there.
  bool Away(const Mtx::Container& origin);
  // Whether the library reports the tape that started in `origin` in `place`, looking for a tape
  // of unknown place again first.
  bool At(const Mtx::Container& origin, const Mtx::Container& place);
  // Where the tape the library reports in `place` started, as far as this test's moves tell:
  // `place` itself while its own tape never left it (full or empty); the origin of a moved tape
  // the library last reported there; null when neither (its own tape is away and no moved tape is
  // known to be there).
  const Mtx::Container* StartedIn(const Mtx::Container& place) const;

  // Puts the tape that started in `origin` back there, when it is away (a tape of unknown place
  // is looked for again first). A tape that came out of the drive slot goes back whenever the
  // library reports the slot empty, without asking the drive; one from a storage slot goes back
  // by a library move, sent once more when it fails, with the drive unloaded first where the
  // library needs that, only when `mayUnload` (the drive here is the slot's). Nothing moves a
  // tape that is in a transport element or of unknown place. An INFO line says what moves; a
  // tape that cannot go back is named, once, with its volume tag and where the library reports
  // it, on an ERROR line of the running section (a WARN outside one). Each read of where a tape is
  // is asked once more on an answer that may pass; where those answers leave the tape's place
  // unknown after a move back, the place is read again, so before a tape is named as not put back
  // the library was asked up to four times.
  void PutBack(const Mtx::Container& origin, bool mayUnload = false);
  // Every tape that is away, the last moved first.
  void PutBackAll(bool mayUnload = false);
  // For a tape that is not put back (the eject test's): names it, as PutBack does, when the
  // library reports it neither in `origin` nor in `place`, where it was sent.
  void NameUnlessIn(const Mtx::Container& origin, const Mtx::Container& place);

 private:
  // Where the library reports a tape.
  enum class Whereabouts {
    kKnown,        // in `at`
    kUnread,       // the status of `before` or `at` could not be read (read once more)
    kInNeither,    // not in `before`, not in `at`, nor in a transport element
    kInTransport,  // in one of `transports`, out of which nothing moves it
  };
  struct Tape {
    std::shared_ptr<Mtx::Container> origin;
    // kKnown: where the library last reported it; otherwise where it was sent.
    std::shared_ptr<Mtx::Container> at;
    // Otherwise: where it was before that move, the other place it may be.
    std::shared_ptr<Mtx::Container> before;
    // kInTransport: the element that holds it; several when the library does not tell which of
    // them holds the tape.
    std::vector<std::shared_ptr<Mtx::Transport>> transports;
    // The transport elements that held another cartridge before its first move.
    std::vector<std::uint32_t> transportsTaken;
    Whereabouts whereabouts = Whereabouts::kKnown;
    std::string label;   // its volume tag; empty when the library never reported one
    bool named = false;  // named as not back: it is not named again
  };

  // What is read before the first move of a tape: its volume tag (empty when there is none), and
  // the addresses of the transport elements that the library reports full (an element whose
  // status cannot be read is not among them).
  struct Before {
    std::string label;
    std::vector<std::uint32_t> transportsTaken;
  };
  // What the library reports before the move of the tape in `from`, when that tape has not moved
  // before; an empty Before otherwise.
  Before BeforeTheMove(Mtx::Container& from);
  // Notes the move of the tape in `from` towards `to` as under way.
  void StartMove(const Mtx::Container& from, const Mtx::Container& to, const Before& before);
  // Reads where the tape of `from`, which a step may have moved towards `to`, is now. A tape that
  // left its first place is kept with where it started, and with what was read `before`. Throws
  // nothing of the library's; a stop of the run waits for its reads, as it does for PutBack.
  void Note(const std::shared_ptr<Mtx::Container>& from, const std::shared_ptr<Mtx::Container>& to,
            const Before& before);
  // Reads where the tape is between `before` and `at` (and in the transport elements when in
  // neither), and keeps it while it is away from its origin; the move under way, if any, is over.
  // False when the record is gone: the tape is back where it started.
  bool Locate(std::size_t index);
  // The transport elements that may hold the tape: of those that held no other cartridge before
  // its first move and that no other tape is known to be in, the one that holds a cartridge with
  // the tape's volume tag, or else every one that holds a cartridge without a volume tag (any
  // cartridge, for a tape without one). Empty when none does; `unread` tells whether a transport
  // element's status could not be read. A tape without a volume tag takes the one the only such
  // element reports.
  std::vector<std::shared_ptr<Mtx::Transport>> FindInTransport(Tape& tape, bool& unread);
  // Looks for a tape of unknown place again; false when the record is gone.
  bool Relocate(std::size_t index);
  // The record of the tape that started in `origin`, looked for again when its place is unknown.
  Tape* Find(const Mtx::Container& origin);
  // The line that names a tape not where it should be: the error that kept it from there, `head`
  // (which names `headPlace`), then where the library reports it. The tape is not named again.
  void Name(Tape& tape, const std::string& head, const Mtx::Container& headPlace, bool originFull,
            const Common::Error& error);
  static std::string Place(const Mtx::Container& container);
  // Moves the tape back to where it started, by the library alone.
  void LibraryMove(const Tape& tape);
  // The lines that name the tapes away (only those named as not put back, with `namedOnly`), the
  // move under way included: where each is, and where it started.
  std::string AwayLines(bool namedOnly) const;
  void ShowAway() const;

  Mtx::Changer& changer_;
  const std::shared_ptr<Mtx::DriveSlot> driveSlot_;
  const std::function<std::shared_ptr<Mtx::Drive>()> drive_;
  const bool ejectBeforeUnmount_;
  std::vector<Tape> tapes_;
  // The move under way: the tape that started in `origin`, with its volume tag, between `from` and
  // `to`.
  struct Moving {
    const Mtx::Container* origin;
    std::string label;
    const Mtx::Container* from;
    const Mtx::Container* to;
  };
  std::optional<Moving> moving_;
};

}  // namespace Hcl
