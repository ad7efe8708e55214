// Whole runs on the virtual library in which a library's drives could not be paired: a cleaning,
// diagnostic, WORM or microcode cartridge that the library reports in a drive slot without a
// drive of the run is never erased, written or loaded by the drive tested on its own that holds it.
#include "tarnveld/rsm/mtx/hcl/unpaired_cartridges.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tarnveld/rsm/common/include/devices_configuration.h"
#include "tarnveld/rsm/mtx/hcl/options.h"
#include "tarnveld/rsm/mtx/hcl/tee_test_support.h"
#include "tarnveld/rsm/mtx/hcl/testing/tape_commands.h"
#include "tarnveld/rsm/mtx/include/computer.h"
#include "tarnveld/rsm/scsi/include/computer.h"
#include "tools/vtl/vtl.h"

namespace Hcl {
namespace {

using Testing::CommandsThatWouldChange;
using Testing::SameContents;

// A library whose drive slots 256 and 257 hold drives 0 (/dev/st0) and 1 (/dev/st1): drive 0 holds
// `cartridge` (barcode SPARE1), drive 1 a data tape DATA02 with another barcode. `changer` and
// `drive0` add fields to the changer and to drive 0.
std::string Library(const std::string& cartridge, const std::string& changer, const std::string& drive0,
                    const std::string& faults) {
  return R"({"drives": [{"st": 0, "sg": 1, "serial": "VUNP000001")" + drive0 + R"(},
                        {"st": 1, "sg": 2, "serial": "VUNP000002"}],
             "changers": [{"sg": 0, "serial": "VUNPLIB001", "storage": {"first": 4096, "count": 3},
                           "import_export": {"first": 16, "count": 1},
                           "drive_first": 256, "drives": [0, 1])" + changer + R"(}],
             "cartridges": [{"barcode": "SPARE1", "drive": 0, "loaded": true, )" + cartridge + R"(
                             "contents": [{"text": "KEEP THIS"}, {"filemark": true}]},
                            {"barcode": "DATA02", "drive": 1, "loaded": true,
                             "contents": [{"text": "SCRATCH"}, {"filemark": true}]},
                            {"barcode": "DATA03", "changer": 0, "slot": 0}],
             "faults": [)" + faults + "]}";
}

class UnpairedCartridgesTest : public Testing::TeeFixture {};

TEST(UnpairedCartridges, ADriveOnItsOwnIsComparedWithTheCartridgesOfDriveSlotsWithoutADrive) {
  // Drive slot 256 holds drive 0, attached to another host, so no drive here is paired with it;
  // /dev/st0 is a drive here on its own.
  const auto library = [](const std::string& slot, const std::string& here, const std::string& changer = "",
                          const std::string& faults = "") {
    return R"({"drives": [{"serial": "VUNQ000009", "attached": false}, {"st": 0, "sg": 1, "serial": "VUNQ000001"}],
               "changers": [{"sg": 0, "serial": "VUNQLIB001", "storage": {"first": 4096, "count": 2},
                             "drive_first": 256, "drives": [0])" + changer + R"(}],
               "cartridges": [)" + slot + (slot.empty() || here.empty() ? "" : ", ") + here + R"(],
               "faults": [)" + faults + "]}";
  };
  const std::string diagnostic = R"({"barcode": "DGN001L6", "drive": 0, "loaded": true, "medium_type": 3})";
  // The drive here holds a tape whose medium memory gives `barcode`.
  const auto holding = [](const std::string& barcode, const std::string& more = "") {
    return R"({"barcode": "HERE01L6", "drive": 1, "loaded": true, "attributes": {"0x0806": ")" + barcode + R"("})" +
           more + "}";
  };
  const std::string cannotCompare =
      "The drive may be the one in drive slot '256' of the library 'VIRTUAL LIBRARY 0001 (VUNQLIB001)', ";
  const std::string notWritten = ". Its cartridge is not erased or written to.";
  struct Case {
    const char* what;
    std::string library;
    std::string expected;
    bool asksTheDrive;  // a command goes to the drive here
    std::string afterPairing = "";  // a fault added once the drives are paired: it meets only later reads
  } cases[] = {
      {"an empty drive slot", library("", holding("DGN001L6")), "", false},
      {"a data cartridge in the drive slot",
       library(R"({"barcode": "DGN001L6", "drive": 0, "loaded": true})", holding("DGN001L6")), "", false},
      {"the drive's barcode is the volume tag, without its media suffix", library(diagnostic, holding("DGN001")),
       "The drive holds a diagnostic cartridge, which is not erased or written to.", true},
      {"a barcode read aborted once", library(diagnostic, holding("DGN001L6"), "",
                                              R"({"node": "/dev/st0", "opcode": "0x8C", "times": 1,
                                                  "sense": [11, 71, 0]})"),
       "The drive holds a diagnostic cartridge, which is not erased or written to.", true},
      {"another barcode", library(diagnostic, holding("DAT001L6")), "", true},
      // What the first part of the medium-memory read delivered counts, whatever its continuation answers.
      {"the barcode, its read continued with a medium error",
       library(diagnostic, holding("DGN001L6"), "",
               R"({"node": "/dev/st0", "opcode": "0x8C", "nth": 2, "times": 1, "sense": [3, 17, 0]})"),
       "The drive holds a diagnostic cartridge, which is not erased or written to.", true},
      {"another barcode, its read continued with a medium error",
       library(diagnostic, holding("DAT001L6"), "",
               R"({"node": "/dev/st0", "opcode": "0x8C", "nth": 2, "times": 1, "sense": [3, 17, 0]})"),
       "", true},
      {"a barcode that only starts with the volume tag",
       library(R"({"barcode": "MC1", "drive": 0, "loaded": true, "medium_type": 5})", holding("MC1234L6")), "", true},
      {"no tape in the drive", library(diagnostic, ""), "", true},
      {"a barcode of NUL bytes only",
       library(diagnostic, R"({"barcode": "HERE01L6", "drive": 1, "loaded": true,
                               "attributes": {"0x0806": {"hex": "0000000000000000"}}})"),
       cannotCompare + "which holds the diagnostic cartridge 'DGN001L6': no drive of this run is paired with that "
                       "drive slot, and the drive's medium memory gives no barcode to compare with" + notWritten,
       true},
      {"a tape without medium memory", library(diagnostic, holding("DGN001L6", R"(, "mam": false)")),
       cannotCompare + "which holds the diagnostic cartridge 'DGN001L6': no drive of this run is paired with that "
                       "drive slot, and the drive's medium memory gives no barcode to compare with" + notWritten,
       true},
      {"a library without volume tags",
       library(R"({"barcode": "MIC001L6", "drive": 0, "loaded": true, "medium_type": 5})", holding("MIC001L6"),
               R"(, "barcode_reader": false)"),
       cannotCompare + "which holds a microcode cartridge without a volume tag: no drive of this run is paired with "
                       "that drive slot, and a cartridge without a volume tag cannot be compared" + notWritten,
       true},
      {"drive slots that cannot be read", library(diagnostic, holding("DAT001L6"), "",
                                                  R"({"node": "/dev/sg0", "opcode": "0x1A", "times": 0,
                                                      "sense": [5, 36, 0]})"),
       "The drive may be the one in a drive slot of the library 'VIRTUAL LIBRARY 0001 (VUNQLIB001)', whose drive "
       "slots cannot be read: no drive of this run is paired with that drive slot, and what the library holds there "
       "is not known" + notWritten,
       true},
      {"the drive slot's status, read fine for the pairing, fails once later",
       library(diagnostic, holding("DAT001L6")), "", true,
       R"({"node": "/dev/sg0", "opcode": "0xB8", "cdb_byte": [2, 255, 1], "times": 1, "sense": [4, 68, 0]})"},
      {"the drive slot's status, read fine for the pairing, fails twice later",
       library(diagnostic, holding("DAT001L6")),
       cannotCompare + "whose status cannot be read: no drive of this run is paired with that drive slot, and what the "
                       "library holds there is not known" + notWritten,
       true, R"({"node": "/dev/sg0", "opcode": "0xB8", "cdb_byte": [2, 255, 1], "times": 2, "sense": [4, 68, 0]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vtl::LoadLibraryText(c.library);
    {
      const std::unique_ptr<Mtx::Computer> computer =
          ::CreateComputer(std::shared_ptr<Scsi::Computer>(Scsi::CreateComputer()), DevicesConfiguration{});
      std::vector<DiscoveryNote> notes;
      FoundDevices found = FindDevices(*computer, notes);
      UnpairedCartridges unpaired(std::move(found.unpaired));
      if (!c.afterPairing.empty()) vtl::AddFault(c.afterPairing);
      Scsi::DeviceIdentifier id;
      id.path = u"/dev/st0";
      const std::shared_ptr<Mtx::Drive> drive = computer->GetDrive(id);
      vtl::ClearCommandLog();
      EXPECT_EQ(unpaired.WhySpared(*drive), c.expected);
      bool asked = false;
      for (const vtl::CommandRecord& record : vtl::CommandLog()) asked = asked || record.node != "/dev/sg0";
      EXPECT_EQ(asked, c.asksTheDrive);
      // Asked again, the drive slots are not read again.
      vtl::ClearCommandLog();
      EXPECT_EQ(unpaired.WhySpared(*drive), c.expected);
      for (const vtl::CommandRecord& record : vtl::CommandLog()) EXPECT_NE(record.node, "/dev/sg0");
    }
    vtl::UnloadLibrary();
  }
}

TEST_F(UnpairedCartridgesTest, ACartridgeOfAnUnpairedDriveSlotIsNeverWrittenWhateverLostThePairing) {
  struct Fixture {
    const char* what;
    std::string cartridge;  // fields of SPARE1
    std::string changer;    // fields of the changer
    bool tags;              // the library reads volume tags, so a drive's other barcode tells it apart
  } fixtures[] = {
      {"a diagnostic cartridge", R"("medium_type": 3,)", "", true},
      {"a microcode cartridge in a library without a barcode reader", R"("medium_type": 5,)",
       R"(, "barcode_reader": false)", false},
      {"a WORM cartridge", R"("medium_type": 4,)", "", true},
  };
  struct Way {
    const char* what;
    std::string drive0;  // fields of drive 0
    std::string faults;
    bool drive1Paired;  // the library still pairs drive 1, which holds the data tape
    bool slotsUnread = false;  // the drive slots stay unreadable, so no drive can be told apart
  } ways[] = {
      {"the element address assignment fails twice", "",
       R"({"node": "/dev/sg0", "opcode": "0x1A", "sense": [4, 68, 0], "times": 2})", false},
      {"the element address assignment is refused", "",
       R"({"node": "/dev/sg0", "opcode": "0x1A", "sense": [5, 36, 0], "times": 1})", false},
      {"the element address assignment is always refused", "",
       R"({"node": "/dev/sg0", "opcode": "0x1A", "sense": [5, 36, 0], "times": 0})", false, true},
      {"the drive slots' status fails twice", "",
       R"({"node": "/dev/sg0", "opcode": "0xB8", "cdb_byte": [6, 1, 1], "sense": [4, 68, 0], "times": 2})", false},
      {"the drive refuses its serial number page", R"(, "reject_vpd80": true, "element_serial": "VUNP000001")", "",
       true},
      {"the library reports a serial that no drive here has", R"(, "element_serial": "VUNPELSE01")", "", true},
      {"the changer's probe is aborted once", "",
       R"({"node": "/dev/sg0", "opcode": "0x12", "nth": 1, "times": 1, "sense": [11, 71, 0]})", true},
  };
  const char* const args[] = {"brenvik_tape_hcl", "--silent",         "--enable-erase",
                              "--data-size=64k",  "--disable-report", "--disable-pause"};
  const Options options = ParseCommandLine(6, args);
  for (const Fixture& fixture : fixtures) {
    for (const Way& way : ways) {
      SCOPED_TRACE(std::string(fixture.what) + ", " + way.what);
      vtl::LoadLibraryText(Library(fixture.cartridge, fixture.changer, way.drive0, way.faults));
      const vtl::FastTimeScope fastTime;
      const std::vector<vtl::TapeObject> spared = vtl::TapeContents("SPARE1");
      const std::vector<vtl::TapeObject> data = vtl::TapeContents("DATA02");
      const auto [status, text] = RunAllDeviceTests(options);
      EXPECT_EQ(status, 0);
      EXPECT_EQ(CommandsThatWouldChange("SPARE1"), std::vector<std::string>());
      EXPECT_TRUE(SameContents(vtl::TapeContents("SPARE1"), spared));
      EXPECT_EQ(vtl::DriveCartridge(0), "SPARE1");
      // A data tape whose barcode differs from every volume tag is tested as always; without
      // volume tags no drive on its own can be told apart from the one holding the cartridge.
      EXPECT_EQ(SameContents(vtl::TapeContents("DATA02"), data),
                !way.drive1Paired && (!fixture.tags || way.slotsUnread))
          << text;
      EXPECT_EQ(vtl::DriveCartridge(1), "DATA02");
      vtl::UnloadLibrary();
    }
  }
  ExpectSameTextEverywhere();
}

}  // namespace
}  // namespace Hcl
