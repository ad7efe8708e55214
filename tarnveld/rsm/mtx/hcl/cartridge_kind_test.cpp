// Telling a cleaning, diagnostic, WORM or microcode cartridge from a data cartridge on the virtual library, with
// nothing but reading commands.
#include "tarnveld/rsm/mtx/hcl/cartridge_kind.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

#include "tarnveld/rsm/common/include/devices_configuration.h"
#include "tarnveld/rsm/mtx/include/computer.h"
#include "tarnveld/rsm/scsi/include/computer.h"
#include "tools/vtl/vtl.h"

namespace Hcl {
namespace {

// One drive /dev/st0 (/dev/sg1) holding `cartridge` (none when empty).
std::string Library(const std::string& cartridge) {
  return R"({"drives": [{"st": 0, "sg": 1, "serial": "VCKD000001"}], "cartridges": [)" + cartridge + "]}";
}

// TEST UNIT READY, INQUIRY, REQUEST SENSE, MODE SENSE (6, 10), REPORT DENSITY SUPPORT, READ ATTRIBUTE.
const std::set<std::uint8_t> kReadingCommands = {0x00, 0x12, 0x03, 0x1A, 0x5A, 0x44, 0x8C};

TEST(SparedCartridgeKindTest, TheLibrarysWordTheDrivesAnswerOrTheMediumTypeAttribute) {
  const std::string data = R"({"barcode": "CKD001L6", "drive": 0, "loaded": true,
                               "contents": [{"text": "DATA"}, {"filemark": true}]})";
  const std::string wormWithoutMam = R"({"barcode": "CKD007LW", "drive": 0, "loaded": true, "medium_type": 4,
                                         "mam": false})";
  struct Case {
    const char* what;
    Mtx::MediaType elementType;
    std::string cartridge;
    std::string faults;
    Mtx::MediaType kind;
    bool asksTheDrive;
  } cases[] = {
      {"the library reports a cleaning cartridge", Mtx::MediaType::Cleaning, data, "", Mtx::MediaType::Cleaning,
       false},
      {"the library reports a WORM cartridge", Mtx::MediaType::Worm, data, "", Mtx::MediaType::Worm, false},
      {"the drive answers cleaning cartridge installed", Mtx::MediaType::Unspecified,
       R"({"barcode": "CKD002L1", "drive": 0, "loaded": true, "medium_type": "cleaning"})", "",
       Mtx::MediaType::Cleaning, true},
      {"the drive answers so while the library reports data", Mtx::MediaType::Data, data,
       R"({"opcode": 0, "sense": [2, 48, 3]})", Mtx::MediaType::Cleaning, true},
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
      const std::unique_ptr<Mtx::Computer> computer =
          ::CreateComputer(std::shared_ptr<Scsi::Computer>(Scsi::CreateComputer()), DevicesConfiguration{});
      Scsi::DeviceIdentifier id;
      id.path = u"/dev/st0";
      const std::shared_ptr<Mtx::Drive> drive = computer->GetDrive(id);
      const std::string barcode = vtl::DriveCartridge(0);
      const std::vector<vtl::TapeObject> before = barcode.empty() ? std::vector<vtl::TapeObject>{}
                                                                  : vtl::TapeContents(barcode);
      // After the drive is made, which reads its identity.
      if (!c.faults.empty()) vtl::AddFault(c.faults);
      vtl::ClearCommandLog();
      Mtx::MediaType kind = static_cast<Mtx::MediaType>(99);
      EXPECT_NO_THROW(kind = SparedCartridgeKind(c.elementType, *drive));
      EXPECT_EQ(static_cast<int>(kind), static_cast<int>(c.kind));
      const std::vector<vtl::CommandRecord> log = vtl::CommandLog();
      EXPECT_EQ(!log.empty(), c.asksTheDrive);
      for (const vtl::CommandRecord& command : log) {
        EXPECT_TRUE(kReadingCommands.contains(command.cdb.at(0))) << "opcode " << int(command.cdb.at(0));
      }
      if (!barcode.empty()) {
        const std::vector<vtl::TapeObject> after = vtl::TapeContents(barcode);
        ASSERT_EQ(after.size(), before.size());
        for (std::size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i].data, before[i].data);
        EXPECT_EQ(vtl::DriveCartridge(0), barcode);
      }
    }
    vtl::ClearFaults();
    vtl::UnloadLibrary();
  }
}

}  // namespace
}  // namespace Hcl
