// MOVE MEDIUM and EXCHANGE MEDIUM: command blocks, texts and moves in the virtual library.
#include "tarnveld/rsm/scsi/include/commands/move_medium.h"

#include "tarnveld/rsm/scsi/impl/commands/vtl_command_test.h"

namespace Scsi {
namespace {

using Bytes = std::vector<std::uint8_t>;

class MoveMediumTest : public Testing::VtlCommandTest {};

TEST_F(MoveMediumTest, MoveCommandBlockAndText) {
  auto move = CreateMoveMediumCommand();
  // A fresh block is twelve bytes, all zero except the opcode.
  EXPECT_EQ(Cdb(*move), (Bytes{0xA5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  // MOVE MEDIUM transfers no data, so both the buffer and its length start empty.
  EXPECT_TRUE(move->GetData().bytes.empty());
  EXPECT_EQ(move->GetData().length, 0u);
  move->SetSourceElementAddress(0x1001);
  move->SetDestinationElementAddress(0x0100);
  // The source lands in bytes 4-5 and the destination in bytes 6-7. The transport bytes 2-3 remain
  // zero because they were never set.
  EXPECT_EQ(Cdb(*move), (Bytes{0xA5, 0, 0, 0, 0x10, 0x01, 0x01, 0x00, 0, 0, 0, 0}));
  move->SetTransportElementAddress(0x4142);
  EXPECT_EQ(Cdb(*move), (Bytes{0xA5, 0, 0x41, 0x42, 0x10, 0x01, 0x01, 0x00, 0, 0, 0, 0}));
  // Bytes that are printable characters are followed by that character in parentheses, as with
  // 0x41(A).
  EXPECT_EQ(move->PrintCdb(),
            "Operation: MOVE_MEDIUM\n"
            "OperationCode: 0xA5\n"
            "Reserved1: 0x00\n"
            "LogicalUnitNumber: 0x00\n"
            "TransportElementAddress[2]: [0x41(A) 0x42(B) ]\n"
            "SourceElementAddress[2]: [0x10 0x01 ]\n"
            "DestinationElementAddress[2]: [0x01 0x00 ]\n"
            "Reserved2[2]: [0x00 0x00 ]\n"
            "Flip: 0x00\n"
            "Reserved3: 0x00\n"
            "Control: 0x00\n");
  EXPECT_EQ(move->PrintData(), "");
}

TEST_F(MoveMediumTest, ExchangeCommandBlockAndText) {
  auto exchange = CreateExchangeMediaCommand();
  EXPECT_EQ(Cdb(*exchange), (Bytes{0xA6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  exchange->SetSourceElementAddress(0x0010);
  exchange->SetSecondDestinationElementAddress(0x0030);
  exchange->SetFirstDestinationElementAddress(0x0020);
  EXPECT_EQ(Cdb(*exchange), (Bytes{0xA6, 0, 0, 0, 0x00, 0x10, 0x00, 0x20, 0x00, 0x30, 0, 0}));

  // Only the low bit of 3 counts, so bit 1 is set and byte 10 becomes 0x02.
  exchange->SetFlip2(3);
  EXPECT_EQ(exchange->GetCdb().bytes[10], 0x02);
  exchange->SetFlip1(1);
  EXPECT_EQ(exchange->GetCdb().bytes[10], 0x03);
  exchange->SetFlip1(0);
  EXPECT_EQ(exchange->GetCdb().bytes[10], 0x02);
  // Filling the reserved bits by hand checks that the flip setters leave the other six bits
  // untouched: 0xFC plus both flips gives 0xFF, and clearing Flip2 gives 0xFD.
  exchange->GetCdb().bytes[10] = 0xFC;
  exchange->SetFlip1(1);
  exchange->SetFlip2(1);
  EXPECT_EQ(exchange->GetCdb().bytes[10], 0xFF);
  exchange->SetFlip2(0);
  EXPECT_EQ(exchange->GetCdb().bytes[10], 0xFD);

  auto other = CreateExchangeMediaCommand();
  exchange->SetTransportElementAddress(0x1234);
  // Both transport setters must produce the same bytes 2-3.
  other->SetMediumTransportAddress(0x1234);
  EXPECT_EQ(Cdb(*other), (Bytes{0xA6, 0, 0x12, 0x34, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(exchange->GetCdb().bytes[2], 0x12);
  EXPECT_EQ(exchange->GetCdb().bytes[3], 0x34);

  // Reserved3 shows 0x3F because the byte is 0xFD shifted right by two.
  EXPECT_EQ(exchange->PrintCdb(),
            "Operation: EXCHANGE_MEDIUM\n"
            "OperationCode: 0xA6\n"
            "Reserved1: 0x00\n"
            "LogicalUnitNumber: 0x00\n"
            "TransportElementAddress[2]: [0x12 0x34(4) ]\n"
            "SourceElementAddress[2]: [0x00 0x10 ]\n"
            "Destination1ElementAddress[2]: [0x00 0x20( ) ]\n"
            "Destination2ElementAddress[2]: [0x00 0x30(0) ]\n"
            "Flip1: 0x01\n"
            "Flip2: 0x00\n"
            "Reserved3: 0x3F\n"
            "Control: 0x00\n");
}

TEST_F(MoveMediumTest, MovesAndFailuresInTheLibrary) {
  auto changer = Open(u"/dev/sg0");
  auto move = CreateMoveMediumCommand();
  move->SetSourceElementAddress(0x1000);
  move->SetDestinationElementAddress(0x1005);
  // The 600 is passed as the timeout. The move takes the cartridge from element 0x1000 to element
  // 0x1005.
  auto result = move->Execute(*changer, 600);
  ASSERT_FALSE(result->HasSense()) << ErrorText(*result);
  EXPECT_EQ(vtl::ElementBarcode(0, 0x1005), "VOL001L6");
  EXPECT_FALSE(vtl::ElementFull(0, 0x1000));

  // The same command again: the source is empty now, and the result says so.
  result = move->Execute(*changer, 600);
  ASSERT_TRUE(result->HasSense());
  // Sense key 5 is SCSI's illegal request. ASC/ASCQ 3B/0E marks the empty source element.
  EXPECT_EQ(result->GetSense().SenseKey(), 5);
  EXPECT_EQ(result->GetSense().Asc(), 0x3B);
  EXPECT_EQ(result->GetSense().Ascq(), 0x0E);
  EXPECT_EQ(result->GetError().GetCode(), kErrorCommandFinished);
  // A failing command is still sent, so the log holds two identical blocks.
  EXPECT_EQ(SentCdbs(), (std::vector<Bytes>(2, Bytes{0xA5, 0, 0, 0, 0x10, 0x00, 0x10, 0x05, 0, 0, 0, 0})));

  // Exchange: slot 1 goes to slot 2, slot 2's cartridge to the empty slot 0.
  auto exchange = CreateExchangeMediaCommand();
  exchange->SetSourceElementAddress(0x1001);
  exchange->SetSecondDestinationElementAddress(0x1000);
  exchange->SetFirstDestinationElementAddress(0x1002);
  result = exchange->Execute(*changer, 600);
  ASSERT_FALSE(result->HasSense()) << ErrorText(*result);
  // Bytes 4-5 hold the source 0x1001, bytes 6-7 the first destination 0x1002, and bytes 8-9 the
  // second destination 0x1000.
  EXPECT_EQ(vtl::CommandLog().back().cdb, (Bytes{0xA6, 0, 0, 0, 0x10, 0x01, 0x10, 0x02, 0x10, 0x00, 0, 0}));
  // The source's cartridge went to the first destination, and the first destination's former
  // cartridge went to the second destination.
  EXPECT_EQ(vtl::ElementBarcode(0, 0x1002), "VOL002L6");
  EXPECT_EQ(vtl::ElementBarcode(0, 0x1000), "VOL003L6");
  EXPECT_FALSE(vtl::ElementFull(0, 0x1001));

  // An address that names no element.
  auto bad = CreateMoveMediumCommand();
  bad->SetSourceElementAddress(0x1003);
  bad->SetDestinationElementAddress(0x7777);
  result = bad->Execute(*changer, 600);
  EXPECT_TRUE(result->HasSense());
  EXPECT_EQ(result->GetSense().Asc(), 0x21);
  // A rejected move leaves the source cartridge where it was.
  EXPECT_EQ(vtl::ElementBarcode(0, 0x1003), "VOL004L6");
}

}  // namespace
}  // namespace Scsi
