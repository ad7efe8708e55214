/*
 * Builds the 6-byte CDB with operation code 0x1B in three layouts, one for tape drives (SSC), one
 * for changers (SMC) and one for block devices (SBC), behind the public StartStopOn* interfaces.
 * Each constructor writes the operation code, and each setter rewrites only its own bits through
 * SetBits, so setters can be called in any order and repeated. PrintCdb reads the bytes back into
 * named fields through CdbPrinter, including the reserved bits, so stray bits show up in the text.
 */
#include "tarnveld/rsm/scsi/include/commands/start_stop.h"

#include <cstdio>
#include <string>

#include "tarnveld/rsm/scsi/impl/commands/command_impl.h"

namespace Scsi {

// Three structs with the same six bytes, one per layout, each given as the CDB type to its own
// InputCommand instantiation.
struct START_STOP_SSC {
  std::uint8_t bytes[6];
};
struct START_STOP_SMC {
  std::uint8_t bytes[6];
};
struct START_STOP_SBC {
  std::uint8_t bytes[6];
};

namespace {

constexpr std::uint8_t kOperationCode = 0x1B;

// Stores `value` masked by `mask` at bit `shift` of `byte`, keeping the other bits.
void SetBits(std::uint8_t& byte, unsigned shift, unsigned mask, std::uint32_t value) {
  // Clears the field, then ORs in the masked value. Example: byte 0x07 with shift 4, mask 0x0F and
  // value 0x1A keeps 0x07 and adds 0xA0, giving 0xA7; the value's bits above the mask are dropped.
  byte = static_cast<std::uint8_t>((byte & ~(mask << shift)) | ((value & mask) << shift));
}

// A two-byte field listed as the byte-array form does, but without brackets.
std::string TwoBytesLine(const char* label, const std::uint8_t* bytes) {
  // Each byte is printed as "0xNN", then its character in parentheses if it is above 0x1F, then a
  // space, so the line ends with a trailing space; 0x12 0x34 prints as "0x12 0x34(4) ".
  std::string line = label;
  for (int i = 0; i < 2; ++i) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02X", bytes[i]);
    line += buf;
    if (bytes[i] > 0x1F) {
      line += '(';
      line += static_cast<char>(bytes[i]);
      line += ')';
    }
    line += ' ';
  }
  return line;
}

class StartStopOnSscCommand : public InputCommand<Commands::StartStopOnSsc, START_STOP_SSC, unsigned char> {
 public:
  StartStopOnSscCommand() { CdbBytes()[0] = kOperationCode; }

  // Tape layout: Immediate is bit 0 of byte 1; Load, Reten, Eot and Hold are bits 0-3 of byte 4.
  void SetImmediate(std::uint32_t value) override { SetBits(CdbBytes()[1], 0, 1, value); }
  void SetLoad(std::uint32_t value) override { SetBits(CdbBytes()[4], 0, 1, value); }
  void SetReten(std::uint32_t value) override { SetBits(CdbBytes()[4], 1, 1, value); }
  void SetEot(std::uint32_t value) override { SetBits(CdbBytes()[4], 2, 1, value); }
  void SetHold(std::uint32_t value) override { SetBits(CdbBytes()[4], 3, 1, value); }

  std::string PrintCdb() const override {
    const std::uint8_t* b = CdbBytes();
    return CdbPrinter("START_STOP")
        .Field("OperationCode", b[0])
        .Field("Immediate", b[1] & 1)
        .Field("Reserved1", b[1] >> 1)
        .Line(TwoBytesLine("Reserved2[2]: ", b + 2))
        .Field("Load", b[4] & 1)
        .Field("Reten", (b[4] >> 1) & 1)
        .Field("Eot", (b[4] >> 2) & 1)
        .Field("Hold", (b[4] >> 3) & 1)
        .Field("Reserved3", b[4] >> 4)
        .Field("Control", b[5])
        .str();
  }
};

class StartStopOnSmcCommand : public InputCommand<Commands::StartStopOnSmc, START_STOP_SMC, unsigned char> {
 public:
  StartStopOnSmcCommand() { CdbBytes()[0] = kOperationCode; }

  // The element address is big-endian in bytes 2-3; 0x1234 puts 0x12 in byte 2 and 0x34 in byte 3.
  void SetElementAddress(std::uint16_t address) override {
    CdbBytes()[2] = static_cast<std::uint8_t>(address >> 8);
    CdbBytes()[3] = static_cast<std::uint8_t>(address);
  }
  void SetImmediate(std::uint32_t value) override { SetBits(CdbBytes()[1], 0, 1, value); }
  // Changer layout: Start is bit 0 and LoadEject is bit 1 of byte 4, the reverse order of setter
  // declaration.
  void SetLoadEject(std::uint32_t value) override { SetBits(CdbBytes()[4], 1, 1, value); }
  void SetStart(std::uint32_t value) override { SetBits(CdbBytes()[4], 0, 1, value); }

  std::string PrintCdb() const override {
    const std::uint8_t* b = CdbBytes();
    return CdbPrinter("START_STOP")
        .Field("OperationCode", b[0])
        .Field("Immediate", b[1] & 1)
        .Field("Reserved1", (b[1] >> 1) & 0x0F)
        .Field("LogicalUnitNumber", b[1] >> 5)
        .Line(TwoBytesLine("ElementAddress[2]: ", b + 2))
        .Field("Start", b[4] & 1)
        .Field("LoadEject", (b[4] >> 1) & 1)
        .Field("Reserved3", b[4] >> 2)
        .Field("Control", b[5])
        .str();
  }
};

class StartStopOnSbcCommand : public InputCommand<Commands::StartStopOnSbc, START_STOP_SBC, unsigned char> {
 public:
  StartStopOnSbcCommand() { CdbBytes()[0] = kOperationCode; }

  void SetImmed(std::uint32_t value) override { SetBits(CdbBytes()[1], 0, 1, value); }
  // PowerCondition is the high nibble of byte 4, so the bits 0-2 set by Start, LoadEject and
  // NoFlush survive it.
  void SetPowerCondition(std::uint32_t value) override { SetBits(CdbBytes()[4], 4, 0x0F, value); }
  // PowerConditionModifier is the low nibble of byte 3; the high nibble is reserved and is left as
  // it was.
  void SetPowerConditionModifier(std::uint32_t value) override { SetBits(CdbBytes()[3], 0, 0x0F, value); }
  void SetStart(std::uint32_t value) override { SetBits(CdbBytes()[4], 0, 1, value); }
  void SetLoadEject(std::uint32_t value) override { SetBits(CdbBytes()[4], 1, 1, value); }
  void SetNoFlush(std::uint32_t value) override { SetBits(CdbBytes()[4], 2, 1, value); }

  std::string PrintCdb() const override {
    const std::uint8_t* b = CdbBytes();
    return CdbPrinter("START_STOP")
        .Field("OperationCode", b[0])
        .Field("Immed", b[1] & 1)
        .Field("Reserved1", b[1] >> 1)
        .Field("Reserved2", b[2])
        .Field("PowerConditionModifier", b[3] & 0x0F)
        .Field("Reserved3", b[3] >> 4)
        .Field("Start", b[4] & 1)
        .Field("LoadEject", (b[4] >> 1) & 1)
        .Field("NoFlush", (b[4] >> 2) & 1)
        .Field("Reserved4", (b[4] >> 3) & 1)
        .Field("PowerCondition", b[4] >> 4)
        .Field("Control", b[5])
        .str();
  }
};

}  // namespace

// Each factory hands the caller sole ownership of a new command through its public interface type.
std::unique_ptr<Commands::StartStopOnSsc> CreateStartStopOnSscCommand() {
  return std::make_unique<StartStopOnSscCommand>();
}

std::unique_ptr<Commands::StartStopOnSmc> CreateStartStopOnSmcCommand() {
  return std::make_unique<StartStopOnSmcCommand>();
}

std::unique_ptr<Commands::StartStopOnSbc> CreateStartStopOnSbcCommand() {
  return std::make_unique<StartStopOnSbcCommand>();
}

}  // namespace Scsi
