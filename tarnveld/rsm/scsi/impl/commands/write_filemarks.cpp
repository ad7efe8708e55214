/*
 * Builds the 6-byte WRITE FILEMARKS CDB with operation code 0x10, which has no data buffer.
 * SetImmediate changes only bit 0 of byte 1, and SetFilemarkCount writes a 24-bit big-endian
 * count. PrintCdb shows Immediate as true or false and the count as eight hex digits.
 */
#include "tarnveld/rsm/scsi/include/commands/write_filemarks.h"

#include <cstdio>
#include <string>

#include "tarnveld/rsm/scsi/impl/commands/command_impl.h"

namespace Scsi {

namespace {

class WriteFilemarksCommand : public InputCommand<Commands::WriteFilemarks, WRITE_FILEMARKS, unsigned char> {
 public:
  WriteFilemarksCommand() { CdbBytes()[0] = 0x10; }

  void SetImmediate(std::uint32_t value) override {
    CdbBytes()[1] = static_cast<std::uint8_t>((CdbBytes()[1] & ~1u) | (value & 1u));
  }

  void SetFilemarkCount(std::uint32_t count) override {
    // Only the low 24 bits fit in bytes 2-4; 0xAB123456 becomes 0x12 0x34 0x56.
    CdbBytes()[2] = static_cast<std::uint8_t>(count >> 16);
    CdbBytes()[3] = static_cast<std::uint8_t>(count >> 8);
    CdbBytes()[4] = static_cast<std::uint8_t>(count);
  }

  std::string PrintCdb() const override {
    const std::uint8_t* b = CdbBytes();
    char count[16];
    // The count is rebuilt from bytes 2-4, so its top two hex digits always print as 00.
    std::snprintf(count, sizeof count, "0x%08X", static_cast<unsigned>((b[2] << 16) | (b[3] << 8) | b[4]));
    return CdbPrinter("WRITE_FILEMARKS")
        .Field("OperationCode", b[0])
        .Line(std::string("Immediate: ") + ((b[1] & 1) ? "true" : "false"))
        .Line(std::string("FilemarkCount: ") + count)
        .Field("Control", b[5])
        .str();
  }
};

}  // namespace

std::unique_ptr<Commands::WriteFilemarks> CreateWriteFilemarksCommand() {
  return std::make_unique<WriteFilemarksCommand>();
}

}  // namespace Scsi
