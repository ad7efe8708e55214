// Mounting and unmounting tapes on the virtual library: what each library behaviour prints
// and where the tape ends up.
#include "tarnveld/rsm/mtx/hcl/changer_moves.h"

#include <gtest/gtest.h>

#include <list>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tarnveld/rsm/common/include/devices_configuration.h"
#include "tarnveld/rsm/mtx/hcl/section_steps.h"
#include "tarnveld/rsm/mtx/hcl/tee_test_support.h"
#include "tarnveld/rsm/mtx/hcl/testing/tape_commands.h"
#include "tarnveld/rsm/mtx/include/computer.h"
#include "tarnveld/rsm/scsi/include/computer.h"
#include "tools/vtl/vtl.h"

namespace Hcl {
namespace {

// One library: storage slots 4096-4099 with a tape in 4096, one drive slot 256 holding
// /dev/st0. `drive` and `changer` add fields to the drive and the changer.
std::string Library(const std::string& drive, const std::string& changer, const std::string& faults = "") {
  // Raw strings splice the arguments into the JSON. `drive` and `changer` go just before their
  // object's closing brace, so a non-empty one must begin with a comma, as manualLoad does.
  // `faults` is placed inside the faults array. The cartridge's "slot": 0 is the tape the header
  // comment puts in 4096.
  return R"({"drives": [{"st": 0, "sg": 1, "serial": "VMNT000001")" + drive + R"(}],
             "changers": [{"sg": 0, "serial": "VMNTLIB001", "storage": {"first": 4096, "count": 4},
                           "drive_first": 256, "drives": [0])" + changer + R"(}],
             "cartridges": [{"barcode": "MNT001L6", "changer": 0, "slot": 0}],
             "faults": [)" + faults + "]}";
}

// Every MOVE MEDIUM reports success and moves nothing.
constexpr const char* kMoveWithoutEffect = R"({"node": "/dev/sg0", "opcode": "0xA5", "status": 0, "times": 0})";

// Opens one virtual library per case and runs MountTape, UnmountTape and the move section against
// it through the device layer; Close tears everything down, so the next case can load a different
// library.
class ChangerMovesTest : public Testing::TeeFixture {
 protected:
  // Order matters here. The library text is loaded before the computer is created, so its devices
  // exist when they are looked up. The question is built last because it is built from the runner,
  // the drive id, the drive slot and the MovedTapes made just before it.
  void Open(const std::string& library) {
    vtl::LoadLibraryText(library);
    fastTime_.emplace();
    computer_ = ::CreateComputer(std::shared_ptr<Scsi::Computer>(Scsi::CreateComputer()), DevicesConfiguration{});
    Scsi::DeviceIdentifier id;
    id.path = u"/dev/sg0";
    changer_ = computer_->GetChanger(id);
    id.path = u"/dev/st0";
    drive_ = computer_->GetDrive(id);
    storage_ = changer_->GetSlotByIndex(4096);
    driveSlot_ = changer_->GetDriveSlotByIndex(256);
    tapes_.emplace(*changer_);
    question_.emplace(runner_, driveId_, *driveSlot_, *tapes_);
  }
  void TearDown() override {
    // Close comes first, so a case that stopped early, for example at ASSERT_TRUE, still leaves no
    // library loaded for the next test.
    Close();
    TeeFixture::TearDown();
  }
  void Close() {
    // Returns at once when nothing is open, so the Close at the end of each loop iteration and the
    // one in TearDown do not unload twice. Objects are dropped in reverse order of construction:
    // the question first, because it was built from the slot and the tapes, and the computer last.
    // Only then are the virtual faults and the library cleared.
    if (!computer_) return;
    question_.reset();
    tapes_.reset();
    storage_.reset();
    driveSlot_.reset();
    drive_.reset();
    changer_.reset();
    computer_.reset();
    vtl::ClearFaults();
    vtl::UnloadLibrary();
  }

  // The section's lines after its title, verdict included.
  template <typename Steps>
  std::string Run(Steps&& steps) {
    // Captured() holds all earlier output, so only the text this section writes is looked at.
    const std::size_t start = Captured().size();
    RunSection("VIRTUAL LIBRARY", "Moving.", false, steps);
    std::string text = Captured().substr(start);
    // 19 is the length of "[ TEST   ] Moving.\n": 10 for the bracketed tag, 8 for " Moving." and 1
    // for the newline. The result therefore begins right after the title line.
    return MaskErrorDetails(text.substr(text.find("[ TEST   ] Moving.\n") + 19));
  }

  // An error's text keeps its first line; its detail lines ("| ...") go, except what follows
  // the last of them on the same line.
  static std::string MaskErrorDetails(const std::string& text) {
    const std::string last = std::string("| $module: ") + Common::ModuleName();
    std::istringstream in(text);
    std::string out;
    // Lines not starting with "|" are kept whole. A "|" line is dropped unless it starts with
    // `last` and has more text after it. Example: the kept line "[ WARN   ] Error ... '/dev/st0'"
    // followed by "| $module: " plus the module name plus "The tape drive reported..." become one
    // line, "...'/dev/st0'The tape drive reported...", as the expected strings show.
    for (std::string line; std::getline(in, line);) {
      if (!line.starts_with("|")) {
        out += line + "\n";
      } else if (line.starts_with(last) && line.size() > last.size()) {
        // Removes the newline of the last kept line, so the tail after the module name continues
        // that line.
        out.pop_back();
        out += line.substr(last.size()) + "\n";
      }
    }
    return out;
  }

  void Mount() { MountTape(*changer_, *storage_, *driveSlot_, *drive_); }
  Unmounted Unmount(bool eject) {
    // Passes the fixture's question, so the drive's answers after each move come from the
    // DriveQuestion and MovedTapes that Open built.
    return UnmountTape(*changer_, *driveSlot_, *storage_, *drive_, *question_, eject);
  }

  TestRunner runner_;
  Scsi::DeviceIdentifier driveId_;
  std::unique_ptr<Mtx::Computer> computer_;
  std::shared_ptr<Mtx::Changer> changer_;
  std::shared_ptr<Mtx::Drive> drive_;
  std::shared_ptr<Mtx::Slot> storage_;
  std::shared_ptr<Mtx::DriveSlot> driveSlot_;
  // Optional, so they can be built in Open after the library is loaded and reset in Close before
  // it is unloaded.
  std::optional<MovedTapes> tapes_;
  std::optional<DriveQuestion> question_;
  // Emplaced in Open, which replaces any scope from an earlier case; Close leaves it in place.
  std::optional<vtl::FastTimeScope> fastTime_;
};

TEST_F(ChangerMovesTest, MountBringsTheTapeIntoTheDriveLoadingItWhereTheLibraryDoesNot) {
  // Fragments for Library: manualLoad adds "auto_load": false to the drive object, and loadFails
  // is a fault on /dev/st0 for opcode 0x1B, which the cases show failing the drive's load.
  const std::string manualLoad = R"(, "auto_load": false)";
  const std::string loadFails = R"({"node": "/dev/st0", "opcode": "0x1B", "sense": [3, 83, 0]})";
  struct Case {
    const char* what;
    std::string library;
    std::string expected;
    bool loaded;
  };
  // Without auto_load the move leaves the drive not ready, so MountTape sends LoadMedia and prints
  // the extra WARN. With "after_effect": true the load reports its error yet the drive becomes
  // ready, so the error stays a warning and the case passes. Plain loadFails leaves the drive not
  // ready, and Fail ends the section.
  const Case cases[] = {
      {"the drive loads a tape moved into it", Library("", ""),
       "[ INFO   ] Moving tape from slot '4096' to drive slot '256'.\n"
       "[ PASSED ] \n",
       true},
      {"the drive needs the load command", Library(manualLoad, ""),
       "[ INFO   ] Moving tape from slot '4096' to drive slot '256'.\n"
       "[ WARN   ] It is required to inject the tape into the drive after moving. You need to additionally "
       "configure the Brenvik product.\n"
       "[ PASSED ] \n",
       true},
      {"the load command reports an error but loads the tape",
       Library(manualLoad, "",
               R"({"node": "/dev/st0", "opcode": "0x1B", "sense": [3, 83, 0], "after_effect": true})"),
       "[ INFO   ] Moving tape from slot '4096' to drive slot '256'.\n"
       "[ WARN   ] Error 0x1e30008: SCSI command finished on device '/dev/st0'"
       "The tape drive reported an error while injecting the tape.\n"
       "[ WARN   ] It is required to inject the tape into the drive after moving. You need to additionally "
       "configure the Brenvik product.\n"
       "[ PASSED ] \n",
       true},
      {"the load command fails", Library(manualLoad, "", loadFails),
       "[ INFO   ] Moving tape from slot '4096' to drive slot '256'.\n"
       "[ WARN   ] Error 0x1e30008: SCSI command finished on device '/dev/st0'"
       "The tape drive reported an error while injecting the tape.\n"
       "[ ERROR  ] The drive does not contain the tape after injecting.\n"
       "[ FAILED ] \n",
       false},
      {"the move fails", Library("", "", R"({"node": "/dev/sg0", "opcode": "0xA5", "sense": [4, 21, 1]})"),
       "[ INFO   ] Moving tape from slot '4096' to drive slot '256'.\n"
       "[ ERROR  ] Error 0x1e30008: SCSI command finished on device '/dev/sg0'\n"
       "Cannot move tape from slot '4096' to drive slot '256'.\n"
       "[ FAILED ] \n",
       false},
      {"the library reports the move as done without moving the tape",
       Library("", "", kMoveWithoutEffect),
       "[ INFO   ] Moving tape from slot '4096' to drive slot '256'.\n"
       "[ ERROR  ] The library reported the move from slot '4096' to slot '256' as done, but the tape is not "
       "there.\n"
       "[ FAILED ] \n",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case opens and closes its own library, so faults and tape positions never carry over.
    Open(c.library);
    // The failing move prints LastError and its message on separate lines, because
    // MoveTapeToDriveSlot puts std::endl between them. A move reported done without effect fails
    // through ExpectTapeMoved.
    EXPECT_EQ(Run([&] { Mount(); }), c.expected);
    // The virtual library's own state is checked apart from the output: only the cases that end
    // with the drive ready expect it loaded.
    EXPECT_EQ(vtl::DriveLoaded(0), c.loaded);
    Close();
  }
}

TEST_F(ChangerMovesTest, UnmountMovesTheTapeBackUnloadingTheDriveFirstWhereNeeded) {
  // Added to the changer object. The cases show such a library refusing the move while the drive
  // still holds the loaded tape, and accepting it once the drive is unloaded.
  const std::string refusesLoaded = R"(, "unload_requires_eject": true)";
  struct Case {
    const char* what;
    std::string library;
    bool eject;
    std::string expected;
    bool back;  // the tape is in its storage slot again
  };
  // In the refusing case without eject, the first move fails and the drive still answers that it
  // holds the tape, so MovedOut is false. UnmountTape then warns, unloads, moves again without
  // error, and ExpectTapeMoved finds the tape in 4096.
  const Case cases[] = {
      {"the library takes the tape out of the drive", Library("", ""), false,
       "[ INFO   ] Moving tape from drive.\n"
       "[ PASSED ] \n",
       true},
      {"the eject setting unloads first", Library("", refusesLoaded), true,
       "[ INFO   ] Ejecting tape from drive.\n"
       "[ INFO   ] Moving tape from drive.\n"
       "[ PASSED ] \n",
       true},
      {"the library refuses to take a loaded tape: unload and move again", Library("", refusesLoaded), false,
       "[ INFO   ] Moving tape from drive.\n"
       "[ WARN   ] Error 0x1e30008: SCSI command finished on device '/dev/sg0'"
       "Failed to move the tape from the drive.\n"
       "[ WARN   ] After moving the tape from the drive to the storage slot, this tape is still in the drive.\n"
       "[ INFO   ] Trying to eject tape from drive.\n"
       "[ INFO   ] Moving tape from drive.\n"
       "[ PASSED ] \n",
       true},
      // A move is judged by where the library then reports the tape: in the storage slot, so the
      // tape was taken, and the error is a warning.
      {"the move reports an error after it took effect",
       Library("", "", R"({"node": "/dev/sg0", "opcode": "0xA5", "sense": [4, 21, 1], "after_effect": true})"), false,
       "[ INFO   ] Moving tape from drive.\n"
       "[ WARN   ] Error 0x1e30008: SCSI command finished on device '/dev/sg0'"
       "Failed to move the tape from the drive.\n"
       "[ PASSED ] \n",
       true},
      {"the eject setting: the move reports an error after it took effect",
       Library("", "", R"({"node": "/dev/sg0", "opcode": "0xA5", "sense": [4, 21, 1], "after_effect": true})"), true,
       "[ INFO   ] Ejecting tape from drive.\n"
       "[ INFO   ] Moving tape from drive.\n"
       "[ WARN   ] Error 0x1e30008: SCSI command finished on device '/dev/sg0'"
       "Failed to move the tape from the drive.\n"
       "[ PASSED ] \n",
       true},
      {"the unload fails", Library("", "", R"({"node": "/dev/st0", "opcode": "0x1B", "sense": [3, 83, 0]})"), true,
       "[ INFO   ] Ejecting tape from drive.\n"
       "[ ERROR  ] Error 0x1e30008: SCSI command finished on device '/dev/st0'\n"
       "Failed to eject the tape from the drive in the changer.\n"
       "[ FAILED ] \n",
       false},
      {"the move after the unload fails",
       Library("", refusesLoaded, R"({"node": "/dev/sg0", "opcode": "0xA5", "sense": [4, 21, 1], "times": 0})"), true,
       "[ INFO   ] Ejecting tape from drive.\n"
       "[ INFO   ] Moving tape from drive.\n"
       "[ ERROR  ] Error 0x1e30008: SCSI command finished on device '/dev/sg0'\n"
       "Cannot move the tape from the drive slot to the storage slot.\n"
       "[ FAILED ] \n",
       false},
      {"the library reports the moves as done without moving the tape", Library("", "", kMoveWithoutEffect), false,
       "[ INFO   ] Moving tape from drive.\n"
       "[ WARN   ] After moving the tape from the drive to the storage slot, this tape is still in the drive.\n"
       "[ INFO   ] Trying to eject tape from drive.\n"
       "[ INFO   ] Moving tape from drive.\n"
       "[ ERROR  ] The library reported the move from slot '256' to slot '4096' as done, but the tape is not "
       "there.\n"
       "[ FAILED ] \n",
       false},
      {"the eject setting: the library reports the move as done without moving the tape",
       Library("", "", kMoveWithoutEffect), true,
       "[ INFO   ] Ejecting tape from drive.\n"
       "[ INFO   ] Moving tape from drive.\n"
       "[ ERROR  ] The library reported the move from slot '256' to slot '4096' as done, but the tape is not "
       "there.\n"
       "[ FAILED ] \n",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Open(c.library);
    // Each case begins with MNT001L6 in drive 0, so the unmount has a tape to bring back to 4096.
    vtl::LoadCartridge(0, "MNT001L6");
    ASSERT_TRUE(drive_->IsReady());  // also takes the drive's report of the new tape
    // Starts at a value other than kTapeTaken, so the check below cannot pass for a case whose
    // Unmount threw before assigning.
    Unmounted unmounted = Unmounted::kDriveStillHoldsATape;
    // In the after-effect case the move's error is set but the drive answers empty, and MovedOut
    // sees 256 empty and 4096 full, so the result is kTapeTaken with only the warning. With
    // kMoveWithoutEffect the first move reports done but the tape stays in the drive, so the
    // unload and a second move follow. ExpectTapeMoved then throws MoveNotDone(256, 4096).
    EXPECT_EQ(Run([&] { unmounted = Unmount(c.eject); }), c.expected);
    // Changer 0, element 4096: it holds the barcode again only where the tape came back.
    EXPECT_EQ(vtl::ElementBarcode(0, 4096), c.back ? "MNT001L6" : "");
    // Only the cases that brought the tape back check the outcome; the others fail the section by
    // throwing, which leaves `unmounted` unassigned.
    if (c.back) {
      EXPECT_EQ(unmounted, Unmounted::kTapeTaken);
    }
    Close();
  }
}

// The drive here is not the one in slot 256 (that one is another host's, with the same serial),
// and holds a tape of its own: the library's move takes the other drive's tape, and the drive
// here still holds its own. Without the eject setting nothing more goes to the drive; with it,
// the drive was unloaded first and is asked, which loads its tape again.
TEST_F(ChangerMovesTest, UnmountTellsADriveThatKeepsItsTape) {
  for (const bool eject : {false, true}) {
    SCOPED_TRACE(eject ? "with the eject setting" : "without the eject setting");
    // Drive 0 in this JSON is unattached and sits in slot 256 through "drives": [0], while
    // /dev/st0 opens drive 1. Both share the serial, so the slot's serial cannot tell them apart.
    Open(R"({"drives": [{"serial": "VMNT000001", "attached": false}, {"st": 0, "sg": 1, "serial": "VMNT000001"}],
             "changers": [{"sg": 0, "serial": "VMNTLIB001", "storage": {"first": 4096, "count": 4},
                           "drive_first": 256, "drives": [0]}],
             "cartridges": [{"barcode": "OTH001L6", "drive": 0, "loaded": true},
                            {"barcode": "HERE01L6", "drive": 1, "loaded": true}]})");
    // Every storage slot is empty in this library; the move goes to 4097, which the barcode check
    // below reads.
    storage_ = changer_->GetSlotByIndex(4097);
    // Cleared, so TapeCommands lists only what the unmount sends.
    vtl::ClearCommandLog();
    Unmounted unmounted = Unmounted::kTapeTaken;
    // Without eject, the move takes drive 0's tape to 4097 and the drive here still answers that
    // it holds a tape. MovedOut is true, so AfterTheMoveOut returns kDriveStillHoldsATape with no
    // unload or second move. With eject, the unload goes first, ExpectTapeMoved accepts the move,
    // and asking the drive sends the load that is recorded as the third command.
    EXPECT_EQ(Run([&] { unmounted = Unmount(eject); }),
              eject ? "[ INFO   ] Ejecting tape from drive.\n"
                      "[ INFO   ] Moving tape from drive.\n"
                      "[ PASSED ] \n"
                    : "[ INFO   ] Moving tape from drive.\n"
                      "[ PASSED ] \n");
    EXPECT_EQ(unmounted, Unmounted::kDriveStillHoldsATape);
    EXPECT_EQ(vtl::ElementBarcode(0, 4097), "OTH001L6");
    EXPECT_EQ(vtl::DriveCartridge(1), "HERE01L6");
    EXPECT_TRUE(vtl::DriveLoaded(1));
    const std::vector<std::string> expected = eject ? std::vector<std::string>{"unload", "move 256 4097", "load"}
                                                    : std::vector<std::string>{"move 256 4097"};
    EXPECT_EQ(Testing::TapeCommands(), expected);
    Close();
  }
}

// The verdicts are the moves' own; a tape that a failed step left away from its slot goes back,
// with one more try of a move that fails, or is named with where it is.
TEST_F(ChangerMovesTest, TheMoveTestJudgesEachMoveByWhereTheTapeIs) {
  struct Case {
    const char* what;
    std::string faults;
    std::string expected;
    // Defaults to 4096; only the case whose put-back also fails sets 4097.
    const char* slot = "4096";  // where the tape is at the end
  };
  // First line of a failed MOVE MEDIUM once MaskErrorDetails has removed its detail lines; the
  // case's message follows on the next line.
  const std::string failed = "[ ERROR  ] Error 0x1e30008: SCSI command finished on device '/dev/sg0'\n";
  // The case names tie "nth": 2 to the move back. If the first move does nothing, the tape never
  // leaves 4096, so Away fails and no put-back line appears. If the error comes after the move
  // took effect, the tape is in 4097, so the put-back INFO follows. When every move back fails,
  // the put-back's own move fails too, and the tape is named in 4097.
  const Case cases[] = {
      {"both moves take effect", "",
       "[ INFO   ] Moving tape from slot '4096' to slot '4097'.\n"
       "[ INFO   ] Moving tape back from slot '4097' to slot '4096'.\n"
       "[ PASSED ] \n"},
      {"the move back does nothing",
       R"({"node": "/dev/sg0", "opcode": "0xA5", "status": 0, "nth": 2})",
       "[ INFO   ] Moving tape from slot '4096' to slot '4097'.\n"
       "[ INFO   ] Moving tape back from slot '4097' to slot '4096'.\n"
       "[ ERROR  ] The library reported the move from slot '4097' to slot '4096' as done, but the tape is not "
       "there.\n"
       "[ INFO   ] Putting the tape back from slot '4097' into slot '4096'.\n"
       "[ FAILED ] \n"},
      {"the first move does nothing", kMoveWithoutEffect,
       "[ INFO   ] Moving tape from slot '4096' to slot '4097'.\n"
       "[ ERROR  ] After moving the tape, the source slot still has this tape.\n"
       "[ FAILED ] \n"},
      {"the first move reports an error after it took effect",
       R"({"node": "/dev/sg0", "opcode": "0xA5", "sense": [4, 21, 1], "after_effect": true})",
       "[ INFO   ] Moving tape from slot '4096' to slot '4097'.\n" + failed +
           "Cannot move the tape between slots.\n"
           "[ INFO   ] Putting the tape back from slot '4097' into slot '4096'.\n"
           "[ FAILED ] \n"},
      {"the move back fails once", R"({"node": "/dev/sg0", "opcode": "0xA5", "sense": [4, 21, 1], "nth": 2})",
       "[ INFO   ] Moving tape from slot '4096' to slot '4097'.\n"
       "[ INFO   ] Moving tape back from slot '4097' to slot '4096'.\n" + failed +
           "Cannot move the tape back.\n"
           "[ INFO   ] Putting the tape back from slot '4097' into slot '4096'.\n"
           "[ FAILED ] \n"},
      {"every move back fails",
       R"({"node": "/dev/sg0", "opcode": "0xA5", "sense": [4, 21, 1], "nth": 2, "times": 0})",
       "[ INFO   ] Moving tape from slot '4096' to slot '4097'.\n"
       "[ INFO   ] Moving tape back from slot '4097' to slot '4096'.\n" + failed +
           "Cannot move the tape back.\n"
           "[ INFO   ] Putting the tape back from slot '4097' into slot '4096'.\n" + failed +
           "[ ERROR  ] The tape 'MNT001L6' could not be put back into slot '4096'; it is in slot '4097'.\n"
           "[ FAILED ] \n",
       "4097"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Open(Library("", "", c.faults));
    const std::size_t start = Captured().size();
    // Called directly rather than through Run, because it opens its own section; the text is cut
    // at the first INFO line instead of after a title, and the fixture's tapes_ and question_ play
    // no part.
    TestMoveBetweenSlots("VIRTUAL LIBRARY", changer_);
    const std::string text = MaskErrorDetails(Captured().substr(start));
    EXPECT_EQ(text.substr(text.find("[ INFO")), c.expected);
    // stoul with base 0 reads "4096" and "4097" as decimal; the tape must be found where the case
    // says it ended.
    EXPECT_EQ(vtl::ElementBarcode(0, std::stoul(c.slot, nullptr, 0)), "MNT001L6");
    Close();
  }
}

}  // namespace
}  // namespace Hcl
