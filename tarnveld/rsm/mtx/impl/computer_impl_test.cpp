// The changer computer against the virtual tape library: device creation and enumeration.

#include <gtest/gtest.h>

#include <functional>

#include "tarnveld/rsm/mtx/impl/vtl_test_fixture.h"
#include "tarnveld/rsm/mtx/include/computer.h"
#include "tarnveld/rsm/mtx/include/errors.h"

namespace Mtx::Testing {
namespace {

Common::Error ErrorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const Common::Error& error) {
    return error;
  }
  return Common::Error();
}

Scsi::DeviceIdentifier Id(const char16_t* path) {
  Scsi::DeviceIdentifier id;
  id.path = path;
  return id;
}

class ComputerTest : public VtlTest {
 protected:
  void SetUp() override {
    VtlTest::SetUp();
    // The small library plus a device of type 5 at /dev/sg3.
    LoadText(R"({
      "drives": [{"st": 0, "sg": 1, "serial": "VDRV000001"}, {"st": 1, "sg": 2, "serial": "VDRV000002"}],
      "changers": [{"sg": 0, "product": "LIBRARY-12", "serial": "VLIB000001",
                    "storage": {"first": 4096, "count": 4}, "import_export": {"first": 16, "count": 1},
                    "drive_first": 256, "drives": [0, 1]}],
      "disks": [{"sg": 3, "product": "OPTICAL", "type": 5}],
      "cartridges": [{"barcode": "VOL001L6", "changer": 0, "slot": 0}]})");
  }
  std::unique_ptr<Computer> Make(const DevicesConfiguration& configuration = {}) {
    return CreateComputer(std::shared_ptr<Scsi::Computer>(Scsi::CreateComputer()), configuration);
  }
};

TEST_F(ComputerTest, AnEmptyScsiComputerIsRefused) {
  const Common::Error error = ErrorOf([] { CreateComputer(nullptr, {}); });
  EXPECT_EQ(error.GetCode(), kErrorInvalidArgument);
  ASSERT_TRUE(error.GetHead());
  EXPECT_EQ(error.GetHead()->location.id, 0x200DC0250AF24C39u);
}

TEST_F(ComputerTest, DeviceTypeDecidesWhatADeviceCanBe) {
  // The type query is the third INQUIRY of an opening (after the identity's two).
  const std::string kTypeQueryFails = R"({"opcode": "0x12", "nth": 3, "sense": [5, 36, 0]})";
  struct Case {
    const char* name;
    const char16_t* node;
    std::string fault;
    bool changer, drive;  // whether it opens as one
  };
  const Case cases[] = {
      {"type 8", u"/dev/sg0", "", true, false},
      {"type 1", u"/dev/st0", "", false, true},
      {"type 5", u"/dev/sg3", "", false, false},
      {"sense on the type query (32)", u"/dev/sg0", kTypeQueryFails, false, false},
      {"sense on the type query (32), a drive", u"/dev/st0", kTypeQueryFails, false, false},
  };
  auto inquiry = Scsi::GetCommandsFactory().CreateInquiry();
  ASSERT_FALSE(inquiry->Execute(*Device(u"/dev/sg3"), 10)->HasSense());
  ASSERT_EQ(inquiry->GetInquiryData().deviceType, 5u);
  auto computer = Make();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool asChanger : {true, false}) {
      SCOPED_TRACE(asChanger ? "as changer" : "as drive");
      vtl::ClearFaults();
      if (!c.fault.empty()) vtl::AddFault(c.fault);
      const Common::Error error = ErrorOf([&] {
        if (asChanger) {
          EXPECT_TRUE(computer->GetChanger(Id(c.node)));
        } else {
          EXPECT_TRUE(computer->GetDrive(Id(c.node)));
        }
      });
      const bool opens = asChanger ? c.changer : c.drive;
      if (opens) {
        EXPECT_FALSE(error.Failed()) << Common::Utf16ToUtf8(Common::FormatErrorText(error));
      } else {
        EXPECT_EQ(error.GetCode(), kErrorDeviceTypeMismatch);
        EXPECT_EQ(Common::Utf16ToUtf8(error.GetText()), "Device type mismatch.");
        ASSERT_TRUE(error.GetHead());
        EXPECT_EQ(error.GetHead()->location.id, asChanger ? 0x200DC0250AF24B93u : 0x200DC0250AF24B80u);
      }
    }
  }
}

// Every identity read of a device taken by its node (the INQUIRY and serial number page that
// choose its configuration, the device type's INQUIRY) and of its GetInfo is asked once more when
// its answer may pass: one such answer changes nothing. After a second one, or an answer that will
// not pass, the read fails as it always did: an INQUIRY with sense or a request that failed is an
// error, a serial number page with sense leaves the serial empty.
TEST_F(ComputerTest, IdentityReadsAreAskedOnceMoreWhenTheirAnswerMayPass) {
  const std::string error = "error";
  struct Read {
    const char* what;
    std::string place;         // the fault without its effect and count
    std::string withSense;     // the outcome when its answer with sense stands
  };
  // Taking a device sends a standard INQUIRY, the serial number page and the type's INQUIRY;
  // GetInfo then sends the third standard INQUIRY and the second page.
  const std::string standard = R"("cdb_byte": [1, 1, 0])", page = R"("cdb_byte": [1, 1, 1])";
  const Read reads[] = {
      {"identity INQUIRY", standard + R"(, "nth": 1)", error},
      {"identity serial number page", page + R"(, "nth": 1)", "named"},
      {"device type INQUIRY", standard + R"(, "nth": 2)", error},
      {"GetInfo's INQUIRY", standard + R"(, "nth": 3)", error},
      {"GetInfo's serial number page", page + R"(, "nth": 2)", "named without serial"},
  };
  struct Device {
    const char* node;
    const char16_t* id;
    bool changer;
    std::string serial;
  };
  const Device devices[] = {{"/dev/sg0", u"/dev/sg0", true, "VLIB000001"}, {"/dev/st0", u"/dev/st0", false, "VDRV000001"}};
  const vtl::FastTimeScope fastTime;
  auto computer = Make();
  for (const Device& device : devices) {
    for (const Read& read : reads) {
      for (const vtl::FaultAnswer& answer : vtl::kFaultAnswers) {
        // An answer that will not pass is not asked again: a second one would meet the next read.
        for (int times = 1; times <= (answer.mayPass ? 2 : 1); ++times) {
          SCOPED_TRACE(std::string(device.node) + ", " + read.what + ", " + answer.what + " " +
                       std::to_string(times) + " time(s)");
          vtl::ClearFaults();
          vtl::AddFault(std::string(R"({"node": ")") + device.node + R"(", "opcode": "0x12", )" + read.place +
                        ", " + answer.effect + R"(, "times": )" + std::to_string(times) + "}");
          std::string outcome;
          try {
            const DeviceInfo info = device.changer ? computer->GetChanger(Id(device.id))->GetInfo()
                                                   : computer->GetDrive(Id(device.id))->GetInfo();
            outcome = info.SerialNumber == device.serial ? "named"
                      : info.SerialNumber.empty()        ? "named without serial"
                                                         : "named " + info.SerialNumber;
          } catch (const Common::Error&) {
            outcome = error;
          }
          EXPECT_EQ(outcome, answer.mayPass && times == 1 ? "named"
                             : answer.requestFails      ? error
                                                        : read.withSense);
        }
      }
    }
  }
}

TEST_F(ComputerTest, OpeningSendsIdentityThenTypeQuery) {
  DevicesConfiguration configuration;
  configuration.operations.get_device_type.timeout = 77;
  Make(configuration)->GetChanger(Id(u"/dev/sg0"));
  std::vector<Sent> expected = {
      {{0x12, 0, 0, 0, 96, 0}, 300}, {{0x12, 1, 0x80, 0, 255, 0}, 300}, {{0x12, 0, 0, 0, 96, 0}, 77}};
  EXPECT_EQ(SentTo(kChangerNode), expected);
}

TEST_F(ComputerTest, EnumeratorsWalkTheListsTheyWereMadeWith) {
  auto computer = Make();
  auto drives = computer->EnumerateDrives();
  EXPECT_TRUE(SentTo("/dev/st0").size() == 1u);  // the listing's probe; no device object yet
  std::vector<std::u16string> seen;
  for (; drives->IsValid(); drives->MoveNext()) seen.push_back(drives->Value()->GetIdentifier().path);
  EXPECT_EQ(seen, (std::vector<std::u16string>{u"/dev/st0", u"/dev/st1"}));

  // Past the end: Value raises, MoveNext stays; Reset goes back to the first.
  const Common::Error error = ErrorOf([&] { drives->Value(); });
  EXPECT_EQ(error.GetCode(), kErrorEnumerationEnded);
  EXPECT_EQ(Common::Utf16ToUtf8(error.GetText()), "An invalid device enumerator is used.");
  ASSERT_TRUE(error.GetHead());
  EXPECT_EQ(error.GetHead()->location.id, 0x200DC0250AF24BC8u);
  drives->MoveNext();
  EXPECT_FALSE(drives->IsValid());
  drives->Reset();
  ASSERT_TRUE(drives->IsValid());
  // Every Value makes a new object.
  auto a = drives->Value();
  auto b = drives->Value();
  EXPECT_NE(a, b);
  EXPECT_EQ(a->GetIdentifier(), b->GetIdentifier());

  auto changers = computer->EnumerateChangers();
  ASSERT_TRUE(changers->IsValid());
  EXPECT_EQ(changers->Value()->GetInfo().Product, "LIBRARY-12");
  changers->MoveNext();
  EXPECT_FALSE(changers->IsValid());
}

TEST_F(ComputerTest, EmptyEnumerator) {
  Load(vtl::LibrariesDirectory() + "/standalone.json");
  auto changers = Make()->EnumerateChangers();
  EXPECT_FALSE(changers->IsValid());
  EXPECT_EQ(ErrorOf([&] { changers->Value(); }).GetCode(), kErrorEnumerationEnded);
  changers->MoveNext();
  changers->Reset();
  EXPECT_FALSE(changers->IsValid());
}

TEST_F(ComputerTest, ADeviceGoneAfterListingFailsAtItsPosition) {
  auto drives = Make()->EnumerateDrives();
  vtl::AddFault(R"({"node": "/dev/st0", "on": "open", "errno": "ENOENT", "times": 0})");
  const Common::Error error = ErrorOf([&] { drives->Value(); });
  EXPECT_EQ(error.GetCode(), Scsi::kErrorCannotOpen);
  ASSERT_TRUE(drives->IsValid());
  vtl::ClearFaults();
  EXPECT_EQ(drives->Value()->GetIdentifier().path, u"/dev/st0");  // the position did not move
}

TEST_F(ComputerTest, ObjectsAndEnumeratorsOutliveTheComputer) {
  auto computer = Make();
  auto enumerator = computer->EnumerateChangers();
  auto changer = computer->GetChanger(Id(u"/dev/sg0"));
  computer.reset();
  EXPECT_EQ(changer->GetInfo().SerialNumber, "VLIB000001");
  ASSERT_TRUE(enumerator->IsValid());
  EXPECT_EQ(enumerator->Value()->GetSlotByIndex(4096)->GetMedia()->GetBarcode(), "VOL001L6");
}

TEST_F(ComputerTest, TheLibraryRecordConfiguresTheChanger) {
  DevicesConfiguration configuration;
  configuration.operations.move_media.timeout = 111;  // no record matches: the default block
  LibraryConfiguration library;
  library.product = u"library-1.";
  library.operations.move_media.timeout = 600;
  // A drive record that happens to match the changer's identity is not the changer's.
  DriveConfiguration drive;
  drive.product = u"LIBRARY.*";
  drive.operations.move_media.timeout = 900;
  configuration.drives.push_back(drive);
  struct Case {
    const char* name;
    bool withLibrary;
    std::uint32_t timeout;
  };
  for (const Case& c : {Case{"library record", true, 600}, Case{"no record", false, 111}}) {
    SCOPED_TRACE(c.name);
    DevicesConfiguration used = configuration;
    if (c.withLibrary) used.libraries.push_back(library);
    auto changer = Make(used)->GetChanger(Id(u"/dev/sg0"));
    Clear();
    changer->MoveMedia(4096, 256);
    changer->MoveMedia(256, 4096);
    const std::vector<Sent> sent = SentTo(kChangerNode);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], (Sent{{0xA5, 0, 0, 0, 0x10, 0x00, 0x01, 0x00, 0, 0, 0, 0}, c.timeout}));
  }
}

TEST_F(ComputerTest, DevicesWithoutASerialNumberPageAreCreatedWithAnEmptySerial) {
  LoadText(R"({
      "drives": [{"st": 0, "sg": 1, "product": "NOSERIAL", "reject_vpd80": true}],
      "changers": [{"sg": 0, "product": "NOSERIAL-LIB", "reject_vpd80": true, "storage": {"first": 4096, "count": 2},
                    "drive_first": 256, "drives": [0]}]})");
  auto computer = Make();
  auto drives = computer->EnumerateDrives();
  ASSERT_TRUE(drives->IsValid());
  const DeviceInfo drive = drives->Value()->GetInfo();
  EXPECT_EQ(drive.Product, "NOSERIAL");
  EXPECT_EQ(drive.SerialNumber, "");
  auto changers = computer->EnumerateChangers();
  ASSERT_TRUE(changers->IsValid());
  const DeviceInfo changer = changers->Value()->GetInfo();
  EXPECT_EQ(changer.Product, "NOSERIAL-LIB");
  EXPECT_EQ(changer.SerialNumber, "");
}

}  // namespace
}  // namespace Mtx::Testing
