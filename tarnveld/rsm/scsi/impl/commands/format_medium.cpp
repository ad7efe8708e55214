/*
 * Builds the six-byte FORMAT MEDIUM command block with opcode 0x04, sets its Immediate and Format
 * fields without touching other bits, and prints it field by field; CreateFormatCommand returns it
 * behind the Commands::Format interface.
 */
#include "tarnveld/rsm/scsi/include/commands/format_medium.h"

#include <string>

#include "tarnveld/rsm/scsi/impl/commands/command_impl.h"

namespace Scsi {

namespace {

class FormatCommand : public InputCommand<Commands::Format, FORMAT_MEDIUM, unsigned char> {
 public:
  FormatCommand() { CdbBytes()[0] = 0x04; }

  void SetImmediate(std::uint32_t value) override {
    CdbBytes()[1] = static_cast<std::uint8_t>((CdbBytes()[1] & ~1u) | (value & 1u));
  }

  void SetFormat(std::uint32_t value) override {
    // Format is the low four bits of byte 2, and the high four bits stay, so with 0xA0 there
    // SetFormat(0x35) leaves 0xA5.
    CdbBytes()[2] = static_cast<std::uint8_t>((CdbBytes()[2] & 0xF0) | (value & 0x0F));
  }

  std::string PrintCdb() const override {
    const std::uint8_t* b = CdbBytes();
    return CdbPrinter("FORMAT MEDIUM")
        .Field("OperationCode", b[0])
        .Field("Immediate", b[1] & 1)
        .Field("Reserved1", b[1] >> 1)
        .Field("Format", b[2] & 0x0F)
        .Field("Reserved2", b[2] >> 4)
        .Bytes("Reserved3", b + 3, 2)
        .Field("Control", b[5])
        .str();
  }
};

}  // namespace

std::unique_ptr<Commands::Format> CreateFormatCommand() { return std::make_unique<FormatCommand>(); }

}  // namespace Scsi
