/*
 * Builds the twelve-byte command blocks for the medium changer's MOVE MEDIUM (opcode A5) and
 * EXCHANGE MEDIUM (opcode A6) commands, and renders them as labelled text. Each class writes its
 * opcode in its constructor. Its setters write big-endian fields straight into fixed offsets of
 * the block, so they can be called in any order, and a later call for the same field overwrites
 * the earlier one. The factories at the end hand the concrete classes to the caller behind the
 * Commands interfaces.
 */
#include "tarnveld/rsm/scsi/include/commands/move_medium.h"

#include <string>

#include "tarnveld/rsm/scsi/impl/commands/command_impl.h"

namespace Scsi {

namespace {

// Writes the high byte first, so 0x1001 becomes the bytes 10 01.
void Put16(std::uint8_t* at, std::uint16_t value) {
  at[0] = static_cast<std::uint8_t>(value >> 8);
  at[1] = static_cast<std::uint8_t>(value);
}

// Replaces only the chosen bit with the lowest bit of value and keeps the other seven. For
// example, value 3 on bit 1 sets bit 1, because only bit 0 of value counts.
void SetBit(std::uint8_t& byte, int bit, std::uint32_t value) {
  byte = static_cast<std::uint8_t>((byte & ~(1u << bit)) | ((value & 1u) << bit));
}

class MoveMediumCommand : public InputCommand<Commands::MoveMedium, MOVE_MEDIUM, unsigned char> {
 public:
  MoveMediumCommand() { CdbBytes()[0] = 0xA5; }

  // The transport address sits in bytes 2-3, the source in bytes 4-5 and the destination in bytes
  // 6-7. Bytes 8-11 stay zero unless written elsewhere.
  void SetSourceElementAddress(std::uint16_t address) override { Put16(CdbBytes() + 4, address); }
  void SetDestinationElementAddress(std::uint16_t address) override { Put16(CdbBytes() + 6, address); }
  void SetTransportElementAddress(std::uint16_t address) override { Put16(CdbBytes() + 2, address); }

  // Byte 1 is split so that the top three bits show as the logical unit number. The upper seven
  // bits of byte 10 are shown as reserved beside the Flip bit.
  std::string PrintCdb() const override {
    const std::uint8_t* b = CdbBytes();
    return CdbPrinter("MOVE_MEDIUM")
        .Field("OperationCode", b[0])
        .Field("Reserved1", b[1] & 0x1F)
        .Field("LogicalUnitNumber", b[1] >> 5)
        .Bytes("TransportElementAddress", b + 2, 2)
        .Bytes("SourceElementAddress", b + 4, 2)
        .Bytes("DestinationElementAddress", b + 6, 2)
        .Bytes("Reserved2", b + 8, 2)
        .Field("Flip", b[10] & 1)
        .Field("Reserved3", b[10] >> 1)
        .Field("Control", b[11])
        .str();
  }
};

class ExchangeMediaCommand : public InputCommand<Commands::ExchangeMedia, EXCHANGE_MEDIUM, unsigned char> {
 public:
  ExchangeMediaCommand() { CdbBytes()[0] = 0xA6; }

  void SetSourceElementAddress(std::uint16_t address) override { Put16(CdbBytes() + 4, address); }
  // The second destination uses bytes 8-9, which MOVE MEDIUM prints as reserved. The first
  // destination keeps the 6-7 slot of the single MOVE destination.
  void SetSecondDestinationElementAddress(std::uint16_t address) override { Put16(CdbBytes() + 8, address); }
  void SetFirstDestinationElementAddress(std::uint16_t address) override { Put16(CdbBytes() + 6, address); }
  void SetTransportElementAddress(std::uint16_t address) override { Put16(CdbBytes() + 2, address); }
  void SetFlip1(std::uint32_t value) override { SetBit(CdbBytes()[10], 0, value); }
  void SetFlip2(std::uint32_t value) override { SetBit(CdbBytes()[10], 1, value); }
  // Writes the same bytes 2-3 as SetTransportElementAddress, so either setter gives an identical
  // block.
  void SetMediumTransportAddress(std::uint16_t address) override { SetTransportElementAddress(address); }

  // Byte 10 is decoded as Flip1 in bit 0, Flip2 in bit 1 and the remaining six bits as Reserved3.
  // For example, 0xFD prints as 1, 0 and 0x3F.
  std::string PrintCdb() const override {
    const std::uint8_t* b = CdbBytes();
    return CdbPrinter("EXCHANGE_MEDIUM")
        .Field("OperationCode", b[0])
        .Field("Reserved1", b[1] & 0x1F)
        .Field("LogicalUnitNumber", b[1] >> 5)
        .Bytes("TransportElementAddress", b + 2, 2)
        .Bytes("SourceElementAddress", b + 4, 2)
        .Bytes("Destination1ElementAddress", b + 6, 2)
        .Bytes("Destination2ElementAddress", b + 8, 2)
        .Field("Flip1", b[10] & 1)
        .Field("Flip2", (b[10] >> 1) & 1)
        .Field("Reserved3", b[10] >> 2)
        .Field("Control", b[11])
        .str();
  }
};

}  // namespace

// Ownership of the new command passes to the caller.
std::unique_ptr<Commands::MoveMedium> CreateMoveMediumCommand() { return std::make_unique<MoveMediumCommand>(); }

std::unique_ptr<Commands::ExchangeMedia> CreateExchangeMediaCommand() {
  return std::make_unique<ExchangeMediaCommand>();
}

}  // namespace Scsi
