// Putting back the tapes a library test moved, on the virtual library: in which order, what goes
// to the drive, and a tape whose place the library does not tell.
#include "tarnveld/rsm/mtx/hcl/moved_tapes.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tarnveld/rsm/common/include/devices_configuration.h"
#include "tarnveld/rsm/mtx/hcl/section_steps.h"
#include "tarnveld/rsm/mtx/hcl/tapes_away.h"
#include "tarnveld/rsm/mtx/hcl/tee_test_support.h"
#include "tarnveld/rsm/mtx/hcl/testing/sigusr1_handler.h"
#include "tarnveld/rsm/mtx/hcl/testing/tape_commands.h"
#include "tarnveld/rsm/mtx/include/computer.h"
#include "tarnveld/rsm/scsi/include/computer.h"
#include "tools/vtl/vtl.h"

namespace Hcl {
namespace {

// Storage slots 4096-4098, drive slot 256 holding /dev/st0 with a cleaning cartridge, and a data
// tape `data` in 4097 (a blank barcode: a tape without a volume tag). `changer` adds fields to the
// changer.
std::string Library(const std::string& changer = "", const std::string& faults = "",
                    const std::string& data = "DAT001L6") {
  return R"({"drives": [{"st": 0, "sg": 1, "serial": "VPUT000001"}],
             "changers": [{"sg": 0, "serial": "VPUTLIB001", "storage": {"first": 4096, "count": 3},
                           "drive_first": 256, "drives": [0])" + changer + R"(}],
             "cartridges": [{"barcode": "CLN001L1", "drive": 0, "loaded": true, "medium_type": "cleaning"},
                            {"barcode": ")" + data + R"(", "changer": 0, "slot": 1}],
             "faults": [)" + faults + "]}";
}

class MovedTapesTest : public Testing::TeeFixture {
 protected:
  void Open(const std::string& library) {
    vtl::LoadLibraryText(library);
    fastTime_.emplace();
    computer_ = ::CreateComputer(std::shared_ptr<Scsi::Computer>(Scsi::CreateComputer()), DevicesConfiguration{});
    Scsi::DeviceIdentifier id;
    id.path = u"/dev/sg0";
    changer_ = computer_->GetChanger(id);
    driveSlot_ = changer_->GetDriveSlotByIndex(256);
    free_ = changer_->GetSlotByIndex(4096);
    data_ = changer_->GetSlotByIndex(4097);
    vtl::ClearCommandLog();
  }
  void TearDown() override {
    Close();
    TeeFixture::TearDown();
  }
  void Close() {
    if (!computer_) return;
    free_.reset();
    data_.reset();
    driveSlot_.reset();
    changer_.reset();
    computer_.reset();
    vtl::UnloadLibrary();
  }

  // The tapes of the drive slot's drive, with the eject setting as given.
  std::unique_ptr<MovedTapes> Tapes(bool ejectBeforeUnmount) {
    return std::make_unique<MovedTapes>(
        *changer_, driveSlot_,
        [this] {
          Scsi::DeviceIdentifier id;
          id.path = u"/dev/st0";
          return computer_->GetDrive(id);
        },
        ejectBeforeUnmount);
  }

  // The library's move, noted; a cartridge `meanwhile` is put into transport element
  // `meanwhileAt` just before the move is sent.
  void Move(MovedTapes& tapes, const std::shared_ptr<Mtx::Container>& from, const std::shared_ptr<Mtx::Container>& to,
            const std::string& meanwhile = "", unsigned meanwhileAt = 0) {
    tapes.Move(from, to, [&] {
      IntoTransport(meanwhile, meanwhileAt);
      changer_->MoveMedia(from->GetIndex(), to->GetIndex());
    });
  }

  // A cartridge `barcode`, when not empty, put into the transport element at `address`.
  static void IntoTransport(const std::string& barcode, unsigned address = 0) {
    if (barcode.empty()) return;
    vtl::AddCartridge(R"({"barcode": ")" + barcode + R"("})");
    vtl::PlaceCartridge(0, address, barcode);
  }

  // The section's lines after its title, verdict included, without error details.
  template <typename Steps>
  std::string Run(Steps&& steps) {
    const std::size_t start = Captured().size();
    RunSection("VIRTUAL LIBRARY", "Putting back.", false, steps);
    std::istringstream in(Captured().substr(start));
    std::string out;
    for (std::string line; std::getline(in, line);) {
      if (line.empty() || line.starts_with("|") || line.starts_with("[ TEST")) continue;
      out += line.starts_with("[ ERROR  ] Error 0x") ? "[ ERROR  ] Error\n" : line + "\n";
    }
    return out;
  }

  std::unique_ptr<Mtx::Computer> computer_;
  std::shared_ptr<Mtx::Changer> changer_;
  std::shared_ptr<Mtx::DriveSlot> driveSlot_;
  std::shared_ptr<Mtx::Slot> free_;
  std::shared_ptr<Mtx::Slot> data_;
  std::optional<vtl::FastTimeScope> fastTime_;
};

// The cartridge of the drive slot is set aside and the data tape mounted: the data tape goes back
// first, then the cartridge, each with its line.
TEST_F(MovedTapesTest, TapesGoBackTheLastMovedFirst) {
  Open(Library());
  const std::unique_ptr<MovedTapes> tapes = Tapes(false);
  Move(*tapes, driveSlot_, free_);
  Move(*tapes, data_, driveSlot_);
  vtl::ClearCommandLog();
  EXPECT_EQ(Run([&] { tapes->PutBackAll(true); }),
            "[ INFO   ] Putting the tape back from drive slot '256' into slot '4097'.\n"
            "[ INFO   ] Putting the tape back from slot '4096' into drive slot '256'.\n"
            "[ PASSED ] \n");
  EXPECT_EQ(Testing::TapeCommands(), (std::vector<std::string>{"move 256 4097", "move 4096 256"}));
  EXPECT_EQ(vtl::ElementBarcode(0, 256), "CLN001L1");
  EXPECT_EQ(vtl::ElementBarcode(0, 4097), "DAT001L6");
  EXPECT_FALSE(tapes->Away(*driveSlot_));
  EXPECT_FALSE(tapes->Away(*data_));
}

// A tape from storage in the drive slot goes back by the library's move, the drive unloaded first
// where the library needs it: with the eject setting, or after a move the library refused while
// the tape was loaded. A drive that is not the slot's gets nothing: the library's move is sent
// once more instead, and a tape that cannot go back is named with where it is.
TEST_F(MovedTapesTest, OnlyTheSlotsDriveIsUnloadedToPutATapeBack) {
  const std::string refusesLoaded = R"(, "unload_requires_eject": true)";
  struct Case {
    const char* what;
    std::string changer;
    bool eject;
    bool mayUnload;
    std::vector<std::string> sent;
    std::string lines;
  };
  const std::string back =
      "[ INFO   ] Putting the tape back from drive slot '256' into slot '4097'.\n";
  const Case cases[] = {
      {"the eject setting", "", true, true, {"unload", "move 256 4097"},
       back + "[ INFO   ] Ejecting tape from drive.\n[ PASSED ] \n"},
      {"the eject setting, a drive that is not the slot's", "", true, false, {"move 256 4097"}, back + "[ PASSED ] \n"},
      {"a library that takes no loaded tape", refusesLoaded, false, true,
       {"move 256 4097", "unload", "move 256 4097"},
       back + "[ INFO   ] Trying to eject tape from drive.\n[ PASSED ] \n"},
      {"a library that takes no loaded tape, a drive that is not the slot's", refusesLoaded, false, false,
       {"move 256 4097", "move 256 4097"},
       back + "[ ERROR  ] Error\n"
              "[ ERROR  ] The tape 'DAT001L6' could not be put back into slot '4097'; it is in drive slot '256'.\n"
              "[ FAILED ] \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Open(Library(c.changer, R"({"node": "/dev/sg0", "opcode": "0xA5", "nth": 1, "times": 1, "status": 0})"));
    // The cleaning cartridge stays where it is: the first move does nothing.
    vtl::RemoveCartridge("CLN001L1");
    const std::unique_ptr<MovedTapes> tapes = Tapes(c.eject);
    Move(*tapes, data_, driveSlot_);  // does nothing
    EXPECT_FALSE(tapes->Away(*data_));
    Move(*tapes, data_, driveSlot_);
    ASSERT_TRUE(tapes->At(*data_, *driveSlot_));
    ASSERT_TRUE(vtl::DriveLoaded(0));
    vtl::ClearCommandLog();
    EXPECT_EQ(Run([&] { tapes->PutBack(*data_, c.mayUnload); }), c.lines);
    EXPECT_EQ(Testing::TapeCommands(), c.sent);
    Close();
  }
}

// Where a tape is comes from the library's element status. A place the library does not tell (a
// read that fails twice, or a tape in neither element: in the library's transport) is unknown,
// never "it did not leave": it counts as away, is read again at each question and at the put-back,
// and a tape whose place stays unknown is named with the places it may be. A cartridge in a
// transport element is the tape only where that element was not reported full before the move;
// without volume tags, every such element is named, and a tape without one never gets the volume
// tag of a cartridge beside it.
TEST_F(MovedTapesTest, ATapeWhosePlaceTheLibraryDoesNotTellIsLookedForAgainAndNamed) {
  // The faults count from the move on.
  const std::string readFails = R"({"node": "/dev/sg0", "opcode": "0xB8", "sense": [4, 68, 0], "times": )";
  const std::string halfWay = R"({"node": "/dev/sg0", "opcode": "0xA5", "sense": [4, 21, 1], "in_transport": true})";
  const std::string twoPickersWithoutTags = R"(, "barcode_reader": false, "transport": {"first": 0, "count": 2})";
  struct Case {
    const char* what;
    std::string changer;
    std::vector<std::string> faults;
    bool back;          // put back in the end
    std::string named;  // the line that names a tape not put back
    std::string away;   // and the line that names it where a run ends at once
    std::string before = "";     // a cartridge in transport element 0 from the start
    std::string meanwhile = "";  // a cartridge put into a transport element just before the move,
    unsigned meanwhileAt = 0;    // this one
    std::string tape = "DAT001L6";  // the barcode of the tape moved; blank: no volume tag
  };
  const Case cases[] = {
      {"the element status fails twice, then answers", "", {readFails + "2}"}, true, "", ""},
      {"the element status fails from then on", "", {readFails + "0}"}, false,
       "The tape could not be put back into slot '4097': the library does not tell whether it is there or in drive "
       "slot '256'.\n",
       "Not put back: the tape from slot '4097' is in slot '4097' or in drive slot '256': the library did not tell "
       "which.\n"},
      {"the move leaves the tape in the transport", "", {halfWay}, false,
       "The tape 'DAT001L6' could not be put back into slot '4097'; the library reports it in transport element "
       "'0'.\n",
       "Not put back: the tape 'DAT001L6', from slot '4097', is in transport element '0'.\n"},
      {"the move leaves the tape where no element reports it", R"(, "transport": {"first": 0, "count": 0})", {halfWay},
       false,
       "The tape 'DAT001L6' could not be put back into slot '4097': no element of the library reports it, neither "
       "there nor in drive slot '256' nor in a transport element.\n",
       "Not put back: the tape 'DAT001L6', from slot '4097', is reported by no element of the library.\n"},
      {"two transport elements empty before the move hold cartridges without volume tags after it",
       twoPickersWithoutTags, {halfWay}, false,
       "The tape could not be put back into slot '4097'; the library reports it in one of transport elements '0', "
       "'1'.\n",
       "Not put back: the tape from slot '4097' is in one of transport elements '0', '1'.\n",
       "", "PCK001L6"},
      {"the transport elements cannot be read before the move, the first of them full",
       twoPickersWithoutTags,
       {halfWay, R"({"node": "/dev/sg0", "opcode": "0xB8", "cdb_byte": [2, 255, 0], "times": 2, "sense": [4, 68, 0]})"},
       false,
       "The tape could not be put back into slot '4097'; the library reports it in one of transport elements '0', "
       "'1'.\n",
       "Not put back: the tape from slot '4097' is in one of transport elements '0', '1'.\n",
       "PCK001L6"},
      {"a tape without a volume tag left in the first transport element, a cartridge with one put into the second",
       R"(, "transport": {"first": 0, "count": 2})", {halfWay}, false,
       "The tape could not be put back into slot '4097'; the library reports it in one of transport elements '0', "
       "'1'.\n",
       "Not put back: the tape from slot '4097' is in one of transport elements '0', '1'.\n",
       "", "PCK001L6", 1, " "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Open(Library(c.changer, "", c.tape));
    vtl::RemoveCartridge("CLN001L1");
    TapesAway::Clear();
    IntoTransport(c.before);
    const std::unique_ptr<MovedTapes> tapes = Tapes(false);
    for (const std::string& fault : c.faults) vtl::AddFault(fault);
    try {
      Move(*tapes, data_, driveSlot_, c.meanwhile, c.meanwhileAt);
    } catch (const Common::Error&) {
      // The move's own failure; where the tape went is noted all the same.
    }
    EXPECT_TRUE(tapes->Away(*data_));
    EXPECT_EQ(tapes->At(*data_, *driveSlot_), c.back);
    const std::string lines = Run([&] { tapes->PutBackAll(true); });
    EXPECT_EQ(vtl::ElementBarcode(0, 4097), c.back ? "DAT001L6" : "");
    if (c.back) {
      EXPECT_EQ(lines,
                "[ INFO   ] Putting the tape back from drive slot '256' into slot '4097'.\n"
                "[ PASSED ] \n");
    } else {
      EXPECT_EQ(lines, "[ ERROR  ] " + c.named + "[ FAILED ] \n");
      EXPECT_EQ(Testing::TapeCommands(), std::vector<std::string>{"move 4097 256"}) << "nothing moves a tape of unknown place";
    }
    EXPECT_EQ(TapesAway::Reader().Text(), c.away) << "the line a run ending at once writes";
    Close();
  }
}

// Without volume tags, the cartridge set aside and then the data tape each stop half-way and stay
// in the library's transport: the element the one took is not the other's, so each tape is named
// in its own element.
TEST_F(MovedTapesTest, TapesLeftInTheTransportOneAfterTheOtherAreEachNamedInTheirOwnElement) {
  Open(Library(R"(, "barcode_reader": false, "transport": {"first": 0, "count": 2})",
               R"({"node": "/dev/sg0", "opcode": "0xA5", "sense": [4, 21, 1], "in_transport": true, "times": 0})"));
  const std::unique_ptr<MovedTapes> tapes = Tapes(false);
  using Place = std::shared_ptr<Mtx::Container>;
  const auto stopsHalfWay = [&](const Place& from, const Place& to) {
    try {
      Move(*tapes, from, to);
    } catch (const Common::Error&) {
      // The move's own failure; where the tape went is noted all the same.
    }
  };
  stopsHalfWay(driveSlot_, free_);
  stopsHalfWay(data_, driveSlot_);
  ASSERT_EQ(vtl::ElementBarcode(0, 0), "CLN001L1");
  ASSERT_EQ(vtl::ElementBarcode(0, 1), "DAT001L6");
  EXPECT_EQ(Run([&] { tapes->PutBackAll(true); }),
            "[ ERROR  ] The tape could not be put back into slot '4097'; the library reports it in transport element "
            "'1'.\n"
            "[ ERROR  ] The tape could not be put back into drive slot '256'; the library reports it in transport "
            "element '0'.\n"
            "[ FAILED ] \n");
  EXPECT_EQ(Testing::TapeCommands(), (std::vector<std::string>{"move 256 4096", "move 4097 256"}));
}

// The text that names the tapes away, as a signal handler reads it at each MOVE MEDIUM: the
// library raises SIGUSR1 before it carries each out.
std::vector<std::string> awayAtMoves;
extern "C" void ReadAwayText(int) { awayAtMoves.emplace_back(TapesAway::Reader().Text()); }

class AwayAtEachMove {
 public:
  AwayAtEachMove() {
    vtl::AddFault(R"({"node": "/dev/sg0", "opcode": "0xA5", "times": 0, "signal": )" + std::to_string(SIGUSR1) + "}");
    awayAtMoves.clear();
    TapesAway::Clear();
  }
  ~AwayAtEachMove() { TapesAway::Clear(); }
  AwayAtEachMove(const AwayAtEachMove&) = delete;
  AwayAtEachMove& operator=(const AwayAtEachMove&) = delete;

 private:
  Testing::Sigusr1Handler handler_{ReadAwayText};
};

// At every move, the lines that a run ending at once writes name each tape away from where it
// started, with where the library last reported it, and the tape being moved as between the two
// places of its move. A tape back is named no more; once the test is over, a tape named as not put
// back stays named, and one it left away on purpose (the eject test's) is not.
TEST_F(MovedTapesTest, TheTapesAwayAreNamedReadyAtEveryMove) {
  Open(Library("", "", " "));
  const AwayAtEachMove away;
  {
    const std::unique_ptr<MovedTapes> tapes = Tapes(false);
    Move(*tapes, driveSlot_, free_);
    Move(*tapes, data_, driveSlot_);
    EXPECT_STREQ(TapesAway::Reader().Text(),
                 "Not put back: the tape 'CLN001L1', from drive slot '256', is in slot '4096'.\n"
                 "Not put back: the tape from slot '4097' is in drive slot '256'.\n");
    Run([&] { tapes->PutBackAll(true); });
  }
  const std::string cleaningAway = "Not put back: the tape 'CLN001L1', from drive slot '256', is in slot '4096'.\n";
  EXPECT_EQ(awayAtMoves,
            (std::vector<std::string>{
                "Not put back: the tape 'CLN001L1', from drive slot '256', is between drive slot '256' and slot "
                "'4096', in a move that was in progress.\n",
                cleaningAway +
                    "Not put back: the tape from slot '4097' is between slot '4097' and drive slot '256', in a move that "
                    "was in progress.\n",
                cleaningAway +
                    "Not put back: the tape from slot '4097' is between drive slot '256' and slot '4097', in a move that "
                    "was in progress.\n",
                "Not put back: the tape 'CLN001L1', from drive slot '256', is between slot '4096' and drive slot "
                "'256', in a move that was in progress.\n"}));
  EXPECT_STREQ(TapesAway::Reader().Text(), "");
}

// Once a test is over, a tape it named as not put back stays named for the rest of the run; a tape
// it left away without naming it (the eject test's, on purpose) is not.
TEST_F(MovedTapesTest, ATapeNamedAsNotPutBackStaysNamedOnceTheTestIsOver) {
  TapesAway::Clear();
  // The library takes no loaded tape out of the drive, and the drive is not the slot's.
  Open(Library(R"(, "unload_requires_eject": true)"));
  vtl::RemoveCartridge("CLN001L1");
  {
    const std::unique_ptr<MovedTapes> tapes = Tapes(false);
    Move(*tapes, data_, driveSlot_);
    Run([&] { tapes->PutBack(*data_, false); });
  }
  const std::string named = "Not put back: the tape 'DAT001L6', from slot '4097', is in drive slot '256'.\n";
  EXPECT_EQ(TapesAway::Reader().Text(), named);
  Close();
  Open(Library());
  {
    MovedTapes tapes(*changer_);
    Move(tapes, data_, free_);
    EXPECT_EQ(TapesAway::Reader().Text(),
              named + "Not put back: the tape 'DAT001L6', from slot '4097', is in slot '4096'.\n");
  }
  EXPECT_EQ(TapesAway::Reader().Text(), named);
  TapesAway::Clear();
}

}  // namespace
}  // namespace Hcl
