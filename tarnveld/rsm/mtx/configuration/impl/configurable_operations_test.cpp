/*
 * Runs the configurable-operations bundle against the virtual tape library fixture, which records
 * each command block and time-out sent to a device node. The tests check four things: every
 * operation sends its expected command with its own configured time-out, and a reply carrying
 * sense leaves the out-parameter as it was while the sense comes back in the result. They also
 * check that GetDeviceType folds a standing fault into a type value, and that the bundle keeps a
 * copy of the configuration it was built from.
 */
#include "tarnveld/rsm/mtx/include/configurable_operations.h"

#include <gtest/gtest.h>

#include <functional>

#include "tarnveld/rsm/mtx/impl/vtl_test_fixture.h"

namespace Mtx::Testing {
namespace {

// Every operation with a time-out of its own, and fields that change the command block.
OperationsConfiguration DistinctConfiguration() {
  // Time-outs run from 1002 to 1019, one per operation, so a command sent with another operation's
  // time-out fails its comparison.
  OperationsConfiguration c;
  c.erase_media.timeout = 90001;  // above the drive's recommended 14400
  c.erase_media.method = 5;
  c.exchange_media.timeout = 1002;
  c.get_attributes_values.timeout = 1003;
  c.get_device_capabilities_ex_page.timeout = 1004;
  c.get_device_capabilities_page.timeout = 1005;
  c.get_device_inquiry_data.timeout = 1006;
  c.get_device_serial_number.timeout = 1007;
  c.get_device_type.timeout = 1008;
  c.get_element_assignments_page.timeout = 1009;
  c.get_element_status.timeout = 1010;
  c.get_supported_densities.timeout = 1011;
  c.get_write_protection_info.timeout = 1012;
  c.inventory.timeout = 1013;
  c.load_media_to_drive.timeout = 1014;
  c.move_media.timeout = 1015;
  c.rewind_media.timeout = 1016;
  c.test_unit_ready.timeout = 1017;
  // The third value is the time-out, matching the 1018 expected for UnloadMediaFromChanger below.
  c.unload_media_from_changer = {true, true, 1018};
  c.unload_media_from_drive = {true, false, 1019};
  return c;
}

// Adds nothing to VtlTest. It provides changer_, drive_, LoadTape, SentTo and the library loading
// used below.
class ConfigurableOperationsTest : public VtlTest {};

TEST_F(ConfigurableOperationsTest, EveryOperationSendsItsCommandWithItsOwnTimeout) {
  using Call = std::function<void(ConfigurableOperations&, Scsi::Device& changer, Scsi::Device& drive)>;
  struct Case {
    const char* name;
    const char* node;
    Call call;
    // Each entry pairs a command block with the time-out in seconds it must be sent with.
    std::vector<Sent> expected;
    bool firstOnly;  // a command that continues with requests of its own: the first one, all at the time-out
  };
  // Worked examples from these cases follow. EraseMedia sends a first command at 300 seconds, not
  // the configured value, and only the erase block carries 90001. ExchangeMedia(c, 10, 20, 30)
  // puts source 10 in bytes 4-5, first destination 30 in bytes 6-7 and second destination 20 in
  // bytes 8-9. GetElementStatus start 0x1000 and count 4 land in bytes 2-5, and the same block is
  // expected twice. MoveMedia 0x1000 to 0x1005 fills bytes 4-7.
  const Case cases[] = {
      {"EraseMedia", kDriveNode, [](auto& o, auto&, auto& d) { o.EraseMedia(d, true); },
       {{{0xA3, 0x0C, 0x81, 0x19, 0, 0, 0, 0, 0x10, 0, 0, 0}, 300}, {{0x19, 0x00, 0x10, 0, 0, 0}, 90001}}, false},
      {"ExchangeMedia", kChangerNode, [](auto& o, auto& c, auto&) { o.ExchangeMedia(c, 10, 20, 30); },
       {{{0xA6, 0, 0, 0, 0, 10, 0, 30, 0, 20, 0, 0}, 1002}}, false},
      {"GetAttributesValues", kDriveNode,
       [](auto& o, auto&, auto& d) {
         Scsi::MamAttributesList list;
         o.GetAttributesValues(d, list);
       },
       {{{0x8C, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0}, 1003}}, true},
      {"GetDeviceCapabilitiesExPage", kChangerNode,
       [](auto& o, auto& c, auto&) {
         Scsi::DeviceCapabilitiesEx caps;
         o.GetDeviceCapabilitiesExPage(c, caps);
       },
       {{{0x1A, 0x08, 0x1F, 0x41, 0xFF, 0}, 1004}}, false},
      {"GetDeviceCapabilitiesPage", kChangerNode,
       [](auto& o, auto& c, auto&) {
         Scsi::DeviceCapabilities caps;
         o.GetDeviceCapabilitiesPage(c, caps);
       },
       {{{0x1A, 0x08, 0x1F, 0x00, 0xFF, 0}, 1005}}, false},
      {"GetDeviceInquiryData", kDriveNode,
       [](auto& o, auto&, auto& d) {
         Scsi::InquiryInfo info;
         o.GetDeviceInquiryData(d, info);
       },
       {{{0x12, 0, 0, 0, 0x60, 0}, 1006}}, false},
      {"GetDeviceSerialNumber", kDriveNode,
       [](auto& o, auto&, auto& d) {
         std::string serial;
         o.GetDeviceSerialNumber(d, serial);
       },
       {{{0x12, 0x01, 0x80, 0, 0xFF, 0}, 1007}}, false},
      {"GetDeviceType", kChangerNode, [](auto& o, auto& c, auto&) { o.GetDeviceType(c); },
       {{{0x12, 0, 0, 0, 0x60, 0}, 1008}}, false},
      {"GetElementAssignmentsPage", kChangerNode,
       [](auto& o, auto& c, auto&) {
         Scsi::ElementAssignments a;
         o.GetElementAssignmentsPage(c, a);
       },
       {{{0x1A, 0x08, 0x1D, 0x00, 0xFF, 0}, 1009}}, false},
      {"GetElementStatus", kChangerNode,
       [](auto& o, auto& c, auto&) {
         std::vector<Scsi::ElementStatus> elements;
         o.GetElementStatus(c, 0x1000, 4, true, false, elements);
       },
       {{{0xB8, 0x10, 0x10, 0x00, 0x00, 0x04, 0x01, 0x00, 0x02, 0x10, 0, 0}, 1010},
        {{0xB8, 0x10, 0x10, 0x00, 0x00, 0x04, 0x01, 0x00, 0x02, 0x10, 0, 0}, 1010}},
       false},
      {"GetSupportedDensities", kDriveNode,
       [](auto& o, auto&, auto& d) {
         std::vector<Scsi::DensityInfo> densities;
         o.GetSupportedDensities(d, true, densities);
       },
       {{{0x44, 0x01, 0, 0, 0, 0, 0, 0x10, 0x00, 0}, 1011}}, false},
      {"GetWriteProtectionInfo", kDriveNode,
       [](auto& o, auto&, auto& d) {
         bool wp = false;
         o.GetWriteProtectionInfo(d, wp);
       },
       {{{0x1A, 0x00, 0x00, 0x00, 0xFF, 0}, 1012}}, false},
      {"Inventory", kChangerNode, [](auto& o, auto& c, auto&) { o.Inventory(c, true); },
       {{{0x07, 0, 0, 0, 0, 0x80}, 1013}}, false},
      {"LoadMediaToDrive", kDriveNode, [](auto& o, auto&, auto& d) { o.LoadMediaToDrive(d); },
       {{{0x1B, 0, 0, 0, 0x03, 0}, 1014}}, false},
      {"MoveMedia", kChangerNode, [](auto& o, auto& c, auto&) { o.MoveMedia(c, 0x1000, 0x1005); },
       {{{0xA5, 0, 0, 0, 0x10, 0x00, 0x10, 0x05, 0, 0, 0, 0}, 1015}}, false},
      {"RewindMedia", kDriveNode, [](auto& o, auto&, auto& d) { o.RewindMedia(d); },
       {{{0x01, 0x01, 0, 0, 0, 0}, 1016}}, false},
      {"TestUnitReady", kDriveNode, [](auto& o, auto&, auto& d) { o.TestUnitReady(d); },
       {{{0x00, 0, 0, 0, 0, 0}, 1017}}, false},
      {"UnloadMediaFromChanger", kChangerNode, [](auto& o, auto& c, auto&) { o.UnloadMediaFromChanger(c, 0x10); },
       {{{0x1B, 0, 0x00, 0x10, 0x03, 0}, 1018}}, false},
      {"UnloadMediaFromDrive", kDriveNode, [](auto& o, auto&, auto& d) { o.UnloadMediaFromDrive(d); },
       {{{0x1B, 0, 0, 0, 0x01, 0}, 1019}}, false},
  };
  // One bundle serves every case, so any state it keeps carries over. The library is reset between
  // cases instead.
  std::shared_ptr<ConfigurableOperations> operations = CreateConfigurableOperations(DistinctConfiguration());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with a tape loaded, so drive commands have media to act on.
    LoadTape("VOL001L6");
    c.call(*operations, *changer_, *drive_);
    const std::vector<Sent> sent = SentTo(c.node);
    // For a command that issues follow-up requests, only the first block is compared exactly, but
    // every request sent must carry the same configured time-out.
    if (c.firstOnly) {
      ASSERT_FALSE(sent.empty());
      EXPECT_EQ(c.expected.front(), sent.front());
      for (const Sent& s : sent) EXPECT_EQ(c.expected.front().timeoutSeconds, s.timeoutSeconds);
    } else {
      // Compares the whole sequence, so an extra or missing command fails as well as a wrong byte.
      EXPECT_EQ(c.expected, sent);
    }
    // Reloading small.json gives the next case the same starting library as this one.
    vtl::UnloadLibrary();
    Load(vtl::LibrariesDirectory() + "/small.json");
  }
}

// A reply with sense [3, 17, 0] is injected for each operation's opcode. The call must return
// normally with the sense in its result, and the out-parameter's marker must survive.
TEST_F(ConfigurableOperationsTest, ReplyWithSenseLeavesTheOutParameterAndIsReturned) {
  using Call = std::function<Scsi::Result::AutoPtr(ConfigurableOperations&, Scsi::Device&)>;
  struct Case {
    const char* name;
    bool onChanger;
    int opcode;
    Call call;  // runs the operation on an out-parameter holding a marker and checks the marker
  };
  const Case cases[] = {
      {"GetAttributesValues", false, 0x8C,
       [](auto& o, auto& d) {
         // A one-element list with a marker ID shows whether the operation cleared or refilled the
         // list despite the error.
         Scsi::MamAttributesList list(1);
         list[0].Id = 0xBEEF;
         auto r = o.GetAttributesValues(d, list);
         EXPECT_EQ(1u, list.size());
         EXPECT_EQ(0xBEEFu, list.at(0).Id);
         return r;
       }},
      {"GetDeviceCapabilitiesExPage", true, 0x1A,
       [](auto& o, auto& d) {
         Scsi::DeviceCapabilitiesEx caps;
         caps.trueExchange = true;
         auto r = o.GetDeviceCapabilitiesExPage(d, caps);
         EXPECT_TRUE(caps.trueExchange);
         return r;
       }},
      {"GetDeviceCapabilitiesPage", true, 0x1A,
       [](auto& o, auto& d) {
         Scsi::DeviceCapabilities caps;
         caps.driveToDrive = true;
         auto r = o.GetDeviceCapabilitiesPage(d, caps);
         EXPECT_TRUE(caps.driveToDrive);
         return r;
       }},
      {"GetDeviceInquiryData", false, 0x12,
       [](auto& o, auto& d) {
         Scsi::InquiryInfo info;
         info.vendor = "MARKER";
         auto r = o.GetDeviceInquiryData(d, info);
         EXPECT_EQ("MARKER", info.vendor);
         // 32 is the deviceType expected after the failed inquiry, the same value GetDeviceType
         // returns below under a standing fault.
         EXPECT_EQ(32u, info.deviceType);
         return r;
       }},
      {"GetDeviceSerialNumber", false, 0x12,
       [](auto& o, auto& d) {
         std::string serial = "MARKER";
         auto r = o.GetDeviceSerialNumber(d, serial);
         EXPECT_EQ("MARKER", serial);
         return r;
       }},
      {"GetElementAssignmentsPage", true, 0x1A,
       [](auto& o, auto& d) {
         Scsi::ElementAssignments a;
         a.firstStorage = 0xBEEF;
         auto r = o.GetElementAssignmentsPage(d, a);
         EXPECT_EQ(0xBEEF, a.firstStorage);
         // numStorage must read 0 even though the call failed, alongside the untouched
         // firstStorage marker.
         EXPECT_EQ(0, a.numStorage);
         return r;
       }},
      {"GetElementStatus", true, 0xB8,
       [](auto& o, auto& d) {
         std::vector<Scsi::ElementStatus> elements(1);
         elements[0].Address = 0xBEEF;
         auto r = o.GetElementStatus(d, 0x1000, 1, false, true, elements);
         EXPECT_EQ(1u, elements.size());
         EXPECT_EQ(0xBEEF, elements.at(0).Address);
         return r;
       }},
      {"GetSupportedDensities", false, 0x44,
       [](auto& o, auto& d) {
         std::vector<Scsi::DensityInfo> densities(1);
         densities[0].PrimaryDensityCode = 0xEE;
         auto r = o.GetSupportedDensities(d, false, densities);
         EXPECT_EQ(1u, densities.size());
         EXPECT_EQ(0xEE, densities.at(0).PrimaryDensityCode);
         return r;
       }},
      {"GetWriteProtectionInfo", false, 0x1A,
       [](auto& o, auto& d) {
         bool wp = true;
         auto r = o.GetWriteProtectionInfo(d, wp);
         EXPECT_TRUE(wp);
         return r;
       }},
  };
  // Default configuration, because only the fault path is under test here.
  std::shared_ptr<ConfigurableOperations> operations = CreateConfigurableOperations(OperationsConfiguration());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoadTape("VOL001L6");
    // The opcode goes into the JSON in decimal, so 0x8C becomes "opcode": 140.
    vtl::AddFault(R"({"opcode": )" + std::to_string(c.opcode) + R"(, "sense": [3, 17, 0]})");
    Scsi::Result::AutoPtr result;
    // The sense must arrive as a returned result, not as an exception.
    ASSERT_NO_THROW(result = c.call(*operations, c.onChanger ? *changer_ : *drive_));
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->HasSense());
    EXPECT_EQ(Scsi::kErrorCommandFinished, result->GetError().GetCode());
    // Removes the fault so the next case's opcode is the only one failing.
    vtl::ClearFaults();
  }
}

TEST_F(ConfigurableOperationsTest, GetDeviceTypeTurnsSenseIntoNoType) {
  std::shared_ptr<ConfigurableOperations> operations = CreateConfigurableOperations(OperationsConfiguration());
  // With no fault injected, the changer reports 8 and the drive reports 1.
  EXPECT_EQ(8u, operations->GetDeviceType(*changer_));
  EXPECT_EQ(1u, operations->GetDeviceType(*drive_));
  // A hardware error is asked once more: answered twice, it stands.
  vtl::AddFault(R"({"opcode": 18, "times": 2, "sense": [4, 68, 0]})");
  // The call returns 32 rather than an error, since GetDeviceType only gives a number.
  EXPECT_EQ(32u, operations->GetDeviceType(*drive_));
}

TEST_F(ConfigurableOperationsTest, HoldsACopyOfItsConfiguration) {
  OperationsConfiguration configuration;
  // The second value is the time-out, which the MoveMedia command below must carry as 600.
  configuration.move_media = {false, 600};
  configuration.erase_media.long_mode = false;
  configuration.get_attributes_values.buffer_size = -1;
  configuration.get_element_status.disable_drive_info = true;
  // Taken before creation, so it records exactly what the factory was given.
  const OperationsConfiguration original = configuration;
  std::shared_ptr<ConfigurableOperations> operations = CreateConfigurableOperations(configuration);
  // Changed after creation. Neither GetConfiguration nor the MoveMedia time-out may reflect this
  // 5.
  configuration.move_media.timeout = 5;

  EXPECT_TRUE(original == operations->GetConfiguration());
  operations->MoveMedia(*changer_, 0x1000, 0x1005);
  const std::vector<Sent> sent = SentTo(kChangerNode);
  // Exactly one command, so the 600-second check below cannot be satisfied by some other block.
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ(600u, sent[0].timeoutSeconds);
}

}  // namespace
}  // namespace Mtx::Testing
