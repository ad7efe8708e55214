// INITIALIZE ELEMENT STATUS: command block, its text and execution on a changer.
#include "tarnveld/rsm/scsi/include/commands/initialize_element_status.h"

#include "tarnveld/rsm/scsi/impl/commands/vtl_command_test.h"

namespace Scsi {
namespace {

using Bytes = std::vector<std::uint8_t>;

class InitializeElementStatusTest : public Testing::VtlCommandTest {};

// Each setter must change only its own bits and cut the value to its field's width.
TEST_F(InitializeElementStatusTest, SettersWriteOnlyTheirBits) {
  auto init = CreateInitializeElementStatusCommand();
  EXPECT_EQ(Cdb(*init), (Bytes{0x07, 0, 0, 0, 0, 0}));
  EXPECT_EQ(init->GetData().length, 0u);
  EXPECT_TRUE(init->GetData().bytes.empty());
  init->SetNoBarCode(1);
  EXPECT_EQ(Cdb(*init), (Bytes{0x07, 0, 0, 0, 0, 0x80}));
  init->SetNoBarCode(0);
  EXPECT_EQ(Cdb(*init), (Bytes{0x07, 0, 0, 0, 0, 0}));
  init->SetNoBarCode(2);  // only bit 0 counts
  EXPECT_EQ(init->GetCdb().bytes[5], 0x00);
  init->SetLogicalUnitNumber(5);
  EXPECT_EQ(init->GetCdb().bytes[1], 0xA0);
  // 9 has bit 3 set, which falls outside the three-bit field, leaving 1 shifted up to 0x20.
  init->SetLogicalUnitNumber(9);
  EXPECT_EQ(init->GetCdb().bytes[1], 0x20);

  // The neighbouring bits stay.
  init->GetCdb().bytes[1] = 0x1F;
  init->GetCdb().bytes[5] = 0x7F;
  init->SetLogicalUnitNumber(7);
  init->SetNoBarCode(1);
  // 0x1F plus LUN 7 in the top bits gives 0xFF, and 0x7F plus NoBarCode gives 0xFF, so no
  // neighbouring bit was cleared.
  EXPECT_EQ(Cdb(*init), (Bytes{0x07, 0xFF, 0, 0, 0, 0xFF}));
}

TEST_F(InitializeElementStatusTest, Texts) {
  auto init = CreateInitializeElementStatusCommand();
  const std::string fresh =
      "Operation: INIT_ELEMENT_STATUS\nOperationCode: 0x07\nReserved1: 0x00\nLogicalUnitNubmer: 0x00\n"
      "Reserved2[3]: [0x00 0x00 0x00 ]\nReserved3: 0x00\nNoBarCode: 0x00";
  EXPECT_EQ(init->PrintCdb(), fresh);  // no newline after the last value
  init->SetNoBarCode(1);
  // The fresh text ends in 0x00; cutting those four characters and adding 0x01 gives the expected
  // text.
  EXPECT_EQ(init->PrintCdb(), fresh.substr(0, fresh.size() - 4) + "0x01");
  EXPECT_EQ(init->PrintData(), "");
}

// The changer rejects an INITIALIZE ELEMENT STATUS without NoBarCode, so the first try ends with
// an invalid-field sense and the retry with the bit set succeeds. The log then holds both command
// blocks.
TEST_F(InitializeElementStatusTest, RetryWithoutBarcodesOnAChangerThatWantsIt) {
  vtl::LoadLibraryText(R"({"changers": [{"sg": 0, "storage": {"first": 4096, "count": 2},
                          "reject_init_without_nobarcode": true}]})");
  auto changer = Open(u"/dev/sg0");
  auto init = CreateInitializeElementStatusCommand();
  auto result = init->Execute(*changer, 600);
  ASSERT_TRUE(result->HasSense());
  EXPECT_TRUE(result->IsInvalidFieldInCdb());
  EXPECT_EQ(result->GetError().GetCode(), kErrorCommandFinished);
  init->SetNoBarCode(1);
  result = init->Execute(*changer, 600);
  EXPECT_FALSE(result->HasSense());
  EXPECT_FALSE(result->GetError().Failed());
  EXPECT_EQ(SentCdbs(), (std::vector<Bytes>{{0x07, 0, 0, 0, 0, 0}, {0x07, 0, 0, 0, 0, 0x80}}));
  // No data moves for this command, and 600 seconds are logged as 600000 milliseconds.
  EXPECT_EQ(vtl::CommandLog()[0].dxfer_len, 0u);
  EXPECT_EQ(vtl::CommandLog()[1].timeout_ms, 600000u);
}

}  // namespace
}  // namespace Scsi
