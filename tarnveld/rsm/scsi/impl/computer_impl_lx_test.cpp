// Device discovery and the commands factory against the virtual tape library.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tarnveld/rsm/scsi/impl/commands/vtl_session_test_util.h"
#include "tarnveld/rsm/scsi/include/commands_factory.h"
#include "tarnveld/rsm/scsi/include/computer.h"

namespace Scsi {
namespace {

// Turns identifiers into their paths for comparison, and on the way checks that each one has
// addressing mode 0 and zero path, target and LUN ids.
std::vector<std::string> Paths(const std::vector<DeviceIdentifier>& ids) {
  std::vector<std::string> out;
  for (const DeviceIdentifier& id : ids) {
    EXPECT_EQ(id.addressingMode, 0);
    EXPECT_EQ(id.pathId + id.targetId + id.lun, 0);
    out.push_back(Common::Utf16ToUtf8(id.path));
  }
  return out;
}

class Discovery : public VtlSession {};

// The changers are given out of order (sg12 before sg10), but the result is ascending by node
// number because discovery sorts the numbers it reads from the /dev listing.
TEST_F(Discovery, ChangersAcrossGapsInTheNumbering) {
  // sg0 is a disk, sg1 a changer, no sg2, sg3 a changer, nothing up to sg10 and sg12.
  LoadText(R"({"disks": [{"sg": 0}],
               "changers": [{"sg": 1, "storage": {"first": 4096, "count": 2}},
                            {"sg": 3, "storage": {"first": 4096, "count": 2}},
                            {"sg": 12, "storage": {"first": 4096, "count": 2}},
                            {"sg": 10, "storage": {"first": 4096, "count": 2}}]})");
  auto computer = CreateComputer();
  // Starts with three default entries to show that EnumerateChangers clears the vector before it
  // fills it.
  std::vector<DeviceIdentifier> found(3);
  computer->EnumerateChangers(found);
  // In ascending number, not in the order of the names.
  EXPECT_EQ(Paths(found), (std::vector<std::string>{"/dev/sg1", "/dev/sg3", "/dev/sg10", "/dev/sg12"}));
  // Each probe sent one standard INQUIRY of 96 bytes with a five-minute time-out; the disk too.
  std::vector<vtl::CommandRecord> log = Log();
  // Five nodes (sg0, sg1, sg3, sg10, sg12) are asked once each. The disk at sg0 answers without
  // sense, but its device type is not the changer type, so it is skipped without a second
  // question.
  ASSERT_EQ(log.size(), 5u);
  for (const vtl::CommandRecord& r : log) {
    // This is INQUIRY (opcode 0x12) with allocation length 0x60 = 96. The time-out of 300 seconds
    // reaches the driver as 300 × 1000 = 300000 ms.
    EXPECT_EQ(r.cdb, (std::vector<std::uint8_t>{0x12, 0, 0, 0, 0x60, 0}));
    EXPECT_EQ(r.timeout_ms, 300000u);
  }
}

TEST_F(Discovery, DrivesSkipWhatCannotAnswer) {
  // st0 fails to open with EBUSY. st1 answers INQUIRY with sense key 6 (unit attention), which may
  // pass, so it is asked a second time, gets sense again and is skipped. st3 fails to open with
  // EACCES, which is not busy, so it is skipped.
  LoadText(R"({"drives": [{"st": 0, "sg": 1}, {"st": 1, "sg": 2}, {"st": 2, "sg": 3}, {"st": 3, "sg": 4},
                          {"st": 4, "sg": 5}],
               "faults": [{"node": "/dev/st0", "on": "open", "errno": "EBUSY", "times": 0},
                          {"node": "/dev/st1", "opcode": "0x12", "sense": [6, 41, 0], "times": 0},
                          {"node": "/dev/st3", "on": "open", "errno": "EACCES", "times": 0}]})");
  // st4 is held open by another user of the drive.
  const int held = open("/dev/st4", O_RDONLY | O_NONBLOCK);
  ASSERT_GE(held, 0);
  auto computer = CreateComputer();
  std::vector<DeviceIdentifier> found;
  // The one-argument overload throws away the list of busy nodes.
  computer->EnumerateTapeDrives(found);
  // st0 and st4 are busy, st1 reports sense on every transfer, st3 cannot be opened: only st2 is
  // listed.
  EXPECT_EQ(Paths(found), std::vector<std::string>{"/dev/st2"});
  // The busy ones are told apart from the others.
  std::vector<DeviceIdentifier> busy(1);
  // busy starts with one entry to show that the two-argument overload clears it.
  computer->EnumerateTapeDrives(found, busy);
  EXPECT_EQ(Paths(found), std::vector<std::string>{"/dev/st2"});
  EXPECT_EQ(Paths(busy), (std::vector<std::string>{"/dev/st0", "/dev/st4"}));
  close(held);
}

// A probe whose answer may pass (an aborted command, a hardware error, a request that timed out)
// is asked once more: one such answer lists the node as if it had not come, a second one skips
// it. An answer that will not pass skips the node at once.
TEST_F(Discovery, AProbeIsAskedOnceMoreWhenItsAnswerMayPass) {
  // For each fault answer, the first INQUIRY to drive st0 and to changer sg0 is failed once or
  // twice; st1 has no fault and is always listed.
  for (const vtl::FaultAnswer& answer : vtl::kFaultAnswers) {
    for (const int times : {1, 2}) {
      SCOPED_TRACE(std::string(answer.what) + " " + std::to_string(times) + " time(s)");
      LoadText(R"({"drives": [{"st": 0, "sg": 1}, {"st": 1, "sg": 2}],
                   "changers": [{"sg": 0, "storage": {"first": 4096, "count": 2}, "drive_first": 256}],
                   "faults": [{"node": "/dev/st0", "opcode": "0x12", "times": )" +
               std::to_string(times) + ", " + answer.effect + R"(},
                              {"node": "/dev/sg0", "opcode": "0x12", "times": )" +
               std::to_string(times) + ", " + answer.effect + "}]}");
      auto computer = CreateComputer();
      std::vector<DeviceIdentifier> drives, changers;
      computer->EnumerateTapeDrives(drives);
      computer->EnumerateChangers(changers);
      using Nodes = std::vector<std::string>;
      // A node is listed only if the answer may pass and the fault hits only the first question.
      // For example, a may-pass answer with times 2 fails both questions, so the node is skipped.
      const bool listed = answer.mayPass && times == 1;
      EXPECT_EQ(Paths(drives), (listed ? Nodes{"/dev/st0", "/dev/st1"} : Nodes{"/dev/st1"}));
      EXPECT_EQ(Paths(changers), (listed ? Nodes{"/dev/sg0"} : Nodes{}));
      // Asked at most twice.
      EXPECT_EQ(Cdbs("/dev/st0").size(), answer.mayPass ? 2u : 1u);
      // An answer that may pass always costs exactly two questions, whether or not the second one
      // succeeds; any other answer costs one.
      EXPECT_EQ(Cdbs("/dev/sg0").size(), answer.mayPass ? 2u : 1u);
    }
  }
}

// There is no st0. Reading the /dev listing still finds st1 and st4, where walking up to the first
// missing node would find none.
TEST_F(Discovery, DrivesWithoutAFirstNode) {
  LoadText(R"({"drives": [{"st": 1, "sg": 0}, {"st": 4, "sg": 2}]})");
  auto computer = CreateComputer();
  std::vector<DeviceIdentifier> found(2);
  computer->EnumerateTapeDrives(found);
  EXPECT_EQ(Paths(found), (std::vector<std::string>{"/dev/st1", "/dev/st4"}));

  // After reloading with only a disk there are no st nodes, so no INQUIRY is sent at all and the
  // log stays empty.
  LoadText(R"({"disks": [{"sg": 0}]})");
  // found still holds the two drives from the previous call, so this also shows that it is
  // cleared.
  computer->EnumerateTapeDrives(found);
  EXPECT_TRUE(found.empty());
  EXPECT_TRUE(Log().empty());

  std::vector<DeviceIdentifier> others(3);
  computer->EnumerateOtherDevices(others);
  EXPECT_TRUE(others.empty());

  // EnumerateDisks stops at the first missing /dev/sdX, so it can only be expected to return
  // nothing on a host without /dev/sda.
  struct stat st;
  if (stat("/dev/sda", &st) != 0) {
    std::vector<DeviceIdentifier> disks(1);
    computer->EnumerateDisks(disks);
    EXPECT_TRUE(disks.empty());
  }
}

// The cache keeps only weak pointers, so the same id gives the same object while some holder (a
// here) keeps it alive.
TEST_F(Discovery, DevicesComeFromTheCache) {
  auto computer = CreateComputer();
  auto a = computer->GetDevice(Id(u"/dev/sg0"));
  auto b = computer->GetDevice(Id(u"/dev/sg0"));
  EXPECT_EQ(a.get(), b.get());
  // Addressing mode 1 makes ToString add the ids. The cache refuses this id because CreateDevice
  // only accepts mode 0.
  DeviceIdentifier other{1, u"/dev/sg3", 0, 4, 0};
  EXPECT_EQ(other.ToString(), u"/dev/sg3, path=0, target=4, lun=0");
  EXPECT_THROW(computer->GetDevice(other), Common::Error);
  // Paths compare as text: at the first differing character '1' is less than '9', so sg10 orders
  // before sg9. This is why discovery sorts node numbers and not identifiers.
  EXPECT_LT(Id(u"/dev/sg10"), Id(u"/dev/sg9"));
}

// Only the first length bytes of the CDB buffer count; the rest of the buffer is ignored.
std::vector<std::uint8_t> Cdb(const CommandBase& c) {
  const CommandBuffer& b = c.GetCdb();
  return std::vector<std::uint8_t>(b.bytes.begin(), b.bytes.begin() + static_cast<std::ptrdiff_t>(b.length));
}

// Checks each factory command's preset CDB and data length, that the data buffer is at least that
// long, and that the buffer starts zeroed.
TEST(CommandsFactory, PresetFieldsAndBuffers) {
  const CommandsFactory& f = GetCommandsFactory();
  struct Case {
    const char* name;
    std::unique_ptr<CommandBase> command;
    std::vector<std::uint8_t> cdb;
    std::uint64_t dataLength;
  };
  std::vector<Case> cases;
  cases.push_back({"generic 0x1B", f.CreateGenericCdb6(0x1B), {0x1B, 0, 0, 0, 0, 0}, 0});
  // Opcode 0x11B keeps only its low byte, 0x1B.
  cases.push_back({"generic 0x11B", f.CreateGenericCdb6(0x11B), {0x1B, 0, 0, 0, 0, 0}, 0});
  cases.push_back({"test unit ready", f.CreateTestUnitReady(), {0, 0, 0, 0, 0, 0}, 0});
  cases.push_back({"rewind", f.CreateRewind(), {0x01, 0, 0, 0, 0, 0}, 0});
  cases.push_back({"erase", f.CreateErase(), {0x19, 0, 0, 0, 0, 0}, 0});
  cases.push_back({"format", f.CreateFormat(), {0x04, 0, 0, 0, 0, 0}, 0});
  cases.push_back({"exchange", f.CreateExchangeMedia(), {0xA6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0});
  cases.push_back({"init element status", f.CreateInitializeElementStatus(), {0x07, 0, 0, 0, 0, 0}, 0});
  cases.push_back({"inquiry", f.CreateInquiry(), {0x12, 0, 0, 0, 0x60, 0}, 96});
  cases.push_back({"serial number", f.CreateInquiryUnitSerialNumber(), {0x12, 0x01, 0x80, 0, 0xFF, 0}, 255});
  cases.push_back({"mode sense 0", f.CreateModeSense(0), {0x1A, 0, 0, 0, 0, 0}, 255});
  cases.push_back({"element assignments", f.CreateModeSenseElementAssignments(), {0x1A, 0x08, 0x1D, 0x00, 0xFF, 0}, 255});
  cases.push_back({"capabilities", f.CreateModeSenseDeviceCapabilities(), {0x1A, 0x08, 0x1F, 0x00, 0xFF, 0}, 255});
  cases.push_back({"capabilities ex", f.CreateModeSenseDeviceCapabilitiesEx(), {0x1A, 0x08, 0x1F, 0x41, 0xFF, 0}, 255});
  cases.push_back({"move", f.CreateMoveMedium(), {0xA5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0});
  // The allocation length 0x1234 appears big-endian in CDB bytes 12–13, and the data length is the
  // same.
  cases.push_back({"attribute codes", f.CreateReadAttributeCodes(0x1234),
                   {0x8C, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x12, 0x34, 0, 0}, 0x1234});
  cases.push_back({"attribute codes 0", f.CreateReadAttributeCodes(0), {0x8C, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0});
  // Asked for 4, the command carries 4 in CDB byte 13 but a data length of 10.
  cases.push_back({"attribute values 4", f.CreateReadAttributesValues(4),
                   {0x8C, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0}, 10});
  cases.push_back({"block limits", f.CreateReadBlockLimits(), {0x05, 0, 0, 0, 0, 0}, 6});
  cases.push_back({"request sense", f.CreateRequestSense(), {0x03, 0, 0, 0, 0xFC, 0}, 252});
  cases.push_back({"start stop ssc", f.CreateStartStopOnSsc(), {0x1B, 0, 0, 0, 0, 0}, 0});
  cases.push_back({"start stop sbc", f.CreateStartStopOnSbc(), {0x1B, 0, 0, 0, 0, 0}, 0});
  cases.push_back({"start stop smc", f.CreateStartStopOnSmc(), {0x1B, 0, 0, 0, 0, 0}, 0});
  cases.push_back({"write filemarks", f.CreateWriteFilemarks(), {0x10, 0, 0, 0, 0, 0}, 0});
  // 0x10000 is written big-endian into bytes 6–9, so byte 7 is 1.
  cases.push_back({"supported operations", f.CreateReportSupportedOperations(0x10000),
                   {0xA3, 0x0C, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}, 0x10000});
  // 65540 is 0x10004, and only its low 16 bits reach the CDB: byte 8 is 4 and the data length is
  // 4.
  cases.push_back({"density 65540", f.CreateReportDencitySupport(65540), {0x44, 0, 0, 0, 0, 0, 0, 0, 4, 0}, 4});
  cases.push_back({"medium types", f.CreateReportMediumTypeSupport(64), {0x44, 0x02, 0, 0, 0, 0, 0, 0, 64, 0}, 64});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Cdb(*c.command), c.cdb);
    EXPECT_EQ(c.command->GetData().length, c.dataLength);
    EXPECT_GE(c.command->GetData().bytes.size(), c.dataLength);
    for (std::uint8_t b : c.command->GetData().bytes) EXPECT_EQ(b, 0);
  }
}

// Each Create call has its own CDB: SetImmediate(1) changes byte 1 of a only.
TEST(CommandsFactory, CommandsAreIndependent) {
  const CommandsFactory& f = GetCommandsFactory();
  auto a = f.CreateRewind();
  auto b = f.CreateRewind();
  a->SetImmediate(1);
  EXPECT_EQ(a->GetCdb().bytes[1], 1);
  EXPECT_EQ(b->GetCdb().bytes[1], 0);
  auto status = f.CreateReadElementStatus(0);
  EXPECT_EQ(status->GetCdb().bytes[0], 0xB8);
  // The element status buffer has at least 8 bytes even when the requested length is 0.
  EXPECT_GE(status->GetData().length, 8u);
}

}  // namespace
}  // namespace Scsi
