/*
 * Builds the REPORT DENSITY SUPPORT command block (operation 0x44), asking either for density
 * descriptors or for medium type descriptors, and turns the reply into lists and text. Both
 * command classes share DencityCommand, which sets up the CDB and the buffer. Split cuts the
 * buffer into a 4-byte header, the whole 52- or 56-byte descriptors that both the announced length
 * and the buffer allow, and a remainder. The getters and PrintData all work from that split.
 * AdjustAllocationLength runs a 4096-byte probe first and then resizes this command's transfer.
 */
#include <algorithm>
#include <cstdio>
#include <sstream>

#include "core/common/messages.h"
#include "tarnveld/rsm/scsi/impl/commands/command_impl.h"
#include "tarnveld/rsm/scsi/include/commands/report_density_support.h"

namespace Scsi {

struct REPORT_DENSITY_SUPPORT {
  std::uint8_t bytes[10];
};
struct DENSITY_SUPPORT_HEADER {
  std::uint8_t bytes[4];
};

namespace {

constexpr Common::SourceFile kSource{"tarnveld/rsm/scsi/impl/commands/report_dencity_support", 0x65C67BB0D60D5441ULL};
constexpr std::size_t kDensityDescriptor = 52;
constexpr std::size_t kMediumTypeDescriptor = 56;
constexpr std::size_t kHeader = 4;
// The allocation the probe in AdjustAllocationLength uses, and also the least transfer length it
// sets afterwards.
constexpr dword kProbeLength = 4096;

// Big-endian readers. Text keeps all n bytes, so padding and zeros stay in the string.
std::uint32_t Get16(const std::uint8_t* p) { return (p[0] << 8) | p[1]; }
std::uint32_t Get24(const std::uint8_t* p) { return (p[0] << 16) | (p[1] << 8) | p[2]; }
std::uint32_t Get32(const std::uint8_t* p) { return (std::uint32_t{p[0]} << 24) | Get24(p + 1); }
std::string Text(const std::uint8_t* p, std::size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

// The reply split into its header, its complete descriptors and what follows them.
struct ParsedDensitySupportData {
  const std::uint8_t* header = nullptr;
  std::vector<const std::uint8_t*> descriptors;
  const std::uint8_t* remainder = nullptr;
  std::uint64_t remainderLength = 0;
};

// Takes t as the smaller of data.length and the buffer size, so no read goes past the buffer.
// Descriptors are taken only when the announced length fits in t, covers at least one descriptor,
// and t holds the header plus one descriptor. Example: t 4096, available 106 and size 52 give two
// descriptors, at offsets 4 and 56, and a remainder of 4096 - 4 - 104 = 3988 bytes.
ParsedDensitySupportData Split(const CommandBuffer& data, std::size_t size) {
  ParsedDensitySupportData parsed;
  const std::uint64_t t = std::min<std::uint64_t>(data.length, data.bytes.size());
  const std::uint8_t* d = data.bytes.data();
  // Under four bytes there is no header, so everything is remainder. An empty buffer gives a null
  // remainder pointer.
  if (t <= 3) {
    parsed.remainderLength = t;
    parsed.remainder = t ? d : nullptr;
    return parsed;
  }
  parsed.header = d;
  const std::uint64_t available = Get16(d);
  // k rounds down. An announced 51 with size 52 gives no descriptor, and all bytes after the
  // header become remainder.
  const std::uint64_t k = available / size;
  if (available <= t && k != 0 && t >= kHeader + size) {
    for (std::uint64_t i = 0; i < k && kHeader + (i + 1) * size <= t; ++i)
      parsed.descriptors.push_back(d + kHeader + i * size);
  }
  // The remainder is every byte that is neither header nor a taken descriptor, including bytes the
  // device never announced.
  parsed.remainderLength = t - kHeader - size * parsed.descriptors.size();
  parsed.remainder = parsed.remainderLength ? d + kHeader + size * parsed.descriptors.size() : nullptr;
  return parsed;
}

// Bytes as the byte-array form writes them, without brackets.
std::string ByteForm(const std::uint8_t* p, std::size_t n) {
  // Each byte is written as 0x%02X. A byte above 0x1F is followed by its character in parentheses,
  // then every byte gets a space: 'L' gives '0x4C(L) ' and zero gives '0x00 '.
  std::string text;
  char buf[8];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, "0x%02X", p[i]);
    text += buf;
    if (p[i] > 0x1F) {
      text += '(';
      text += static_cast<char>(p[i]);
      text += ')';
    }
    text += ' ';
  }
  return text;
}

std::string Hex2(unsigned v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02X", v & 0xFF);
  return buf;
}

const char* Bool(bool v) { return v ? "true" : "false"; }

void PrintHeader(std::ostream& out, const std::uint8_t* h) {
  out << "DENSITY_SUPPORT_HEADER\n{\n  AvailableDensitySupportLength:" << Get16(h)
      << "\n  Reserved:" << ByteForm(h + 2, 2) << "\n}\n";
}

// Follows the 52-byte layout. Byte 2 holds the flags: bit 0 length valid, bits 1-4 reserved, bit 5
// default, bit 6 duplicated, bit 7 write ok. Bytes 3-4 hold the descriptor length.
void PrintDensity(std::ostream& out, const std::uint8_t* d) {
  out << "DENSITY_SUPPORT_DESCRIPTOR\n{\n"
      << "  PrimaryDensityCode:" << Hex2(d[0]) << "\n"
      << "  SecondaryDensityCode:" << Hex2(d[1]) << "\n"
      << "  DescriptorLengthValid:" << Bool(d[2] & 0x01) << "\n"
      << "  Reserved:" << Hex2((d[2] >> 1) & 0x0F) << "\n"
      << "  Default:" << Bool(d[2] & 0x20) << "\n"
      << "  Duplicated:" << Bool(d[2] & 0x40) << "\n"
      << "  WriteToMediaOk:" << Bool(d[2] & 0x80) << "\n"
      << "  DescriptorLength:" << Get16(d + 3) << "\n"
      << "  BitsPerMm:" << Get24(d + 5) << "\n"
      << "  MediaWidth:" << Get16(d + 8) << "\n"
      << "  Tracks:" << Get16(d + 10) << "\n"
      << "  Capacity:" << Get32(d + 12) << "\n"
      << "  AssigningOrganization:" << ByteForm(d + 16, 8) << "\n"
      << "  DensityName:" << ByteForm(d + 24, 8) << "\n"
      << "  Description:" << ByteForm(d + 32, 20) << "\n"
      << "}\n";
}

// All nine density code bytes are printed, whatever count byte 4 gives.
void PrintMediumType(std::ostream& out, const std::uint8_t* d) {
  out << "MEDIUM_TYPE_DESCRIPTOR\n{\n"
      << "  MediumType:" << Hex2(d[0]) << "\n"
      << "  NumberOfDensityCodes:" << unsigned{d[4]} << "\n"
      << "  PrimaryDensityCodes:" << ByteForm(d + 5, 9) << "\n"
      << "  MediaWidth:" << Get16(d + 14) << "\n"
      << "  MediumLength:" << Get16(d + 16) << "\n"
      << "  AssigningOrganization:" << ByteForm(d + 20, 8) << "\n"
      << "  MediumTypeName:" << ByteForm(d + 28, 8) << "\n"
      << "  Description:" << ByteForm(d + 36, 20) << "\n"
      << "}\n";
}

[[noreturn]] void ThrowInvalidReply(const char* function, std::uint32_t line) {
  throw Common::Error(kErrorInvalidDensity, Common::MessageId::ScsiInvalidDensityReply, kSource.At(function, line));
}

// What both commands share: the CDB, the split of the reply and its text.
template <typename Base>
class DencityCommand : public Base {
 public:
  // The length is cut to 16 bits, and the buffer is at least the header. The density command asks
  // for the whole buffer, while the medium type command asks for the cut length alone. With 2, the
  // density CDB asks for 4 and the medium type CDB for 2, and both buffers hold 4. With 0x10010,
  // both get 16.
  DencityCommand(dword dataLength, bool mediumType) {
    const dword length = dataLength & 0xFFFF;
    const dword buffer = std::max<dword>(length, kHeader);
    const dword allocation = mediumType ? length : buffer;
    std::uint8_t* b = this->CdbBytes();
    b[0] = 0x44;
    // Bit 1 of CDB byte 1 selects medium types. PrintData reads this bit back to pick the
    // descriptor size.
    if (mediumType) b[1] |= 0x02;
    SetAllocation(allocation);
    this->data_ = CommandBuffer(buffer);
  }

  // Replaces only bit 0 with the low bit of value. So 2 clears it, and the medium type bit is
  // kept.
  void SetMedia(dword value) override {
    this->CdbBytes()[1] = static_cast<std::uint8_t>((this->CdbBytes()[1] & ~1u) | (value & 1u));
  }

  std::string PrintCdb() const override {
    const std::uint8_t* b = this->CdbBytes();
    return CdbPrinter("REPORT_DENSITY_SUPPORT")
        .Field("OperationCode", b[0])
        .Field("Media", b[1] & 1)
        .Field("MediaType", (b[1] >> 1) & 1)
        .Field("Reserved1", b[1] >> 2)
        .Bytes("Reserved2", b + 2, 5)
        .Bytes("AllocationLength", b + 7, 2)
        .Field("Control", b[9])
        .str();
  }

  // Prints the same split the getters use, so it prints even a reply that would make a getter
  // throw.
  std::string PrintData() const override {
    const bool mediumTypes = (this->CdbBytes()[1] & 0x02) != 0;
    ParsedDensitySupportData parsed = Split(this->data_, mediumTypes ? kMediumTypeDescriptor : kDensityDescriptor);
    std::ostringstream out;
    if (parsed.header) PrintHeader(out, parsed.header);
    for (const std::uint8_t* d : parsed.descriptors) mediumTypes ? PrintMediumType(out, d) : PrintDensity(out, d);
    out << "RemainData " << parsed.remainderLength << "bytes: ["
        << (parsed.remainder ? ByteForm(parsed.remainder, parsed.remainderLength) : std::string()) << "]\n";
    return out.str();
  }

 protected:
  // Writes CDB bytes 7-8, high byte first. Any bits above 16 are dropped.
  void SetAllocation(dword length) {
    this->CdbBytes()[7] = static_cast<std::uint8_t>(length >> 8);
    this->CdbBytes()[8] = static_cast<std::uint8_t>(length);
  }
};

using DensityBase = InputCommand<Commands::ReportDencitySupport, REPORT_DENSITY_SUPPORT, DENSITY_SUPPORT_HEADER>;
using MediumTypeBase = InputCommand<Commands::ReportMediumTypeSupport, REPORT_DENSITY_SUPPORT, DENSITY_SUPPORT_HEADER>;

class ReportDencitySupportCommand : public DencityCommand<DensityBase> {
 public:
  explicit ReportDencitySupportCommand(dword dataLength) : DencityCommand(dataLength, false) {}

  // Throws only when no whole descriptor was found and bytes remain. A buffer of exactly the
  // header gives an empty list.
  std::vector<DensityInfo> GetDencities() override {
    ParsedDensitySupportData parsed = Split(data_, kDensityDescriptor);
    if (parsed.descriptors.empty() && parsed.remainderLength != 0) ThrowInvalidReply("GetDencities", 335);
    std::vector<DensityInfo> list;
    for (const std::uint8_t* d : parsed.descriptors) {
      DensityInfo info;
      info.PrimaryDensityCode = d[0];
      info.SecondaryDensityCode = d[1];
      info.WriteToMediaOk = (d[2] & 0x80) != 0;
      info.Default = (d[2] & 0x20) != 0;
      info.BitsPerMm = Get24(d + 5);
      info.MediaWidth = static_cast<std::uint16_t>(Get16(d + 8));
      info.Tracks = static_cast<std::uint16_t>(Get16(d + 10));
      info.Capacity = Get32(d + 12);
      info.AssigningOrganization = Text(d + 16, 8);
      info.DensityName = Text(d + 24, 8);
      info.Description = Text(d + 32, 20);
      list.push_back(std::move(info));
    }
    return list;
  }

  // Probes with this command's media bit and returns the probe's result; if that result has sense,
  // nothing here changes. Otherwise the transfer becomes the announced length plus 4, and at least
  // 4096. For example, 10000 gives 10004, which is 0x27 0x14 in CDB bytes 7-8. The buffer only
  // ever grows.
  Result::AutoPtr AdjustAllocationLength(Device& device, dword timeoutSeconds) override {
    ReportDencitySupportCommand probe(kProbeLength);
    probe.SetMedia(CdbBytes()[1] & 1);
    Result::AutoPtr result = probe.Execute(device, timeoutSeconds);
    if (result->HasSense()) return result;
    const dword size = (Get16(probe.data_.bytes.data()) + kHeader) & 0xFFFF;
    const dword length = std::max(size, kProbeLength);
    data_.length = length;
    SetAllocation(length);
    if (data_.bytes.size() < length) data_.bytes.resize(length, 0);
    return result;
  }
};

class ReportMediumTypeSupportCommand : public DencityCommand<MediumTypeBase> {
 public:
  explicit ReportMediumTypeSupportCommand(dword dataLength) : DencityCommand(dataLength, true) {}

  std::vector<MediaInfo> GetMediumTypes() override {
    ParsedDensitySupportData parsed = Split(data_, kMediumTypeDescriptor);
    if (parsed.descriptors.empty() && parsed.remainderLength != 0) ThrowInvalidReply("GetMediumTypes", 382);
    std::vector<MediaInfo> list;
    for (const std::uint8_t* d : parsed.descriptors) list.push_back(ToMediaInfo(d));
    return list;
  }

 private:
  // Byte 4, the count of density codes, may not exceed the nine code slots. All nine code bytes
  // are then copied, whatever the count.
  static MediaInfo ToMediaInfo(const std::uint8_t* d) {
    if (d[4] > 9) ThrowInvalidReply("ToMediaInfo", 256);
    MediaInfo info;
    info.MediumType = d[0];
    std::copy(d + 5, d + 14, info.PrimaryDensityCodes.begin());
    info.MediaWidth = static_cast<std::uint16_t>(Get16(d + 14));
    info.MediumLength = static_cast<std::uint16_t>(Get16(d + 16));
    info.AssigningOrganization = Text(d + 20, 8);
    info.MediumTypeName = Text(d + 28, 8);
    info.Description = Text(d + 36, 20);
    return info;
  }
};

}  // namespace

std::unique_ptr<Commands::ReportDencitySupport> CreateReportDencitySupportCommand(dword dataLength) {
  return std::make_unique<ReportDencitySupportCommand>(dataLength);
}

std::unique_ptr<Commands::ReportMediumTypeSupport> CreateReportMediumTypeSupportCommand(dword dataLength) {
  return std::make_unique<ReportMediumTypeSupportCommand>(dataLength);
}

}  // namespace Scsi
