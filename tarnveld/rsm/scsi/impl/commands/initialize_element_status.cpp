/*
 * Builds the six-byte INITIALIZE ELEMENT STATUS command block with opcode 0x07. Its setters for
 * the logical unit number and the NoBarCode bit leave neighbouring bits alone. It prints the block
 * as labelled fields, and the factory returns it behind the Commands::InitializeElementStatus
 * interface.
 */
#include "tarnveld/rsm/scsi/include/commands/initialize_element_status.h"

#include <string>

#include "tarnveld/rsm/scsi/impl/commands/command_impl.h"

namespace Scsi {

namespace {

class InitializeElementStatusCommand
    : public InputCommand<Commands::InitializeElementStatus, INIT_ELEMENT_STATUS, unsigned char> {
 public:
  InitializeElementStatusCommand() { CdbBytes()[0] = 0x07; }

  void SetNoBarCode(std::uint32_t value) override {
    // NoBarCode is bit 7 of byte 5; only bit 0 of value is used, so 2 clears it.
    CdbBytes()[5] = static_cast<std::uint8_t>((CdbBytes()[5] & 0x7F) | ((value & 1u) << 7));
  }

  void SetLogicalUnitNumber(std::uint32_t value) override {
    // The logical unit number fills bits 5 to 7 of byte 1, so 9 is cut to 1 and becomes 0x20.
    CdbBytes()[1] = static_cast<std::uint8_t>((CdbBytes()[1] & 0x1F) | ((value & 7u) << 5));
  }

  std::string PrintCdb() const override {
    const std::uint8_t* b = CdbBytes();
    std::string text = CdbPrinter("INIT_ELEMENT_STATUS")
                           .Field("OperationCode", b[0])
                           .Field("Reserved1", b[1] & 0x1F)
                           .Field("LogicalUnitNubmer", b[1] >> 5)
                           .Bytes("Reserved2", b + 2, 3)
                           .Field("Reserved3", b[5] & 0x7F)
                           .Field("NoBarCode", b[5] >> 7)
                           .str();
    text.pop_back();  // this text ends right after the last value
    return text;
  }
};

}  // namespace

std::unique_ptr<Commands::InitializeElementStatus> CreateInitializeElementStatusCommand() {
  return std::make_unique<InitializeElementStatusCommand>();
}

}  // namespace Scsi
