// FORMAT MEDIUM: command block, its text and execution on a virtual drive.
#include "tarnveld/rsm/scsi/include/commands/format_medium.h"

#include "tarnveld/rsm/scsi/impl/commands/vtl_command_test.h"

namespace Scsi {
namespace {

using Bytes = std::vector<std::uint8_t>;

class FormatMediumTest : public Testing::VtlCommandTest {};

TEST_F(FormatMediumTest, CommandBlockAndText) {
  std::unique_ptr<Commands::Format> format = CreateFormatCommand();
  EXPECT_EQ(Cdb(*format), (Bytes{0x04, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(format->GetData().bytes.empty());
  EXPECT_EQ(format->GetData().length, 0u);
  EXPECT_EQ(format->PrintCdb(),
            "Operation: FORMAT MEDIUM\nOperationCode: 0x04\nImmediate: 0x00\nReserved1: 0x00\nFormat: 0x00\n"
            "Reserved2: 0x00\nReserved3[2]: [0x00 0x00 ]\nControl: 0x00\n");
  EXPECT_EQ(format->PrintData(), "");

  format->SetFormat(0x12);
  EXPECT_EQ(format->GetCdb().bytes[2], 0x02);
  Command& asCommand = *format;  // the immediate setter is the one of Command
  asCommand.SetImmediate(1);
  EXPECT_EQ(format->GetCdb().bytes[1], 0x01);
  format->SetFormat(0x0F);
  EXPECT_EQ(Cdb(*format), (Bytes{0x04, 0x01, 0x0F, 0, 0, 0}));
  format->GetCdb().bytes[2] = 0xA0;
  format->SetFormat(0x35);
  EXPECT_EQ(format->GetCdb().bytes[2], 0xA5);
  EXPECT_NE(format->PrintCdb().find("Immediate: 0x01\nReserved1: 0x00\nFormat: 0x05\nReserved2: 0x0A\n"),
            std::string::npos);
  asCommand.SetImmediate(2);
  EXPECT_EQ(format->GetCdb().bytes[1], 0x00);
}

TEST_F(FormatMediumTest, FormatsTheLoadedTape) {
  vtl::SetTapeContents("VOL002L6", {{false, "data"}, {true, ""}});
  vtl::LoadCartridge(1, "VOL002L6");
  auto drive = Open(u"/dev/st1");
  auto format = CreateFormatCommand();
  auto result = format->Execute(*drive, 1800);
  ASSERT_FALSE(result->HasSense()) << ErrorText(*result);
  // The cartridge change is reported first as a unit attention; the command goes out again.
  EXPECT_EQ(SentCdbs(), (std::vector<Bytes>(2, Bytes{0x04, 0, 0, 0, 0, 0})));
  EXPECT_EQ(vtl::CommandLog()[0].sense_key, 6);
  EXPECT_EQ(vtl::CommandLog()[1].status, 0);
  EXPECT_TRUE(vtl::TapeContents("VOL002L6").empty());

  // Without a cartridge the drive is not ready.
  auto empty = Open(u"/dev/st0");
  result = format->Execute(*empty, 1800);
  ASSERT_TRUE(result->HasSense());
  EXPECT_EQ(result->GetSense().SenseKey(), 2);
  EXPECT_EQ(result->GetSense().Asc(), 0x3A);
}

}  // namespace
}  // namespace Scsi
