/*
 * Builds the REPORT SUPPORTED OPERATION CODES block (0xA3, service action 0x0C) and parses its
 * reply. The reporting option in CDB byte 2 decides how the reply is read. Option 0 gives a list
 * of 8-byte command descriptors, each optionally followed by a 12-byte timeouts descriptor.
 * Options 1 and 2 give one command's support value, its CDB usage data and optional timeouts.
 * Other options give nothing.
 */
#include <string>

#include "core/common/assert.h"
#include "tarnveld/rsm/scsi/impl/commands/command_impl.h"
#include "tarnveld/rsm/scsi/include/commands/report_supported_operations.h"

namespace Scsi {

struct REPORT_SUPPORTED_OPERATION_CODES {
  std::uint8_t bytes[12];
};
struct RSOC_ALL_COMMANDS_DATA {
  std::uint8_t bytes[4];
};

namespace {

constexpr const char* kPath = "tarnveld/rsm/scsi/impl/commands/request_supported_opcodes";
constexpr std::size_t kTimeoutsDescriptorLength = 12;
constexpr std::size_t kCommandDescriptorLength = 8;

std::uint32_t Get16(const std::uint8_t* p) { return (p[0] << 8) | p[1]; }
std::uint32_t Get32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

void TakeTimeouts(SupportedOperation& op, const std::uint8_t* descriptor) {
  op.NominalTimeout = Get32(descriptor + 4);
  op.RecommendedTimeout = Get32(descriptor + 8);
}

class ReportSupportedOperationsImpl : public InputCommand<Commands::ReportSupportedOperations,
                                                          REPORT_SUPPORTED_OPERATION_CODES, RSOC_ALL_COMMANDS_DATA> {
 public:
  explicit ReportSupportedOperationsImpl(dword dataLength) {
    std::uint8_t* b = CdbBytes();
    b[0] = 0xA3;
    b[1] = 0x0C;
    // A four-byte allocation, high byte first. The buffer is the same size.
    for (int i = 0; i < 4; ++i) b[6 + i] = static_cast<std::uint8_t>(dataLength >> (24 - 8 * i));
    data_ = CommandBuffer(dataLength);
  }

  void SetRctd(dword value) override {
    // RCTD is bit 7. The reporting options in bits 0-2 are kept.
    CdbBytes()[2] = static_cast<std::uint8_t>((CdbBytes()[2] & 0x7F) | ((value & 1) << 7));
  }
  void SetReportingOptions(dword value) override {
    CdbBytes()[2] = static_cast<std::uint8_t>((CdbBytes()[2] & ~0x07u) | (value & 0x07));
  }
  void SetRequestedOperationCode(dword value) override { CdbBytes()[3] = static_cast<std::uint8_t>(value); }
  void SetRequestedServiceAction(dword value) override {
    CdbBytes()[4] = static_cast<std::uint8_t>(value >> 8);
    CdbBytes()[5] = static_cast<std::uint8_t>(value);
  }

  std::vector<SupportedOperation> GetSupportedOperations() override {
    const unsigned options = CdbBytes()[2] & 0x07;
    if (options == 0) return AllCommands();
    if (options == 1 || options == 2) return OneCommand(options);
    return {};
  }

  std::string PrintCdb() const override {
    const std::uint8_t* b = CdbBytes();
    return CdbPrinter("SCSIOP_MAINTENANCE_IN")
        .Field("OperationCode", b[0])
        .Field("ServiceAction", b[1] & 0x1F)
        .Field("Reserved", b[1] >> 5)
        .Field("ReportingOptions", b[2] & 0x07)
        .Field("Reserved1", (b[2] >> 3) & 0x0F)
        .Field("RCTD", b[2] >> 7)
        .Field("RequestedOperationCode", b[3])
        .Bytes("RequestedServiceAction", b + 4, 2)
        .Line(AllocationLine(b + 6))
        .Field("Reserved2", b[10])
        .Field("Control", b[11])
        .str();
  }

 private:
  // The allocation length is four bytes but keeps its two-element label.
  static std::string AllocationLine(const std::uint8_t* bytes) {
    std::string text = CdbPrinter("").Bytes("AllocationLength", bytes, 4).str();
    text = text.substr(text.find('\n') + 1);  // drop the title line
    text.replace(text.find("[4]"), 3, "[2]");
    text.pop_back();  // Line adds the newline
    return text;
  }

  std::vector<SupportedOperation> AllCommands() const {
    std::vector<SupportedOperation> list;
    // Needs the 4-byte header plus one 8-byte descriptor. u then clips the buffer to the announced
    // list length. Example: an announced 16 gives u = 20, so the loop takes descriptors at offsets
    // 4 and 12 and stops, since 28 exceeds 20.
    const std::uint64_t t = data_.length;
    if (data_.bytes.empty() || t <= 11) return list;
    const std::uint8_t* d = data_.bytes.data();
    const std::uint64_t u = std::min<std::uint64_t>(t, std::uint64_t{4} + Get32(d));
    if (u <= 11) return list;
    std::uint64_t descriptor = 4;
    std::uint64_t end = 12;
    for (;;) {
      const std::uint8_t* c = d + descriptor;
      SupportedOperation op;
      // Bit 1 of byte 5 means a 12-byte timeouts descriptor follows. If it does not fit, this
      // command is dropped and the list ends.
      if (c[5] & 0x02) {
        if (u < end + kTimeoutsDescriptorLength) break;
        TakeTimeouts(op, d + end);
        end += kTimeoutsDescriptorLength;
      }
      op.OperationCode = c[0];
      // Bit 0 of byte 5 marks a valid service action.
      op.ServiceAction = (c[5] & 0x01) ? Get16(c + 2) : 0;
      list.push_back(std::move(op));
      // The next descriptor is read only when all of its 8 bytes lie within u.
      if (u < end + kCommandDescriptorLength) break;
      descriptor = end;
      end += kCommandDescriptorLength;
    }
    return list;
  }

  std::vector<SupportedOperation> OneCommand(unsigned options) const {
    const std::uint64_t t = data_.length;
    if (data_.bytes.empty() || t <= 3) return {};
    const std::uint8_t* d = data_.bytes.data();
    const std::uint8_t* b = CdbBytes();
    SupportedOperation op;
    // The operation code and service action come from the request, not the reply. Only option 2
    // carries a service action.
    op.OperationCode = b[3];
    op.ServiceAction = options == 2 ? Get16(b + 4) : 0;
    // SUPPORT 000b (no data about the command) and 001b (not supported) carry no CDB.
    const unsigned support = d[1] & 0x07;
    if (support <= 1) return {op};
    // Bytes 2-3 give the CDB size. If the buffer is too short for it, the command is returned
    // without usage data or timeouts.
    const std::uint64_t size = Get16(d + 2);
    if (t >= size + 4) {
      // A supported command always has a CDB; report a device that says otherwise and go on.
      if (size == 0) Common::OnAssertionFailed("response.CdbSize", kPath, 210);
      op.CdbUsageData.assign(d + 4, d + 4 + size);
      // Bit 7 of byte 1 marks a timeouts descriptor after the CDB usage data. It is read only if
      // it fits.
      if ((d[1] & 0x80) && t >= size + 4 + kTimeoutsDescriptorLength) TakeTimeouts(op, d + 4 + size);
    }
    return {op};
  }
};

}  // namespace

std::unique_ptr<Commands::ReportSupportedOperations> CreateReportSupportedOperationsCommand(dword dataLength) {
  return std::make_unique<ReportSupportedOperationsImpl>(dataLength);
}

}  // namespace Scsi
