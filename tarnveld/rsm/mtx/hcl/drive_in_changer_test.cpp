// A library's drive tested with a tape the library mounts, and the order of a library's
// tests, on the virtual library.
#include "tarnveld/rsm/mtx/hcl/drive_in_changer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/common/stop_request.h"
#include "tarnveld/rsm/common/include/devices_configuration.h"
#include "tarnveld/rsm/mtx/hcl/changer_moves.h"
#include "tarnveld/rsm/mtx/hcl/changer_tests.h"
#include "tarnveld/rsm/mtx/hcl/tee_test_support.h"
#include "tarnveld/rsm/mtx/hcl/testing/sigusr1_handler.h"
#include "tarnveld/rsm/mtx/include/computer.h"
#include "tarnveld/rsm/scsi/include/computer.h"
#include "tools/vtl/vtl.h"

namespace Hcl {
namespace {

constexpr std::uint8_t kMoveMedium = 0xA5;
constexpr std::uint8_t kLoadUnload = 0x1B;

// Storage slots 4096-4098 and drive slots 256 (/dev/st0) and 257 (/dev/st1).
std::string Library(const std::string& cartridges, const std::string& faults = "") {
  return R"({"drives": [{"st": 0, "sg": 1, "serial": "VDIC000001"}, {"st": 1, "sg": 2, "serial": "VDIC000002"}],
             "changers": [{"sg": 0, "serial": "VDICLIB001", "storage": {"first": 4096, "count": 3},
                           "import_export": {"first": 16, "count": 1},
                           "drive_first": 256, "drives": [0, 1]}],
             "cartridges": [)" + cartridges + R"(],
             "faults": [)" + faults + "]}";
}

// A library whose only drive slot, 256, holds drive 0, attached to another host; drive 1
// (/dev/st0) is here, and both report one serial. `drive` adds fields to the drive here.
std::string OtherHostLibrary(const std::string& cartridges, const std::string& drive = "",
                             const std::string& faults = "") {
  return R"({"drives": [{"serial": "0000000000", "attached": false},
                        {"st": 0, "sg": 1, "serial": "0000000000")" + drive + R"(}],
             "changers": [{"sg": 0, "serial": "VDICLIB001", "storage": {"first": 4096, "count": 3},
                           "drive_first": 256, "drives": [0]}],
             "cartridges": [)" + cartridges + R"(],
             "faults": [)" + faults + "]}";
}

// The library with more fields for the drive whose serial number is `serial`.
std::string WithDriveFields(std::string library, const std::string& serial, const std::string& fields) {
  const std::string field = "\"serial\": \"" + serial + "\"";
  library.insert(library.find(field) + field.size(), ", " + fields);
  return library;
}

// Cartridges in every storage slot of that library.
const std::string kFullStorage = R"(, {"barcode": "DIC002L6", "changer": 0, "slot": 0},
                                      {"barcode": "DIC003L6", "changer": 0, "slot": 1},
                                      {"barcode": "DIC004L6", "changer": 0, "slot": 2})";

// The moves of a drive holding a tape in a library without a free storage slot, up to the last
// section's verdict: the unmount fails, and the mount has nothing to bring back.
const std::string kNoFreeSlotToUnmountTo =
    "[ TEST   ] Unmounting tape.\n"
    "[ INFO   ] The drive contains the tape. Looking for a storage slot without a tape.\n"
    "[ ERROR  ] Cannot find a storage slot with a tape. Please remove at least one tape from the library.\n"
    "[ FAILED ] \n"
    "[ TEST   ] Mounting tape.\n"
    "[ WARN   ] The tape stayed in the drive. Mounting skipped.\n";

Scsi::DeviceIdentifier Node(const char16_t* path) {
  Scsi::DeviceIdentifier id;
  id.path = path;
  return id;
}

class DriveInChangerTest : public Testing::TeeFixture {
 protected:
  void Open(const std::string& library) {
    vtl::LoadLibraryText(library);
    fastTime_.emplace();
    computer_ = ::CreateComputer(std::shared_ptr<Scsi::Computer>(Scsi::CreateComputer()), DevicesConfiguration{});
    runner_ = TestRunner{computer_.get(), &configuration_};
    changer_ = computer_->GetChanger(Node(u"/dev/sg0"));
    vtl::ClearCommandLog();
    start_ = Captured().size();
  }
  void TearDown() override {
    Close();
    TeeFixture::TearDown();
  }
  void Close() {
    if (!computer_) return;
    changer_.reset();
    computer_.reset();
    vtl::UnloadLibrary();
  }

  // Whether the library's configuration record asks to unload the drive before a tape moves out.
  void AskToUnloadBeforeAMove(bool ejectBeforeUnmount) {
    configuration_ = DevicesConfiguration{};
    if (!ejectBeforeUnmount) return;
    LibraryConfiguration record;
    record.serial = u"VDICLIB001";
    record.eject_before_unmount = true;
    configuration_.libraries.push_back(record);
  }

  // The lines printed since the library was opened, without blank lines and without the
  // drive's identity lines.
  std::string Lines() const {
    std::istringstream in(Captured().substr(start_));
    std::string out;
    for (std::string line; std::getline(in, line);) {
      if (line.empty()) continue;
      if (line.starts_with("[ INFO   ] ") && line.find(": ") != std::string::npos &&
          line.find("'") == std::string::npos) {
        continue;
      }
      out += line + "\n";
    }
    return out;
  }

  // The cartridge of every element of the test libraries.
  static std::vector<std::string> Elements() {
    std::vector<std::string> elements;
    for (const unsigned address : {256u, 257u, 4096u, 4097u, 4098u}) {
      try {
        elements.push_back(std::to_string(address) + ": " + vtl::ElementBarcode(0, address));
      } catch (const std::out_of_range&) {
        // A library with one drive.
      }
    }
    return elements;
  }

  // The cartridge of every element and of every drive: what a test that puts every tape back
  // leaves as it found it.
  static std::vector<std::string> Places() {
    std::vector<std::string> places = Elements();
    for (int drive = 0; drive < 2; ++drive) {
      places.push_back("drive " + std::to_string(drive) + ": " + vtl::DriveCartridge(drive));
    }
    return places;
  }

  // The changer's READ ELEMENT STATUS, counted from 1, that the drive question sends for the drive
  // slot after the first move out of drive slot 256: the last one before the drive's next TEST
  // UNIT READY.
  static int QuestionsSlotRead() {
    int reads = 0;
    bool movedOut = false;
    for (const vtl::CommandRecord& record : vtl::CommandLog()) {
      if (record.node == "/dev/sg0" && record.cdb[0] == 0xB8) ++reads;
      if (record.cdb[0] == kMoveMedium && (record.cdb[4] << 8 | record.cdb[5]) == 256) movedOut = true;
      if (movedOut && record.node == "/dev/st0" && record.cdb[0] == 0x00) return reads;
    }
    ADD_FAILURE() << "no question after a move out of the drive slot";
    return 0;
  }

  // Two hardware errors on the changer's READ ELEMENT STATUS `nth` and the one after it.
  static std::string ReadFailsTwice(int nth) {
    return R"({"node": "/dev/sg0", "opcode": "0xB8", "times": 2, "sense": [4, 68, 0], "nth": )" + std::to_string(nth) +
           "}";
  }

  // The library's moves ("move A B") and the drive's LOADs ("load", "load retension" when it asks
  // for one) and UNLOADs ("unload"), in the order sent. `answers` adds how each was answered:
  // " good", or " K/ASC" (sense key and additional sense code).
  static std::vector<std::string> LoadsAndMoves(bool answers = false) {
    std::vector<std::string> sent;
    for (const vtl::CommandRecord& record : vtl::CommandLog()) {
      std::string command;
      if (record.cdb[0] == kMoveMedium) {
        command = "move " + std::to_string(record.cdb[4] << 8 | record.cdb[5]) + " " +
                  std::to_string(record.cdb[6] << 8 | record.cdb[7]);
      } else if (record.node == "/dev/st0" && record.cdb[0] == kLoadUnload) {
        command = !(record.cdb[4] & 0x01) ? "unload" : (record.cdb[4] & 0x02) ? "load retension" : "load";
      } else {
        continue;
      }
      if (answers) {
        command += record.status == 0 ? std::string(" good")
                                       : " " + std::to_string(record.sense_key) + "/" + std::to_string(record.asc);
      }
      sent.push_back(command);
    }
    return sent;
  }

  // What `sent` holds after the last `command`, or a line saying that `command` is not there.
  static std::vector<std::string> After(const std::vector<std::string>& sent, const std::string& command) {
    const auto last = std::find(sent.rbegin(), sent.rend(), command);
    if (last == sent.rend()) return {"no " + command};
    return {last.base(), sent.end()};
  }

  static int Moves() {
    int moves = 0;
    for (const vtl::CommandRecord& record : vtl::CommandLog()) {
      if (!record.cdb.empty() && record.cdb[0] == kMoveMedium) ++moves;
    }
    return moves;
  }

  // The tape holds what it held `before`, record for record.
  static void ExpectContents(const std::string& barcode, const std::vector<vtl::TapeObject>& before) {
    const std::vector<vtl::TapeObject> after = vtl::TapeContents(barcode);
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t i = 0; i < after.size(); ++i) {
      EXPECT_TRUE(after[i].data == before[i].data) << "record " << i << " of " << barcode << " changed";
    }
  }

  // Nothing moved, the drive still holds `barcode` with the contents it had `before`, and the
  // drive `named` is summed up with warnings.
  static void ExpectKeptInTheDrive(int drive, const std::string& barcode, const std::vector<vtl::TapeObject>& before,
                                   const std::string& named) {
    EXPECT_EQ(Moves(), 0);
    EXPECT_EQ(vtl::DriveCartridge(drive), barcode);
    ExpectContents(barcode, before);
    ASSERT_EQ(Results.count(named), 1u);
    EXPECT_EQ(Results[named], kResultWarnings);
  }

  std::size_t start_ = 0;
  DevicesConfiguration configuration_;
  TestRunner runner_;
  std::unique_ptr<Mtx::Computer> computer_;
  std::shared_ptr<Mtx::Changer> changer_;
  const DriveTests identityOnly_{false, 0, false};
  std::optional<vtl::FastTimeScope> fastTime_;
};

TEST_F(DriveInChangerTest, TheTapeGoesOutAndBackInTheOrderTheDriveSlotAsks) {
  struct Case {
    const char* what;
    std::string cartridges;
    bool ejectBeforeUnmount;
    std::string expected;
    int moves;
    bool driveLoadedAfter;
    unsigned slot;  // the storage slot that holds DIC001L6 at the end; 0: none
  };
  const std::string inDrive = R"({"barcode": "DIC001L6", "drive": 0, "loaded": true})";
  // A full drive in a library without a free slot: up to the last section's verdict.
  const std::string keptInAFullLibrary = "[ TEST   ] Inquiry\n[ PASSED ] \n" + kNoFreeSlotToUnmountTo;
  // An empty drive in a library without a tape to mount.
  const std::string nothingToMount =
      "[ TEST   ] Mounting tape.\n"
      "[ INFO   ] The drive has no tape. Looking for a storage slot with a tape.\n"
      "[ ERROR  ] Cannot find a storage slot with a tape. Please insert a tape into the library.\n"
      "[ FAILED ] \n"
      "[ TEST   ] Inquiry\n"
      "[ PASSED ] \n"
      "[ TEST   ] Unmounting tape.\n"
      "[ WARN   ] No tape was mounted from a storage slot. Unmounting skipped.\n"
      "[ PASSED ] \n";
  // An empty drive tested with the tape of slot 4098, which goes back there.
  const std::string testedWithTheTapeOf4098 =
      "[ TEST   ] Mounting tape.\n"
      "[ INFO   ] The drive has no tape. Looking for a storage slot with a tape.\n"
      "[ INFO   ] Moving tape from slot '4098' to drive slot '256'.\n"
      "[ PASSED ] \n"
      "[ TEST   ] Inquiry\n"
      "[ PASSED ] \n"
      "[ TEST   ] Unmounting tape.\n"
      "[ INFO   ] Moving tape from drive.\n"
      "[ PASSED ] \n";
  const Case cases[] = {
      {"a full drive is tested, its tape goes to the first free slot and comes back",
       inDrive + R"(, {"barcode": "DIC002L6", "changer": 0, "slot": 0})", false,
       "[ TEST   ] Inquiry\n"
       "[ PASSED ] \n"
       "[ TEST   ] Unmounting tape.\n"
       "[ INFO   ] The drive contains the tape. Looking for a storage slot without a tape.\n"
       "[ INFO   ] Moving tape from drive.\n"
       "[ PASSED ] \n"
       "[ TEST   ] Mounting tape.\n"
       "[ INFO   ] Moving tape from slot '4097' to drive slot '256'.\n"
       "[ PASSED ] \n",
       2, true, 0},
      {"an empty drive gets the tape of the first full slot and gives it back to it",
       R"({"barcode": "DIC001L6", "changer": 0, "slot": 1}, {"barcode": "DIC002L6", "changer": 0, "slot": 2})",
       false,
       "[ TEST   ] Mounting tape.\n"
       "[ INFO   ] The drive has no tape. Looking for a storage slot with a tape.\n"
       "[ INFO   ] Moving tape from slot '4097' to drive slot '256'.\n"
       "[ PASSED ] \n"
       "[ TEST   ] Inquiry\n"
       "[ PASSED ] \n"
       "[ TEST   ] Unmounting tape.\n"
       "[ INFO   ] Moving tape from drive.\n"
       "[ PASSED ] \n",
       2, false, 4097},
      {"the library's record asks to unload the drive before the move",
       R"({"barcode": "DIC001L6", "changer": 0, "slot": 0})", true,
       "[ TEST   ] Mounting tape.\n"
       "[ INFO   ] The drive has no tape. Looking for a storage slot with a tape.\n"
       "[ INFO   ] Moving tape from slot '4096' to drive slot '256'.\n"
       "[ PASSED ] \n"
       "[ TEST   ] Inquiry\n"
       "[ PASSED ] \n"
       "[ TEST   ] Unmounting tape.\n"
       "[ INFO   ] Ejecting tape from drive.\n"
       "[ INFO   ] Moving tape from drive.\n"
       "[ PASSED ] \n",
       2, false, 4096},
      {"an empty drive in a library without tapes is tested empty; nothing is moved", "", false,
       nothingToMount, 0, false, 0},
      {"the mount passes over a cleaning cartridge to one of unspecified type",
       R"({"barcode": "CLN001L1", "changer": 0, "slot": 0, "medium_type": "cleaning"},
          {"barcode": "DIC001L6", "changer": 0, "slot": 2, "medium_type": 0})",
       false,
       testedWithTheTapeOf4098,
       2, false, 4098},
      {"a library with only cleaning, diagnostic and WORM cartridges mounts none",
       R"({"barcode": "CLN001L1", "changer": 0, "slot": 0, "medium_type": "cleaning"},
          {"barcode": "DGN001L6", "changer": 0, "slot": 1, "medium_type": 3},
          {"barcode": "WRM001L6", "changer": 0, "slot": 2, "medium_type": 4})",
       false,
       nothingToMount, 0, false, 0},
      {"a cleaning cartridge in the drive is set aside for the data cartridge and put back",
       R"({"barcode": "DIC001L6", "drive": 0, "loaded": true, "medium_type": "cleaning"},
          {"barcode": "DIC002L6", "changer": 0, "slot": 2})",
       false,
       "[ TEST   ] Unmounting tape.\n"
       "[ INFO   ] The drive contains the tape. Looking for a storage slot without a tape.\n"
       "[ INFO   ] Moving tape from drive.\n"
       "[ PASSED ] \n" +
           testedWithTheTapeOf4098 +
       "[ TEST   ] Putting the cartridge back.\n"
       "[ INFO   ] Putting the tape back from slot '4096' into drive slot '256'.\n"
       "[ PASSED ] \n",
       4, true, 0},
      {"a full drive in a full library keeps its tape; nothing is moved", inDrive + kFullStorage, false,
       keptInAFullLibrary + "[ PASSED ] \n", 0, true, 0},
      {"a tape that a program unloaded, in a full library, stays in the drive and is unloaded again",
       R"({"barcode": "DIC001L6", "drive": 0, "loaded": false})" + kFullStorage, false,
       keptInAFullLibrary +
           "[ INFO   ] Unloading the drive's tape, which was loaded only to see whether the drive holds one.\n"
           "[ PASSED ] \n",
       0, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AskToUnloadBeforeAMove(c.ejectBeforeUnmount);
    Open(Library(c.cartridges));
    TestDriveInChanger(runner_, "VIRTUAL LIBRARY", changer_, 256, Node(u"/dev/st0"), identityOnly_);
    EXPECT_EQ(Lines(), c.expected);
    EXPECT_EQ(Moves(), c.moves);
    EXPECT_EQ(vtl::DriveLoaded(0), c.driveLoadedAfter);
    if (c.cartridges.find(R"({"barcode": "DIC001L6", "drive": 0)") != std::string::npos) {
      EXPECT_EQ(vtl::DriveCartridge(0), "DIC001L6");
    }
    if (c.slot != 0) {
      EXPECT_EQ(vtl::ElementBarcode(0, c.slot), "DIC001L6");
    }
    Close();
  }
  ExpectSameTextEverywhere();
}

TEST_F(DriveInChangerTest, ACartridgeThatCannotBeSetAsideGetsNoEraseAndNoDataTests) {
  struct Case {
    const char* what;
    std::string inDrive;  // DIC001
    const char* kind;
  } cases[] = {
      // The cartridge's own medium type attribute says data: the library's word is enough.
      {"a WORM cartridge",
       R"({"barcode": "DIC001", "drive": 0, "loaded": true, "medium_type": 4, "attributes": {"0x0408": {"hex": "00"}},
           "contents": [{"text": "WORM DATA"}, {"filemark": true}]})",
       "WORM"},
      {"a cleaning cartridge", R"({"barcode": "DIC001", "drive": 0, "loaded": true, "medium_type": "cleaning"})",
       "cleaning"},
      {"a diagnostic cartridge",
       R"({"barcode": "DIC001", "drive": 0, "loaded": true, "medium_type": 3, "attributes": {"0x0408": {"hex": "00"}},
           "contents": [{"text": "DIAGNOSTIC"}, {"filemark": true}]})",
       "diagnostic"},
      {"a microcode cartridge",
       R"({"barcode": "DIC001", "drive": 0, "loaded": true, "medium_type": 5, "attributes": {"0x0408": {"hex": "00"}},
           "contents": [{"text": "MICROCODE"}, {"filemark": true}]})",
       "microcode"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Open(Library(c.inDrive + kFullStorage));
    const std::vector<vtl::TapeObject> before = vtl::TapeContents("DIC001");
    Results.clear();
    TestDriveInChanger(runner_, "VIRTUAL LIBRARY", changer_, 256, Node(u"/dev/st0"), DriveTests{true, 65536, false});
    const std::string skipped =
        std::string("[ WARN   ] The drive holds a ") + c.kind +
        " cartridge, which is not erased or written to. Test skipped.\n"
        "[ PASSED ] \n";
    EXPECT_EQ(Lines(),
              "[ TEST   ] Unmounting tape.\n"
              "[ INFO   ] The drive contains the tape. Looking for a storage slot without a tape.\n"
              "[ ERROR  ] Cannot find a storage slot with a tape. Please remove at least one tape from the library.\n"
              "[ FAILED ] \n"
              "[ TEST   ] Inquiry\n"
              "[ PASSED ] \n"
              "[ TEST   ] Erase\n" + skipped +
              "[ TEST   ] Basic operations with tape.\n" + skipped +
              "[ TEST   ] Reading/writing.\n" + skipped);
    ExpectKeptInTheDrive(0, "DIC001", before, "VIRTUAL TAPE 0001 (VDIC000001)");
    Close();
  }
  ExpectSameTextEverywhere();
}

// A drive that is not the one the library has in its slot: the slot's drive is attached elsewhere
// and reports the same serial number, or the library's drives were swapped. Its tape is someone
// else's: only the reading sections touch it, and no tape moves into or out of that slot.
TEST_F(DriveInChangerTest, ADriveNotInItsSlotGetsNoEraseNoDataTestsAndNoMove) {
  const auto otherHost = [](const std::string& cartridges) {
    return OtherHostLibrary(R"({"barcode": "DIC002L6", "changer": 0, "slot": 0}, )" + cartridges);
  };
  const std::string here = R"({"barcode": "HERE01L6", "drive": 1, "contents": [{"text": "HERE"}, {"filemark": true}],)";
  const auto swappedDrives = [](const std::string& faults) {
    return R"({"drives": [{"st": 0, "sg": 1, "serial": "VSWP000001", "element_serial": "VSWP000002"},
                          {"st": 1, "sg": 2, "serial": "VSWP000002", "element_serial": "VSWP000001"}],
               "changers": [{"sg": 0, "serial": "VDICLIB001", "storage": {"first": 4096, "count": 3},
                             "drive_first": 256, "drives": [0, 1]}],
               "cartridges": [{"barcode": "SWP001L6", "drive": 0, "loaded": true, "contents": [{"text": "ONE"}]},
                              {"barcode": "SWP002L6", "drive": 1, "loaded": true, "contents": [{"text": "TWO"}]}],
               "faults": [)" + faults + "]}";
  };
  const std::string slotEmpty =
      "The drive holds a tape that the library does not report in its drive slot, which is not erased or written to.";
  const std::string otherTape =
      "The drive holds the tape 'HERE01L6', but the library reports the tape 'DIC003L6' in its drive slot; the "
      "tape is not erased or written to.";
  const std::string swapped =
      "The drive holds the tape 'SWP001L6', but the library reports the tape 'SWP002L6' in its drive slot; the "
      "tape is not erased or written to.";
  // The slot's cartridge is one the test would set aside; the drive here tells it is not that one.
  const auto otherKind = [](const char* label) {
    return "The drive holds the tape 'HERE01L6', but the library reports the tape '" + std::string(label) +
           "' in its drive slot; the tape is not erased or written to.";
  };
  struct Case {
    const char* what;
    std::string library;
    int drive;             // the drive here (/dev/st0), by its index in the description
    std::uint32_t driveSlot;  // the slot that reports its serial
    std::string barcode;   // the tape it holds
    bool loaded;           // whether that tape was loaded at the start (and so at the end)
    std::string why;       // the warning of the skipped sections
    bool slotFull;
  };
  const Case cases[] = {
      {"the slot is empty, the drive's tape is loaded", otherHost(here + R"( "loaded": true})"), 1, 256, "HERE01L6",
       true, slotEmpty, false},
      {"the slot is empty, the drive's tape was unloaded by a program",
       otherHost(here + R"( "loaded": false})"), 1, 256, "HERE01L6", false, slotEmpty, false},
      {"the slot is empty, the drive holds a cleaning cartridge",
       otherHost(R"({"barcode": "CLN001L1", "drive": 1, "loaded": true, "medium_type": "cleaning"})"), 1, 256,
       "CLN001L1", true, slotEmpty, false},
      {"the slot holds another tape, the drive's tape is loaded",
       otherHost(here + R"( "loaded": true}, {"barcode": "DIC003L6", "drive": 0, "loaded": true})"), 1, 256,
       "HERE01L6", true, otherTape, true},
      {"the slot holds another tape, the drive's tape was unloaded by a program",
       otherHost(here + R"( "loaded": false}, {"barcode": "DIC003L6", "drive": 0, "loaded": true})"), 1, 256,
       "HERE01L6", false, otherTape, true},
      {"the slot holds a cleaning cartridge, the drive's tape is loaded",
       otherHost(here + R"( "loaded": true}, {"barcode": "CLN003L1", "drive": 0, "loaded": true, "medium_type": "cleaning"})"),
       1, 256, "HERE01L6", true, otherKind("CLN003L1"), true},
      {"the slot holds a diagnostic cartridge, the drive's tape is loaded",
       otherHost(here + R"( "loaded": true}, {"barcode": "DGN003L6", "drive": 0, "loaded": true, "medium_type": 3})"), 1,
       256, "HERE01L6", true, otherKind("DGN003L6"), true},
      {"the library's two drives were swapped", swappedDrives(""), 0, 257, "SWP001L6", true, swapped, true},
      {"the library's two drives were swapped, the first medium-memory read failing once",
       swappedDrives(R"({"opcode": "0x8C", "nth": 1, "times": 1, "sense": [4, 68, 0]})"), 0, 257, "SWP001L6", true,
       swapped, true},
      // The barcode came in the read's first part: a part that continues it and fails drops
      // nothing.
      {"the library's two drives were swapped, the continued medium-memory read meeting a medium error",
       swappedDrives(R"({"barcode": "SWP001L6", "opcode": "0x8C", "nth": 2, "times": 1, "sense": [3, 17, 0]})"), 0,
       257, "SWP001L6", true, swapped, true},
  };
  // With the erase and the data tests, each warns and is skipped; without them, the identity warns.
  for (const bool data : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (data ? ", with the data tests" : ", identity only"));
      Open(c.library);
      const auto elements = [&] {
        std::vector<std::string> barcodes;
        for (const unsigned address : {c.driveSlot, 4096u, 4097u, 4098u}) {
          barcodes.push_back(vtl::ElementBarcode(0, address));
        }
        return barcodes;
      };
      const std::vector<std::string> elementsBefore = elements();
      const std::vector<vtl::TapeObject> before = vtl::TapeContents(c.barcode);
      Results.clear();
      TestDriveInChanger(runner_, "VIRTUAL LIBRARY", changer_, c.driveSlot, Node(u"/dev/st0"),
                         data ? DriveTests{true, 65536, true} : identityOnly_);
      const std::string skipped = "[ WARN   ] " + c.why + " Test skipped.\n[ PASSED ] \n";
      const std::string lines = Lines();
      if (data) {
        EXPECT_NE(lines.find("[ TEST   ] Erase\n" + skipped + "[ TEST   ] Basic operations with tape.\n" + skipped +
                             "[ TEST   ] Reading/writing.\n" + skipped),
                  std::string::npos)
            << lines;
      } else {
        EXPECT_NE(lines.find("[ TEST   ] Inquiry\n[ WARN   ] " + c.why + "\n[ PASSED ] \n"), std::string::npos)
            << lines;
      }
      // Every section that would move a tape fails and says why.
      const std::string refused = c.slotFull ? "the library reports another tape in its drive slot"
                                             : "the library reports its drive slot as empty";
      for (const char* title : {"[ TEST   ] Mounting tape.\n", "[ TEST   ] Unmounting tape.\n"}) {
        const std::size_t at = lines.find(title);
        ASSERT_NE(at, std::string::npos) << title << lines;
        const std::string section = lines.substr(at, lines.find("[ TEST", at + 1) - at);
        EXPECT_NE(section.find(refused), std::string::npos) << section;
        EXPECT_NE(section.find("[ FAILED ]"), std::string::npos) << section;
      }
      EXPECT_EQ(Moves(), 0);
      for (const vtl::CommandRecord& record : vtl::CommandLog()) {
        if (record.node != "/dev/sg0") continue;
        EXPECT_NE(record.cdb[0], kMoveMedium);
        EXPECT_NE(record.cdb[0], 0xA6);  // EXCHANGE MEDIUM
      }
      EXPECT_EQ(vtl::DriveCartridge(c.drive), c.barcode);
      EXPECT_EQ(vtl::DriveLoaded(c.drive), c.loaded);
      EXPECT_EQ(elements(), elementsBefore);
      ExpectContents(c.barcode, before);
      ASSERT_EQ(Results.size(), 2u);
      for (const auto& [device, result] : Results) EXPECT_NE(result, kResultOk) << device;
      Close();
    }
  }
  ExpectSameTextEverywhere();
}

// Only a drive that answers "medium not present" to TEST UNIT READY and to a load is empty. Any
// other answer, or none, means a cartridge: with the library's slot empty, that drive is not the
// slot's, so no tape goes into the slot and the drive's own tape keeps its data and is unloaded
// again. A drive that refuses the load as a command it does not take is empty all the same. A
// drive whose TEST UNIT READY already says it holds a cartridge is not loaded to ask.
TEST_F(DriveInChangerTest, OnlyADriveThatSaysTwiceItHasNoMediumGetsATapeIntoItsSlot) {
  const auto otherHost = [](const std::string& drive, const std::string& cartridges, const std::string& faults) {
    return OtherHostLibrary(R"({"barcode": "DIC002L6", "changer": 0, "slot": 0})" + cartridges, drive, faults);
  };
  const std::string unloaded =
      R"(, {"barcode": "HERE01L6", "drive": 1, "loaded": false, "contents": [{"text": "HERE"}, {"filemark": true}]})";
  const struct {
    const char* what;
    std::string library;
    bool empty;
    bool unloads;  // sent to the drive here: only after a load that may have loaded a tape
    bool asksWithALoad = true;  // a LOAD goes to the drive here before any tape moves
    bool cannotTell = false;    // the drive's answers tell neither a cartridge nor none
  } cases[] = {
      {"the load fails once with a hardware error",
       otherHost("", unloaded, R"({"opcode": "0x1B", "nth": 1, "times": 1, "sense": [4, 68, 0]})"), false, true},
      {"the load takes longer than its time-out", otherHost(R"(, "becoming_ready": {"seconds": 400})", unloaded, ""),
       false, true},
      // Asked once more, the load times out again: the drive becomes ready after both waits.
      {"the load times out twice", otherHost(R"(, "becoming_ready": {"seconds": 700})", unloaded, ""), false, true,
       true, true},
      {"the load succeeds and the drive stays not ready",
       otherHost("", unloaded, R"({"opcode": "0x00", "times": 0, "sense": [2, 4, 3]})"), false, true},
      {"the drive answers that its medium is incompatible",
       otherHost("", unloaded, R"({"opcode": "0x00", "times": 0, "sense": [2, 48, 0]})"), false, false, false},
      {"TEST UNIT READY fails in the host adapter",
       otherHost("", unloaded, R"({"opcode": "0x00", "times": 0, "host_status": 3})"), false, false, false, true},
      {"the drive says its cartridge is in, its memory accessible",
       otherHost("", unloaded, R"({"opcode": "0x00", "times": 0, "sense": [2, 58, 4]})"), false, false, false},
      {"the drive says its cartridge's memory is accessible and takes no load",
       otherHost("", unloaded,
                 R"({"opcode": "0x00", "times": 0, "sense": [2, 58, 4]}, {"opcode": "0x1B", "times": 0, "sense": [5, 32, 0]})"),
       false, false, false},
      // A drive may act on a LOAD and refuse it all the same: what it may have loaded is unloaded.
      {"the drive refuses a field of the load",
       otherHost("", unloaded, R"({"opcode": "0x1B", "times": 0, "sense": [5, 36, 0]})"), false, true, true, true},
      {"the drive refuses a load with the retension bit", otherHost(R"(, "reject_retension": true)", unloaded, ""),
       false, true},
      // A drive that does not know the LOAD's operation code loaded nothing: its UNLOAD shares it.
      {"the drive stays not ready and takes no load command",
       otherHost("", unloaded,
                 R"({"opcode": "0x00", "times": 0, "sense": [2, 4, 3]}, {"opcode": "0x1B", "times": 0, "sense": [5, 32, 0]})"),
       false, false, true, true},
      // "Medium not present", whatever its qualifier: the LOAD loaded nothing.
      {"the load answers that the cartridge is in, its memory accessible",
       otherHost("", unloaded, R"({"opcode": "0x1B", "cdb_byte": [4, 1, 1], "times": 0, "sense": [2, 58, 4]})"), false,
       false},
      {"an empty drive whose load answers another NOT READY",
       otherHost("", "", R"({"opcode": "0x1B", "times": 0, "sense": [2, 4, 1]})"), false, true, true, true},
      {"an empty drive", otherHost("", "", ""), true, false},
      {"an empty drive that takes no load command",
       otherHost("", "", R"({"opcode": "0x1B", "times": 0, "sense": [5, 32, 0]})"), true, false},
      {"an empty drive first not ready for another reason",
       otherHost("", "", R"({"opcode": "0x00", "nth": 1, "times": 1, "sense": [2, 4, 0]})"), true, false},
      {"an empty drive first asking for an initializing command",
       otherHost("", "", R"({"opcode": "0x00", "nth": 1, "times": 1, "sense": [2, 4, 2]})"), true, false},
      {"an empty drive with a unit attention first",
       otherHost("", "", R"({"opcode": "0x00", "nth": 1, "times": 1, "sense": [6, 41, 0]})"), true, false},
      {"an empty drive whose load gets a unit attention once",
       otherHost("", "", R"({"opcode": "0x1B", "nth": 1, "times": 1, "sense": [6, 40, 0]})"), true, false},
      {"an empty drive whose load fails once with a hardware error",
       otherHost("", "", R"({"opcode": "0x1B", "nth": 1, "times": 1, "sense": [4, 68, 0]})"), true, false},
      {"an empty drive whose load times out once",
       otherHost("", "", R"({"opcode": "0x1B", "nth": 1, "times": 1, "host_status": 3, "driver_status": 6})"), true,
       false},
      {"an empty drive whose load is aborted once",
       otherHost("", "", R"({"opcode": "0x1B", "nth": 1, "times": 1, "sense": [11, 71, 0]})"), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Open(c.library);
    const bool tapeHere = c.library.find("HERE01L6") != std::string::npos;
    const std::vector<vtl::TapeObject> before = tapeHere ? vtl::TapeContents("HERE01L6") : std::vector<vtl::TapeObject>{};
    Results.clear();
    TestDriveInChanger(runner_, "VIRTUAL LIBRARY", changer_, 256, Node(u"/dev/st0"), DriveTests{true, 65536, false});
    const std::string lines = Lines();
    const std::vector<std::string> sent = LoadsAndMoves();
    const auto firstMove =
        std::find_if(sent.begin(), sent.end(), [](const std::string& command) { return command.starts_with("move"); });
    const bool unloads = std::find(sent.begin(), sent.end(), "unload") != sent.end();
    // The question's load is a plain one, without retension.
    const bool asksWithALoad = std::find(sent.begin(), firstMove, "load") != firstMove;
    EXPECT_EQ(std::find(sent.begin(), firstMove, "load retension"), firstMove) << lines;
    EXPECT_EQ(unloads, c.unloads) << lines;
    EXPECT_EQ(asksWithALoad, c.asksWithALoad) << lines;
    if (c.empty) {
      EXPECT_EQ(Moves(), 2) << lines;
      EXPECT_EQ(vtl::ElementBarcode(0, 4096), "DIC002L6");
      EXPECT_EQ(vtl::DriveCartridge(1), "");
      Close();
      continue;
    }
    EXPECT_EQ(Moves(), 0) << lines;
    EXPECT_EQ(vtl::ElementBarcode(0, 256), "");
    EXPECT_EQ(vtl::ElementBarcode(0, 4096), "DIC002L6");
    EXPECT_NE(lines.find("the library reports its drive slot as empty"), std::string::npos) << lines;
    EXPECT_EQ(lines.find("The drive cannot tell whether it holds a tape") != std::string::npos, c.cannotTell) << lines;
    if (tapeHere) {
      EXPECT_EQ(vtl::DriveCartridge(1), "HERE01L6");
      EXPECT_FALSE(vtl::DriveLoaded(1)) << "a tape loaded to ask is unloaded again";
      ExpectContents("HERE01L6", before);
    }
    for (const auto& [device, result] : Results) EXPECT_NE(result, kResultOk) << device;
    Close();
  }
}

// Requests a stop of the run, as the stop signals do, when the library sends SIGUSR1 (a fault's
// signal) while one lives.
class StopOnSigusr1 {
 public:
  StopOnSigusr1() = default;
  ~StopOnSigusr1() { Common::ClearStopRequest(); }
  StopOnSigusr1(const StopOnSigusr1&) = delete;
  StopOnSigusr1& operator=(const StopOnSigusr1&) = delete;

 private:
  Testing::Sigusr1Handler handler_{[](int) { Common::RequestStop(SIGTERM); }};
};

// A drive that says it holds a cartridge unloaded (2/3A/04) gets no LOAD to ask. Its slot reports
// a data tape: the cartridge is loaded for the tests, and unloaded at the end (the full library
// moves nothing), only on proof that it is the slot's data tape: a good answer of its medium
// memory whose barcode names the slot's volume tag and whose medium type is neither cleaning nor
// WORM. Without that proof it stays unloaded, the erase and the data tests warn why, and the drive
// is not successful. A drive that answers ASC 30h gets no LOAD for the tests either.
TEST_F(DriveInChangerTest, ACartridgeTheDriveHoldsUnloadedIsLoadedForTheTestsOnlyOnProof) {
  const auto library = [](const std::string& attributes, const std::string& faults = "",
                          const std::string& changer = "") {
    std::string text = WithDriveFields(Library(R"({"barcode": "DIC001L6", "drive": 0, "loaded": false,
                                                   "attributes": {)" + attributes + "}}" + kFullStorage, faults),
                                       "VDIC000001", R"("unloaded_mam_accessible": true)");
    if (!changer.empty()) text.insert(text.find("\"drive_first\""), changer + ", ");
    return text;
  };
  const std::string data = R"("0x0408": {"hex": "00"})";
  const std::string cleaning = R"("0x0408": {"hex": "01"})";
  const std::string noProof =
      "[ WARN   ] The drive holds a cartridge that is not loaded and cannot be told to be the tape of its drive "
      "slot: ";
  const std::string skipped = ". It is not loaded, erased or written to. Test skipped.\n";
  // The `nth` read of the drive's medium memory (its first part, from attribute 0) meets a medium
  // error.
  const auto readFails = [](int nth) {
    return R"({"node": "/dev/st0", "opcode": "0x8C", "cdb_byte": [9, 255, 0], "nth": )" + std::to_string(nth) +
           R"(, "times": 1, "sense": [3, 17, 0]})";
  };
  const struct {
    const char* what;
    std::string library;
    std::vector<std::string> loads;  // the drive's LOADs and UNLOADs, in order
    std::string lines;               // what the drive's sections show
    bool stops = false;              // a stop of the run comes during the medium-memory read
  } cases[] = {
      {"a data tape", library(data), {"load", "unload"}, "[ INFO   ] Writing data with block size 64k\n"},
      {"a data tape whose medium memory gives no medium type", library(""), {"load", "unload"},
       "[ INFO   ] Writing data with block size 64k\n"},
      {"a cleaning cartridge", library(cleaning), {},
       "[ WARN   ] The drive holds a cleaning cartridge, which is not erased or written to. Test skipped.\n"},
      {"a WORM cartridge", library(R"("0x0408": {"hex": "80"})"), {},
       "[ WARN   ] The drive holds a WORM cartridge, which is not erased or written to. Test skipped.\n"},
      {"a cleaning cartridge whose second medium-memory read fails", library(cleaning, readFails(2)), {},
       "[ WARN   ] The drive holds a cleaning cartridge, which is not erased or written to. Test skipped.\n"},
      {"a cartridge whose medium memory has no barcode", library(data + R"(, "0x0806": "")"), {},
       noProof + "its medium memory gives no barcode" + skipped},
      {"a cartridge whose medium-memory read fails", library(data, readFails(1)), {},
       noProof + "its medium memory gives no barcode" + skipped},
      {"a library without a barcode reader", library(data, "", R"("barcode_reader": false)"), {},
       noProof + "the library reports no volume tag for its drive slot" + skipped},
      {"a stop during the medium-memory read",
       library(data, R"({"node": "/dev/st0", "opcode": "0x8C", "nth": 1, "signal": 10})"), {}, "", true},
      {"a drive that answers that its medium is incompatible",
       library(data, R"({"node": "/dev/st0", "opcode": "0x00", "times": 0, "sense": [2, 48, 0]})"), {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Open(c.library);
    Results.clear();
    int stopped = 0;
    {
      const StopOnSigusr1 stop;
      try {
        TestDriveInChanger(runner_, "VIRTUAL LIBRARY", changer_, 256, Node(u"/dev/st0"),
                           DriveTests{true, 65536, false});
      } catch (const Common::RunStopped& stop) {
        stopped = stop.signal;
      }
    }
    EXPECT_EQ(stopped, c.stops ? SIGTERM : 0);
    const std::string lines = Lines();
    std::uint8_t beforeTheLoad = 0;  // the drive's last command but INQUIRY before its first LOAD
    std::uint8_t last = 0;
    bool loaded = false;
    int mediumMemoryReads = 0;  // before the first LOAD
    for (const vtl::CommandRecord& record : vtl::CommandLog()) {
      if (record.node != "/dev/st0") continue;
      if (record.cdb[0] == 0x00 && last == 0 && c.library.find("[2, 48, 0]") == std::string::npos) {
        EXPECT_EQ(record.asc << 8 | record.ascq, 0x3A04) << "the question's TEST UNIT READY";
      }
      if (record.cdb[0] == kLoadUnload && !loaded) {
        loaded = true;
        beforeTheLoad = last;
      }
      // A read of the medium memory starts at the first attribute; its parts go on from the last
      // one received.
      if (record.cdb[0] == 0x8C && record.cdb[8] == 0 && record.cdb[9] == 0 && !loaded) ++mediumMemoryReads;
      if (record.cdb[0] != 0x12) last = record.cdb[0];
    }
    EXPECT_EQ(LoadsAndMoves(), c.loads) << lines;
    if (!c.loads.empty()) {
      EXPECT_EQ(beforeTheLoad, 0x8C) << "loaded after its medium memory was read, not to ask\n" << lines;
      EXPECT_EQ(mediumMemoryReads, 1) << "one read tells the barcode and the medium type";
    }
    EXPECT_NE(lines.find(c.lines), std::string::npos) << lines;
    EXPECT_EQ(Moves(), 0);
    EXPECT_EQ(vtl::DriveCartridge(0), "DIC001L6");
    EXPECT_FALSE(vtl::DriveLoaded(0)) << lines;
    if (c.stops) {
      Close();
      continue;
    }
    ASSERT_EQ(Results.count("VIRTUAL TAPE 0001 (VDIC000001)"), 1u);
    const std::int32_t result = Results["VIRTUAL TAPE 0001 (VDIC000001)"];
    if (c.loads.empty()) {
      EXPECT_NE(result, kResultOk);
    } else {
      EXPECT_EQ(result, kResultOk);
      EXPECT_NE(lines.find("[ INFO   ] Unloading the drive's tape, which was found unloaded and loaded for the "
                           "tests.\n"),
                std::string::npos)
          << lines;
    }
    Close();
  }
}

// A LOAD for the tests that fails is an ERROR line before the drive's sections, with the drive's
// answer (or the failed request) and the LOAD it answered; the sections then find no tape, with the
// verdicts they had without that line. What the LOAD may have loaded is unloaded at the end: not
// after "medium not present".
TEST_F(DriveInChangerTest, ALoadForTheTestsThatFailsIsAnErrorWithTheDrivesAnswer) {
  // The drive holds the slot's data tape unloaded, at 2/3A/04, and its medium memory proves it.
  const auto library = [](const std::string& effect) {
    return WithDriveFields(
        Library(R"({"barcode": "DIC001L6", "drive": 0, "loaded": false})" + kFullStorage,
                R"({"node": "/dev/st0", "opcode": "0x1B", "cdb_byte": [4, 1, 1], "nth": 1, )" + effect + "}"),
        "VDIC000001", R"("unloaded_mam_accessible": true)");
  };
  const std::string answered = "Error 0x1e30008: SCSI command finished on device '/dev/st0'\n";
  const struct {
    const char* what;
    std::string library;
    std::string error;   // the error's first line
    std::string answer;  // the line of the error that tells the drive's answer
    std::vector<std::string> loads;  // the drive's LOADs and UNLOADs, in order
  } cases[] = {
      {"refused for a field of the command", library(R"("times": 1, "sense": [5, 36, 0])"), answered,
       "|   Additional sense code = 0x24 (Invalid CDB)\n", {"load", "unload"}},
      {"a medium error", library(R"("times": 1, "sense": [3, 49, 0])"), answered,
       "|   Additional sense code qualifier = 0x00 (MEDIUM FORMAT CORRUPTED)\n", {"load", "unload"}},
      {"medium not present", library(R"("times": 1, "sense": [2, 58, 0])"), answered,
       "|   Additional sense code = 0x3A (No media in device)\n", {"load"}},
      {"a hardware error twice", library(R"("times": 2, "sense": [4, 68, 0])"), answered,
       "|   Sense key = 0x04(Hardware error)\n", {"load", "load", "unload"}},
      {"a time-out twice", library(R"("times": 2, "host_status": 3, "driver_status": 6)"),
       "Error 0x1e30008: SCSI command failed on device '/dev/st0':\n",
       "| error 0x1e30002: SCSI status 0x00, host status 0x0003, driver status 0x0006, sense bytes 0\n",
       {"load", "load", "unload"}},
  };
  const std::string sentence = "Failed to load the drive's tape, which was found unloaded, for the tests.\n";
  // The drive's sections and the moves, as a LOAD that loaded nothing leaves them.
  const std::string sections =
      "[ TEST   ] Inquiry\n"
      "[ PASSED ] \n"
      "[ TEST   ] Erase\n"
      "[ ERROR  ] There is no tape in the drive. Please insert a tape and repeat the tests.\n"
      "[ WARN   ] \n" +
      kNoFreeSlotToUnmountTo;
  const std::string unloading =
      "[ INFO   ] Unloading the drive's tape, which was found unloaded and loaded for the tests.\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Open(c.library);
    Results.clear();
    TestDriveInChanger(runner_, "VIRTUAL LIBRARY", changer_, 256, Node(u"/dev/st0"), DriveTests{true, 0, false});
    const std::string lines = Lines();
    const std::size_t inquiry = lines.find("[ TEST   ] Inquiry\n");
    ASSERT_NE(inquiry, std::string::npos) << lines;
    const std::string before = lines.substr(0, inquiry);
    EXPECT_TRUE(before.starts_with("[ ERROR  ] " + c.error)) << before;
    EXPECT_NE(before.find(c.answer), std::string::npos) << before;
    EXPECT_TRUE(before.ends_with(sentence)) << before;
    const bool unloads = c.loads.back() == "unload";
    EXPECT_EQ(lines.substr(inquiry), sections + (unloads ? unloading : "") + "[ PASSED ] \n");
    EXPECT_EQ(LoadsAndMoves(), c.loads);
    EXPECT_EQ(vtl::DriveCartridge(0), "DIC001L6");
    EXPECT_FALSE(vtl::DriveLoaded(0));
    ASSERT_EQ(Results.count("VIRTUAL TAPE 0001 (VDIC000001)"), 1u);
    EXPECT_EQ(Results["VIRTUAL TAPE 0001 (VDIC000001)"], kResultWarnings);
    Close();
  }
}

// A drive whose first TEST UNIT READY does not say that it holds a cartridge gets a LOAD to ask,
// which loads the cartridge it holds unloaded, whatever the drive answered first: "medium not
// present" (a drive that cannot read the medium memory of an unloaded cartridge), a medium error,
// a drive asking for an initializing command, or a hardware error twice. That cartridge is erased
// and written only on the same proof as one the drive holds unloaded: its medium memory, read once
// it is loaded, names the slot's tape. Without it the erase and the data tests warn why and the
// drive is not successful. Either way the tape is unloaded again at the end.
TEST_F(DriveInChangerTest, ACartridgeALoadToAskLoadedIsErasedOrWrittenOnlyOnProof) {
  const struct {
    const char* what;
    std::string faults;
  } firstAnswers[] = {
      {"medium not present", ""},
      {"a medium error", R"({"node": "/dev/st0", "opcode": "0x00", "nth": 1, "times": 1, "sense": [3, 17, 0]})"},
      {"an initializing command required",
       R"({"node": "/dev/st0", "opcode": "0x00", "nth": 1, "times": 1, "sense": [2, 4, 2]})"},
      {"a hardware error twice",
       R"({"node": "/dev/st0", "opcode": "0x00", "nth": 1, "times": 2, "sense": [4, 68, 0]})"},
      // A drive may act on a LOAD and refuse it all the same.
      {"medium not present, and the load refused after it took effect",
       R"({"node": "/dev/st0", "opcode": "0x1B", "nth": 1, "times": 1, "sense": [5, 36, 0], "after_effect": true})"},
  };
  const struct {
    const char* what;
    std::string attributes;
    bool proven;
  } memories[] = {
      {"a medium memory that names the slot's tape", "", true},
      {"a medium memory without a barcode", R"("0x0806": "")", false},
  };
  for (const auto& first : firstAnswers) {
    for (const auto& memory : memories) {
      SCOPED_TRACE(std::string(first.what) + ", " + memory.what);
      Open(Library(R"({"barcode": "DIC001L6", "drive": 0, "loaded": false, "attributes": {)" + memory.attributes +
                       R"(}, "contents": [{"text": "KEPT"}, {"filemark": true}]})" + kFullStorage,
                   first.faults));
      const std::vector<vtl::TapeObject> before = vtl::TapeContents("DIC001L6");
      Results.clear();
      TestDriveInChanger(runner_, "VIRTUAL LIBRARY", changer_, 256, Node(u"/dev/st0"),
                         DriveTests{true, 65536, false});
      const std::string lines = Lines();
      EXPECT_EQ(LoadsAndMoves(), (std::vector<std::string>{"load", "unload"})) << lines;
      EXPECT_NE(lines.find("[ INFO   ] Unloading the drive's tape, which was loaded only to see whether the drive "
                           "holds one.\n"),
                std::string::npos)
          << lines;
      EXPECT_EQ(vtl::DriveCartridge(0), "DIC001L6");
      EXPECT_FALSE(vtl::DriveLoaded(0));
      ASSERT_EQ(Results.count("VIRTUAL TAPE 0001 (VDIC000001)"), 1u);
      const std::int32_t result = Results["VIRTUAL TAPE 0001 (VDIC000001)"];
      if (memory.proven) {
        EXPECT_NE(lines.find("[ INFO   ] Writing data with block size 64k\n"), std::string::npos) << lines;
        EXPECT_EQ(result, kResultOk) << lines;
        Close();
        continue;
      }
      const std::string skipped =
          "[ WARN   ] The drive's cartridge, which a load to ask may have loaded, cannot be told to be the tape of "
          "its drive slot: its medium memory gives no barcode. It is not erased or written to. Test skipped.\n";
      EXPECT_EQ(lines,
                "[ TEST   ] Inquiry\n"
                "[ PASSED ] \n"
                "[ TEST   ] Erase\n" + skipped + "[ PASSED ] \n"
                "[ TEST   ] Basic operations with tape.\n" + skipped + "[ PASSED ] \n"
                "[ TEST   ] Reading/writing.\n" + skipped + "[ PASSED ] \n"
                "[ TEST   ] Unmounting tape.\n"
                "[ INFO   ] The drive contains the tape. Looking for a storage slot without a tape.\n"
                "[ ERROR  ] Cannot find a storage slot with a tape. Please remove at least one tape from the "
                "library.\n"
                "[ FAILED ] \n"
                "[ TEST   ] Mounting tape.\n"
                "[ WARN   ] The tape stayed in the drive. Mounting skipped.\n"
                "[ INFO   ] Unloading the drive's tape, which was loaded only to see whether the drive holds one.\n"
                "[ PASSED ] \n");
      ExpectContents("DIC001L6", before);
      EXPECT_NE(result, kResultOk);
      Close();
    }
  }
}

// A drive that does not load a cartridge moved into it. A cartridge it holds unloaded, or that only
// a LOAD to ask loaded, and that the drive's tests leave alone (a cleaning cartridge by its medium
// memory, or one without proof that it is the slot's tape, whatever its LOAD to ask answered, a
// refusal included) goes out and back into its drive by the library's moves alone: no LOAD reaches
// it after the move back, and it ends unloaded in its drive. A data tape proven to be the slot's is
// loaded for the tests and mounted back as always: the drive not being ready after the move, it
// gets a LOAD.
TEST_F(DriveInChangerTest, ACartridgeFoundUnloadedThatTheTestsLeftAloneGoesBackWithoutALoad) {
  const auto library = [](bool memoryReadable, const std::string& attributes, const std::string& faults = "",
                          bool loaded = false) {
    std::string fields = R"("auto_load": false)";
    if (memoryReadable) fields += R"(, "unloaded_mam_accessible": true)";
    return WithDriveFields(Library(R"({"barcode": "DIC001L6", "drive": 0, "loaded": )" + std::string(loaded ? "true" : "false") +
                                       R"(, "attributes": {)" +
                                       attributes + R"(}, "contents": [{"text": "KEPT"}, {"filemark": true}]},
                                      {"barcode": "DIC002L6", "changer": 0, "slot": 1})",
                                   faults),
                           "VDIC000001", fields);
  };
  const std::string refusedLoad =
      R"({"node": "/dev/st0", "opcode": "0x1B", "nth": 1, "times": 1, "sense": [5, 36, 0])";
  const std::string noProofAfterALoad =
      "[ WARN   ] The drive's cartridge, which a load to ask may have loaded, cannot be told to be the tape of its "
      "drive slot: its medium memory gives no barcode. It is not erased or written to. Test skipped.\n";
  const std::string readinessTimesOut =
      R"({"node": "/dev/st0", "opcode": "0x00", "nth": 1, "times": 2, "host_status": 3, "driver_status": 6})";
  // The drive's first TEST UNIT READY answers `sense`.
  const auto firstReadiness = [](const std::string& sense) {
    return R"({"node": "/dev/st0", "opcode": "0x00", "nth": 1, "times": 1, "sense": )" + sense + "}";
  };
  const std::string noProofWithoutAnswer =
      "[ WARN   ] The drive's cartridge, which the drive did not report ready, cannot be told to be the tape of its "
      "drive slot: its medium memory gives no barcode. It is not erased or written to. Test skipped.\n";
  const std::string backUnloaded =
      "[ INFO   ] The drive's cartridge was left alone by its tests: it goes back into the drive without a load.\n";
  const struct {
    const char* what;
    std::string library;
    bool tested;  // the drive's tests erased and wrote the tape
    std::string warning;
  } cases[] = {
      {"a cleaning cartridge by its medium memory", library(true, R"("0x0408": {"hex": "01"})"), false,
       "[ WARN   ] The drive holds a cleaning cartridge, which is not erased or written to. Test skipped.\n"},
      {"a cartridge without a barcode in its medium memory", library(true, R"("0x0806": "")"), false,
       "[ WARN   ] The drive holds a cartridge that is not loaded and cannot be told to be the tape of its drive "
       "slot: its medium memory gives no barcode. It is not loaded, erased or written to. Test skipped.\n"},
      {"a cartridge a load to ask loaded, without a barcode in its medium memory",
       library(false, R"("0x0806": "")",
               R"({"node": "/dev/st0", "opcode": "0x00", "nth": 1, "times": 1, "sense": [3, 17, 0]})"),
       false, noProofAfterALoad},
      {"a data tape proven to be the slot's", library(true, ""), true, ""},
      // A LOAD to ask that the drive refuses may have taken effect, or not: either way the
      // cartridge is used only on proof, which a cartridge still unloaded cannot give here.
      {"a cartridge whose load to ask is refused after it took effect, without a barcode",
       library(false, R"("0x0806": "")", refusedLoad + R"(, "after_effect": true})"), false, noProofAfterALoad},
      {"a cartridge whose load to ask is refused without effect, without a barcode",
       library(false, R"("0x0806": "")", refusedLoad + "}"), false, noProofAfterALoad},
      {"a cartridge whose load to ask is refused without effect, its medium memory unread while unloaded",
       library(false, "", refusedLoad + "}"), false, noProofAfterALoad},
      {"a data tape whose load to ask is refused after it took effect, proven to be the slot's",
       library(false, "", refusedLoad + R"(, "after_effect": true})"), true, ""},
      // A drive whose TEST UNIT READY times out twice sends no LOAD and cannot tell: what it holds,
      // loaded or not, is used only on the same proof.
      {"a cartridge whose drive cannot answer TEST UNIT READY, without a barcode",
       library(true, R"("0x0806": "")", readinessTimesOut), false, noProofWithoutAnswer},
      {"a loaded cartridge whose drive cannot answer TEST UNIT READY, without a barcode",
       library(true, R"("0x0806": "")", readinessTimesOut, true), false, noProofWithoutAnswer},
      {"a loaded data tape whose drive cannot answer TEST UNIT READY, proven to be the slot's",
       library(true, "", readinessTimesOut, true), true, ""},
      // A drive that tells a medium installed (ASC 30h) without a LOAD: what it holds is tested as
      // found, without proof.
      {"a loaded cartridge whose drive first answers 2/30/00, without a barcode",
       library(true, R"("0x0806": "")", firstReadiness("[2, 48, 0]"), true), true, ""},
      {"a loaded cartridge whose drive first answers 3/30/01, without a barcode",
       library(true, R"("0x0806": "")", firstReadiness("[3, 48, 1]"), true), true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Open(c.library);
    const std::vector<vtl::TapeObject> before = vtl::TapeContents("DIC001L6");
    Results.clear();
    TestDriveInChanger(runner_, "VIRTUAL LIBRARY", changer_, 256, Node(u"/dev/st0"), DriveTests{true, 65536, false});
    const std::string lines = Lines();
    // The drive's LOADs and UNLOADs after the move that brings the tape back into drive slot 256.
    const std::vector<std::string> afterTheMoveBack = After(LoadsAndMoves(), "move 4096 256");
    EXPECT_EQ(Moves(), 2) << lines;
    EXPECT_EQ(vtl::ElementBarcode(0, 256), "DIC001L6");
    EXPECT_EQ(vtl::DriveCartridge(0), "DIC001L6");
    ASSERT_EQ(Results.count("VIRTUAL TAPE 0001 (VDIC000001)"), 1u);
    const std::int32_t result = Results["VIRTUAL TAPE 0001 (VDIC000001)"];
    if (c.tested) {
      EXPECT_EQ(afterTheMoveBack, std::vector<std::string>{"load retension"}) << lines;
      EXPECT_TRUE(vtl::DriveLoaded(0));
      EXPECT_EQ(lines.find(backUnloaded), std::string::npos) << lines;
      EXPECT_NE(lines.find("[ INFO   ] Writing data with block size 64k\n"), std::string::npos) << lines;
      EXPECT_NE(result, kResultErrors) << lines;
      Close();
      continue;
    }
    EXPECT_EQ(afterTheMoveBack, std::vector<std::string>{}) << lines;
    EXPECT_FALSE(vtl::DriveLoaded(0));
    EXPECT_NE(lines.find(c.warning), std::string::npos) << lines;
    EXPECT_NE(lines.find("[ TEST   ] Mounting tape.\n"
                         "[ INFO   ] Moving tape from slot '4096' to drive slot '256'.\n" +
                         backUnloaded + "[ PASSED ] \n"),
              std::string::npos)
        << lines;
    ExpectContents("DIC001L6", before);
    EXPECT_NE(result, kResultOk);
    Close();
  }
}

// The slot of another host's drive reports a cartridge that is set aside before a data tape is
// mounted; the drive here, asked again with the cartridge out, loads its own tape: the cartridge
// goes straight back, nothing else moves, and the drive's tape is unloaded and kept.
TEST_F(DriveInChangerTest, ADriveNotEmptyOnceTheSlotsCartridgeIsSetAsideGetsItStraightBack) {
  for (const char* type : {"2", "3", "4", "5"}) {
    SCOPED_TRACE(std::string("medium type ") + type);
    Open(OtherHostLibrary(R"({"barcode": "SET001L6", "drive": 0, "loaded": true, "medium_type": )" +
                          std::string(type) + R"(},
                          {"barcode": "DIC002L6", "changer": 0, "slot": 1},
                          {"barcode": "HERE01L6", "drive": 1, "loaded": false,
                           "contents": [{"text": "HERE"}, {"filemark": true}]})"));
    const std::vector<vtl::TapeObject> before = vtl::TapeContents("HERE01L6");
    Results.clear();
    TestDriveInChanger(runner_, "VIRTUAL LIBRARY", changer_, 256, Node(u"/dev/st0"), DriveTests{true, 65536, true});
    const std::string lines = Lines();
    EXPECT_EQ(Moves(), 2) << lines;
    EXPECT_EQ(vtl::ElementBarcode(0, 256), "SET001L6");
    EXPECT_EQ(vtl::ElementBarcode(0, 4096), "");
    EXPECT_EQ(vtl::ElementBarcode(0, 4097), "DIC002L6");
    EXPECT_EQ(vtl::DriveCartridge(1), "HERE01L6");
    EXPECT_FALSE(vtl::DriveLoaded(1));
    ExpectContents("HERE01L6", before);
    EXPECT_EQ(lines.find("Writing data"), std::string::npos) << lines;
    for (const auto& [device, result] : Results) EXPECT_NE(result, kResultOk) << device;
    Close();
  }
}

// Every tape the test moves ends where it started, whatever shows up on the way: a move that shows
// the drive here is not the slot's (the tape goes straight back, and the drive, tested or not,
// is not successful), a failed step, or an error that passes out of the test and ends the run. A
// tape that cannot go back is named with where it is, and a drive no move showed to be another is
// never called so.
TEST_F(DriveInChangerTest, EveryTapeEndsWhereItStarted) {
  const std::string lookAlike = OtherHostLibrary(
      R"({"barcode": "OTH001L6", "drive": 0, "loaded": true}, {"barcode": "DIC002L6", "changer": 0, "slot": 1},
         {"barcode": "HERE01L6", "drive": 1, "loaded": true, "mam": false})");
  const std::string cleaningInTheDrive = R"({"barcode": "CLN001L1", "drive": 0, "loaded": true, "medium_type": "cleaning"},
                                            {"barcode": "DIC002L6", "changer": 0, "slot": 1})";
  struct Case {
    const char* what;
    std::string library;
    std::uint32_t driveSlot;
    bool ejectBeforeUnmount;
    int moves;
    bool throws;        // an error passes out of the test
    bool proven;        // a move showed that the drive is not the slot's
    const char* named;  // a tape that cannot go back, named with where it is in an ERROR line; null: none
  };
  const Case cases[] = {
      {"swapped drives whose tapes' medium memories are blank",
       R"({"drives": [{"st": 0, "sg": 1, "serial": "VSWP000001", "element_serial": "VSWP000002"},
                      {"st": 1, "sg": 2, "serial": "VSWP000002", "element_serial": "VSWP000001"}],
           "changers": [{"sg": 0, "serial": "VDICLIB001", "storage": {"first": 4096, "count": 3},
                         "drive_first": 256, "drives": [0, 1]}],
           "cartridges": [{"barcode": "SWP001L6", "drive": 0, "loaded": true, "attributes": {"0x0806": ""}},
                          {"barcode": "SWP002L6", "drive": 1, "loaded": true, "attributes": {"0x0806": ""}}]})",
       257, false, 2, false, true, nullptr},
      {"another host's loaded drive and a look-alike here whose tape has no medium memory", lookAlike, 256, false, 2,
       false, true, nullptr},
      {"the same where the library unloads the drive before a move", lookAlike, 256, true, 2, false, true, nullptr},
      {"a mount the drive here does not see",
       OtherHostLibrary(R"({"barcode": "DIC002L6", "changer": 0, "slot": 0})"), 256, false, 2, false, true, nullptr},
      {"another host's drive holds a cleaning cartridge and the look-alike here is empty",
       OtherHostLibrary(R"({"barcode": "CLN001L1", "drive": 0, "loaded": true, "medium_type": "cleaning"},
                    {"barcode": "DIC002L6", "changer": 0, "slot": 1})"),
       256, false, 4, false, true, nullptr},
      {"an inquiry that fails after the mount, and so does its repeat",
       Library(R"({"barcode": "DIC002L6", "changer": 0, "slot": 1})",
               R"({"barcode": "DIC002L6", "opcode": "0x12", "nth": 1, "times": 2, "sense": [4, 68, 0]})"),
       256, false, 2, true, false, nullptr},
      {"the drive's node busy once after a set-aside and a mount",
       Library(cleaningInTheDrive,
               R"({"on": "open", "barcode": "DIC002L6", "node": "/dev/st0", "nth": 1, "times": 1, "errno": "EBUSY"})"),
       256, false, 4, true, false, nullptr},
      {"a move into the drive that reports an error but takes effect",
       Library(R"({"barcode": "DIC002L6", "changer": 0, "slot": 0})",
               R"({"node": "/dev/sg0", "opcode": "0xA5", "nth": 1, "times": 1, "sense": [4, 21, 1], "after_effect": true})"),
       256, false, 2, false, false, nullptr},
      {"both moves of the unmount fail once",
       Library(R"({"barcode": "DIC002L6", "changer": 0, "slot": 0})",
               R"({"node": "/dev/sg0", "opcode": "0xA5", "nth": 2, "times": 2, "sense": [4, 21, 1]})"),
       256, false, 4, false, false, nullptr},
      {"both moves of the unmount after a set-aside fail once",
       Library(cleaningInTheDrive,
               R"({"node": "/dev/sg0", "opcode": "0xA5", "nth": 3, "times": 2, "sense": [4, 21, 1]})"),
       256, false, 6, false, false, nullptr},
      {"a look-alike whose own tape is unloaded, without medium memory, and whose load fails once",
       OtherHostLibrary(R"({"barcode": "OTH001L6", "drive": 0, "loaded": true}, {"barcode": "DIC002L6", "changer": 0, "slot": 1},
                           {"barcode": "HERE01L6", "drive": 1, "loaded": false, "mam": false})",
                        "", R"({"node": "/dev/st0", "opcode": "0x1B", "nth": 1, "times": 1, "sense": [4, 68, 0]})"),
       256, false, 2, false, true, nullptr},
      {"another host's cleaning cartridge set aside where the library unloads the drive before a move, the "
       "look-alike's own tape unloaded",
       OtherHostLibrary(R"({"barcode": "CLN001L1", "drive": 0, "loaded": true, "medium_type": "cleaning"},
                           {"barcode": "DIC002L6", "changer": 0, "slot": 1},
                           {"barcode": "HERE01L6", "drive": 1, "loaded": false, "mam": false})"),
       256, true, 2, false, true, nullptr},
      {"a mount whose move reports an error but takes effect, into a drive that does not load by itself",
       WithDriveFields(Library(R"({"barcode": "DIC002L6", "changer": 0, "slot": 0})",
                               R"({"node": "/dev/sg0", "opcode": "0xA5", "nth": 1, "times": 1, "sense": [4, 21, 1],
                                   "after_effect": true})"),
                       "VDIC000001", R"("auto_load": false)"),
       256, false, 2, false, false, nullptr},
      {"a mount whose load fails once, into a drive that does not load by itself",
       WithDriveFields(Library(R"({"barcode": "DIC002L6", "changer": 0, "slot": 0})",
                               R"({"barcode": "DIC002L6", "opcode": "0x1B", "nth": 1, "times": 1, "sense": [4, 68, 0]})"),
                       "VDIC000001", R"("auto_load": false)"),
       256, false, 2, false, false, nullptr},
      {"a mount that leaves the tape in the library's transport",
       Library(R"({"barcode": "DIC002L6", "changer": 0, "slot": 0})",
               R"({"node": "/dev/sg0", "opcode": "0xA5", "sense": [4, 21, 1], "in_transport": true})"),
       256, false, 1, false, false,
       "The tape 'DIC002L6' could not be put back into slot '4096'; the library reports it in transport element "
       "'0'."},
      {"every move out of the drive fails",
       Library(R"({"barcode": "DIC002L6", "changer": 0, "slot": 0})",
               R"({"node": "/dev/sg0", "opcode": "0xA5", "nth": 2, "times": 0, "sense": [4, 21, 1]})"),
       256, false, 5, false, false, "The tape 'DIC002L6' could not be put back into slot '4096'; it is in drive slot '256'."},
      // Once the cartridge is out, the drive cannot tell whether it is empty (TEST UNIT READY and
      // LOAD fail), and both moves back fail: the cartridge stays set aside, and no tape from
      // storage goes into its drive slot.
      {"a set-aside diagnostic cartridge that cannot go back to a drive that cannot tell whether it is empty",
       Library(R"({"barcode": "DGN001L6", "drive": 0, "loaded": true, "medium_type": 3},
                  {"barcode": "DIC002L6", "changer": 0, "slot": 1})",
               R"({"node": "/dev/st0", "opcode": "0x00", "times": 0, "sense": [4, 68, 0]},
                  {"node": "/dev/st0", "opcode": "0x1B", "cdb_byte": [4, 1, 1], "times": 0, "sense": [4, 68, 0]},
                  {"node": "/dev/sg0", "opcode": "0xA5", "cdb_byte": [4, 255, 16], "times": 2, "sense": [4, 21, 1]})"),
       256, false, 3, false, false,
       "The tape 'DGN001L6' could not be put back into drive slot '256'; it is in slot '4096'."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AskToUnloadBeforeAMove(c.ejectBeforeUnmount);
    Open(c.library);
    const std::vector<std::string> before = Elements();
    const int hereIndex = c.library.find("\"attached\"") != std::string::npos ? 1 : 0;
    const std::string here = vtl::DriveCartridge(hereIndex);
    const bool hereLoaded = vtl::DriveLoaded(hereIndex);
    Results.clear();
    bool thrown = false;
    try {
      TestDriveInChanger(runner_, "VIRTUAL LIBRARY", changer_, c.driveSlot, Node(u"/dev/st0"), identityOnly_);
    } catch (const Common::Error&) {
      thrown = true;
    }
    const std::string lines = Lines();
    EXPECT_EQ(thrown, c.throws) << lines;
    EXPECT_EQ(Moves(), c.moves) << lines;
    if (c.named != nullptr) {
      EXPECT_NE(lines.find(std::string("\n[ ERROR  ] ") + c.named + "\n"), std::string::npos) << lines;
    } else {
      EXPECT_EQ(Elements(), before) << lines;
    }
    if (!c.proven && !c.throws) {
      EXPECT_EQ(Results["VIRTUAL TAPE 0001 (VDIC000001)"], kResultOk) << lines;
    }
    if (c.proven) {
      EXPECT_NE(lines.find("The drive is not the one in that slot"), std::string::npos) << lines;
      EXPECT_EQ(vtl::DriveCartridge(hereIndex), here);
      EXPECT_EQ(vtl::DriveLoaded(hereIndex), hereLoaded) << "the drive here's own tape is left as it was";
      for (const auto& [device, result] : Results) EXPECT_NE(result, kResultOk) << device << "\n" << lines;
      // No unload or second move went to the drive here for the move that showed it.
      const std::size_t firstMove = lines.find("[ INFO   ] Moving tape");
      EXPECT_EQ(lines.find("Trying to eject", firstMove), std::string::npos) << lines;
    } else {
      EXPECT_EQ(lines.find("not the one in that slot"), std::string::npos) << lines;
    }
    Close();
  }
  ExpectSameTextEverywhere();
}

// One answer of the library that fails: each READ ELEMENT STATUS and each MOVE MEDIUM of the test
// fails once in turn, a move also once after it took effect, and each READ ELEMENT STATUS also
// together with the one after it (a read asked once more fails again). Whatever the sections'
// verdicts, every tape ends where it started, and no line calls the drive, which is its slot's,
// another.
TEST_F(DriveInChangerTest, EveryTapeEndsWhereItStartedWhenOneAnswerOfTheLibraryFails) {
  struct Case {
    const char* what;
    std::string cartridges;
    bool ejectBeforeUnmount;
  };
  const std::string inDrive = R"({"barcode": "DIC001L6", "drive": 0, "loaded": true}, )";
  const std::string cleaning = R"({"barcode": "CLN001L1", "drive": 0, "loaded": true, "medium_type": "cleaning"}, )";
  const std::string inStorage = R"({"barcode": "DIC002L6", "changer": 0, "slot": 1})";
  const Case cases[] = {
      {"a full drive", inDrive + inStorage, false},
      {"a full drive, unloaded before a move", inDrive + inStorage, true},
      {"an empty drive", inStorage, false},
      {"an empty drive, unloaded before a move", inStorage, true},
      {"a cleaning cartridge set aside", cleaning + inStorage, false},
  };
  const struct {
    const char* what;
    std::uint8_t opcode;
    const char* effect;
    int times;
  } faults[] = {
      {"an element status that fails", 0xB8, R"("sense": [4, 68, 0])", 1},
      {"an element status that fails twice", 0xB8, R"("sense": [4, 68, 0])", 2},
      {"a move that fails", kMoveMedium, R"("sense": [4, 21, 1])", 1},
      {"a move that fails after it took effect", kMoveMedium, R"("sense": [4, 21, 1], "after_effect": true)", 1},
  };
  const auto count = [](std::uint8_t opcode) {
    int n = 0;
    for (const vtl::CommandRecord& record : vtl::CommandLog()) n += record.node == "/dev/sg0" && record.cdb[0] == opcode;
    return n;
  };
  for (const Case& c : cases) {
    AskToUnloadBeforeAMove(c.ejectBeforeUnmount);
    for (const auto& fault : faults) {
      Open(Library(c.cartridges));
      TestDriveInChanger(runner_, "VIRTUAL LIBRARY", changer_, 256, Node(u"/dev/st0"), identityOnly_);
      const int commands = count(fault.opcode);
      Close();
      for (int nth = 1; nth <= commands; ++nth) {
        SCOPED_TRACE(std::string(c.what) + ", " + fault.what + ": command " + std::to_string(nth));
        char opcode[8];
        std::snprintf(opcode, sizeof opcode, "0x%02X", fault.opcode);
        Open(Library(c.cartridges, std::string(R"({"node": "/dev/sg0", "opcode": ")") + opcode + R"(", "nth": )" +
                                       std::to_string(nth) + R"(, "times": )" + std::to_string(fault.times) + ", " +
                                       fault.effect + "}"));
        const std::vector<std::string> before = Places();
        try {
          TestDriveInChanger(runner_, "VIRTUAL LIBRARY", changer_, 256, Node(u"/dev/st0"), identityOnly_);
        } catch (const Common::Error&) {
          // An error outside the sections ends the run; the tapes are back all the same.
        }
        const std::string lines = Lines();
        EXPECT_EQ(Places(), before) << lines;
        EXPECT_EQ(lines.find("could not be put back"), std::string::npos) << lines;
        EXPECT_EQ(lines.find("not the one in that slot"), std::string::npos) << lines;
        Close();
      }
    }
  }
}

// The library reports the unmount's move done, and the drive slot's status cannot be read right
// after it (two hardware errors): the question sends no load, and the drive, answering "medium not
// present" to TEST UNIT READY, cannot tell whether it still holds a tape. That proves nothing: no
// line accuses the drive, its result stays its own, and every tape ends where it started (the
// drive's own tape mounted back, a set-aside cartridge straight back into the drive slot).
TEST_F(DriveInChangerTest, ADriveThatCannotTellAfterTheMoveOutIsNotAccused) {
  const std::string inDrive = R"({"barcode": "DIC001L6", "drive": 0, "loaded": true}, )";
  const std::string cleaning = R"({"barcode": "CLN001L1", "drive": 0, "loaded": true, "medium_type": "cleaning"}, )";
  const std::string inStorage = R"({"barcode": "DIC002L6", "changer": 0, "slot": 1})";
  const struct {
    const char* what;
    std::string cartridges;
  } cases[] = {
      {"the drive's own data tape", inDrive + inStorage},
      {"a tape mounted from storage", inStorage},
      {"a cleaning cartridge set aside", cleaning + inStorage},
  };
  for (const bool eject : {false, true}) {
    AskToUnloadBeforeAMove(eject);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (eject ? ", unloaded before a move" : ""));
      Open(Library(c.cartridges));
      TestDriveInChanger(runner_, "VIRTUAL LIBRARY", changer_, 256, Node(u"/dev/st0"), identityOnly_);
      const int nth = QuestionsSlotRead();
      Close();
      Open(Library(c.cartridges, ReadFailsTwice(nth)));
      const std::vector<std::string> before = Places();
      Results.clear();
      TestDriveInChanger(runner_, "VIRTUAL LIBRARY", changer_, 256, Node(u"/dev/st0"), identityOnly_);
      const std::string lines = Lines();
      EXPECT_NE(lines.find("[ WARN   ] The library reports the tape moved out of the drive slot, but the drive "
                           "cannot tell whether it still holds a tape.\n"),
                std::string::npos)
          << lines;
      EXPECT_EQ(lines.find("not the one in that slot"), std::string::npos) << lines;
      EXPECT_EQ(lines.find("could not be put back"), std::string::npos) << lines;
      EXPECT_EQ(Places(), before) << lines;
      ASSERT_EQ(Results.count("VIRTUAL TAPE 0001 (VDIC000001)"), 1u) << lines;
      EXPECT_EQ(Results["VIRTUAL TAPE 0001 (VDIC000001)"], kResultOk) << lines;
      Close();
    }
  }
}

// A move that stops half-way leaves the tape in the library's transport element, or, in a library
// without one, where no element reports it. Whichever move it is, nothing moves that tape again or
// sends a move from an empty element, no line calls the move done, one line names the tape with its
// volume tag and where the library reports it, and every other tape ends where it started.
TEST_F(DriveInChangerTest, ATapeLeftInTheTransportIsNamedOnceWithWhereTheLibraryReportsIt) {
  enum class Run { kDrive, kMoveTest, kEject };
  struct Case {
    const char* what;
    std::string cartridges;
    Run run;
    int move;  // the move that stops half-way, counted from 1
    std::string tape;
  };
  const std::string inDrive = R"({"barcode": "DIC001L6", "drive": 0, "loaded": true}, )";
  const std::string cleaning = R"({"barcode": "CLN001L1", "drive": 0, "loaded": true, "medium_type": "cleaning"}, )";
  const std::string inStorage = R"({"barcode": "DIC002L6", "changer": 0, "slot": 1})";
  const Case cases[] = {
      {"the unmount of the drive's own tape", inDrive + inStorage, Run::kDrive, 1, "DIC001L6"},
      {"the mount back of the drive's own tape", inDrive + inStorage, Run::kDrive, 2, "DIC001L6"},
      {"the mount from storage", inStorage, Run::kDrive, 1, "DIC002L6"},
      {"the unmount of the mounted tape", inStorage, Run::kDrive, 2, "DIC002L6"},
      {"the set-aside of a cleaning cartridge", cleaning + inStorage, Run::kDrive, 1, "CLN001L1"},
      {"the move test's move out", inStorage, Run::kMoveTest, 1, "DIC002L6"},
      {"the move test's move back", inStorage, Run::kMoveTest, 2, "DIC002L6"},
      {"the eject test's move", inStorage, Run::kEject, 1, "DIC002L6"},
  };
  // Where the library keeps the tape; `picker` is the transport element that ends up holding it
  // (-1: none reports it).
  const struct {
    const char* what;
    std::string changer;  // fields added to the changer
    std::string before;   // a cartridge the library holds from the start
    bool tags;            // whether the library reports volume tags
    int picker;
    const char* reported;
  } libraries[] = {
      {"", "", "", true, 0, "; the library reports it in transport element '0'."},
      {", a library without a transport element", R"("transport": {"first": 0, "count": 0}, )", "", true, -1,
       ": no element of the library reports it"},
      {", a library without a barcode reader whose first transport element holds a cartridge",
       R"("barcode_reader": false, "transport": {"first": 0, "count": 2}, )",
       R"(, {"barcode": "PCK001L6", "changer": 0, "address": 0})", false, 1,
       "; the library reports it in transport element '1'."},
  };
  for (const auto& library : libraries) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + library.what);
      std::string description =
          Library(c.cartridges + library.before, R"({"node": "/dev/sg0", "opcode": "0xA5", "nth": )" +
                                                     std::to_string(c.move) +
                                                     R"(, "sense": [4, 21, 1], "in_transport": true})");
      description.replace(description.find("\"drive_first\""), 0, library.changer);
      Open(description);
      std::vector<std::string> expected = Elements();
      for (std::string& element : expected) {
        if (element.ends_with(": " + c.tape)) element.resize(element.size() - c.tape.size());
      }
      switch (c.run) {
        case Run::kDrive:
          TestDriveInChanger(runner_, "VIRTUAL LIBRARY", changer_, 256, Node(u"/dev/st0"), identityOnly_);
          break;
        case Run::kMoveTest:
          TestMoveBetweenSlots("VIRTUAL LIBRARY", changer_);
          break;
        case Run::kEject:
          TestChangerEject(runner_, "VIRTUAL LIBRARY", changer_);
          break;
      }
      const std::string lines = Lines();
      // The line that names the tape, with its volume tag where the library reports one.
      const std::string tape = library.tags ? "The tape '" + c.tape + "' " : "The tape ";
      const auto naming = [&](std::size_t from) {
        return std::min(lines.find(tape + "could not be put back", from), lines.find(tape + "did not arrive", from));
      };
      const std::size_t at = naming(0);
      if (at == std::string::npos) {
        ADD_FAILURE() << "not named\n" << lines;
      } else {
        EXPECT_EQ(naming(at + 1), std::string::npos) << "named once\n" << lines;
        const std::string line = lines.substr(at, lines.find('\n', at) - at);
        EXPECT_NE(line.find(library.reported), std::string::npos) << line;
      }
      EXPECT_EQ(lines.find("as done"), std::string::npos) << lines;
      int moves = 0;
      for (const vtl::CommandRecord& record : vtl::CommandLog()) {
        if (record.cdb[0] != kMoveMedium) continue;
        ++moves;
        EXPECT_NE(record.sense_key, 5) << "a move from an empty element or into a full one\n" << lines;
        EXPECT_GE(record.cdb[4] << 8 | record.cdb[5], 16) << "a move out of the transport\n" << lines;
      }
      EXPECT_GE(moves, c.move);
      if (library.picker >= 0) {
        EXPECT_EQ(vtl::ElementBarcode(0, library.picker), c.tape);
      } else {
        EXPECT_EQ(vtl::HiddenInTransport(c.tape), 0);
      }
      EXPECT_EQ(Elements(), expected) << lines;
      Close();
    }
  }
  ExpectSameTextEverywhere();
}

// A cartridge that is not data, set aside for the drive's tests, gets no LOAD while the library
// reports it in the drive slot (a LOAD would set a diagnostic or cleaning cartridge to work), and
// no UNLOAD once it is back: however the set-aside's moves and unloads fail, it ends where and as
// it started. A LOAD sent to ask after a mount is undone only on the tape it loaded.
TEST_F(DriveInChangerTest, NoLoadOrUnloadReachesACartridgeBeingSetAside) {
  const std::string diagnostic =
      R"({"barcode": "DGN001L6", "drive": 0, "loaded": false, "medium_type": 3}, {"barcode": "DIC002L6", "changer": 0, "slot": 1})";
  const std::string cleaning =
      R"({"barcode": "CLN001L1", "drive": 0, "loaded": true, "medium_type": "cleaning"}, {"barcode": "DIC002L6", "changer": 0, "slot": 1})";
  const std::string moveFails = R"({"node": "/dev/sg0", "opcode": "0xA5", "sense": [4, 21, 1], )";
  struct Case {
    const char* what;
    std::string library;
    std::string cartridge;  // the one set aside, from drive slot 256 into slot 4096
    bool stays;             // it never leaves the drive, which then ends loaded or not as it started
    bool slotUnread = false;  // the drive slot's status cannot be read when the drive is asked after the move
  };
  const Case cases[] = {
      {"the set-aside's first move fails", Library(diagnostic, moveFails + R"("nth": 1, "times": 1})"), "DGN001L6",
       false},
      {"the set-aside's move and the unload after it fail",
       Library(diagnostic, moveFails + R"("nth": 1, "times": 1},
                           {"node": "/dev/st0", "opcode": "0x1B", "cdb_byte": [4, 1, 0], "sense": [4, 68, 0], "times": 0})"),
       "DGN001L6", true},
      {"the mount's load fails once and both moves of the unmount fail",
       WithDriveFields(Library(cleaning, moveFails + R"("nth": 3, "times": 2},
                                         {"barcode": "DIC002L6", "opcode": "0x1B", "sense": [4, 68, 0]})"),
                       "VDIC000001", R"("auto_load": false)"),
       "CLN001L1", false},
      {"the set-aside's first move fails and the drive slot cannot be read when the drive is asked, its cleaning "
       "cartridge not loaded",
       Library(R"({"barcode": "CLN001L1", "drive": 0, "loaded": false, "medium_type": "cleaning"},
                  {"barcode": "DIC002L6", "changer": 0, "slot": 1})",
               moveFails + R"("nth": 1, "times": 1})"),
       "CLN001L1", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Open(c.library);
    if (c.slotUnread) {
      TestDriveInChanger(runner_, "VIRTUAL LIBRARY", changer_, 256, Node(u"/dev/st0"), identityOnly_);
      const int nth = QuestionsSlotRead();
      Close();
      Open(c.library);
      vtl::AddFault(ReadFailsTwice(nth));
    }
    const bool loadedBefore = vtl::DriveLoaded(0);
    const std::vector<std::string> before = Elements();
    TestDriveInChanger(runner_, "VIRTUAL LIBRARY", changer_, 256, Node(u"/dev/st0"), identityOnly_);
    const std::string lines = Lines();
    // Where the cartridge is, from the moves that took effect, at each LOAD or UNLOAD of the drive.
    bool in = true;
    bool back = false;
    for (const std::string& command : LoadsAndMoves(true)) {
      if (command == "move 256 4096 good") in = false;
      if (command == "move 4096 256 good") in = back = true;
      if (command.starts_with("move")) continue;
      const bool load = command.starts_with("load");
      EXPECT_FALSE(load && in) << "a LOAD went to the cartridge\n" << lines;
      EXPECT_FALSE(back) << (load ? "a LOAD" : "an UNLOAD") << " after the cartridge was put back\n" << lines;
    }
    EXPECT_EQ(vtl::DriveCartridge(0), c.cartridge) << lines;
    if (c.stays) {
      EXPECT_EQ(vtl::DriveLoaded(0), loadedBefore) << lines;
    }
    EXPECT_EQ(Elements(), before) << lines;
    EXPECT_EQ(lines.find("loaded only to see"), std::string::npos) << lines;
    Close();
  }
}

// A mount the drive does not see sends the tape straight back before the drive's tests, and a
// set-aside cartridge goes back into an empty drive slot without the drive being asked.
TEST_F(DriveInChangerTest, TapesGoStraightBackWithoutAskingTheDrive) {
  {
    SCOPED_TRACE("a mount not seen");
    Open(R"({"drives": [{"serial": "0000000000", "attached": false}, {"st": 0, "sg": 1, "serial": "0000000000"}],
             "changers": [{"sg": 0, "serial": "VDICLIB001", "storage": {"first": 4096, "count": 3},
                           "drive_first": 256, "drives": [0]}],
             "cartridges": [{"barcode": "DIC002L6", "changer": 0, "slot": 0}]})");
    TestDriveInChanger(runner_, "VIRTUAL LIBRARY", changer_, 256, Node(u"/dev/st0"), DriveTests{true, 65536, false});
    const std::string lines = Lines();
    const std::size_t back = lines.find("[ INFO   ] Putting the tape back from drive slot '256' into slot '4096'.\n");
    ASSERT_NE(back, std::string::npos) << lines;
    EXPECT_LT(back, lines.find("[ TEST   ] Inquiry")) << lines;
    EXPECT_EQ(lines.find("Writing data"), std::string::npos) << lines;
    EXPECT_NE(lines.find("[ TEST   ] Unmounting tape.\n[ ERROR  ] The drive did not get the tape"), std::string::npos)
        << lines;
    Close();
  }
  {
    SCOPED_TRACE("a set-aside cartridge");
    Open(Library(R"({"barcode": "CLN001L1", "drive": 0, "loaded": true, "medium_type": "cleaning"},
                    {"barcode": "DIC002L6", "changer": 0, "slot": 2})"));
    TestDriveInChanger(runner_, "VIRTUAL LIBRARY", changer_, 256, Node(u"/dev/st0"), identityOnly_);
    EXPECT_EQ(vtl::ElementBarcode(0, 256), "CLN001L1");
    EXPECT_EQ(vtl::ElementBarcode(0, 4098), "DIC002L6");
    // The drive is asked after the set-aside (found empty, the data tape is mounted) and after the
    // data tape's move out: one load each, answered "medium not present". Nothing asks the drive
    // for the put-back, and nothing is unloaded.
    EXPECT_EQ(LoadsAndMoves(true), (std::vector<std::string>{"move 256 4096 good", "load 2/58", "move 4098 256 good",
                                                             "move 256 4098 good", "load 2/58",
                                                             "move 4096 256 good"}));
    Close();
  }
}

// Each medium memory, read of a tape the drive in its slot holds loaded and of one that only the
// question's LOAD loaded (a program unloaded it): the label without its media suffix, blanks,
// nothing, or a library without a barcode reader. The loaded tape is tested with data whatever
// its medium memory holds, as long as it does not name another tape. The tape loaded to ask needs
// the medium memory to name the slot's tape: without a barcode, or without a volume tag to compare
// it with, it is not erased or written to.
TEST_F(DriveInChangerTest, ALoadedTapeIsTestedWhateverItsMediumMemorySaysAndATapeLoadedToAskOnlyOnProof) {
  struct Case {
    const char* what;
    std::string cartridge;
    bool barcodeReader;
    const char* whyUnloadedIsSpared;  // null: the medium memory names the slot's tape
  } cases[] = {
      {"the label without its suffix", R"({"barcode": "DIC001L6", "drive": 0, "attributes": {"0x0806": "DIC001"},)",
       true, nullptr},
      {"the whole label and blanks", R"({"barcode": "DIC001", "drive": 0, "attributes": {"0x0806": "DIC001L6  "},)",
       true, nullptr},
      {"no barcode", R"({"barcode": "DIC001L6", "drive": 0, "attributes": {"0x0806": ""},)", true,
       "its medium memory gives no barcode"},
      {"a library without a barcode reader", R"({"barcode": "DIC001L6", "drive": 0, "attributes": {"0x0806": "X"},)",
       false, "the library reports no volume tag for its drive slot"},
  };
  for (const Case& c : cases) {
    for (const bool loaded : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (loaded ? ", loaded" : ", unloaded by a program"));
      std::string library = Library(c.cartridge + (loaded ? R"( "loaded": true},)" : R"( "loaded": false},)") +
                                    R"({"barcode": "DIC002L6", "changer": 0, "slot": 0})");
      if (!c.barcodeReader) library.replace(library.find("\"drive_first\""), 0, "\"barcode_reader\": false, ");
      Open(library);
      const std::string tape = vtl::DriveCartridge(0);
      Results.clear();
      TestDriveInChanger(runner_, "VIRTUAL LIBRARY", changer_, 256, Node(u"/dev/st0"), DriveTests{true, 65536, true});
      const std::string lines = Lines();
      EXPECT_EQ(lines.find("[ FAILED ]"), std::string::npos) << lines;
      EXPECT_EQ(Moves(), 2);
      EXPECT_EQ(vtl::DriveCartridge(0), tape);
      ASSERT_EQ(Results.count("VIRTUAL TAPE 0001 (VDIC000001)"), 1u);
      if (!loaded && c.whyUnloadedIsSpared != nullptr) {
        EXPECT_NE(lines.find(std::string("[ WARN   ] The drive's cartridge, which a load to ask may have loaded, "
                                         "cannot be told to be the tape of its drive slot: ") +
                             c.whyUnloadedIsSpared + ". It is not erased or written to. Test skipped.\n"),
                  std::string::npos)
            << lines;
        EXPECT_EQ(lines.find("Writing data"), std::string::npos) << lines;
        EXPECT_TRUE(vtl::TapeContents(tape).empty());
        EXPECT_NE(Results["VIRTUAL TAPE 0001 (VDIC000001)"], kResultOk);
        Close();
        continue;
      }
      EXPECT_EQ(lines.find("[ WARN   ]"), std::string::npos) << lines;
      EXPECT_NE(lines.find("[ INFO   ] Writing data with block size 64k\n"), std::string::npos) << lines;
      EXPECT_FALSE(vtl::TapeContents(tape).empty());
      EXPECT_EQ(Results["VIRTUAL TAPE 0001 (VDIC000001)"], kResultOk);
      Close();
    }
  }
}

TEST_F(DriveInChangerTest, AnAddressThatIsNoDriveSlotEndsTheTestOutsideAnySection) {
  Open(Library(R"({"barcode": "DIC001L6", "changer": 0, "slot": 0})"));
  try {
    TestDriveInChanger(runner_, "VIRTUAL LIBRARY", changer_, 4096, Node(u"/dev/st0"), identityOnly_);
    ADD_FAILURE() << "no error";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), 0x1FB0003u);
  }
  EXPECT_EQ(Captured(), "");
  EXPECT_EQ(Moves(), 0);
}

TEST_F(DriveInChangerTest, ALibraryRunsItsTestsDrivesInAscendingSlotOrderAndEjectLast) {
  // Every storage slot full: the move test fails, the drives and the eject test still run.
  Open(Library(R"({"barcode": "DIC001L6", "changer": 0, "slot": 0}, {"barcode": "DIC002L6", "changer": 0, "slot": 1},
                  {"barcode": "DIC003L6", "changer": 0, "slot": 2},
                  {"barcode": "DIC004L6", "drive": 1, "loaded": true})"));
  DeviceTests entry;
  entry.changerTests.empty = false;
  entry.changerTests.value.changer = Node(u"/dev/sg0");
  entry.changerTests.value.inventory = false;
  entry.driveTests.empty = false;
  entry.driveTests.value = identityOnly_;
  entry.driveIds[257] = Node(u"/dev/st1");
  entry.driveIds[256] = Node(u"/dev/st0");
  runner_.TestDevice(entry);
  std::string titles;
  std::istringstream in(Captured());
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("[ TEST   ] ") || line.starts_with("[ INFO   ] Serial")) titles += line.substr(11) + "\n";
  }
  EXPECT_EQ(titles,
            "Inquiry\n"
            "Serial Number: VDICLIB001\n"
            "Moving tape between slots.\n"
            "Mounting tape.\n"
            "Inquiry\n"
            "Serial number: VDIC000001\n"
            "Unmounting tape.\n"
            "Inquiry\n"
            "Serial number: VDIC000002\n"
            "Unmounting tape.\n"
            "Mounting tape.\n"
            "Ejecting from changer.\n");
  EXPECT_EQ(Results.size(), 3u);
}

TEST_F(DriveInChangerTest, ALibraryEntryWithoutTestsOpensTheChangerAndPrintsNothing) {
  Open(Library(R"({"barcode": "DIC001L6", "changer": 0, "slot": 0})"));
  struct Case {
    const char* what;
    bool driveTests;
  };
  const Case cases[] = {{"no drive tests", false}, {"drive tests but no drive chosen", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DeviceTests entry;
    entry.eject = false;
    entry.changerTests.empty = false;
    entry.changerTests.value = ChangerTests{false, false, false, Node(u"/dev/sg0")};
    entry.driveTests.empty = !c.driveTests;
    entry.driveTests.value = identityOnly_;
    if (!c.driveTests) entry.driveIds[256] = Node(u"/dev/st0");
    runner_.TestDevice(entry);
    EXPECT_EQ(Captured(), "");
    EXPECT_EQ(Moves(), 0);
    EXPECT_TRUE(Results.empty());
  }
}

}  // namespace
}  // namespace Hcl
