// WRITE FILEMARKS: command block, its text and filemarks on a virtual tape.
#include "tarnveld/rsm/scsi/include/commands/write_filemarks.h"

#include "tarnveld/rsm/scsi/impl/commands/vtl_command_test.h"

namespace Scsi {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The fixture loads the small library, starts the fast virtual clock and clears the command log,
// so each test sees only its own CDBs.
class WriteFilemarksTest : public Testing::VtlCommandTest {};

TEST_F(WriteFilemarksTest, CommandBlockAndText) {
  auto wf = CreateWriteFilemarksCommand();
  EXPECT_EQ(Cdb(*wf), (Bytes{0x10, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(wf->GetData().bytes.empty());
  wf->SetFilemarkCount(1);
  EXPECT_EQ(Cdb(*wf), (Bytes{0x10, 0, 0, 0, 0x01, 0}));
  EXPECT_EQ(wf->PrintCdb(),
            "Operation: WRITE_FILEMARKS\nOperationCode: 0x10\nImmediate: false\nFilemarkCount: 0x00000001\n"
            "Control: 0x00\n");
  EXPECT_EQ(wf->PrintData(), "");

  // The top byte 0xAB is lost, and the printed count matches the three bytes actually stored.
  wf->SetFilemarkCount(0xAB123456);  // bits 24-31 dropped
  EXPECT_EQ(Cdb(*wf), (Bytes{0x10, 0, 0x12, 0x34, 0x56, 0}));
  EXPECT_NE(wf->PrintCdb().find("FilemarkCount: 0x00123456\n"), std::string::npos);

  wf->SetImmediate(1);
  EXPECT_EQ(wf->GetCdb().bytes[1], 0x01);
  EXPECT_NE(wf->PrintCdb().find("Immediate: true\n"), std::string::npos);
  // 2 has bit 0 clear, so this call clears Immediate rather than setting it.
  wf->SetImmediate(2);  // only the low bit counts
  EXPECT_EQ(wf->GetCdb().bytes[1], 0x00);
  EXPECT_NE(wf->PrintCdb().find("Immediate: false\n"), std::string::npos);
  // With the other seven bits of byte 1 set to 0xFE, setting Immediate turns byte 1 into 0xFF,
  // which shows those bits are kept.
  wf->GetCdb().bytes[1] = 0xFE;
  wf->SetImmediate(1);
  EXPECT_EQ(wf->GetCdb().bytes[1], 0xFF);
}

// The first half writes two filemarks to a writable cartridge; the second half sends the same
// command to a write-protected one.
TEST_F(WriteFilemarksTest, WritesFilemarksOrReportsWhyNot) {
  vtl::LoadCartridge(0, "VOL001L6");
  auto drive = Open(u"/dev/st0");
  auto wf = CreateWriteFilemarksCommand();
  wf->SetFilemarkCount(2);
  auto result = wf->Execute(*drive, 600);
  ASSERT_FALSE(result->HasSense()) << ErrorText(*result);
  // The cartridge change is reported first as a unit attention; the command goes out again.
  EXPECT_EQ(SentCdbs(), (std::vector<Bytes>(2, Bytes{0x10, 0, 0, 0, 0x02, 0})));
  // The log shows the first attempt ending with sense key 6 (UNIT ATTENTION) and the retry with
  // status 0.
  EXPECT_EQ(vtl::CommandLog()[0].sense_key, 6);
  EXPECT_EQ(vtl::CommandLog()[1].status, 0);
  std::vector<vtl::TapeObject> tape = vtl::TapeContents("VOL001L6");
  ASSERT_EQ(tape.size(), 2u);
  EXPECT_TRUE(tape[0].filemark);
  EXPECT_TRUE(tape[1].filemark);

  vtl::LoadCartridge(0, "VOL004L6");  // write protected
  result = wf->Execute(*drive, 600);
  ASSERT_TRUE(result->HasSense());
  // Sense key 7 is DATA PROTECT, and nothing is written to the protected tape.
  EXPECT_EQ(result->GetSense().SenseKey(), 7);
  EXPECT_EQ(result->GetSense().Asc(), 0x27);
  EXPECT_EQ(result->GetError().GetCode(), kErrorCommandFinished);
  EXPECT_TRUE(vtl::TapeContents("VOL004L6").empty());
}

}  // namespace
}  // namespace Scsi
