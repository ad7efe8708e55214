/*
 * Builds the REQUEST SENSE command block (operation 0x03) with a 252-byte allocation and buffer.
 * The received bytes go through ConvertSenseData for the SENSE_DATA result, and that result goes
 * through FormatSenseDescription for the text.
 */
#include "tarnveld/rsm/scsi/include/commands/request_sense.h"

#include <string>

#include "tarnveld/rsm/scsi/impl/commands/command_impl.h"

namespace Scsi {

namespace {

constexpr std::size_t kSenseBufferSize = 252;

class RequestSenseCommand : public InputCommand<Commands::RequestSense, REQUEST_SENSE, SENSE_DATA> {
 public:
  RequestSenseCommand() {
    CdbBytes()[0] = 0x03;
    // 252 fits in the one-byte allocation field as 0xFC.
    CdbBytes()[4] = static_cast<std::uint8_t>(kSenseBufferSize);
    data_ = CommandBuffer(kSenseBufferSize);
  }

  void SetUseDescriptors(std::uint32_t value) override {
    // Replaces only bit 0 with the low bit of value and keeps every other bit.
    CdbBytes()[1] = static_cast<std::uint8_t>((CdbBytes()[1] & ~1u) | (value & 1u));
  }

  SENSE_DATA GetSenseData() const override { return ConvertSenseData(data_); }

  std::string PrintCdb() const override {
    const std::uint8_t* b = CdbBytes();
    return CdbPrinter("REQUEST_SENSE")
        .Field("OperationCode", b[0])
        .Field("UseDescriptors", b[1] & 1)
        .Field("Reserved1", b[1] >> 1)
        .Bytes("Reserved2", b + 2, 2)
        .Field("AllocationLength", b[4])
        .Field("Control", b[5])
        .str();
  }

  std::string PrintData() const override { return FormatSenseDescription(GetSenseData()); }
};

}  // namespace

std::unique_ptr<Commands::RequestSense> CreateRequestSenseCommand() { return std::make_unique<RequestSenseCommand>(); }

}  // namespace Scsi
