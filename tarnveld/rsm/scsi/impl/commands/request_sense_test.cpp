// REQUEST SENSE: command block, conversion of both sense formats, stale bytes, the texts.
#include "tarnveld/rsm/scsi/include/commands/request_sense.h"

#include <cstring>

#include "tarnveld/rsm/scsi/impl/commands/vtl_command_test.h"

namespace Scsi {
namespace {

using Bytes = std::vector<std::uint8_t>;

class RequestSenseTest : public Testing::VtlCommandTest {};

TEST_F(RequestSenseTest, CommandBlockAndText) {
  auto rs = CreateRequestSenseCommand();
  EXPECT_EQ(Cdb(*rs), (Bytes{0x03, 0, 0, 0, 0xFC, 0}));
  EXPECT_EQ(rs->GetData().length, 252u);
  EXPECT_EQ(rs->GetData().bytes, Bytes(252, 0));
  EXPECT_EQ(rs->PrintCdb(),
            "Operation: REQUEST_SENSE\nOperationCode: 0x03\nUseDescriptors: 0x00\nReserved1: 0x00\n"
            "Reserved2[2]: [0x00 0x00 ]\nAllocationLength: 0xFC\nControl: 0x00\n");
  // Nothing executed yet: 18 zero bytes.
  SENSE_DATA none = rs->GetSenseData();
  EXPECT_EQ(std::memcmp(none.bytes, SENSE_DATA{}.bytes, sizeof none.bytes), 0);

  rs->SetUseDescriptors(1);
  EXPECT_EQ(Cdb(*rs), (Bytes{0x03, 0x01, 0, 0, 0xFC, 0}));
  EXPECT_NE(rs->PrintCdb().find("UseDescriptors: 0x01\nReserved1: 0x00\n"), std::string::npos);
  rs->GetCdb().bytes[1] = 0xFE;
  rs->SetUseDescriptors(3);
  EXPECT_EQ(rs->GetCdb().bytes[1], 0xFF);
  rs->SetUseDescriptors(2);
  EXPECT_EQ(rs->GetCdb().bytes[1], 0xFE);
}

TEST_F(RequestSenseTest, FixedAndDescriptorRepliesGiveTheSameSense) {
  struct Case {
    const char* name;
    bool deviceUsesDescriptors;
    bool askForDescriptors;
    std::uint8_t responseCode;
  };
  const Case cases[] = {
      {"fixed", false, false, 0x70},
      {"descriptor, asked for", false, true, 0x72},
      {"descriptor, the device's own format", true, false, 0x72},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vtl::LoadLibraryText(std::string(R"({"drives": [{"st": 0, "sg": 1, "descriptor_sense": )") +
                         (c.deviceUsesDescriptors ? "true" : "false") + "}]}");
    vtl::ClearCommandLog();
    vtl::SetUnitAttention("/dev/st0", 6, 0x29, 0x00);
    auto drive = Open(u"/dev/st0");
    auto rs = CreateRequestSenseCommand();
    rs->SetUseDescriptors(c.askForDescriptors);
    auto result = rs->Execute(*drive, 300);
    ASSERT_FALSE(result->HasSense());  // the sense arrives as data
    EXPECT_EQ(rs->GetData().bytes[0], c.responseCode);
    SENSE_DATA s = rs->GetSenseData();
    EXPECT_EQ(s.SenseKey(), 6);
    EXPECT_EQ(s.Asc(), 0x29);
    EXPECT_EQ(s.Ascq(), 0x00);
    EXPECT_EQ(vtl::CommandLog()[0].cdb, (Bytes{0x03, c.askForDescriptors ? std::uint8_t{1} : std::uint8_t{0}, 0, 0, 0xFC, 0}));
    EXPECT_EQ(vtl::CommandLog()[0].dxfer_len, 252u);
    EXPECT_EQ(vtl::CommandLog()[0].timeout_ms, 300000u);
    // The text is the sense description of the converted data.
    EXPECT_EQ(rs->PrintData(), FormatSenseDescription(s));
    EXPECT_NE(rs->PrintData().find("POWER ON, RESET, OR BUS DEVICE RESET OCCURRED"), std::string::npos)
        << rs->PrintData();

    // The next request reports no sense; the latest reply is what counts.
    ASSERT_FALSE(rs->Execute(*drive, 300)->HasSense());
    EXPECT_EQ(rs->GetSenseData().SenseKey(), 2);  // no cartridge in the drive
    EXPECT_EQ(rs->GetSenseData().Asc(), 0x3A);
  }
}

TEST_F(RequestSenseTest, EraseProgressInBothFormats) {
  for (bool descriptor : {false, true}) {
    SCOPED_TRACE(descriptor);
    vtl::LoadLibraryText(std::string(R"({"drives": [{"st": 0, "sg": 1, "erase_polls": 4, "descriptor_sense": )") +
                         (descriptor ? "true" : "false") +
                         R"(}], "cartridges": [{"barcode": "T1", "drive": 0, "loaded": true}]})");
    auto drive = Open(u"/dev/st0");
    auto erase = CreateGenericCdb6Command(0x19);
    erase->GetCdb().bytes[1] = 0x03;  // long, immediate
    ASSERT_FALSE(erase->Execute(*drive, 300)->HasSense());
    auto rs = CreateRequestSenseCommand();
    std::vector<unsigned> progress;
    for (int poll = 0; poll < 5; ++poll) {
      ASSERT_FALSE(rs->Execute(*drive, 300)->HasSense());
      SENSE_DATA s = rs->GetSenseData();
      if (s.Asc() != 0x00 || s.Ascq() != 0x18) break;
      EXPECT_EQ(s.SenseKey(), 0);
      EXPECT_EQ(s.bytes[15] & 0x80, 0x80);
      progress.push_back((s.bytes[16] << 8) | s.bytes[17]);
    }
    EXPECT_EQ(progress, (std::vector<unsigned>{0, 0x4000, 0x8000, 0xC000}));
  }
}

TEST_F(RequestSenseTest, BytesBeyondTheReplyAreThoseOfEarlierExecutions) {
  // A short fixed-format reply after a longer one: the conversion reads 18 bytes, and bytes the
  // device did not write are still those of the earlier reply.
  vtl::AddFault(R"({"node": "/dev/st0", "opcode": 3, "status": 0})");  // first: good status, no data
  auto drive = Open(u"/dev/st0");
  auto rs = CreateRequestSenseCommand();
  std::memset(rs->GetData().data(), 0, 252);
  const std::uint8_t earlier[18] = {0x70, 0, 0x03, 0, 0, 0, 0, 0x0A, 0, 0, 0, 0, 0x11, 0x00, 0, 0, 0, 0};
  std::memcpy(rs->GetData().data(), earlier, sizeof earlier);
  ASSERT_FALSE(rs->Execute(*drive, 300)->HasSense());
  EXPECT_EQ(rs->GetSenseData().SenseKey(), 3);  // nothing written: still the earlier bytes
  EXPECT_EQ(rs->GetSenseData().Asc(), 0x11);
  EXPECT_EQ(rs->GetData().length, 252u);
}

}  // namespace
}  // namespace Scsi
