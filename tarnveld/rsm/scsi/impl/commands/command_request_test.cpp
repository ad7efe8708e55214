// Command execution against the virtual tape library: retries, driver failures,
// cancellation, a stop of the run and the device layer underneath.
#include <dirent.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <optional>
#include <thread>

#include "core/common/stop_request.h"
#include "tarnveld/rsm/scsi/impl/commands/command_impl.h"
#include "tarnveld/rsm/scsi/include/commands/read_element_status.h"
#include "tools/vtl/vtl.h"

namespace Scsi {
namespace {

// Each test loads the small virtual library, clears the recorded sleeps and the command log, and
// opens /dev/sg0 as the changer. Pauses are checked through the recorded sleep lengths.
class CommandExecution : public ::testing::Test {
 protected:
  void SetUp() override {
    vtl::LoadLibrary(vtl::LibrariesDirectory() + "/small.json");
    fastTime_.emplace();
    vtl::ClearSleeps();
    vtl::ClearCommandLog();
    changer_ = CreateDevice(Id(u"/dev/sg0"));
  }
  void TearDown() override {
    // The device is released before faults are cleared and the library is unloaded.
    changer_.reset();
    vtl::ClearFaults();
    vtl::UnloadLibrary();
  }
  static DeviceIdentifier Id(const char16_t* path) {
    DeviceIdentifier id;
    id.path = path;
    return id;
  }
  // Each entry of the virtual library's command log is one transfer that reached the device.
  static std::size_t Transfers() { return vtl::CommandLog().size(); }
  static std::vector<std::uint64_t> Sleeps() { return vtl::SleepsNanoseconds(); }

  std::shared_ptr<Device> changer_;
  std::optional<vtl::FastTimeScope> fastTime_;
};

// Equals kBecomingReadyPauseMs (10000 ms) in nanoseconds.
constexpr std::uint64_t kTenSeconds = 10'000'000'000ULL;

// Sense key 6 with ASC 0x29 is a unit attention. It is given once, so the second transfer succeeds
// with no pause.
TEST_F(CommandExecution, UnitAttentionIsResentAtOnce) {
  vtl::SetUnitAttention("/dev/sg0", 6, 0x29, 0x00);
  auto tur = CreateGenericCdb6Command(0x00);
  auto result = tur->Execute(*changer_, 30);
  EXPECT_FALSE(result->GetError().Failed());
  EXPECT_EQ(Transfers(), 2u);
  EXPECT_TRUE(Sleeps().empty());
}

TEST_F(CommandExecution, RetriesStopAfterTenTransfers) {
  struct Case {
    const char* name;
    const char* fault;
    std::size_t transfers;
    std::size_t pauses;
    bool unitAttention, becomingReady, failed;
  };
  // Sense is [key, asc, ascq] in decimal, so 41 is 0x29 and 36 is 0x24. "times" 3 fails three
  // transfers and then succeeds, giving 4 transfers and 3 pauses. "times" 0, judging by the
  // expected counts, fails every transfer. [2, 4, 0] is not treated as becoming ready, so it is
  // returned after one transfer.
  const Case cases[] = {
      {"unit attention ten times", R"({"node": "/dev/sg0", "opcode": 0, "sense": [6, 41, 0], "times": 10})", 10, 0,
       true, false, true},
      {"becoming ready three times", R"({"node": "/dev/sg0", "opcode": 0, "sense": [2, 4, 1], "times": 3})", 4, 3,
       false, false, false},
      {"becoming ready for ever", R"({"node": "/dev/sg0", "opcode": 0, "sense": [2, 4, 1], "times": 0})", 10, 10,
       false, true, true},
      {"not ready, cause not reportable", R"({"node": "/dev/sg0", "opcode": 0, "sense": [2, 4, 0], "times": 0})", 1,
       0, false, false, true},
      {"illegal request", R"({"node": "/dev/sg0", "opcode": 0, "sense": [5, 36, 0], "times": 0})", 1, 0, false,
       false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vtl::ClearFaults();
    vtl::ClearCommandLog();
    vtl::ClearSleeps();
    vtl::AddFault(c.fault);
    auto tur = CreateGenericCdb6Command(0x00);
    auto result = tur->Execute(*changer_, 30);
    EXPECT_EQ(Transfers(), c.transfers);
    std::vector<std::uint64_t> sleeps = Sleeps();
    EXPECT_EQ(sleeps.size(), c.pauses);
    // Every pause is the full ten seconds, with no backoff.
    for (std::uint64_t ns : sleeps) EXPECT_EQ(ns, kTenSeconds);
    EXPECT_EQ(result->IsUnitAttention(), c.unitAttention);
    EXPECT_EQ(result->IsBecomingReady(), c.becomingReady);
    EXPECT_EQ(result->GetError().Failed(), c.failed);
    if (c.failed) {
      // Every failed result carries kErrorCommandFinished and the same device text, whatever the
      // sense.
      EXPECT_EQ(result->GetError().GetCode(), kErrorCommandFinished);
      EXPECT_EQ(result->GetError().GetText(), u"SCSI command finished on device '/dev/sg0'");
    }
  }
}

TEST_F(CommandExecution, FixedAndDescriptorSenseAlike) {
  for (bool descriptor : {false, true}) {
    SCOPED_TRACE(descriptor);
    // The library is built inline: one changer with two storage slots and a fault on every TEST
    // UNIT READY. Only the sense format changes between the two rounds.
    vtl::LoadLibraryText(std::string(R"({"changers": [{"sg": 0, "storage": {"first": 4096, "count": 2},
        "descriptor_sense": )") + (descriptor ? "true" : "false") +
                         R"(}], "faults": [{"node": "/dev/sg0", "opcode": 0, "sense": [5, 36, 0]}]})");
    vtl::ClearCommandLog();
    auto device = CreateDevice(Id(u"/dev/sg0"));
    auto result = CreateGenericCdb6Command(0x00)->Execute(*device, 10);
    SENSE_DATA s = result->GetSense();
    // Response code 0x72 marks descriptor sense and 0x70 fixed sense. The key, ASC and ASCQ come
    // out the same from both.
    EXPECT_EQ(s.ErrorCode(), descriptor ? 0x72 : 0x70);
    EXPECT_EQ(s.SenseKey(), 5);
    EXPECT_EQ(s.Asc(), 0x24);
    EXPECT_EQ(s.Ascq(), 0x00);
    EXPECT_TRUE(result->IsInvalidFieldInCdb());
    EXPECT_EQ(Transfers(), 1u);
  }
}

// Failures below the sense layer: an error from the SG_IO call, host or driver status, busy
// status, and check condition without sense. The device layer reports each as kErrorCannotExecute,
// and Process rethrows it wrapped.
TEST_F(CommandExecution, DriverAndTransportFailuresAreThrown) {
  struct Case {
    const char* name;
    const char* fault;
    const char* reasonText;
  };
  const Case cases[] = {
      {"SG_IO fails", R"({"node": "/dev/sg0", "opcode": 0, "errno": "EIO"})", "Cannot execute the command."},
      {"host adapter time-out", R"({"node": "/dev/sg0", "opcode": 0, "host_status": 3})", "Cannot execute the command."},
      {"driver time-out", R"({"node": "/dev/sg0", "opcode": 0, "driver_status": 6})", "Cannot execute the command."},
      {"busy status", R"({"node": "/dev/sg0", "opcode": 0, "status": 8})", "Cannot execute the command."},
      {"check condition without sense", R"({"node": "/dev/sg0", "opcode": 0, "status": 2})",
       "Cannot execute the command."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vtl::ClearFaults();
    vtl::ClearCommandLog();
    vtl::AddFault(c.fault);
    auto tur = CreateGenericCdb6Command(0x00);
    try {
      tur->Execute(*changer_, 30);
      ADD_FAILURE() << "no error";
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.GetCode(), kErrorCommandFinished);
      std::string text = Common::Utf16ToUtf8(e.GetText());
      EXPECT_EQ(text.rfind("SCSI command failed on device '/dev/sg0':\nOperation: CDB6GENERIC\nOperationCode: 0x00\n", 0), 0u)
          << text;
      // TEST UNIT READY has no data, so the text ends with the CDB print's final newline, the
      // blank line from the format and an empty "RawData:".
      EXPECT_EQ(text.substr(text.size() - 11), "\n\n\nRawData:");  // the CDB text, then nothing after RawData
      ASSERT_NE(e.GetHead()->reason, nullptr);
      EXPECT_EQ(e.GetHead()->reason->code, kErrorCannotExecute);
      String reason;
      e.GetHead()->reason->ops->GetText(reason, e.GetHead()->reason);
      EXPECT_EQ(Common::Utf16ToUtf8(reason), c.reasonText);
    }
    EXPECT_EQ(Transfers(), 1u);  // a failed transfer is not retried
  }
}

// The buffer lengths fit 8 bytes plus 130 per element. Base64 takes 4 characters per 3 bytes
// rounded up: 138 bytes give 184 characters, 4038 give 5384, and the 4096-byte limit gives 5464.
TEST_F(CommandExecution, FailedTransferShowsAtMostFourKibibytesOfData) {
  const struct {
    std::uint16_t elements;
    std::size_t length;       // of the data buffer
    std::size_t base64Chars;  // of its start shown
  } cases[] = {
      {1, 138, 184},
      {31, 4038, 5384},
      {0xFFFF, 8519558, 5464},  // 4096 bytes
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.elements);
    vtl::ClearFaults();
    // 184 (0xB8) is the operation code of the READ ELEMENT STATUS command created below, so only
    // that command fails.
    vtl::AddFault(R"({"node": "/dev/sg0", "opcode": 184, "errno": "EIO"})");
    auto command = CreateReadElementStatusCommand(0);
    command->SetNumberOfElements(k.elements);
    try {
      command->Execute(*changer_, 30);
      ADD_FAILURE() << "no error";
    } catch (const Common::Error& e) {
      const std::string text = Common::Utf16ToUtf8(e.GetText());
      const std::size_t raw = text.find("\nRawData:");  // 9 characters
      ASSERT_NE(raw, std::string::npos) << text.substr(0, 2000);
      const std::size_t data = raw + 9;
      // Base64 of the shown bytes, then the buffer's whole length, and nothing more.
      EXPECT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=", data),
                data + k.base64Chars);
      // After the Base64 characters comes only the suffix with the whole length, and it ends the
      // text.
      EXPECT_EQ(text.substr(std::min(text.size(), data + k.base64Chars)), " (" + std::to_string(k.length) + " bytes)");
    }
  }
}

// The chain is the kErrorCommandFinished wrapper, then the driver's kErrorCannotExecute, then an
// errno error holding EIO. Each level records its own source location.
TEST_F(CommandExecution, ErrnoOfFailedCallIsTheReason) {
  vtl::AddFault(R"({"node": "/dev/sg0", "opcode": 0, "errno": "EIO"})");
  try {
    CreateGenericCdb6Command(0x00)->Execute(*changer_, 30);
    FAIL();
  } catch (const Common::Error& e) {
    const Common::ErrorNode* driver = e.GetHead()->reason;
    ASSERT_NE(driver->reason, nullptr);
    EXPECT_EQ(driver->reason->code, Common::kErrorErrno);
    EXPECT_EQ(driver->reason->ops->GetNumberProperty(driver->reason, "code"), static_cast<std::uint64_t>(EIO));
    std::string text = Common::Utf16ToUtf8(Common::FormatErrorText(e));
    EXPECT_NE(text.find("| file: tarnveld/rsm/scsi/impl/commands/command_impl:85\n| function: Process"), std::string::npos);
    EXPECT_NE(text.find("| file: tarnveld/rsm/scsi/impl/device_impl_lx:165\n| function: Process"), std::string::npos);
  }
}

TEST_F(CommandExecution, TimeoutsInMillisecondsSaturate) {
  // Seconds are multiplied by 1000 and capped at 0xFFFFFFFF. 4294967 s gives 4294967000 ms, which
  // fits, while 4294968 s would give 4294968000 and is capped.
  const std::pair<dword, std::uint32_t> cases[] = {{300, 300000}, {0, 0}, {4294967, 4294967000u}, {4294968, 0xFFFFFFFFu},
                                                   {0xFFFFFFFFu, 0xFFFFFFFFu}};
  for (auto [seconds, ms] : cases) {
    SCOPED_TRACE(seconds);
    vtl::ClearCommandLog();
    CreateGenericCdb6Command(0x00)->Execute(*changer_, seconds);
    ASSERT_EQ(Transfers(), 1u);
    EXPECT_EQ(vtl::CommandLog()[0].timeout_ms, ms);
  }
}

TEST_F(CommandExecution, DataBufferIsEnlargedZeroFilled) {
  // INQUIRY (0x12) takes its allocation length in CDB byte 4. Without a data length, nothing would
  // be read.
  auto inquiry = CreateGenericCdb6Command(0x12);
  inquiry->GetCdb().bytes[4] = 36;
  inquiry->GetData().length = 36;  // the vector is still empty
  auto result = inquiry->Execute(*changer_, 30);
  EXPECT_FALSE(result->GetError().Failed());
  const CommandBuffer& data = inquiry->GetData();
  ASSERT_EQ(data.bytes.size(), 36u);
  // Peripheral device type 0x08 in the low five bits of byte 0 is a medium changer.
  EXPECT_EQ(data.bytes[0] & 0x1F, 0x08);  // a medium changer answered
  EXPECT_EQ(vtl::CommandLog()[0].dxfer_len, 36u);

  // A longer vector is left as it is; the length decides what is sent.
  inquiry->GetData().bytes.assign(64, 0xEE);
  inquiry->GetData().length = 8;
  inquiry->GetCdb().bytes[4] = 8;
  vtl::ClearCommandLog();
  inquiry->Execute(*changer_, 30);
  EXPECT_EQ(inquiry->GetData().bytes.size(), 64u);
  // Bytes beyond the transferred length keep their old 0xEE.
  EXPECT_EQ(inquiry->GetData().bytes[40], 0xEE);
  EXPECT_EQ(vtl::CommandLog()[0].dxfer_len, 8u);
}

// Cancelling the request itself stops Process at its first check, before any transfer.
TEST_F(CommandExecution, CanceledRequestSendsNothing) {
  auto tur = CreateGenericCdb6Command(0x00);
  auto request = CreateCommandRequest(kDirectionFromDevice, *changer_, *tur);
  request->Cancel();
  try {
    request->Process(30);
    FAIL();
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.GetCode(), kErrorCanceled);
    EXPECT_EQ(e.GetText(), u"The SCSI request to device '/dev/sg0' has been canceled.");
    std::string text = Common::Utf16ToUtf8(Common::FormatErrorText(e));
    EXPECT_NE(text.find("| file: tarnveld/rsm/scsi/impl/commands/command_impl:129\n| function: ThrowIfCanceled"),
              std::string::npos);
  }
  EXPECT_EQ(Transfers(), 0u);
  // The command's own flag does not stop a later execution.
  tur->Cancel();
  EXPECT_FALSE(tur->Execute(*changer_, 30)->GetError().Failed());
  EXPECT_EQ(Transfers(), 1u);
}

// A stop of the run keeps the command from the device and reaches the caller as it is, not as a
// driver failure; commands that put things back still go out.
TEST_F(CommandExecution, AStopRequestSendsNothingButCleanupCommands) {
  // Sets a process-wide stop, which ClearStopRequest at the end removes so later tests are not
  // affected.
  Common::RequestStop(SIGTERM);
  auto tur = CreateGenericCdb6Command(0x00);
  int stopped = 0;
  try {
    tur->Execute(*changer_, 30);
  } catch (const Common::RunStopped& stop) {
    stopped = stop.signal;
  }
  EXPECT_EQ(stopped, SIGTERM);
  EXPECT_EQ(Transfers(), 0u);
  {
    // While this scope lives, the stop does not hold the command back.
    const Common::CleanupCommands cleanup;
    EXPECT_FALSE(tur->Execute(*changer_, 30)->GetError().Failed());
  }
  EXPECT_EQ(Transfers(), 1u);
  Common::ClearStopRequest();
}

// Counts the entries of /proc/self/fd, including "." and ".." and the directory's own descriptor.
// The tests only compare counts taken the same way.
int OpenDescriptors() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

// Creating a device opens nothing. The first command opens one descriptor, the shared device
// reuses it, and it closes when the last holder lets go.
TEST_F(CommandExecution, DeviceOpenedOnceAndSharedThroughTheCache) {
  auto cache = CreateDeviceCache();
  const int before = OpenDescriptors();
  auto first = cache->GetDevice(Id(u"/dev/sg0"));
  EXPECT_EQ(OpenDescriptors(), before);  // nothing is opened until the first command
  auto tur = CreateGenericCdb6Command(0x00);
  tur->Execute(*first, 30);
  EXPECT_EQ(OpenDescriptors(), before + 1);
  auto second = cache->GetDevice(Id(u"/dev/sg0"));
  ASSERT_EQ(first.get(), second.get());
  tur->Execute(*second, 30);
  EXPECT_EQ(OpenDescriptors(), before + 1);
  first.reset();
  second.reset();
  EXPECT_EQ(OpenDescriptors(), before);  // the last user closed it
  EXPECT_EQ(Transfers(), 2u);
}

// Eight threads send their first command at the same time. They still open one descriptor between
// them, and all eight transfers get through.
TEST_F(CommandExecution, FirstRequestsOnTwoThreadsShareOneDescriptor) {
  const int before = OpenDescriptors();
  auto device = CreateDevice(Id(u"/dev/sg0"));
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&device] { CreateGenericCdb6Command(0x00)->Execute(*device, 30); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(OpenDescriptors(), before + 1);
  EXPECT_EQ(Transfers(), 8u);
  device.reset();
  EXPECT_EQ(OpenDescriptors(), before);
}

TEST_F(CommandExecution, SenseReportedThroughMakeErrorText) {
  // Sense [2, 58, 0] is key 2 with ASC 0x3A. The formatted error takes its ASCQ description from
  // the sense-code table.
  vtl::AddFault(R"({"node": "/dev/sg0", "opcode": 0, "sense": [2, 58, 0]})");
  auto result = CreateGenericCdb6Command(0x00)->Execute(*changer_, 30);
  std::string text = Common::Utf16ToUtf8(Common::FormatErrorText(result->GetError()));
  EXPECT_EQ(text.rfind("Error 0x1e30008: SCSI command finished on device '/dev/sg0'\n", 0), 0u) << text;
  EXPECT_NE(text.find("| file: tarnveld/rsm/scsi/impl/commands/command_impl:97\n| function: Process"), std::string::npos);
  EXPECT_NE(text.find("|   Additional sense code qualifier = 0x00 (MEDIUM NOT PRESENT)\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace Scsi
