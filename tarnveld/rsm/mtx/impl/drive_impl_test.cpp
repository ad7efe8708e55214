/*
 * Exercises the drive object over the virtual tape library: each test builds a drive on the
 * fixture's `drive_` device with default configured operations, sets up cartridges and injected
 * faults, and checks both the outcome and the SCSI commands sent (opcodes, CDBs, time-outs). The
 * tests separate the methods that throw on sense from the tolerant ones that return sense to the
 * caller. Looping tests clear faults, unload the library and reload small.json after each case, so
 * no cartridge or fault leaks into the next case. The last test needs no fixture and checks only
 * the name formatting.
 */
#include "tarnveld/rsm/mtx/include/drive.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "tarnveld/rsm/mtx/impl/vtl_test_fixture.h"
#include "tarnveld/rsm/mtx/include/errors.h"

namespace Mtx::Testing {
namespace {

// Fixture on the virtual library, whose `drive_` is the device of drive 0 and whose `kDriveNode`
// is the node the sent commands are logged under.
class DriveTest : public VtlTest {
 protected:
  // Each call makes a new drive object over the same device, with the default operations
  // configuration; the 300-second time-outs in the expected command lists come from those
  // defaults.
  std::unique_ptr<Drive> Create() { return CreateDrive(drive_, CreateConfigurableOperations(OperationsConfiguration())); }
  // The code of the error `action` throws, 0 when it throws none.
  static Common::ErrorCode Thrown(const std::function<void()>& action) {
    // Any `Common::Error` is caught and reduced to its code; error codes of other exception types
    // would escape the test.
    try {
      action();
    } catch (const Common::Error& error) {
      return error.GetCode();
    }
    return 0;
  }
  // Key, ASC and ASCQ of an answer; all 0 for none.
  static std::array<int, 3> Answer(const Scsi::SENSE_DATA& s) {
    // A whole-array comparison then checks both that sense was present and what it said; `{0, 0,
    // 0}` stands for an answer without sense.
    return s.HasSense() ? std::array<int, 3>{s.SenseKey(), s.Asc(), s.Ascq()} : std::array<int, 3>{0, 0, 0};
  }
};

// Without a tape, TEST UNIT READY answers with sense (2/3A/00 in the next test); `IsReady` turns
// that into false instead of throwing.
TEST_F(DriveTest, ReadinessNeverThrowsOnSense) {
  std::unique_ptr<Drive> drive = Create();
  bool ready = true;
  EXPECT_NO_THROW(ready = drive->IsReady());
  EXPECT_FALSE(ready) << "no tape";
  LoadTape("VOL001L6");
  EXPECT_TRUE(drive->IsReady());
}

// TEST UNIT READY and a plain LOAD give back the drive's answer, sense and all, instead of
// throwing it; the LOAD's comes with the error that answer makes.
TEST_F(DriveTest, ReadinessAndLoadAnswerWithTheirSenseData) {
  const struct {
    const char* name;
    const char* cartridge;  // in drive 0, unloaded; null: none
    const char* fault;      // null: none
    std::array<int, 3> ready, load;  // key, ASC, ASCQ of each answer; all 0: none
  } cases[] = {
      {"no tape", nullptr, nullptr, {2, 0x3A, 0}, {2, 0x3A, 0}},
      {"an unloaded tape", "VOL001L6", nullptr, {2, 0x3A, 0}, {0, 0, 0}},
      {"a load the drive fails", "VOL001L6", R"({"opcode": "0x1B", "sense": [4, 68, 0]})", {2, 0x3A, 0}, {4, 0x44, 0}},
      {"a drive that takes no load", nullptr, R"({"opcode": "0x1B", "sense": [5, 32, 0]})", {2, 0x3A, 0}, {5, 0x20, 0}},
  };
  // Each case sets `ready` and `load` independently: in every case the drive reports no medium,
  // but a LOAD can still succeed when a tape sits unloaded in it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Loading and then unloading through a drive object leaves the cartridge inside the drive but
    // not loaded.
    if (c.cartridge) {
      LoadTape(c.cartridge);
      Create()->UnloadMedia();
    }
    if (c.fault) vtl::AddFault(c.fault);
    std::unique_ptr<Drive> drive = Create();
    // Clearing the log drops the setup's unload, so only TEST UNIT READY (0x00) and the LOAD
    // (0x1B) are counted below.
    vtl::ClearCommandLog();
    EXPECT_EQ(c.ready, Answer(drive->TestUnitReady()));
    const Scsi::Result::AutoPtr load = drive->TryPlainLoad();
    EXPECT_EQ(c.load, Answer(load->GetSense()));
    const bool loaded = c.load == std::array<int, 3>{0, 0, 0};
    // The returned result carries `kErrorCommandFinished` exactly when its sense is present, and
    // code 0 otherwise.
    EXPECT_EQ(loaded ? 0u : Scsi::kErrorCommandFinished, load->GetError().GetCode());
    EXPECT_EQ((std::vector<std::uint8_t>{0x00, 0x1B}), Opcodes(kDriveNode));
    // Byte 4 is 0x01, the load bit set by `SetLoad(1)` with no other bit, so the command is a LOAD
    // alone with no retension.
    EXPECT_EQ((Bytes{0x1B, 0, 0, 0, 0x01, 0}), SentTo(kDriveNode).at(1).cdb) << "LOAD alone, no retension";
    // Readiness after the LOAD follows whether the LOAD succeeded.
    EXPECT_EQ(loaded, drive->IsReady());
    vtl::ClearFaults();
    vtl::UnloadLibrary();
    Load(vtl::LibrariesDirectory() + "/small.json");
  }
}

// The questions of a cartridge's kind give back the drive's answer, so that one that may pass can
// be asked again.
TEST_F(DriveTest, AWormCartridgeIsToldByTheMediumConfigurationPage) {
  const struct {
    const char* name;
    const char* cartridge;  // loaded into drive 0; null: none
    const char* fault;      // on MODE SENSE(6); null: none
    bool worm;
    std::array<int, 3> sense;  // key, ASC, ASCQ given back; all 0: none
  } cases[] = {
      {"no tape", nullptr, nullptr, false, {0, 0, 0}},
      {"a data cartridge", "VOL001L6", nullptr, false, {0, 0, 0}},
      {"a WORM cartridge", "WRM001LW", nullptr, true, {0, 0, 0}},
      {"a WORM cartridge without MAM", "WRM002LW", nullptr, true, {0, 0, 0}},
      {"a drive that refuses the page", "WRM001LW", R"({"opcode": "0x1A", "sense": [5, 36, 0]})", false, {5, 0x24, 0}},
      {"an aborted answer", "WRM001LW", R"({"opcode": "0x1A", "sense": [11, 71, 0]})", false, {11, 0x47, 0}},
      {"a drive that answers without data", "WRM001LW", R"({"opcode": "0x1A", "status": 0})", false, {0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cartridges are added again in every case because the reload at the end of the previous
    // case drops them; WRM002LW has no MAM, which shows that WORM detection does not depend on
    // MAM.
    vtl::AddCartridge(R"({"barcode": "WRM001LW", "medium_type": 4})");
    vtl::AddCartridge(R"({"barcode": "WRM002LW", "medium_type": 4, "mam": false})");
    if (c.cartridge) LoadTape(c.cartridge);
    if (c.fault) vtl::AddFault(c.fault);
    // `worm` starts opposite to the expected value, so the test proves the method writes it on
    // every path, the sense paths included.
    bool worm = !c.worm;
    Scsi::SENSE_DATA sense;
    EXPECT_NO_THROW(sense = Create()->TryReadWormMode(worm));
    EXPECT_EQ(c.worm, worm);
    EXPECT_EQ(c.sense, Answer(sense));
    // CDB byte 1 is 0x08 (DBD, from `SetBlockDescriptors(false)`), byte 2 is page 1Dh with page
    // control 0, byte 3 is subpage 0 and byte 4 is an allocation of 255; the 300 s is the write
    // protection time-out.
    EXPECT_EQ((std::vector<Sent>{{{0x1A, 0x08, 0x1D, 0x00, 0xFF, 0x00}, 300}}), SentTo(kDriveNode))
        << "asks with MODE SENSE(6) alone, page 1Dh, block descriptors disabled";
    vtl::ClearFaults();
    vtl::UnloadLibrary();
    Load(vtl::LibrariesDirectory() + "/small.json");
  }
}

// The medium type and the barcode from one read.
TEST_F(DriveTest, TheMediumTypeAndBarcodeComeWithTheAnswerOfTheirRead) {
  const struct {
    const char* name;
    const char* cartridge;  // loaded into drive 0
    const char* fault;      // on READ ATTRIBUTE; null: none
    MediaType type;
    const char* barcode;    // what the read gives
    std::array<int, 3> sense;  // key, ASC, ASCQ given back; all 0: none
  } cases[] = {
      {"a data cartridge", "VOL001L6", nullptr, MediaType::Data, "VOL001L6", {0, 0, 0}},
      {"a WORM cartridge", "WRM001LW", nullptr, MediaType::Worm, "WRM001LW", {0, 0, 0}},
      {"a cleaning cartridge by its attribute", "CLN009L1", nullptr, MediaType::Cleaning, "CLN009L1", {0, 0, 0}},
      {"an attribute of another value", "ODD001L6", nullptr, MediaType::Unspecified, "ODD001L6", {0, 0, 0}},
      {"a padded barcode", "PAD001L6", nullptr, MediaType::Data, "PAD001L6", {0, 0, 0}},
      // The refusal of a cartridge without MAM (5/24/00) is an empty list of attributes.
      {"a cartridge without MAM", "WRM002LW", nullptr, MediaType::Unspecified, "", {0, 0, 0}},
      {"an aborted read", "WRM001LW", R"({"opcode": "0x8C", "sense": [11, 71, 0]})", MediaType::Unspecified, "",
       {11, 0x47, 0}},
      // The first part of the read delivered the attributes; the part that continues it fails.
      {"a continued read that meets a medium error", "WRM001LW",
       R"({"opcode": "0x8C", "nth": 2, "sense": [3, 17, 0]})", MediaType::Worm, "WRM001LW", {3, 0x11, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vtl::AddCartridge(R"({"barcode": "WRM001LW", "medium_type": 4})");
    vtl::AddCartridge(R"({"barcode": "WRM002LW", "medium_type": 4, "mam": false})");
    // These cases set attribute 0x0408 to 01, which the cases expect to read as Cleaning, and to
    // 7F, which they expect to read as Unspecified; 0x0806 is the barcode attribute, padded with
    // spaces, which the drive trims.
    vtl::AddCartridge(R"({"barcode": "CLN009L1", "attributes": {"0x0408": {"hex": "01"}}})");
    vtl::AddCartridge(R"({"barcode": "ODD001L6", "attributes": {"0x0408": {"hex": "7F"}}})");
    vtl::AddCartridge(R"({"barcode": "PAD001L6", "attributes": {"0x0806": "  PAD001L6  "}})");
    LoadTape(c.cartridge);
    if (c.fault) vtl::AddFault(c.fault);
    // Out-of-range starting values prove that both outputs are overwritten even when the read
    // fails: an aborted read leaves an empty barcode and Unspecified.
    MediaType type = static_cast<MediaType>(99);
    std::string barcode = "before";
    Scsi::SENSE_DATA sense;
    EXPECT_NO_THROW(sense = Create()->TryReadMediumIdentity(barcode, type));
    EXPECT_EQ(c.barcode, barcode);
    EXPECT_EQ(static_cast<int>(c.type), static_cast<int>(type));
    EXPECT_EQ(c.sense, Answer(sense));
    const std::vector<std::uint8_t> sent = Opcodes(kDriveNode);
    EXPECT_FALSE(sent.empty());
    // A continued read may send more than one READ ATTRIBUTE, so the test checks every opcode and
    // not a count.
    for (const std::uint8_t opcode : sent) EXPECT_EQ(0x8C, opcode) << "READ ATTRIBUTE alone";
    vtl::ClearFaults();
    vtl::UnloadLibrary();
    Load(vtl::LibrariesDirectory() + "/small.json");
  }
}

TEST_F(DriveTest, IdentityIsTrimmedAndSurvivesARejectedSerialPage) {
  // `reject_vpd80` makes the serial page fail, so the configured serial never shows; the blank
  // revision trims to empty.
  LoadText(R"({"drives": [{"st": 0, "sg": 1, "vendor": " ACME", "product": "LTO7DRIVE", "revision": "    ",
                           "serial": "  SN 1  ", "reject_vpd80": true}]})");
  // Configured, and before the configuration is known (what the drive is created with).
  for (const DeviceInfo& info : {Create()->GetInfo(), GetDeviceInfo(*drive_)}) {
    EXPECT_EQ("ACME", info.Vendor);
    EXPECT_EQ("LTO7DRIVE", info.Product);
    EXPECT_EQ("", info.Revision);
    EXPECT_EQ("", info.SerialNumber);
  }
}

TEST_F(DriveTest, IdentityWithSerialNumber) {
  LoadText(R"({"drives": [{"st": 0, "sg": 1, "vendor": "ACME", "product": "LTO7DRIVE", "revision": "A1B2",
                           "serial": "  SN 1  "}]})");
  const DeviceInfo configured = Create()->GetInfo();
  const DeviceInfo direct = GetDeviceInfo(*drive_);
  for (const DeviceInfo& info : {configured, direct}) {
    EXPECT_EQ("ACME", info.Vendor);
    EXPECT_EQ("A1B2", info.Revision);
    EXPECT_EQ("SN 1", info.SerialNumber);
  }
  // Each of the two paths sends the standard INQUIRY (allocation 0x60, which is 96) and the serial
  // number page (EVPD set, page 0x80, allocation 255) once each, at 300 s; none is repeated
  // because no answer asked for it.
  EXPECT_EQ((std::vector<Sent>{{{0x12, 0, 0, 0, 0x60, 0}, 300}, {{0x12, 1, 0x80, 0, 0xFF, 0}, 300},
                               {{0x12, 0, 0, 0, 0x60, 0}, 300}, {{0x12, 1, 0x80, 0, 0xFF, 0}, 300}}),
            SentTo(kDriveNode));
  EXPECT_TRUE(Create()->GetIdentifier() == drive_->GetIdentifier());
}

// The cases show that rewind failures are only traced, so nothing is thrown. A failed erase throws
// and stops before the second rewind. The 0xA3 command sent between the first rewind and the erase
// comes from the erase operation.
TEST_F(DriveTest, EraseRewindsAroundTheErase) {
  const struct {
    const char* name;
    std::vector<const char*> faults;
    Common::ErrorCode thrown;
    std::vector<std::uint8_t> opcodes;
  } cases[] = {
      {"all succeed", {}, 0, {0x01, 0xA3, 0x19, 0x01}},
      {"first rewind fails", {R"({"opcode": 1, "sense": [3, 17, 0]})"}, 0, {0x01, 0xA3, 0x19, 0x01}},
      {"second rewind fails", {R"({"opcode": 1, "nth": 2, "sense": [3, 17, 0]})"}, 0, {0x01, 0xA3, 0x19, 0x01}},
      {"both rewinds fail", {R"({"opcode": 1, "times": 2, "sense": [3, 17, 0]})"}, 0, {0x01, 0xA3, 0x19, 0x01}},
      {"erase fails", {R"({"opcode": 25, "sense": [3, 12, 0]})"}, Scsi::kErrorCommandFinished, {0x01, 0xA3, 0x19}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoadTape("VOL001L6");
    for (const char* fault : c.faults) vtl::AddFault(fault);
    std::unique_ptr<Drive> drive = Create();
    EXPECT_EQ(c.thrown, Thrown([&] { drive->Erase(true); }));
    EXPECT_EQ(c.opcodes, Opcodes(kDriveNode));
    vtl::ClearFaults();
    vtl::UnloadLibrary();
    Load(vtl::LibrariesDirectory() + "/small.json");
  }
}

TEST_F(DriveTest, SenseIsRaisedUnchanged) {
  const struct {
    const char* name;
    int opcode;
    std::function<void(Drive&)> call;
  } cases[] = {
      {"LoadMedia", 0x1B, [](Drive& d) { d.LoadMedia(); }},
      {"UnloadMedia", 0x1B, [](Drive& d) { d.UnloadMedia(); }},
      {"Rewind", 0x01, [](Drive& d) { d.Rewind(); }},
      {"GetCartridgeInfo", 0x44, [](Drive& d) { d.GetCartridgeInfo(); }},
      {"GetInfo", 0x12, [](Drive& d) { d.GetInfo(); }},
  };
  // The same drive object succeeds first and then throws once a fault is added, so the sense comes
  // from that one command and not from how the drive was created.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoadTape("VOL001L6");
    std::unique_ptr<Drive> drive = Create();
    EXPECT_EQ(0u, Thrown([&] { c.call(*drive); }));
    // An identity read asks once more after an answer that may pass: it gets one that will not.
    const char* sense = c.opcode == 0x12 ? "[5, 36, 0]" : "[4, 68, 0]";
    vtl::AddFault(R"({"opcode": )" + std::to_string(c.opcode) + R"(, "sense": )" + sense + "}");
    EXPECT_EQ(Scsi::kErrorCommandFinished, Thrown([&] { c.call(*drive); }));
    vtl::ClearFaults();
  }
}

TEST_F(DriveTest, RequestErrorsPassThroughTheTolerantMethods) {
  // Sense is tolerated by these; a device that cannot be reached is not.
  const struct {
    const char* name;
    std::function<void(Drive&)> call;
  } cases[] = {
      {"IsReady", [](Drive& d) { d.IsReady(); }},
      {"TestUnitReady", [](Drive& d) { d.TestUnitReady(); }},
      {"TryPlainLoad", [](Drive& d) { d.TryPlainLoad(); }},
      {"TryReadWormMode", [](Drive& d) { bool worm = false; d.TryReadWormMode(worm); }},
      {"TryReadMediumIdentity", [](Drive& d) { std::string barcode; MediaType type{}; d.TryReadMediumIdentity(barcode, type); }},
      {"GetInfo", [](Drive& d) { d.GetInfo(); }},
      {"Erase", [](Drive& d) { d.Erase(true); }},
      {"GetMediaAttributes", [](Drive& d) { d.GetMediaAttributes(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // /dev/sg9 is not in the library, so opening it fails; even the methods that tolerate sense
    // pass on this request error as `kErrorCannotOpen`.
    std::unique_ptr<Drive> drive =
        CreateDrive(Device(u"/dev/sg9"), CreateConfigurableOperations(OperationsConfiguration()));
    EXPECT_EQ(Scsi::kErrorCannotOpen, Thrown([&] { c.call(*drive); }));
  }
}

TEST_F(DriveTest, CartridgeInformationFromTheDrivesDensities) {
  const CartridgeInfo info = Create()->GetCartridgeInfo();
  EXPECT_EQ("LTO", info.Type);
  EXPECT_EQ("LTO6", info.Format);
  EXPECT_EQ(2384185u, info.Capacity);
  // Bytes 7–8 (0x10 0x00) give an allocation of 4096 bytes.
  EXPECT_EQ((Bytes{0x44, 0, 0, 0, 0, 0, 0, 0x10, 0, 0}), SentTo(kDriveNode).at(0).cdb) << "the drive's, not the medium's";

  // A reply without a descriptor is already refused by the density command's parser, so an
  // empty list (0x1FB0005, see the cartridge information tests) never reaches the drive.
  LoadText(R"({"drives": [{"st": 0, "sg": 1, "densities": []}]})");
  // Reloading with a drive that lists no densities makes the parser throw before any cartridge
  // information is built.
  EXPECT_EQ(Scsi::kErrorInvalidDensity, Thrown([&] { Create()->GetCartridgeInfo(); }));
}

TEST_F(DriveTest, AttributesOfTheLoadedTape) {
  LoadTape("VOL004L6");
  std::unique_ptr<MediaAttributes> attributes = Create()->GetMediaAttributes();
  ASSERT_TRUE(attributes);
  EXPECT_EQ("VOL004L6", attributes->GetBarcode());
  EXPECT_TRUE(attributes->IsWriteProtected());
}

TEST_F(DriveTest, NullDeviceIsRefused) {
  try {
    CreateDrive(nullptr, CreateConfigurableOperations(OperationsConfiguration()));
    FAIL() << "no error";
  } catch (const Common::Error& error) {
    EXPECT_EQ(kErrorInvalidArgument, error.GetCode());
    EXPECT_EQ("An invalid argument.", Common::Utf16ToUtf8(error.GetText()));
    EXPECT_STREQ("tarnveld/rsm/mtx/impl/drive_impl", error.GetHead()->location.path);
    EXPECT_STREQ("DriveImpl", error.GetHead()->location.function);
    // The expected location is the literal in `DriveImpl`'s `kSource.At("DriveImpl", 105)`, so
    // changing that literal breaks this check.
    EXPECT_EQ(105u, error.GetHead()->location.line);
  }
  // A null operations pointer is refused with the same code as a null device.
  EXPECT_EQ(kErrorInvalidArgument, Thrown([&] { CreateDrive(drive_, nullptr); }));
}

// `FormatDeviceName` joins the fields without trimming: empty fields still leave their separators
// (all empty gives three spaces then "()"), and " V " keeps its spaces.
TEST(FormatDeviceNameTest, FieldsAsTheyAre) {
  const struct {
    DeviceInfo info;
    const char* expected;
  } cases[] = {
      {{"ACME", "LTO7DRIVE", "A1B2", ""}, "ACME LTO7DRIVE A1B2 ()"},
      {{"", "", "", ""}, "   ()"},
      {{"ACME", "LTO7DRIVE", "A1B2", "SN1"}, "ACME LTO7DRIVE A1B2 (SN1)"},
      {{" V ", "P", "", "S S"}, " V  P  (S S)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(c.expected, FormatDeviceName(c.info));
  }
}

}  // namespace
}  // namespace Mtx::Testing
