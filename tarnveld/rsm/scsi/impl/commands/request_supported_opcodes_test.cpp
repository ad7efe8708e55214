/*
 * Tests how the REPORT SUPPORTED OPERATION CODES command builds its 12-byte CDB and turns reply
 * bytes into SupportedOperation records. Most tests copy a hand-built reply into the command's
 * data buffer with SetReply and then call GetSupportedOperations. They cover both reply layouts: a
 * single-command reply, asked for with reporting options 1 or 2, and an all-commands reply, asked
 * for with options 0. The fixture tests at the end run the command through Execute against the
 * virtual library's drive and changer and parse what those devices returned.
 */
#include <cstring>

#include "tarnveld/rsm/scsi/impl/commands/vtl_session_test_util.h"
#include "tarnveld/rsm/scsi/include/commands/report_supported_operations.h"

namespace Scsi {
namespace {

// Copies `reply` over the start of the command's data buffer and leaves the bytes after it as they
// were, so a reply shorter than the buffer reads as the reply followed by the buffer's earlier
// contents.
void SetReply(Commands::ReportSupportedOperations& c, const Bytes& reply) {
  // A failed ASSERT returns from this void helper, so the copy never runs past the end of the
  // buffer.
  ASSERT_LE(reply.size(), c.GetData().bytes.size());
  std::memcpy(c.GetData().bytes.data(), reply.data(), reply.size());
}

// CDB usage bytes that the parser returns unchanged as CdbUsageData; there are six of them to
// match the CDB size of 6 written in OneCommandReply's header.
const Bytes kEraseUsage = {0x19, 0x03, 0xFF, 0xFF, 0xFF, 0x00};
// Twelve-byte time-outs block that follows the usage bytes; the reply cases expect a nominal
// time-out of 3600 and a recommended time-out of 7200 from it.
const Bytes kTimeouts = {0x00, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x0E, 0x10, 0x00, 0x00, 0x1C, 0x20};

Bytes Prefix(const Bytes& bytes, std::size_t n) { return Bytes(bytes.begin(), bytes.begin() + n); }

// Single-command reply of 22 bytes: a 4-byte header, 6 usage bytes and 12 time-out bytes; `byte1`
// carries the support value in its low bits and the time-outs flag in bit 7.
Bytes OneCommandReply(std::uint8_t byte1) {
  // Bytes 2-3 hold the big-endian CDB size, 6 here, which tells the parser how many usage bytes
  // follow.
  Bytes r = {0x00, byte1, 0x00, 0x06};
  r.insert(r.end(), kEraseUsage.begin(), kEraseUsage.end());
  r.insert(r.end(), kTimeouts.begin(), kTimeouts.end());
  return r;
}

TEST(ReportSupportedOperations, CdbAndSetters) {
  auto c = CreateReportSupportedOperationsCommand(4096);
  // The allocation length 4096 is 0x1000 big-endian in bytes 6-9, so only byte 8 is non-zero.
  EXPECT_EQ(CdbOf(c->GetCdb()), (Bytes{0xA3, 0x0C, 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0}));
  EXPECT_EQ(c->GetData().length, 4096u);
  c->SetReportingOptions(1);
  c->SetRequestedOperationCode(0x19);
  c->SetRctd(1);
  // Byte 2 merges two setters: RCTD in bit 7 (0x80) and reporting options 1 in the low bits,
  // giving 0x81.
  EXPECT_EQ(CdbOf(c->GetCdb()), (Bytes{0xA3, 0x0C, 0x81, 0x19, 0, 0, 0, 0, 0x10, 0, 0, 0}));
  c->SetRctd(2);  // only the low bit counts
  EXPECT_EQ(c->GetCdb().bytes[2], 0x01);
  // Only the low bits of 9 are kept, which leaves 1, so byte 2 is unchanged.
  c->SetReportingOptions(9);
  EXPECT_EQ(c->GetCdb().bytes[2], 0x01);
  // The service action keeps its low 16 bits (0x12345 becomes 0x23 0x45), and the operation code
  // keeps its low byte (0x1A4 becomes 0xA4).
  c->SetRequestedServiceAction(0x12345);
  c->SetRequestedOperationCode(0x1A4);
  EXPECT_EQ(c->GetCdb().bytes[3], 0xA4);
  EXPECT_EQ(c->GetCdb().bytes[4], 0x23);
  EXPECT_EQ(c->GetCdb().bytes[5], 0x45);
  // Byte arrays print each byte in hex and add the character in parentheses for printable bytes;
  // 0x23 and 0x45 show as '#' and 'E', while 0x00 and 0x10 show no character.
  EXPECT_EQ(c->PrintCdb(),
            "Operation: SCSIOP_MAINTENANCE_IN\nOperationCode: 0xA3\nServiceAction: 0x0C\nReserved: 0x00\n"
            "ReportingOptions: 0x01\nReserved1: 0x00\nRCTD: 0x00\nRequestedOperationCode: 0xA4\n"
            "RequestedServiceAction[2]: [0x23(#) 0x45(E) ]\nAllocationLength[2]: [0x00 0x00 0x10 0x00 ]\n"
            "Reserved2: 0x00\nControl: 0x00\n");

  // With a zero allocation length there is no data buffer and nothing to parse, so the list comes
  // back empty.
  auto empty = CreateReportSupportedOperationsCommand(0);
  EXPECT_TRUE(empty->GetData().bytes.empty());
  EXPECT_TRUE(empty->GetSupportedOperations().empty());
}

TEST(ReportSupportedOperations, OneCommandReplies) {
  struct Case {
    const char* name;
    Bytes reply;
    dword length;
    std::uint32_t nominal, recommended;
    Bytes usage;
  };
  // Lengths of 8 and 20 cut the reply short. At 8 the six usage bytes do not fit after the header,
  // so the usage is empty. At 20 the usage fits in bytes 4-9, but the time-outs, which need bytes
  // up to 22, do not. Clearing the flag with 0x03 also zeroes the time-outs even though their
  // bytes are present.
  const Case cases[] = {
      {"with time-outs", OneCommandReply(0x83), 4096, 3600, 7200, kEraseUsage},
      {"CTDP clear", OneCommandReply(0x03), 4096, 0, 0, kEraseUsage},
      {"cut after eight bytes", Prefix(OneCommandReply(0x83), 8), 8, 0, 0, {}},
      {"time-outs cut", Prefix(OneCommandReply(0x83), 20), 20, 0, 0, kEraseUsage},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = CreateReportSupportedOperationsCommand(k.length);
    c->SetReportingOptions(1);
    c->SetRequestedOperationCode(0x19);
    c->SetRctd(1);
    SetReply(*c, k.reply);
    auto list = c->GetSupportedOperations();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].OperationCode, 0x19);
    EXPECT_EQ(list[0].ServiceAction, 0u);
    EXPECT_EQ(list[0].NominalTimeout, k.nominal);
    EXPECT_EQ(list[0].RecommendedTimeout, k.recommended);
    EXPECT_EQ(list[0].CdbUsageData, k.usage);
    // This command prints no data text, whatever the reply holds.
    EXPECT_EQ(c->PrintData(), "");
  }
}

// The record takes the requested service action only when reporting options is 2. A buffer shorter
// than the header gives no record, and options 3 is not parsed.
TEST(ReportSupportedOperations, ServiceActionOnlyWithOptionTwoAndTooShortBuffers) {
  auto c = CreateReportSupportedOperationsCommand(4096);
  c->SetReportingOptions(2);
  c->SetRequestedOperationCode(0xA3);
  c->SetRequestedServiceAction(0x0C);
  SetReply(*c, OneCommandReply(0x03));
  auto list = c->GetSupportedOperations();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].ServiceAction, 0x0Cu);

  // Three bytes cannot hold the 4-byte single-command header.
  auto tiny = CreateReportSupportedOperationsCommand(3);
  tiny->SetReportingOptions(1);
  EXPECT_TRUE(tiny->GetSupportedOperations().empty());

  // The same reply that gave one record under options 2 gives none under options 3.
  c->SetReportingOptions(3);
  EXPECT_TRUE(c->GetSupportedOperations().empty());
}

TEST(ReportSupportedOperations, ZeroCdbSizeReportsTheAssertionAndGoesOn) {
  auto c = CreateReportSupportedOperationsCommand(4096);
  c->SetReportingOptions(1);
  c->SetRequestedOperationCode(0x19);
  // The time-outs flag is set but the CDB size is 0, so there are no usage bytes to read.
  SetReply(*c, {0x00, 0x83, 0x00, 0x00});
  testing::internal::CaptureStderr();
  auto list = c->GetSupportedOperations();
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(list[0].CdbUsageData.empty());
  std::size_t first = err.find(
      "Assertion failed: response.CdbSize, file "
      "tarnveld/rsm/scsi/impl/commands/request_supported_opcodes, line 210");
  EXPECT_NE(first, std::string::npos) << err;
  // Searching from just past the first match makes sure the assertion text appears once, and the
  // record is still returned afterwards.
  EXPECT_EQ(err.find("Assertion failed", first + 1), std::string::npos) << "reported once";
}

TEST(ReportSupportedOperations, UnsupportedCommandGivesAnEmptyRecordWithoutAssertion) {
  // Support values 0 and 1 mark a command as not supported; 0x81 adds the time-outs flag, and the
  // time-outs that follow are still not read.
  for (std::uint8_t byte1 : {0x00, 0x01, 0x81}) {
    SCOPED_TRACE(static_cast<int>(byte1));
    auto c = CreateReportSupportedOperationsCommand(4096);
    c->SetReportingOptions(1);
    c->SetRequestedOperationCode(0x19);
    Bytes reply = {0x00, byte1, 0x00, 0x00};
    reply.insert(reply.end(), kTimeouts.begin(), kTimeouts.end());
    SetReply(*c, reply);
    testing::internal::CaptureStderr();
    auto list = c->GetSupportedOperations();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].OperationCode, 0x19);
    EXPECT_TRUE(list[0].CdbUsageData.empty());
    EXPECT_EQ(list[0].NominalTimeout, 0u);
    EXPECT_EQ(list[0].RecommendedTimeout, 0u);
  }
}

// An 8-byte all-commands descriptor: operation code, big-endian service action in bytes 2-3, flags
// in byte 5 (bit 0 marks the service action valid, bit 1 means 12 time-out bytes follow) and CDB
// length 6 in bytes 6-7.
Bytes Descriptor(std::uint8_t op, std::uint16_t sa, std::uint8_t flags) {
  return {op, 0, static_cast<std::uint8_t>(sa >> 8), static_cast<std::uint8_t>(sa), 0, flags, 0, 6};
}

TEST(ReportSupportedOperations, AllCommandsReplies) {
  // Prefixes the parts with a 4-byte big-endian data length; the parser walks descriptors only
  // inside that length, not the whole buffer.
  auto build = [](std::uint32_t length, std::initializer_list<Bytes> parts) {
    Bytes r = {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
               static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
    for (const Bytes& p : parts) r.insert(r.end(), p.begin(), p.end());
    return r;
  };
  struct Case {
    const char* name;
    Bytes reply;
    std::vector<std::pair<std::uint8_t, std::uint32_t>> ops;  // opcode, recommended time-out
    std::uint32_t firstServiceAction;
  };
  // Lengths are 8 per descriptor plus 12 for each time-outs block (28 = 8 + 12 + 8). In "last
  // time-outs do not fit", 20 = 8 + 8 + 4, and the second descriptor's time-outs need 12 bytes, so
  // that whole descriptor is dropped. A length of 7 holds no complete descriptor.
  const Case cases[] = {
      {"two plain descriptors", build(16, {Descriptor(0x00, 0, 0), Descriptor(0x19, 0, 0)}), {{0x00, 0}, {0x19, 0}}, 0},
      {"first with time-outs",
       build(28, {Descriptor(0x19, 0, 0x02), kTimeouts, Descriptor(0x12, 0, 0)}),
       {{0x19, 7200}, {0x12, 0}},
       0},
      {"service action valid", build(8, {Descriptor(0xA3, 0x0C, 0x01)}), {{0xA3, 0}}, 0x0C},
      {"service action not valid", build(8, {Descriptor(0xA3, 0x0C, 0x00)}), {{0xA3, 0}}, 0},
      {"last time-outs do not fit",
       build(20, {Descriptor(0x00, 0, 0), Descriptor(0x19, 0, 0x02), Bytes(4, 0)}),
       {{0x00, 0}},
       0},
      {"length below one descriptor", build(7, {Descriptor(0x00, 0, 0)}), {}, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = CreateReportSupportedOperationsCommand(4096);
    SetReply(*c, k.reply);
    auto list = c->GetSupportedOperations();
    ASSERT_EQ(list.size(), k.ops.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
      EXPECT_EQ(list[i].OperationCode, k.ops[i].first);
      EXPECT_EQ(list[i].RecommendedTimeout, k.ops[i].second);
      EXPECT_TRUE(list[i].CdbUsageData.empty());
    }
    if (!list.empty()) {
      EXPECT_EQ(list[0].ServiceAction, k.firstServiceAction);
    }
  }
}

// VtlSession loads the small library and opens the changer as /dev/sg0 and the drive as /dev/sg1.
class ReportSupportedOperationsOnLibrary : public VtlSession {};

TEST_F(ReportSupportedOperationsOnLibrary, EraseTimeoutFromTheDrive) {
  // Reloads the library from inline JSON so the drive reports an erase recommended time-out of
  // 14400.
  LoadText(R"({"drives": [{"st": 0, "sg": 1, "rsoc_erase_timeout": 14400}], "changers": []})");
  auto c = CreateReportSupportedOperationsCommand(4096);
  c->SetReportingOptions(1);
  c->SetRequestedOperationCode(0x19);
  c->SetRctd(1);
  auto result = c->Execute(*drive_, 300);
  ASSERT_FALSE(result->HasSense());
  EXPECT_EQ(Log().back().cdb, (Bytes{0xA3, 0x0C, 0x81, 0x19, 0, 0, 0, 0, 0x10, 0, 0, 0}));
  // The time-out passed to Execute is in seconds and is logged in milliseconds, so 300 becomes
  // 300000.
  EXPECT_EQ(Log().back().timeout_ms, 300000u);
  auto list = c->GetSupportedOperations();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].OperationCode, 0x19);
  EXPECT_EQ(list[0].RecommendedTimeout, 14400u);
  EXPECT_FALSE(list[0].CdbUsageData.empty());
  EXPECT_EQ(list[0].CdbUsageData[0], 0x19);
}

// The changer answers with a not-supported record, which parses to an empty record without
// printing the assertion.
TEST_F(ReportSupportedOperationsOnLibrary, CommandTheChangerDoesNotSupport) {
  auto c = CreateReportSupportedOperationsCommand(4096);
  c->SetReportingOptions(1);
  c->SetRequestedOperationCode(0x19);
  c->SetRctd(1);
  ASSERT_FALSE(c->Execute(*changer_, 300)->HasSense());
  testing::internal::CaptureStderr();
  auto list = c->GetSupportedOperations();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(list[0].CdbUsageData.empty());
}

// An all-commands reply never carries usage bytes, but with RCTD set the drive's erase descriptor
// carries a non-zero recommended time-out.
TEST_F(ReportSupportedOperationsOnLibrary, AllCommandsOfTheDriveWithTimeouts) {
  auto c = CreateReportSupportedOperationsCommand(4096);
  c->SetRctd(1);
  ASSERT_FALSE(c->Execute(*drive_, 300)->HasSense());
  auto list = c->GetSupportedOperations();
  ASSERT_GT(list.size(), 5u);
  bool erase = false;
  for (const SupportedOperation& op : list) {
    EXPECT_TRUE(op.CdbUsageData.empty());
    if (op.OperationCode == 0x19) erase = op.RecommendedTimeout > 0;
  }
  EXPECT_TRUE(erase);
}

}  // namespace
}  // namespace Scsi
