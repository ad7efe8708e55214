// Telling a cleaning, diagnostic, WORM or microcode cartridge from a data cartridge on the virtual library, with
// nothing but reading commands.
#include "tarnveld/rsm/mtx/hcl/cartridge_kind.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

#include "tarnveld/rsm/mtx/hcl/options.h"
#include "tarnveld/rsm/mtx/hcl/tee_test_support.h"
#include "tarnveld/rsm/mtx/hcl/testing/tape_commands.h"
#include "tarnveld/rsm/mtx/hcl/testing/virtual_drive.h"
#include "tools/vtl/vtl.h"

namespace Hcl {
namespace {

// One drive /dev/st0 (/dev/sg1) holding `cartridge` (none when empty).
std::string Library(const std::string& cartridge) {
  // `cartridge` goes into the cartridges array as it stands, so an empty string gives a drive with
  // no cartridge, as the no-tape case uses.
  return R"({"drives": [{"st": 0, "sg": 1, "serial": "VCKD000001"}], "cartridges": [)" + cartridge + "]}";
}

// TEST UNIT READY, INQUIRY, REQUEST SENSE, MODE SENSE (6, 10), REPORT DENSITY SUPPORT, READ ATTRIBUTE.
const std::set<std::uint8_t> kReadingCommands = {0x00, 0x12, 0x03, 0x1A, 0x5A, 0x44, 0x8C};

// Each case loads its own library, adds its faults after the drive is made, and runs
// SparedCartridgeKind. It checks the kind returned, whether any command reached the drive, that
// each command only reads, and that the tape's contents and place are unchanged. In the faults,
// times 1 answers once so the repeat gets a good answer, times 2 uses up the one repeat, and cases
// named after a lasting refusal use times 0. nth 2 puts the fault on the second matching command,
// the continued attribute read.
TEST(SparedCartridgeKindTest, TheLibrarysWordTheDrivesAnswerOrTheMediumTypeAttribute) {
  // A plain data cartridge, used where the library's element type or a fault must decide the kind.
  const std::string data = R"({"barcode": "CKD001L6", "drive": 0, "loaded": true,
                               "contents": [{"text": "DATA"}, {"filemark": true}]})";
  // No MAM, so the medium type attribute cannot tell it; a WORM answer can come only from the
  // medium configuration page.
  const std::string wormWithoutMam = R"({"barcode": "CKD007LW", "drive": 0, "loaded": true, "medium_type": 4,
                                         "mam": false})";
  // moreFaults defaults to empty; the cases whose drive lacks the page put that refusal here, next
  // to the fault in `faults`.
  struct Case {
    const char* what;
    Mtx::MediaType elementType;
    std::string cartridge;
    std::string faults;
    Mtx::MediaType kind;
    // False only where the library's element type is already a spared kind, which
    // SparedCartridgeKind returns before sending any command.
    bool asksTheDrive;
    std::string moreFaults = {};
  } cases[] = {
      {"the library reports a cleaning cartridge", Mtx::MediaType::Cleaning, data, "", Mtx::MediaType::Cleaning,
       false},
      {"the library reports a WORM cartridge", Mtx::MediaType::Worm, data, "", Mtx::MediaType::Worm, false},
      {"the drive answers cleaning cartridge installed", Mtx::MediaType::Unspecified,
       R"({"barcode": "CKD002L1", "drive": 0, "loaded": true, "medium_type": "cleaning"})", "",
       Mtx::MediaType::Cleaning, true},
      {"the drive answers so while the library reports data", Mtx::MediaType::Data, data,
       R"({"opcode": 0, "sense": [2, 48, 3]})", Mtx::MediaType::Cleaning, true},
      {"another NOT READY answer", Mtx::MediaType::Data, data, R"({"opcode": 0, "sense": [2, 4, 3]})",
       Mtx::MediaType::Data, true},
      {"another incompatible medium answer", Mtx::MediaType::Data, data, R"({"opcode": 0, "sense": [2, 48, 0]})",
       Mtx::MediaType::Data, true},
      {"a cleaning cartridge whose drive first answers a unit attention", Mtx::MediaType::Unspecified,
       R"({"barcode": "CKD002L1", "drive": 0, "loaded": true, "medium_type": "cleaning", "mam": false})",
       R"({"opcode": 0, "times": 1, "sense": [6, 40, 0]})", Mtx::MediaType::Cleaning, true},
      // A second answer that may pass tells nothing: what the drive cannot tell, its sections meet.
      {"a cleaning cartridge whose drive aborts TEST UNIT READY twice", Mtx::MediaType::Unspecified,
       R"({"barcode": "CKD002L1", "drive": 0, "loaded": true, "medium_type": "cleaning", "mam": false})",
       R"({"opcode": 0, "times": 2, "sense": [11, 71, 0]})", Mtx::MediaType::Data, true},
      {"medium type attribute 01h", Mtx::MediaType::Unspecified,
       R"({"barcode": "CKD003L6", "drive": 0, "loaded": true, "attributes": {"0x0408": {"hex": "01"}}})", "",
       Mtx::MediaType::Cleaning, true},
      {"medium type attribute 80h", Mtx::MediaType::Unspecified,
       R"({"barcode": "CKD004LW", "drive": 0, "loaded": true, "medium_type": 4,
           "contents": [{"text": "WORM"}, {"filemark": true}]})",
       "", Mtx::MediaType::Worm, true},
      {"a data cartridge", Mtx::MediaType::Data, data, "", Mtx::MediaType::Data, true},
      {"a cartridge of a type the library does not report", Mtx::MediaType::Unspecified, data, "",
       Mtx::MediaType::Data, true},
      {"the library reports a diagnostic cartridge", Mtx::MediaType::Diagnostic, data, "",
       Mtx::MediaType::Diagnostic, false},
      {"the library reports a microcode cartridge", Mtx::MediaType::Microcode, data, "", Mtx::MediaType::Microcode,
       false},
      {"a drive that refuses READ ATTRIBUTE", Mtx::MediaType::Unspecified, data,
       R"({"opcode": "0x8C", "times": 0, "sense": [5, 32, 0]})", Mtx::MediaType::Data, true},
      {"a cartridge without MAM", Mtx::MediaType::Unspecified,
       R"({"barcode": "CKD005L6", "drive": 0, "loaded": true, "mam": false})", "", Mtx::MediaType::Data, true},
      {"a WORM cartridge without MAM, told by the medium configuration page", Mtx::MediaType::Unspecified,
       wormWithoutMam, "", Mtx::MediaType::Worm, true},
      {"a WORM cartridge in a drive that refuses READ ATTRIBUTE", Mtx::MediaType::Unspecified,
       R"({"barcode": "CKD006LW", "drive": 0, "loaded": true, "medium_type": 4})",
       R"({"opcode": "0x8C", "times": 0, "sense": [5, 32, 0]})", Mtx::MediaType::Worm, true},
      {"a WORM cartridge without MAM whose page read fails once", Mtx::MediaType::Unspecified, wormWithoutMam,
       R"({"opcode": "0x1A", "times": 1, "sense": [4, 68, 0]})", Mtx::MediaType::Worm, true},
      {"a WORM cartridge without MAM whose page read times out once", Mtx::MediaType::Unspecified, wormWithoutMam,
       R"({"opcode": "0x1A", "times": 1, "host_status": 3, "driver_status": 6})", Mtx::MediaType::Worm, true},
      {"a WORM cartridge without MAM whose page read fails twice", Mtx::MediaType::Unspecified, wormWithoutMam,
       R"({"opcode": "0x1A", "times": 2, "sense": [4, 68, 0]})", Mtx::MediaType::Data, true},
      {"a WORM cartridge whose attribute read is aborted once, in a drive without the page",
       Mtx::MediaType::Unspecified, R"({"barcode": "CKD006LW", "drive": 0, "loaded": true, "medium_type": 4})",
       R"({"opcode": "0x8C", "times": 1, "sense": [11, 71, 0]})", Mtx::MediaType::Worm, true,
       R"({"opcode": "0x1A", "times": 0, "sense": [5, 36, 0]})"},
      // The medium memory is read in parts: what the first part delivered counts, whatever the
      // part that continues it answers.
      {"a WORM cartridge whose continued attribute read meets a medium error, in a drive without the page",
       Mtx::MediaType::Unspecified, R"({"barcode": "CKD006LW", "drive": 0, "loaded": true, "medium_type": 4})",
       R"({"opcode": "0x8C", "nth": 2, "times": 1, "sense": [3, 17, 0]})", Mtx::MediaType::Worm, true,
       R"({"opcode": "0x1A", "times": 0, "sense": [5, 36, 0]})"},
      {"a WORM cartridge whose continued attribute read fails for good, in a drive without the page",
       Mtx::MediaType::Unspecified, R"({"barcode": "CKD006LW", "drive": 0, "loaded": true, "medium_type": 4})",
       R"({"opcode": "0x8C", "nth": 2, "times": 0, "sense": [3, 49, 0]})", Mtx::MediaType::Worm, true,
       R"({"opcode": "0x1A", "times": 0, "sense": [5, 36, 0]})"},
      {"a WORM cartridge whose continued attribute read is aborted twice, in a drive without the page",
       Mtx::MediaType::Unspecified, R"({"barcode": "CKD006LW", "drive": 0, "loaded": true, "medium_type": 4})",
       R"({"opcode": "0x8C", "nth": 2, "times": 0, "sense": [11, 71, 0]})", Mtx::MediaType::Worm, true,
       R"({"opcode": "0x1A", "times": 0, "sense": [5, 36, 0]})"},
      // A question that tells nothing leaves the next one to tell.
      {"a WORM cartridge whose attribute read times out twice", Mtx::MediaType::Unspecified,
       R"({"barcode": "CKD006LW", "drive": 0, "loaded": true, "medium_type": 4})",
       R"({"opcode": "0x8C", "times": 2, "host_status": 3, "driver_status": 6})", Mtx::MediaType::Worm, true},
      {"a data cartridge in a drive that refuses the medium configuration page", Mtx::MediaType::Unspecified,
       data, R"({"opcode": "0x1A", "times": 0, "sense": [5, 36, 0]})", Mtx::MediaType::Data, true},
      // Nothing tells this one: it is tested as a data cartridge, and its own steps meet the
      // drive's refusals.
      {"a WORM cartridge without MAM in a drive that refuses the page", Mtx::MediaType::Unspecified,
       wormWithoutMam, R"({"opcode": "0x1A", "times": 0, "sense": [5, 36, 0]})", Mtx::MediaType::Data, true},
      {"no tape", Mtx::MediaType::Unspecified, "", "", Mtx::MediaType::Data, true},
      {"a drive that cannot be reached", Mtx::MediaType::Unspecified, data,
       R"({"node": "/dev/st0", "host_status": 1, "times": 0})", Mtx::MediaType::Data, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vtl::LoadLibraryText(Library(c.cartridge));
    const vtl::FastTimeScope fastTime;
    {
      // Made inside its own block so it is gone before the faults are cleared and the library
      // unloaded.
      const Testing::VirtualDrive drive;
      const std::string barcode = vtl::DriveCartridge(0);
      // The tape's objects before the call, to compare afterwards; empty when the drive holds no
      // cartridge.
      const std::vector<vtl::TapeObject> before = barcode.empty() ? std::vector<vtl::TapeObject>{}
                                                                  : vtl::TapeContents(barcode);
      // After the drive is made, which reads its identity.
      for (const std::string& fault : {c.faults, c.moreFaults}) {
        // An empty string adds no fault, so a case adds none, one or two.
        if (!fault.empty()) vtl::AddFault(fault);
      }
      // The drive's construction reads its identity; clearing the log here leaves only the
      // commands SparedCartridgeKind sends.
      vtl::ClearCommandLog();
      // If the call throws, kind keeps this cast value and the comparison below reports it
      // alongside the failed EXPECT_NO_THROW.
      Mtx::MediaType kind = static_cast<Mtx::MediaType>(99);
      EXPECT_NO_THROW(kind = SparedCartridgeKind(c.elementType, *drive.drive));
      EXPECT_EQ(static_cast<int>(kind), static_cast<int>(c.kind));
      const std::vector<vtl::CommandRecord> log = vtl::CommandLog();
      // The log is empty exactly in the cases where asksTheDrive is false, the ones the element
      // type decided.
      EXPECT_EQ(!log.empty(), c.asksTheDrive);
      for (const vtl::CommandRecord& command : log) {
        // Each command's opcode must be a reading one; the opcode is printed when it is not.
        EXPECT_TRUE(kReadingCommands.contains(command.cdb.at(0))) << "opcode " << int(command.cdb.at(0));
      }
      // With a tape loaded, its objects must match the snapshot one by one, and it must still be
      // in drive 0.
      if (!barcode.empty()) {
        const std::vector<vtl::TapeObject> after = vtl::TapeContents(barcode);
        ASSERT_EQ(after.size(), before.size());
        for (std::size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i].data, before[i].data);
        EXPECT_EQ(vtl::DriveCartridge(0), barcode);
      }
    }
    // Faults and library are removed after each case, so the next case starts only from its own
    // library and faults.
    vtl::ClearFaults();
    vtl::UnloadLibrary();
  }
}

// Runs whole program passes through RunAllDeviceTests and checks the text with
// ExpectSameTextEverywhere once all runs are done.
class CartridgeKindRunTest : public Testing::TeeFixture {};

// Whole runs of drives on their own, each holding a cartridge that only one question of the drive
// tells apart, while that question's first answer is one that may pass: the cartridge is neither
// erased, written nor loaded, and the data tape of another drive is written as always.
TEST_F(CartridgeKindRunTest, OneAnswerThatMayPassNeverMakesACartridgeData) {
  // Drives 0 to 3 hold the spared cartridges: two WORM and one cleaning without MAM, and one WORM
  // with MAM. Drive 4 holds a data tape the run must write. The text stops inside the faults
  // array, which each run completes.
  const std::string library = R"({
      "drives": [{"st": 0, "sg": 0, "serial": "VKND000001"}, {"st": 1, "sg": 1, "serial": "VKND000002"},
                 {"st": 2, "sg": 2, "serial": "VKND000003"}, {"st": 3, "sg": 3, "serial": "VKND000004"},
                 {"st": 4, "sg": 4, "serial": "VKND000005"}],
      "cartridges": [
        {"barcode": "WRM001LW", "drive": 0, "loaded": true, "medium_type": 4, "mam": false},
        {"barcode": "WRM002LW", "drive": 1, "loaded": true, "medium_type": 4, "mam": false,
         "contents": [{"text": "ARCHIVED FOR GOOD"}, {"filemark": true}]},
        {"barcode": "CLN001L1", "drive": 2, "loaded": true, "medium_type": "cleaning", "mam": false},
        {"barcode": "WRM003LW", "drive": 3, "loaded": true, "medium_type": 4,
         "contents": [{"text": "ARCHIVED AS WELL"}, {"filemark": true}]},
        {"barcode": "DAT001L6", "drive": 4, "loaded": true, "contents": [{"text": "SCRATCH"}, {"filemark": true}]}],
      "faults": [)";
  // The drive of WRM003LW has no medium configuration page: only the medium type attribute tells.
  const std::string noPage =
      R"({"node": "/dev/st3", "opcode": "0x1A", "cdb_byte": [2, 63, 29], "times": 0, "sense": [5, 36, 0]})";
  // In drive order, so spared[i] sits in drive i and its serial ends in i + 1, which the warning
  // check below relies on.
  const std::string spared[] = {"WRM001LW", "WRM002LW", "CLN001L1", "WRM003LW"};
  // One question of the drive per run; match holds the fields that pick that question's command,
  // the page's cdb_byte being the same one noPage uses.
  const struct {
    const char* question;
    std::string match;  // fields of the fault that pick the question's command
  } questions[] = {
      {"TEST UNIT READY", R"("opcode": "0x00")"},
      {"the medium type attribute", R"("opcode": "0x8C")"},
      {"the medium configuration page", R"("opcode": "0x1A", "cdb_byte": [2, 63, 29])"},
  };
  // Two senses, each given once per spared drive.
  const struct {
    const char* answer;
    std::string sense;
  } answers[] = {{"aborted", "[11, 71, 0]"}, {"hardware error", "[4, 68, 0]"}};
  // Seven entries, the count passed to ParseCommandLine; --enable-erase lets the erase section
  // reach the spared cartridges.
  const char* const args[] = {"brenvik_tape_hcl", "--silent", "--enable-erase", "--data-size=64k",
                              "--disable-tape-attributes", "--disable-report", "--disable-pause"};
  const Options options = ParseCommandLine(7, args);
  // Three questions times two answers: six whole runs, each on a freshly loaded library.
  for (const auto& question : questions) {
    for (const auto& answer : answers) {
      SCOPED_TRACE(std::string(question.question) + " " + answer.answer + " once");
      // The first such command each spared cartridge's drive gets is that question's.
      std::string faults;
      // times 1 leaves the repeat that Scsi::AskOnceMore makes a good answer, so the question
      // still tells the cartridge's kind.
      for (const std::string& barcode : spared) {
        faults += R"({"barcode": ")" + barcode + R"(", "nth": 1, "times": 1, )" + question.match +
                  R"(, "sense": )" + answer.sense + "}, ";
      }
      // Each fault ends in a comma and a space, so noPage closes the faults array without a
      // trailing comma, and ]} then closes the library.
      vtl::LoadLibraryText(library + faults + noPage + "]}");
      const vtl::FastTimeScope fastTime;
      std::vector<std::vector<vtl::TapeObject>> before;
      // Snapshots of every spared tape and of the data tape, compared after the run.
      for (const std::string& barcode : spared) before.push_back(vtl::TapeContents(barcode));
      const std::vector<vtl::TapeObject> data = vtl::TapeContents("DAT001L6");
      // The exit status and the run's full text; the text is printed with each failed expectation.
      const auto [status, text] = RunAllDeviceTests(options);
      // Status 0 although four drives finish with warnings.
      EXPECT_EQ(status, 0);
      for (std::size_t i = 0; i < std::size(spared); ++i) {
        SCOPED_TRACE(spared[i]);
        // No command that would change the cartridge reached it, whatever the first answer was.
        EXPECT_EQ(Testing::CommandsThatWouldChange(spared[i]), std::vector<std::string>()) << text;
        EXPECT_TRUE(Testing::SameContents(vtl::TapeContents(spared[i]), before[i]));
        // Its sections warn that they leave it alone; none of them fails on it.
        EXPECT_NE(text.find("(VKND00000" + std::to_string(i + 1) + "): Finished with warnings."), std::string::npos)
            << text;
      }
      // The data drive's run passes all its sections.
      EXPECT_NE(text.find("(VKND000005): Successful."), std::string::npos) << text;
      // Its contents must differ afterwards, so the run did write the one tape it may write, and
      // the unchanged spared tapes are not the result of a run that wrote nothing.
      EXPECT_FALSE(Testing::SameContents(vtl::TapeContents("DAT001L6"), data)) << text;
      // The library is unloaded after each run, so the next run's faults start from a fresh
      // library.
      vtl::UnloadLibrary();
    }
  }
  // Checked once, after all six runs.
  ExpectSameTextEverywhere();
}

}  // namespace
}  // namespace Hcl
