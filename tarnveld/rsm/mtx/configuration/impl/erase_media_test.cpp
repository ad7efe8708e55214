/*
 * Runs the configured erase against a one-drive virtual library and checks what reaches the drive
 * node. It checks the time-out the ERASE carries, its command block for each mix of short flag,
 * immediate and method, and the REQUEST SENSE polling of an immediate long erase. Each case loads
 * the library afresh through LoadDrive, runs the operation from CreateEraseMediaOperation and
 * reads back SentTo or Opcodes for the drive.
 */
#include <gtest/gtest.h>

#include "tarnveld/rsm/mtx/impl/vtl_test_fixture.h"
#include "tarnveld/rsm/mtx/include/operation_factories.h"

namespace Mtx::Testing {
namespace {

class EraseMediaTest : public VtlTest {
 protected:
  // A drive at /dev/sg1 (its options in `drive`) with a cartridge loaded.
  void LoadDrive(const std::string& drive) {
    // `drive` is spliced inside the drive's object as it stands, so a non-empty value must begin
    // with a comma, as every case's options do; LoadDrive("") gives a plain drive.
    LoadText(R"({"drives": [{"st": 0, "sg": 1)" + drive + R"(}], "cartridges": [{"barcode": "ERA001L6"}]})");
    LoadTape("ERA001L6");
  }
  // Keeps only the commands whose first CDB byte is 0x19, the ERASE opcode, so the time-out query
  // and any REQUEST SENSE polls are left out.
  static std::vector<Sent> Erases() {
    std::vector<Sent> out;
    for (const Sent& s : SentTo(kDriveNode))
      if (s.cdb.at(0) == 0x19) out.push_back(s);
    return out;
  }
};

TEST_F(EraseMediaTest, TimeoutIsTheLargerOfConfiguredAndRecommended) {
  const struct {
    const char* name;
    const char* drive;
    bool rejectQuery;
    std::uint32_t configured, expected;
  } cases[] = {
      {"drive recommends more", R"(, "rsoc_erase_timeout": 100000)", false, 86400, 100000},
      {"drive recommends less", R"(, "rsoc_erase_timeout": 3600)", false, 86400, 86400},
      {"no time-outs descriptor", R"(, "rsoc_no_timeouts": true)", false, 86400, 86400},
      {"query rejected", R"(, "rsoc_erase_timeout": 100000)", true, 86400, 86400},
      {"small configured value", R"(, "rsoc_erase_timeout": 100000)", false, 60, 100000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoadDrive(c.drive);
    // 163 is 0xA3, the query's opcode seen in sent[0], so the query answers with sense;
    // RecommendedTimeout then keeps the configured 86400, and the ERASE is still sent.
    if (c.rejectQuery) vtl::AddFault(R"({"opcode": 163, "sense": [5, 32, 0]})");
    EraseMediaConfiguration configuration;
    configuration.timeout = c.configured;
    configuration.immediate = false;
    Scsi::Result::AutoPtr result = CreateEraseMediaOperation(configuration)->EraseMedia(*drive_, false);
    EXPECT_FALSE(result->HasSense());
    const std::vector<Sent> sent = SentTo(kDriveNode);
    // Exactly the query and the ERASE: immediate is false here, so no polling command follows.
    ASSERT_EQ(2u, sent.size());
    EXPECT_EQ((Sent{{0xA3, 0x0C, 0x81, 0x19, 0, 0, 0, 0, 0x10, 0, 0, 0}, 300}), sent[0]) << "the query, fixed 300 s";
    EXPECT_EQ(0x19, sent[1].cdb.at(0));
    EXPECT_EQ(c.expected, sent[1].timeoutSeconds);
    // Cleared at the end of each case, so the rejected-query fault is gone before the next case
    // runs.
    vtl::ClearFaults();
  }
}

TEST_F(EraseMediaTest, CommandBlockFollowsShortFlagImmediateAndMethod) {
  const struct {
    bool shortErase, immediate, longMode;
    std::int32_t method;
    std::uint8_t byte1, byte2;
    bool polled;
  } cases[] = {
      {true, true, true, 5, 0x00, 0x10, false},   // a short erase ignores `immediate`
      {true, false, true, 0, 0x00, 0x00, false},
      {false, true, false, 2, 0x03, 0x20, true},  // `long_mode` has no effect
      {false, false, true, 7, 0x01, 0x30, false},
      {false, true, true, -1, 0x03, 0x30, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "short " << c.shortErase << " immediate " << c.immediate << " method "
                                    << c.method);
    LoadDrive("");
    // Aggregate order is immediate, method, long_mode, timeout; the method passes through the mask
    // & 3, so 5 becomes 1, and both 7 and -1 become 3.
    EraseMediaConfiguration configuration{c.immediate, c.method, c.longMode, 86400};
    Scsi::Result::AutoPtr result = CreateEraseMediaOperation(configuration)->EraseMedia(*drive_, c.shortErase);
    EXPECT_FALSE(result->HasSense());
    const std::vector<Sent> erases = Erases();
    ASSERT_EQ(1u, erases.size());
    // Method 7 and -1 give the same block because both are 3 after the mask; a short erase gives
    // byte 1 zero even with immediate set, since SetLong(0) and SetImmediate(0) are forced.
    EXPECT_EQ((Bytes{0x19, c.byte1, c.byte2, 0, 0, 0}), erases[0].cdb);
    const std::vector<std::uint8_t> opcodes = Opcodes(kDriveNode);
    // Polling shows as any REQUEST SENSE (0x03) in the drive's log; only the long erase with
    // immediate set is polled.
    EXPECT_EQ(c.polled, std::count(opcodes.begin(), opcodes.end(), 0x03) > 0) << "REQUEST SENSE polling";
  }
}

TEST_F(EraseMediaTest, ImmediateLongEraseWaitsUntilTheDriveIsDone) {
  LoadDrive(R"(, "erase_polls": 2)");
  // A default EraseMediaConfiguration gives a polled long erase here: the query, the ERASE, then
  // REQUEST SENSE until the drive stops answering that the erase is in progress.
  Scsi::Result::AutoPtr result = CreateEraseMediaOperation(EraseMediaConfiguration())->EraseMedia(*drive_, false);
  EXPECT_FALSE(result->HasSense());
  EXPECT_EQ((std::vector<std::uint8_t>{0xA3, 0x19, 0x03, 0x03, 0x03}), Opcodes(kDriveNode))
      << "two answers 'in progress', then done";
  // One sleep of one second follows each in-progress answer: two such answers, two sleeps.
  EXPECT_EQ((std::vector<std::uint64_t>{1'000'000'000, 1'000'000'000}), vtl::SleepsNanoseconds());
}

}  // namespace
}  // namespace Mtx::Testing
