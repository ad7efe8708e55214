/*
 * Drives the configured operations against a virtual tape library fixture and checks what reaches
 * the drive: the commands sent, their time-outs and the pauses taken. vtl::AddFault makes chosen
 * commands answer with sense data, and the rewind loops clear the faults at the end of each
 * iteration so one case cannot leak into the next. Each case loads its own tape or drive
 * configuration before running. The cases cover rewind polling, the rewind time-out bound,
 * attribute filtering with and without sense data, and trimming of the serial number.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <numeric>

#include "tarnveld/rsm/mtx/impl/vtl_test_fixture.h"
#include "tarnveld/rsm/mtx/include/operation_factories.h"

namespace Mtx::Testing {
namespace {

class DeviceOperationsTest : public VtlTest {
 protected:
  // Counts the commands with the given opcode among those the drive received; the rewind tests use
  // it to count the REWIND and the polls.
  static std::size_t Count(const std::vector<std::uint8_t>& opcodes, std::uint8_t opcode) {
    return static_cast<std::size_t>(std::count(opcodes.begin(), opcodes.end(), opcode));
  }
  // The REWIND answers "rewind in progress", and so do the next `more` TEST UNIT READY
  // (none when negative, every one when 0).
  static void RewindInProgress(int more) {
    vtl::AddFault(R"({"opcode": 1, "sense": [2, 0, 26]})");
    // Example: more = 3 makes three TEST UNIT READY answer "in progress", so the fourth poll is
    // the first ready answer.
    if (more >= 0) vtl::AddFault(R"({"opcode": 0, "sense": [2, 0, 26], "times": )" + std::to_string(more) + "}");
  }
};

TEST_F(DeviceOperationsTest, RewindPollsWhileInProgress) {
  // N replies "in progress" (the REWIND's own included): N TEST UNIT READY, 100 ms apart.
  for (int n : {0, 1, 4}) {
    SCOPED_TRACE(n);
    LoadTape("VOL001L6");
    // For n = 1, -1 is passed so only the REWIND is in progress and the first poll succeeds; for n
    // = 4, 3 is passed and the fourth poll succeeds.
    if (n > 0) RewindInProgress(n > 1 ? n - 1 : -1);
    // A 300 s time-out is far longer than these few polls, so only a ready answer ends the loop
    // here.
    Scsi::Result::AutoPtr result = CreateRewindMediaOperation({true, 300})->RewindMedia(*drive_);
    EXPECT_FALSE(result->HasSense());
    const std::vector<std::uint8_t> opcodes = Opcodes(kDriveNode);
    EXPECT_EQ(1u, Count(opcodes, 0x01));
    EXPECT_EQ(static_cast<std::size_t>(n), Count(opcodes, 0x00));
    // Each poll follows exactly one 100 ms pause, recorded in nanoseconds, so n polls give n
    // entries of 100'000'000.
    EXPECT_EQ(std::vector<std::uint64_t>(n, 100'000'000), vtl::SleepsNanoseconds());
    vtl::ClearFaults();
  }
}

TEST_F(DeviceOperationsTest, RewindThatNeverEndsStopsAtTheConfiguredTimeout) {
  // The virtual clock runs on with real time too, so the number of polls is only bounded:
  // polling goes on until the time-out has passed, and not a poll longer.
  using Clock = std::chrono::steady_clock;
  for (std::uint32_t timeout : {5u, 20u}) {
    SCOPED_TRACE(timeout);
    LoadTape("VOL001L6");
    // 0 makes every poll answer "in progress", so only the time-out ends the loop.
    RewindInProgress(0);
    const Clock::time_point started = Clock::now();
    Scsi::Result::AutoPtr result = CreateRewindMediaOperation({false, timeout})->RewindMedia(*drive_);
    const Clock::duration elapsed = Clock::now() - started;
    EXPECT_TRUE(result->IsRewindInProgress()) << "the last answer is the result";
    const std::vector<Sent> sent = SentTo(kDriveNode);
    ASSERT_FALSE(sent.empty());
    // The REWIND is the first command sent; its bytes and time-out are compared whole against the
    // configured values.
    EXPECT_EQ((Sent{{0x01, 0x00, 0, 0, 0, 0}, timeout}), sent.front()) << "IMMED from the configuration";
    for (const Sent& s : sent) EXPECT_EQ(timeout, s.timeoutSeconds);
    const std::size_t polls = Count(Opcodes(kDriveNode), 0x00);
    const std::vector<std::uint64_t> sleeps = vtl::SleepsNanoseconds();
    EXPECT_EQ(polls, sleeps.size()) << "one pause before each poll";
    EXPECT_GE(polls, 1u);
    // Each poll follows a 100 ms pause and no pause starts after the time-out, so a 5 s time-out
    // allows at most 50 polls and 20 s at most 200.
    EXPECT_LE(polls, timeout * 10u);
    EXPECT_GE(elapsed, std::chrono::seconds(timeout));
    EXPECT_LE(std::accumulate(sleeps.begin(), sleeps.end(), std::uint64_t{0}), timeout * 1'000'000'000ull)
        << "no pause starts after the time-out has passed";
    vtl::ClearFaults();
  }
}

TEST_F(DeviceOperationsTest, AttributeFilterRemovesBarcodeAndSerialOnly) {
  // The caller's list already holds 0x0401, 0x0806, 0x0401; reading appends the cartridge's
  // attributes not listed yet (0x0000, 0x0001, 0x0400, 0x0402, 0x0403, 0x0406, 0x0408, 0x0409).
  struct Case {
    bool excludeBarcode, excludeSerial;
    std::vector<std::uint32_t> expected;
  };
  const Case cases[] = {
      {false, false, {0x0401, 0x0806, 0x0401, 0x0000, 0x0001, 0x0400, 0x0402, 0x0403, 0x0406, 0x0408, 0x0409}},
      {true, true, {0x0000, 0x0001, 0x0400, 0x0402, 0x0403, 0x0406, 0x0408, 0x0409}},
      {false, true, {0x0806, 0x0000, 0x0001, 0x0400, 0x0402, 0x0403, 0x0406, 0x0408, 0x0409}},
      {true, false, {0x0401, 0x0401, 0x0000, 0x0001, 0x0400, 0x0402, 0x0403, 0x0406, 0x0408, 0x0409}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "barcode " << c.excludeBarcode << " serial " << c.excludeSerial);
    LoadTape("VOL001L6");
    // The caller's list starts with three entries, one a duplicate serial id, to show that the
    // filter also removes entries the caller put in.
    Scsi::MamAttributesList list(3);
    list[0].Id = 0x0401;
    list[1].Id = 0x0806;
    list[2].Id = 0x0401;
    Scsi::Result::AutoPtr result =
        CreateGetAttributesValuesOperation({c.excludeBarcode, c.excludeSerial, 300, 4096})->GetAttributesValues(*drive_, list);
    EXPECT_FALSE(result->HasSense());
    std::vector<std::uint32_t> ids;
    for (const Scsi::MamAttribute& a : list) ids.push_back(a.Id);
    EXPECT_EQ(c.expected, ids);
  }
}

TEST_F(DeviceOperationsTest, AttributeListEndingInSenseIsNotFiltered) {
  LoadTape("VOL001L6");
  // The attribute read is made to answer with sense data, so filtering must be skipped even though
  // both exclusions are on.
  vtl::AddFault(R"({"opcode": 140, "sense": [3, 17, 0]})");
  Scsi::MamAttributesList list(2);
  list[0].Id = 0x0401;
  list[1].Id = 0x0806;
  Scsi::Result::AutoPtr result = CreateGetAttributesValuesOperation({true, true, 300, 4096})->GetAttributesValues(*drive_, list);
  EXPECT_TRUE(result->HasSense());
  // The list still holds just its two caller entries: the read appended nothing and the filter
  // removed nothing.
  ASSERT_EQ(2u, list.size());
  EXPECT_EQ(0x0401u, list[0].Id);
  EXPECT_EQ(0x0806u, list[1].Id);
}

TEST_F(DeviceOperationsTest, SerialNumberIsTrimmed) {
  // The serial is written into the fixture's JSON, so the third case's escapes arrive as a tab and
  // a non-ASCII character; trimming removes the tab and the trailing space but keeps that
  // character's bytes.
  const struct {
    const char* json;
    const char* expected;
  } cases[] = {
      {"  AB C  ", "AB C"},
      {"   ", ""},
      {"\\tX\\u00e9 ", "X\xC3\xA9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    LoadText(std::string(R"({"drives": [{"st": 0, "sg": 1, "serial": ")") + c.json + R"("}]})");
    // The starting value is not blank, so the empty expectation in the second case shows the
    // out-parameter is overwritten with an empty string.
    std::string serial = "MARKER";
    Scsi::Result::AutoPtr result = CreateGetDeviceSerialNumberOperation({300})->GetDeviceSerialNumber(*drive_, serial);
    EXPECT_FALSE(result->HasSense());
    EXPECT_EQ(c.expected, serial);
  }
}

}  // namespace
}  // namespace Mtx::Testing
