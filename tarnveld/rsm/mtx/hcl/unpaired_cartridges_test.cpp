// Whole runs on the virtual library in which a library's drives could not be paired: a cleaning,
// diagnostic, WORM or microcode cartridge that the library reports in a drive slot without a
// drive of the run is never erased, written or loaded by the drive tested on its own that holds it.
#include "tarnveld/rsm/mtx/hcl/unpaired_cartridges.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tarnveld/rsm/mtx/hcl/device_run.h"
#include "tarnveld/rsm/mtx/hcl/options.h"
#include "tarnveld/rsm/mtx/hcl/tee_test_support.h"
#include "tools/vtl/vtl.h"

namespace Hcl {
namespace {

constexpr std::uint8_t kFormatMedium = 0x04;
constexpr std::uint8_t kWrite = 0x0A;
constexpr std::uint8_t kWriteFilemarks = 0x10;
constexpr std::uint8_t kErase = 0x19;
constexpr std::uint8_t kLoadUnload = 0x1B;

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

bool SameContents(const std::vector<vtl::TapeObject>& a, const std::vector<vtl::TapeObject>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].filemark != b[i].filemark || a[i].data != b[i].data) return false;
  }
  return true;
}

// The commands that would erase, write or load the cartridge, sent while a drive held it.
std::vector<std::string> CommandsThatWouldChange(const std::string& barcode) {
  std::vector<std::string> sent;
  for (const vtl::CommandRecord& record : vtl::CommandLog()) {
    if (record.cartridge != barcode || record.cdb.empty()) continue;
    const std::uint8_t op = record.cdb[0];
    const bool load = op == kLoadUnload && record.cdb.size() > 4 && (record.cdb[4] & 0x01) != 0;
    if (op == kFormatMedium || op == kWrite || op == kWriteFilemarks || op == kErase || load) {
      sent.push_back(record.node + " " + std::to_string(op));
    }
  }
  return sent;
}

class UnpairedCartridgesTest : public Testing::TeeFixture {};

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
  } ways[] = {
      {"the element address assignment fails twice", "",
       R"({"node": "/dev/sg0", "opcode": "0x1A", "sense": [4, 68, 0], "times": 2})", false},
      {"the element address assignment is refused", "",
       R"({"node": "/dev/sg0", "opcode": "0x1A", "sense": [5, 36, 0], "times": 1})", false},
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
      vtl::ClearCommandLog();
      Results.clear();
      const std::size_t start = Captured().size();
      EXPECT_EQ(RunReportingErrors([&] { return RunDeviceTests(options); }), 0);
      const std::string text = Captured().substr(start);
      EXPECT_EQ(CommandsThatWouldChange("SPARE1"), std::vector<std::string>());
      EXPECT_TRUE(SameContents(vtl::TapeContents("SPARE1"), spared));
      EXPECT_EQ(vtl::DriveCartridge(0), "SPARE1");
      // A data tape whose barcode differs from every volume tag is tested as always; without
      // volume tags no drive on its own can be told apart from the one holding the cartridge.
      EXPECT_EQ(SameContents(vtl::TapeContents("DATA02"), data), !fixture.tags && !way.drive1Paired) << text;
      EXPECT_EQ(vtl::DriveCartridge(1), "DATA02");
      vtl::UnloadLibrary();
    }
  }
  ExpectSameTextEverywhere();
}

}  // namespace
}  // namespace Hcl
