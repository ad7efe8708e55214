// The tests of one drive on the virtual library: a cleaning, diagnostic, WORM or microcode
// cartridge, or a tape the caller says to leave alone, gets no erase and no data tests; a data
// cartridge gets them all.
#include "tarnveld/rsm/mtx/hcl/drive_sequences.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tarnveld/rsm/common/include/devices_configuration.h"
#include "tarnveld/rsm/mtx/hcl/tee_test_support.h"
#include "tarnveld/rsm/mtx/include/computer.h"
#include "tarnveld/rsm/scsi/include/computer.h"
#include "tools/vtl/vtl.h"

namespace Hcl {
namespace {

// One drive /dev/st0 (/dev/sg1) holding `cartridge`.
std::string Library(const std::string& cartridge, const std::string& faults) {
  // The cartridge and fault objects are spliced in as the contents of JSON arrays, so a case with
  // an empty `faults` gets an empty faults array.
  return R"({"drives": [{"st": 0, "sg": 1, "serial": "VDSQ000001"}], "cartridges": [)" + cartridge +
         R"(], "faults": [)" + faults + "]}";
}

// The sections' lines without blank lines and without the drive's identity lines.
std::string Lines(const std::string& text) {
  // Lines drops blank lines and an INFO line only when it holds ": ", as the identity lines such
  // as "Vendor:" do; "[ INFO   ] Rewinding tape." has no ": " and stays, which the data-cartridge
  // check relies on.
  std::istringstream in(text);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || (line.starts_with("[ INFO   ] ") && line.find(": ") != std::string::npos)) continue;
    out += line + "\n";
  }
  return out;
}

// Used both as the caller's `whySpared` and as the reason the expected warnings carry, so the test
// checks that the caller's sentence reaches each skipped section unchanged.
const char kNotTheLibrarys[] = "The tape is someone else's, which is not erased or written to.";

// The sections' lines when the erase and the data tests are skipped with `why`.
std::string SkippedBecause(const std::string& why) {
  // Each skipped section prints the reason plus " Test skipped." and still passes; Inquiry carries
  // no warning because the erase and data tests are asked, and the expected lines have no
  // tape-attributes section.
  const std::string warning = "[ WARN   ] " + why + " Test skipped.\n";
  return "[ TEST   ] Inquiry\n[ PASSED ] \n"
         "[ TEST   ] Erase\n" + warning + "[ PASSED ] \n"
         "[ TEST   ] Basic operations with tape.\n" + warning + "[ PASSED ] \n"
         "[ TEST   ] Reading/writing.\n" + warning + "[ PASSED ] \n";
}

// For example, Skipped("WORM") expects the warning "The drive holds a WORM cartridge, which is not
// erased or written to. Test skipped."
std::string Skipped(const char* kind) {
  return SkippedBecause(std::string("The drive holds a ") + kind + " cartridge, which is not erased or written to.");
}

class DriveSequencesTest : public Testing::TeeFixture {};

TEST_F(DriveSequencesTest, ASparedCartridgeGetsNoEraseAndNoDataTests) {
  // A non-empty `elementType` stands for what the library reports; with Unspecified, only the
  // drive itself tells the cartridge's kind.
  struct Case {
    const char* what;
    std::string cartridge;  // barcode DSQ001
    Mtx::MediaType elementType;
    std::string faults;
    std::string expected;  // the lines; empty: every section ran and passed
    bool tapeKept;         // the tape holds what it held before
    // Empty in every case but the one where the caller spares the tape, so the other cases test
    // the kind check alone.
    std::string whySpared = "";
  } cases[] = {
      {"a blank WORM cartridge", R"({"barcode": "DSQ001", "drive": 0, "loaded": true, "medium_type": 4})",
       Mtx::MediaType::Unspecified, "", Skipped("WORM"), true},
      {"a WORM cartridge with data",
       R"({"barcode": "DSQ001", "drive": 0, "loaded": true, "medium_type": 4,
           "contents": [{"text": "WORM DATA"}, {"filemark": true}]})",
       Mtx::MediaType::Unspecified, "", Skipped("WORM"), true},
      {"a blank WORM cartridge without MAM",
       R"({"barcode": "DSQ001", "drive": 0, "loaded": true, "medium_type": 4, "mam": false})",
       Mtx::MediaType::Unspecified, "", Skipped("WORM"), true},
      {"a cleaning cartridge", R"({"barcode": "DSQ001", "drive": 0, "loaded": true, "medium_type": "cleaning"})",
       Mtx::MediaType::Unspecified, "", Skipped("cleaning"), true},
      {"a cartridge the library reports as WORM",
       R"({"barcode": "DSQ001", "drive": 0, "loaded": true, "contents": [{"text": "WORM DATA"}, {"filemark": true}]})",
       Mtx::MediaType::Worm, "", Skipped("WORM"), true},
      {"a cartridge the library reports as diagnostic",
       R"({"barcode": "DSQ001", "drive": 0, "loaded": true, "contents": [{"text": "DIAGNOSTIC"}, {"filemark": true}]})",
       Mtx::MediaType::Diagnostic, "", Skipped("diagnostic"), true},
      {"a cartridge the library reports as microcode",
       R"({"barcode": "DSQ001", "drive": 0, "loaded": true, "contents": [{"text": "MICROCODE"}, {"filemark": true}]})",
       Mtx::MediaType::Microcode, "", Skipped("microcode"), true},
      // The caller's reason holds whatever the cartridge is.
      {"a data cartridge the caller spares",
       R"({"barcode": "DSQ001", "drive": 0, "loaded": true, "contents": [{"text": "THEIRS"}, {"filemark": true}]})",
       Mtx::MediaType::Unspecified, "", SkippedBecause(kNotTheLibrarys), true, kNotTheLibrarys},
      {"a data cartridge",
       R"({"barcode": "DSQ001", "drive": 0, "loaded": true, "contents": [{"text": "WORM DATA"}, {"filemark": true}]})",
       Mtx::MediaType::Data, "", "", false},
      {"a data cartridge in a drive that refuses READ ATTRIBUTE",
       R"({"barcode": "DSQ001", "drive": 0, "loaded": true, "contents": [{"text": "WORM DATA"}, {"filemark": true}]})",
       Mtx::MediaType::Unspecified, R"({"opcode": "0x8C", "times": 0, "sense": [5, 32, 0]})", "", false},
  };
  // Each case loads its own library and ends by clearing the faults and unloading it, so no fault
  // or tape content carries over to the next case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vtl::LoadLibraryText(Library(c.cartridge, c.faults));
    const vtl::FastTimeScope fastTime;
    // Taken before any section runs, to tell afterwards whether the erase or the data tests
    // touched the tape.
    const std::vector<vtl::TapeObject> before = vtl::TapeContents("DSQ001");
    // Results and the capture offset are reset so that only this case's result and output are
    // checked.
    Results.clear();
    const std::size_t start = Captured().size();
    {
      // The computer and runner live only in this block, so they are destroyed before the output
      // is read and the library is unloaded.
      const std::unique_ptr<Mtx::Computer> computer =
          ::CreateComputer(std::shared_ptr<Scsi::Computer>(Scsi::CreateComputer()), DevicesConfiguration{});
      DevicesConfiguration configuration;
      const TestRunner runner{computer.get(), &configuration};
      Scsi::DeviceIdentifier id;
      // Only the path is set; /dev/st0 is the single drive that Library describes.
      id.path = u"/dev/st0";
      // Erase is on and the data size is non-zero, so the erase and both data sections are asked
      // and the spared reason is looked up.
      TestDrive(runner, id, DriveTests{true, 65536, false}, c.elementType, c.whySpared);
    }
    const std::string lines = Lines(Captured().substr(start));
    // All sections count under the drive's display name, so one drive gives exactly one result.
    ASSERT_EQ(Results.size(), 1u);
    if (c.expected.empty()) {
      EXPECT_EQ(lines.find("[ WARN"), std::string::npos) << lines;
      EXPECT_EQ(lines.find("[ FAILED"), std::string::npos) << lines;
      // Reaching "Rewinding tape." inside Reading/writing shows that the data tests really ran
      // rather than being skipped.
      EXPECT_NE(lines.find("[ TEST   ] Reading/writing.\n[ INFO   ] Rewinding tape.\n"), std::string::npos) << lines;
      EXPECT_EQ(Results.begin()->second, kResultOk);
    } else {
      EXPECT_EQ(lines, c.expected);
      // Skipped sections pass with warnings, so a spared cartridge sums up as warnings, never as
      // OK.
      EXPECT_EQ(Results.begin()->second, kResultWarnings);
    }
    const std::vector<vtl::TapeObject> after = vtl::TapeContents("DSQ001");
    // Tapes are equal only when they have the same number of objects and each object's filemark
    // flag and data match.
    bool same = after.size() == before.size();
    for (std::size_t i = 0; same && i < after.size(); ++i) {
      same = after[i].filemark == before[i].filemark && after[i].data == before[i].data;
    }
    // A data cartridge is erased and written, so its contents must differ; a spared one must be
    // left untouched.
    EXPECT_EQ(same, c.tapeKept);
    // TestDrive has no eject step, so the cartridge stays in drive 0 whatever the case.
    EXPECT_EQ(vtl::DriveCartridge(0), "DSQ001");
    vtl::ClearFaults();
    vtl::UnloadLibrary();
  }
  ExpectSameTextEverywhere();
}

}  // namespace
}  // namespace Hcl
