/*
 * Tests the ERASE command in three areas: the six-byte command block that its setters build and
 * print, the threshold that decides when erase progress is traced, and execution against a virtual
 * tape library. An asynchronous erase sends one ERASE and returns. A synchronous erase sends ERASE
 * and then polls with opcode 0x03 commands, pausing the poll interval between polls. It stops when
 * the drive is done, a poll fails, the time-out passes or the command is canceled. Most tests read
 * the virtual library's command log and sleep record, and the last one uses a scripted device to
 * cancel in the middle of the polling.
 */
#include "tarnveld/rsm/scsi/include/commands/erase.h"

#include "tarnveld/rsm/scsi/impl/commands/vtl_session_test_util.h"

namespace Scsi {
namespace {

TEST(Erase, FreshCommandAndSetters) {
  auto erase = CreateEraseCommand();
  // A fresh command carries only the opcode 0x19 and has no data buffer.
  EXPECT_EQ(CdbOf(erase->GetCdb()), (Bytes{0x19, 0, 0, 0, 0, 0}));
  EXPECT_EQ(erase->GetData().length, 0u);
  EXPECT_EQ(erase->PrintData(), "");
  EXPECT_EQ(erase->PrintCdb(),
            "Operation: ERASE\nOperationCode: 0x19\nLong: 0x00\nImmediate: 0x00\nReserved1: 0x00\n"
            "LogicalUnitNumber: 0x00\nVcm: 0x00\nSmd: 0x00\nReserved2: 0x00\nMethod: 0x00\nReserved3: 0x00\n"
            "Reserved4[2]: [0x00 0x00 ]\nControl: 0x00\n");

  // The method field sits in bits 4 and 5 of byte 2, so 7 is cut to 3, and 3 shifted up by four
  // gives 0x30.
  erase->SetMethod(7);  // two bits
  EXPECT_EQ(erase->GetCdb().bytes[2], 0x30);
  erase->SetLong(2);  // the low bit only
  EXPECT_EQ(erase->GetCdb().bytes[1], 0x00);
  erase->SetLong(1);
  erase->SetImmediate(1);
  erase->SetVcm(1);
  erase->SetSmd(1);
  // Byte 1 gets Long in bit 0 and Immediate in bit 1, giving 0x03. Byte 2 gets Vcm in bit 0, Smd
  // in bit 1 and Method 1 in bits 4 and 5, giving 0x13. SetMethod(1) replaces the earlier 3 rather
  // than adding to it.
  erase->SetMethod(1);
  EXPECT_EQ(CdbOf(erase->GetCdb()), (Bytes{0x19, 0x03, 0x13, 0, 0, 0}));
  // Clearing Immediate and Smd leaves the other bits of both bytes as they were.
  erase->SetImmediate(0);
  erase->SetSmd(0);
  EXPECT_EQ(CdbOf(erase->GetCdb()), (Bytes{0x19, 0x01, 0x11, 0, 0, 0}));
  EXPECT_NE(erase->PrintCdb().find("Long: 0x01\nImmediate: 0x00\n"), std::string::npos);
  EXPECT_NE(erase->PrintCdb().find("Vcm: 0x01\nSmd: 0x00\nReserved2: 0x00\nMethod: 0x01\n"), std::string::npos);
}

TEST(Erase, ProgressIsTracedOnlyAfterMoreThanOnePercent) {
  const float polls[] = {0.5f, 1.25f, 2.0f, 2.25f, 3.5f};
  // Worked through: 0.5 is 0.5 above the base 0 and is skipped. 1.25 is 1.25 above and is traced,
  // becoming the new base. 2.0 and 2.25 are 0.75 and exactly 1.0 above 1.25 and are skipped. 3.5
  // is 2.25 above and is traced.
  float last = 0.0f;
  std::vector<float> traced;
  for (float p : polls)
    if (Detail::AdvanceEraseProgress(last, p)) traced.push_back(p);
  EXPECT_EQ(traced, (std::vector<float>{1.25f, 3.5f}));
  // The base moves only when a value is traced, so it ends at the last traced value.
  EXPECT_EQ(last, 3.5f);
  float from = 1.0f;
  EXPECT_FALSE(Detail::AdvanceEraseProgress(from, 2.0f));  // exactly 1.0 is not enough
  EXPECT_EQ(from, 1.0f);
}

// Fixture for runs on the virtual library; each test starts from a drive with erase_polls 4 and
// fixed-format sense, and from an empty command log.
class EraseOnLibrary : public VtlSession {
 protected:
  void SetUp() override {
    LoadText(Library(4, false));
    vtl::ClearCommandLog();
  }
  // Builds the library text: one drive with tape node 0 and generic node 1 holding VOL001L6, plus
  // the write-protected VOL009L6 in no drive. The polls and descriptorSense arguments set the
  // drive's erase_polls and sense format.
  static std::string Library(unsigned polls, bool descriptorSense) {
    return std::string(R"({"drives": [{"st": 0, "sg": 1, "erase_polls": )") + std::to_string(polls) +
           R"(, "descriptor_sense": )" + (descriptorSense ? "true" : "false") +
           R"(}], "changers": [], "cartridges": [{"barcode": "VOL001L6", "drive": 0},
               {"barcode": "VOL009L6", "write_protected": true}]})";
  }
  // A long erase with the given immediate bit and synchronous mode, so that tests vary only these
  // two.
  static std::unique_ptr<Commands::Erase> LongErase(bool immediate, bool synchronous) {
    auto erase = CreateEraseCommand();
    erase->SetLong(1);
    erase->SetImmediate(immediate ? 1 : 0);
    erase->SetSynchronous(synchronous);
    return erase;
  }
  // Counts the logged commands whose first block byte equals opcode; Count(0x03) gives the number
  // of polls.
  static std::size_t Count(std::uint8_t opcode) {
    std::size_t n = 0;
    for (const auto& r : Log()) n += r.cdb[0] == opcode;
    return n;
  }
};

TEST_F(EraseOnLibrary, AsynchronousEraseSendsOneCommand) {
  auto erase = LongErase(true, false);
  // The time-out is given in seconds and logged in milliseconds, so 300 becomes 300000.
  auto result = erase->Execute(*drive_, 300);
  EXPECT_FALSE(result->HasSense());
  ASSERT_EQ(Log().size(), 1u);
  EXPECT_EQ(Log()[0].cdb, (Bytes{0x19, 0x03, 0, 0, 0, 0}));
  EXPECT_EQ(Log()[0].timeout_ms, 300000u);

  // With the write-protected cartridge loaded the drive refuses the erase with sense key 7, and no
  // poll follows.
  vtl::LoadCartridge(0, "VOL009L6");
  vtl::ClearCommandLog();
  auto refused = CreateEraseCommand();
  result = refused->Execute(*drive_, 300);
  EXPECT_TRUE(result->HasSense());
  EXPECT_EQ(result->GetSense().SenseKey(), 7);
  EXPECT_EQ(Count(0x03), 0u);
}

TEST_F(EraseOnLibrary, SynchronousErasePollsUntilTheDriveIsDone) {
  struct Case {
    const char* name;
    bool descriptorSense;
    std::uint32_t interval;
    bool immediate;
    std::size_t polls, pauses;
  };
  // In the immediate cases the ERASE returns at once and erase_polls 4 shows up as five polls.
  // There is a pause between each pair of polls and none after the last, so four pauses. An
  // interval of 0 sends the same polls without pausing. A non-immediate ERASE is polled only once.
  const Case cases[] = {
      {"immediate, fixed sense", false, 1000, true, 5, 4},
      {"immediate, descriptor sense", true, 1000, true, 5, 4},
      {"immediate, no pause", false, 0, true, 5, 0},
      {"not immediate: one poll after GOOD", false, 1000, false, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Reloading the library resets the drive for each case; only the sense format changes between
    // cases.
    LoadText(Library(4, c.descriptorSense));
    vtl::ClearSleeps();
    auto erase = LongErase(c.immediate, true);
    erase->SetPollInterval(c.interval);
    auto result = erase->Execute(*drive_, 3600);
    EXPECT_FALSE(result->HasSense());
    EXPECT_FALSE(result->GetError().Failed());
    auto log = Log();
    ASSERT_EQ(log.size(), 1 + c.polls);
    EXPECT_EQ(log[0].cdb[0], 0x19);
    for (std::size_t i = 1; i < log.size(); ++i) {
      // Each poll asks for 0xFC, that is 252 bytes, and uses a 300-second time-out rather than the
      // 3600 seconds given to Execute.
      EXPECT_EQ(log[i].cdb, (Bytes{0x03, 0, 0, 0, 0xFC, 0}));
      EXPECT_EQ(log[i].dxfer_len, 252u);
      EXPECT_EQ(log[i].timeout_ms, 300000u);
    }
    auto sleeps = vtl::SleepsNanoseconds();
    EXPECT_EQ(sleeps.size(), c.pauses);
    // The interval is in milliseconds, so 1000 becomes one second, that is 1'000'000'000
    // nanoseconds.
    for (std::uint64_t s : sleeps) EXPECT_EQ(s, 1'000'000'000u);
  }
}

TEST_F(EraseOnLibrary, SynchronousEraseThatFailsAtOnceReturnsTheFailureWithoutPolling) {
  vtl::LoadCartridge(0, "VOL009L6");
  // Whether immediate or not, an ERASE refused at once is returned as it is and no poll is sent.
  for (bool immediate : {false, true}) {
    SCOPED_TRACE(immediate);
    vtl::ClearCommandLog();
    auto erase = LongErase(immediate, true);
    auto result = erase->Execute(*drive_, 3600);
    ASSERT_TRUE(result->HasSense());
    EXPECT_EQ(result->GetSense().SenseKey(), 7);
    EXPECT_EQ(result->GetSense().Asc(), 0x27);
    EXPECT_TRUE(result->GetError().Failed());
    EXPECT_EQ(Count(0x03), 0u);
  }
}

TEST_F(EraseOnLibrary, ImmediateEraseWithRecoveredSenseStillPolls) {
  // The fault gives the first ERASE to /dev/sg1 (opcode 25 is 0x19) a sense with key 1; the erase
  // still goes on to poll and ends without error.
  vtl::AddFault(R"({"node": "/dev/sg1", "opcode": 25, "sense": [1, 23, 1], "times": 1})");
  auto erase = LongErase(true, true);
  auto result = erase->Execute(*drive_, 3600);
  EXPECT_GE(Count(0x03), 1u);
  EXPECT_FALSE(result->GetError().Failed());
}

TEST_F(EraseOnLibrary, FailedRequestSenseEndsThePolling) {
  // The second poll (opcode 3, nth 2) fails with sense key 3 and ASC 49, which is 0x31. Polling
  // stops there with that sense as the result, so exactly two polls are sent.
  vtl::AddFault(R"({"node": "/dev/sg1", "opcode": 3, "nth": 2, "sense": [3, 49, 0], "times": 1})");
  auto erase = LongErase(true, true);
  auto result = erase->Execute(*drive_, 3600);
  ASSERT_TRUE(result->HasSense());
  EXPECT_EQ(result->GetSense().SenseKey(), 3);
  EXPECT_EQ(result->GetSense().Asc(), 0x31);
  EXPECT_EQ(Count(0x03), 2u);
}

TEST_F(EraseOnLibrary, PollingStopsWhenTheTimeOutHasPassed) {
  // 100000 polls keep the erase running far past the 10-second time-out. The result is then an
  // in-progress reply marked failed with kErrorCommandFinished.
  LoadText(Library(100000, false));
  auto erase = LongErase(true, true);
  auto result = erase->Execute(*drive_, 10);
  ASSERT_TRUE(result->HasSense());
  EXPECT_TRUE(result->IsEraseInProgress());
  EXPECT_TRUE(result->GetError().Failed());
  EXPECT_EQ(result->GetError().GetCode(), kErrorCommandFinished);
  EXPECT_EQ(result->GetError().GetHead()->location.id, 0x54D3CE64C4C83068u);
  // One poll per second of virtual time until more than ten seconds have passed.
  EXPECT_GE(Count(0x03), 10u);
  EXPECT_LE(Count(0x03), 12u);
}

TEST_F(EraseOnLibrary, CanceledSynchronousEraseSendsNothing) {
  auto erase = LongErase(true, true);
  // A cancel before Execute makes Execute throw kErrorCanceled instead of returning a result, and
  // nothing reaches the device.
  erase->Cancel();
  try {
    erase->Execute(*drive_, 3600);
    FAIL() << "no error";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.GetCode(), kErrorCanceled);
    EXPECT_EQ(e.GetText(), u"The SCSI request to device '/dev/sg1' has been canceled.");
  }
  EXPECT_TRUE(Log().empty());
}

TEST(Erase, CancelDuringThePollingIsNoticedBeforeTheNextPoll) {
  Bytes inProgress(18, 0);
  inProgress[0] = 0x70;
  inProgress[7] = 0x0A;
  inProgress[13] = 0x18;
  inProgress[15] = 0x80;
  inProgress[16] = 0x40;  // 25 percent
  // The device is scripted with an empty reply and then this in-progress sense.
  ScriptedDevice device({Bytes{}, inProgress});
  auto erase = CreateEraseCommand();
  erase->SetLong(1);
  erase->SetImmediate(1);
  erase->SetSynchronous(true);
  erase->SetPollInterval(0);
  // The hook runs for each request with its count n. The third request is the second poll, and
  // canceling there still lets that poll go out but stops the loop before a fourth command.
  device.onRequest = [&](std::size_t n) {
    if (n == 3) erase->Cancel();  // during the second poll
  };
  try {
    erase->Execute(device, 3600);
    FAIL() << "no error";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.GetCode(), kErrorCanceled);
  }
  // Three commands went out: the ERASE with Long and Immediate set, then two polls.
  ASSERT_EQ(device.cdbs.size(), 3u);
  EXPECT_EQ(device.cdbs[0], (Bytes{0x19, 0x03, 0, 0, 0, 0}));
  EXPECT_EQ(device.cdbs[2], (Bytes{0x03, 0, 0, 0, 0xFC, 0}));
}

}  // namespace
}  // namespace Scsi
