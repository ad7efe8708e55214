/*
 * Implements the READ BLOCK LIMITS command: the CDB is operation code 0x05 with the other five
 * bytes zero. GetBlockLimits decodes the six-byte reply buffer into block limits, and PrintCdb and
 * PrintData render CDB and reply as text.
 */
#include "tarnveld/rsm/scsi/include/commands/read_block_limits.h"

#include <cstdio>
#include <string>

#include "tarnveld/rsm/scsi/impl/commands/command_impl.h"

namespace Scsi {

struct READ_BLOCK_LIMITS {
  std::uint8_t bytes[6];
};
struct BLOCK_LIMITS {
  std::uint8_t bytes[6];
};

namespace {

std::string Hex(unsigned digits, std::uint32_t value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%0*X", static_cast<int>(digits), value);
  return buf;
}

class ReadBlockLimitsCommand : public virtual InputCommand<Commands::ReadBlockLimits, READ_BLOCK_LIMITS, BLOCK_LIMITS> {
 public:
  ReadBlockLimitsCommand() {
    CdbBytes()[0] = 0x05;
    data_ = CommandBuffer(sizeof(BLOCK_LIMITS));
  }

  BlockLimits GetBlockLimits() override {
    const std::uint8_t* d = Reply();
    BlockLimits limits;
    // The low five bits are an exponent: 2 gives a granularity of 4, 31 gives 0x80000000.
    limits.Granularity = 1u << (d[0] & 0x1F);
    limits.Minimum = (d[4] << 8) | d[5];
    // Maximum is the 24-bit big-endian value in bytes 1 to 3, minimum the 16-bit value in bytes 4
    // and 5.
    limits.Maximum = (d[1] << 16) | (d[2] << 8) | d[3];
    return limits;
  }

  std::string PrintCdb() const override {
    const std::uint8_t* b = CdbBytes();
    std::string text = "READ_BLOCK_LIMITS:\n  OperationCode: " + Hex(2, b[0]) + "\n  Reserved[4]: ";
    for (int i = 1; i <= 4; ++i) {
      text += Hex(2, b[i]);
      // Reserved bytes above 0x1F are also shown as a character in parentheses.
      if (b[i] > 0x1F) {
        text += '(';
        text += static_cast<char>(b[i]);
        text += ')';
      }
      text += ' ';
    }
    return text + "\n  Control: " + Hex(2, b[5]) + "\n";
  }

  std::string PrintData() const override {
    const std::uint8_t* d = Reply();
    // Prints the raw exponent rather than the computed granularity, and the top three bits of byte
    // 0 as Reserved.
    return "BLOCK_LIMITS:\n  Granularity: " + Hex(2, d[0] & 0x1F) + "\n  Reserved: " + Hex(2, d[0] >> 5) +
           "\n  Minimum: " + Hex(4, (d[4] << 8) | d[5]) + "\n  Maximum: " + Hex(8, (d[1] << 16) | (d[2] << 8) | d[3]) +
           "\n";
  }

 private:
  // The reply bytes; the buffer always holds six (the request never shrinks it).
  const std::uint8_t* Reply() const { return data_.bytes.data(); }
};

}  // namespace

std::unique_ptr<Commands::ReadBlockLimits> CreateReadBlockLimitsCommand() {
  return std::make_unique<ReadBlockLimitsCommand>();
}

}  // namespace Scsi
