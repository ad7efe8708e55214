/*
 * Builds and decodes READ ELEMENT STATUS (operation code 0xB8) for a media changer.
 * ReadElementStatusCommand writes the 12-byte CDB and sizes its reply buffer from the number of
 * elements asked for; AdjustAllocationLength first sends a probe copy and grows the buffer to the
 * report size the device announces. ParseElementStatusData walks the reply into pages of
 * descriptors held as pointers into data_, so a parse holds only while that buffer is unchanged.
 * GetElementStatus turns those views into ElementStatus records and PrintData into text.
 * Descriptors are read with the standard layout, and drive pages that announce alternate tags but
 * yield no identifier are read again with the drive layout.
 */
#include "tarnveld/rsm/scsi/include/commands/read_element_status.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "core/common/messages.h"
#include "tarnveld/rsm/scsi/impl/commands/command_impl.h"

namespace Scsi {

struct READ_ELEMENT_STATUS {
  std::uint8_t bytes[12];
};
struct ELEMENT_STATUS_DATA_HEADER {
  std::uint8_t bytes[8];
};

namespace {

constexpr Common::SourceFile kSource{"tarnveld/rsm/scsi/impl/commands/read_element_status", 0x60D063190E44B84FULL};
constexpr std::uint64_t kHeaderLength = 8;
constexpr std::uint64_t kPageHeaderLength = 8;
// Allowance per requested element in ApplyAllocationRule: one element gets 8 + 130 = 138 bytes.
constexpr std::uint64_t kBytesPerElement = 130;
// Length of each primary and alternate volume tag field.
constexpr std::uint64_t kVolumeTagLength = 36;
constexpr std::uint64_t kT10MinimumLength = 8;  // the vendor identification at least
// Address, flags and medium type, without an identification header: what a changer without a
// barcode reader answers when asked without device identifiers.
constexpr std::uint64_t kMinimumDescriptorLength = 12;
constexpr std::uint64_t kMaxAllocationLength = 0xFFFFFF;  // the CDB field has 24 bits
// Element type codes for import/export and data transfer elements, as found in the low nibble of a
// page header.
constexpr std::uint32_t kImportExport = 3;
constexpr std::uint32_t kDataTransfer = 4;

// Big-endian readers for the two- and three-byte fields.
std::uint32_t Get16(const std::uint8_t* p) { return (p[0] << 8) | p[1]; }
std::uint32_t Get24(const std::uint8_t* p) { return (p[0] << 16) | (p[1] << 8) | p[2]; }

// Views into one descriptor of the reply; a null pointer means the field was absent or did not fit
// in the descriptor length.
struct ParsedElementDescriptor {
  const std::uint8_t* bytes = nullptr;
  const std::uint8_t* primaryTag = nullptr;
  const std::uint8_t* alternateTag = nullptr;
  const std::uint8_t* identificationHeader = nullptr;
  const std::uint8_t* t10 = nullptr;
  std::uint64_t t10Length = 0;
  const std::uint8_t* ascii = nullptr;
  const std::uint8_t* remainder = nullptr;
  std::uint64_t remainderLength = 0;
};

struct ParsedElementStatusPage {
  const std::uint8_t* header = nullptr;
  std::vector<ParsedElementDescriptor> descriptors;
};

struct ParsedElementStatusData {
  const std::uint8_t* header = nullptr;
  std::vector<ParsedElementStatusPage> pages;
};

// Records the bytes after the last recognised field; nothing when start is at or past the
// descriptor's end.
void SetRemainder(ParsedElementDescriptor& parsed, const std::uint8_t* e, std::uint64_t start, std::uint64_t length) {
  if (start >= length) return;
  parsed.remainder = e + start;
  parsed.remainderLength = length - start;
}

// The standard layout: primary tag, alternate tag, identification descriptor, remainder.
// An incomplete descriptor keeps what was found before the failing check.
ParsedElementDescriptor ParseStandardLayout(const std::uint8_t* e, std::uint64_t length, bool pv, bool av) {
  ParsedElementDescriptor parsed;
  parsed.bytes = e;
  // The fixed part (address, flags, medium type) takes the first 12 bytes.
  std::uint64_t pos = 12;
  if (pv) {
    // A primary tag that does not fit leaves only bytes set, with no remainder.
    if (length < 12 + kVolumeTagLength) return parsed;
    parsed.primaryTag = e + 12;
    pos = 12 + kVolumeTagLength;
  }
  if (av) {
    if (pos + kVolumeTagLength > length) return parsed;
    parsed.alternateTag = e + pos;
    pos += kVolumeTagLength;
  }
  // Too short for an identification header, so the rest is kept as remainder; with pv and length
  // 50, bytes 48 and 49 become a two-byte remainder.
  if (pos + 4 > length) {
    SetRemainder(parsed, e, pos, length);
    return parsed;
  }
  const std::uint8_t* header = e + pos;
  parsed.identificationHeader = header;
  const std::uint64_t d = pos + 4;
  const unsigned identifierLength = header[3];
  std::uint64_t start = d;
  // Only code set 2 identifiers with a nonzero length are decoded: type 0 as ASCII, and type 1 as
  // a T10 vendor identification of at least 8 bytes that fits.
  if (identifierLength != 0 && (header[0] & 0x0F) == 2) {
    const unsigned type = header[1] & 0x0F;
    if (type == 0) {
      // An ASCII identifier running past the descriptor returns with the header but no data and no
      // remainder, whereas a T10 identifier that does not fit leaves its bytes in the remainder.
      if (d + identifierLength > length) return parsed;
      parsed.ascii = e + d;
      start = d + identifierLength;
    } else if (type == 1 && identifierLength >= kT10MinimumLength && d + identifierLength <= length) {
      parsed.t10 = e + d;
      parsed.t10Length = identifierLength;
      start = d + identifierLength;
    }
  }
  SetRemainder(parsed, e, start, length);
  return parsed;
}

// The drive layout: some changers announce alternate tags on drive pages but leave them
// out; the identification descriptor then follows the primary tag directly. Returns
// whether it found an identifier there.
bool ParseDriveLayout(const std::uint8_t* e, std::uint64_t length, bool pv, ParsedElementDescriptor& out) {
  ParsedElementDescriptor parsed;
  parsed.bytes = e;
  std::uint64_t h = 12;
  if (pv) {
    // Needs room for the primary tag and the four-byte identification header behind it.
    if (length < 12 + kVolumeTagLength + 4) return false;
    parsed.primaryTag = e + 12;
    h = 12 + kVolumeTagLength;
  }
  if (h + 4 > length) return false;
  const std::uint8_t* header = e + h;
  const std::uint64_t d = h + 4;
  const unsigned identifierLength = header[3];
  // Any identifier this layout cannot decode returns false and leaves out untouched, so the
  // standard-layout result stands.
  if (identifierLength == 0 || (header[0] & 0x0F) != 2) return false;
  const unsigned type = header[1] & 0x0F;
  std::uint64_t start;
  if (type == 0 && d + identifierLength <= length) {
    parsed.ascii = e + d;
    start = d + identifierLength;
  } else if (type == 1 && identifierLength >= kT10MinimumLength && d + identifierLength <= length) {
    parsed.t10 = e + d;
    parsed.t10Length = identifierLength;
    start = d + identifierLength;
  } else {
    return false;
  }
  parsed.identificationHeader = header;
  SetRemainder(parsed, e, start, length);
  out = parsed;
  return true;
}

ParsedElementDescriptor ParseDescriptor(const std::uint8_t* e, std::uint64_t length, const std::uint8_t* pageHeader) {
  // Page header byte 1 bits 7 and 6 announce primary and alternate tags for every descriptor on
  // the page; the element type is the low nibble of byte 0.
  const bool pv = (pageHeader[1] & 0x80) != 0;
  const bool av = (pageHeader[1] & 0x40) != 0;
  const unsigned type = pageHeader[0] & 0x0F;
  ParsedElementDescriptor parsed = ParseStandardLayout(e, length, pv, av);
  // The second parse runs only for data transfer pages announcing alternate tags where the
  // standard layout found no identifier, and replaces parsed only when it finds one.
  if (type == kDataTransfer && av && !parsed.ascii && !parsed.t10) ParseDriveLayout(e, length, pv, parsed);
  return parsed;
}

ParsedElementStatusData ParseElementStatusData(const CommandBuffer& data) {
  ParsedElementStatusData parsed;
  // Reads no further than the transfer length or the buffer, whichever is smaller.
  const std::uint64_t total = std::min<std::uint64_t>(data.length, data.bytes.size());
  if (total < kHeaderLength) return parsed;
  const std::uint8_t* d = data.bytes.data();
  parsed.header = d;
  // Header bytes 2 and 3 give the number of elements available; zero keeps the header with no
  // pages.
  const std::uint64_t available = Get16(d + 2);
  if (available == 0) return parsed;
  std::uint64_t offset = kHeaderLength;
  std::uint64_t taken = 0;
  for (;;) {
    // Each page starts with an 8-byte header: descriptor length in bytes 2 and 3, byte count of
    // descriptors in bytes 5 to 7.
    if (offset + kPageHeaderLength > total) break;
    ParsedElementStatusPage page;
    page.header = d + offset;
    offset += kPageHeaderLength;
    const std::uint64_t byteCount = Get24(page.header + 5);
    const std::uint64_t length = Get16(page.header + 2);
    // A page with no byte count, a descriptor length below 12 or a byte count smaller than one
    // descriptor is kept without descriptors and ends the parse.
    if (byteCount == 0 || length < kMinimumDescriptorLength || byteCount / length == 0) {
      parsed.pages.push_back(std::move(page));
      break;
    }
    // For example a byte count of 260 with 52-byte descriptors gives 5 descriptors.
    const std::uint64_t count = byteCount / length;
    // A reply cut short by the buffer keeps only the descriptors that fit whole.
    while (page.descriptors.size() < count && offset + length <= total) {
      page.descriptors.push_back(ParseDescriptor(d + offset, length, page.header));
      offset += length;
    }
    const std::size_t got = page.descriptors.size();
    parsed.pages.push_back(std::move(page));
    // A page that yielded nothing ends the walk, as does reaching the header's element count
    // summed over all pages.
    if (got == 0) break;
    taken += got;
    if (taken >= available) break;
  }
  return parsed;
}

// Bytes up to the first zero byte, at most `n`.
std::string Field(const std::uint8_t* p, std::size_t n) {
  const std::uint8_t* end = std::find(p, p + n, 0);
  return std::string(reinterpret_cast<const char*>(p), end - p);
}

// The T10 vendor identification: vendor bytes 0-7, product 8-23, serial from 24 to the
// identifier's end, whatever its length (at least 8).
struct T10Identity {
  std::string vendor, product, serial;
};
T10Identity ReadT10(const std::uint8_t* t10, std::uint64_t length) {
  T10Identity id;
  id.vendor = Field(t10, 8);
  // The product field is clamped to the identifier: a 20-byte identifier gives a 12-byte product
  // and no serial.
  if (length > 8) id.product = Field(t10 + 8, std::min<std::uint64_t>(length, 24) - 8);
  if (length > 24) id.serial = Field(t10 + 24, length - 24);
  return id;
}

std::string Hex(int digits, std::uint32_t value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%0*X", digits, value);
  return buf;
}

const char* Bool(unsigned v) { return v ? "true" : "false"; }

void PrintDescriptor(std::ostream& out, const ParsedElementDescriptor& p, std::uint32_t type) {
  out << "  ELEMENT_STATUS_DESCRIPTOR\n  {\n";
  if (const std::uint8_t* e = p.bytes) {
    out << "    ElementAddress: " << Hex(4, Get16(e)) << "\n";
    out << "    Full: " << Bool(e[2] & 0x01) << "\n";
    // Import/export elements use every bit of the flags byte; for other types bits 4 to 7 print as
    // one number.
    if (type == kImportExport) {
      out << "    ImpExp: " << Bool(e[2] & 0x02) << "\n"
          << "    Except: " << Bool(e[2] & 0x04) << "\n"
          << "    Access: " << Bool(e[2] & 0x08) << "\n"
          << "    ExeNab: " << Bool(e[2] & 0x10) << "\n"
          << "    IneNab: " << Bool(e[2] & 0x20) << "\n"
          << "    Cmc: " << Bool(e[2] & 0x40) << "\n"
          << "    Oir: " << Bool(e[2] & 0x80) << "\n";
    } else {
      out << "    Reserved1: " << Bool(e[2] & 0x02) << "\n"
          << "    Except: " << Bool(e[2] & 0x04) << "\n"
          << "    Access: " << Bool(e[2] & 0x08) << "\n"
          << "    Reserved2: " << (e[2] >> 4) << "\n";
    }
    // The medium type is the low three bits of descriptor byte 9.
    out << "    MediumType: " << (e[9] & 0x07) << "(" << GetMediumTypeName(e[9] & 0x07) << ")\n";
  }
  if (p.primaryTag) out << "    PVolTag: \"" << Field(p.primaryTag, kVolumeTagLength) << "\"\n";
  if (p.alternateTag) out << "    AVolTag: \"" << Field(p.alternateTag, kVolumeTagLength) << "\"\n";
  if (const std::uint8_t* h = p.identificationHeader) {
    out << "    IDENTIFICATION_DESCRIPTOR_HEADER\n    {\n"
        << "      CodeSet: " << Hex(4, h[0] & 0x0F) << "\n"
        << "      Reserved1: " << Hex(4, h[0] >> 4) << "\n"
        << "      IdentifierType: " << Hex(4, h[1] & 0x0F) << "\n"
        << "      Reserved2: " << Hex(4, h[1] >> 4) << "\n"
        << "      Reserved3: " << Hex(4, h[2]) << "\n"
        << "      IdentifierLength: " << Hex(4, h[3]) << "\n"
        << "    }\n";
  }
  if (p.t10) {
    const T10Identity id = ReadT10(p.t10, p.t10Length);
    out << "    IDENTIFICATION_DESCRIPTOR_DATA_T10\n    {\n"
        << "      VendorId: " << id.vendor << "\n"
        << "      ProductId: " << id.product << "\n"
        << "      SerialNumber: " << id.serial << "\n"
        << "    }\n";
  }
  if (p.ascii) {
    out << "    IDENTIFICATION_DESCRIPTOR_DATA_ASCII\n    {\n"
        << "      Data: " << Field(p.ascii, p.identificationHeader[3]) << "\n"
        << "    }\n";
  }
  if (p.remainder && p.remainderLength > 0) {
    out << "    Remain data in descriptor.\n    {\n"
        << "      Data[" << p.remainderLength
        << " bytes]: " << FormatBytes(p.remainder, p.remainder + p.remainderLength, " ") << "\n"
        << "    }\n";
  }
  out << "  }\n";
}

class ReadElementStatusCommand
    : public InputCommand<Commands::ReadElementStatus, READ_ELEMENT_STATUS, ELEMENT_STATUS_DATA_HEADER> {
 public:
  explicit ReadElementStatusCommand(dword dataLength) {
    std::uint8_t* b = CdbBytes();
    b[0] = 0xB8;
    b[1] = 0x10;  // all element types, volume tags
    b[5] = 1;     // one element
    b[6] = 0x03;  // device identifiers, current data
    // The buffer holds at least the 8-byte header; ApplyAllocationRule then raises it to 138 bytes
    // for the one element.
    data_ = CommandBuffer(std::max<dword>(dataLength, kHeaderLength));
    ApplyAllocationRule();
    // Written here too, because Grow changes nothing when the requested length already exceeds the
    // rule (4096, say) and would leave the CDB field unwritten.
    SetAllocationLength(data_.length);
  }

  void SetVolTag(std::uint32_t value) override { SetBits(1, 4, 1, value); }
  void SetElementType(std::uint32_t value) override { SetBits(1, 0, 0x0F, value); }
  void SetStartingElementAddress(std::uint16_t address) override {
    CdbBytes()[2] = static_cast<std::uint8_t>(address >> 8);
    CdbBytes()[3] = static_cast<std::uint8_t>(address);
  }
  void SetNumberOfElements(std::uint16_t count) override {
    CdbBytes()[4] = static_cast<std::uint8_t>(count >> 8);
    CdbBytes()[5] = static_cast<std::uint8_t>(count);
    // A larger count enlarges the buffer and allocation length; a smaller one leaves them as they
    // are.
    ApplyAllocationRule();
  }
  void SetCurData(std::uint32_t value) override { SetBits(6, 1, 1, value); }
  void SetDeviceId(std::uint32_t value) override { SetBits(6, 0, 1, value); }

  // Records follow the reply order, page by page, each taking its element type from its page
  // header.
  std::vector<ElementStatus> GetElementStatus() override {
    ParsedElementStatusData parsed = ParseElementStatusData(data_);
    std::vector<ElementStatus> records;
    for (const ParsedElementStatusPage& page : parsed.pages) {
      const std::uint32_t type = page.header[0] & 0x0F;
      for (const ParsedElementDescriptor& p : page.descriptors) {
        if (!p.bytes) {
          throw Common::Error(kErrorInvalidElementStatus, Common::MessageId::ScsiInvalidElementStatusReply,
                              kSource.At("GetElementStatus", 228));
        }
        records.push_back(ToRecord(p, type));
      }
    }
    return records;
  }

  Result::AutoPtr AdjustAllocationLength(Device& device, dword timeoutSeconds) override {
    // The probe starts from the smallest buffer and copies this command's starting address,
    // element count, device identifier and current data bits. Its element count sizes its buffer
    // by the same rule.
    ReadElementStatusCommand probe(kHeaderLength);
    const std::uint8_t* b = CdbBytes();
    probe.CdbBytes()[2] = b[2];
    probe.CdbBytes()[3] = b[3];
    probe.SetNumberOfElements(static_cast<std::uint16_t>(Get16(b + 4)));
    probe.SetDeviceId(b[6] & 1);
    probe.SetCurData((b[6] >> 1) & 1);
    // Once a device is marked as refusing volume tags, both commands leave them out from the
    // start.
    if (device.RefusesVolumeTags()) {
      probe.SetVolTag(0);
      SetVolTag(0);
    }
    Result::AutoPtr result = probe.Execute(device, timeoutSeconds);
    if (result->IsInvalidFieldInCdb()) {
      // A changer without a barcode reader refuses volume tags: ask again without them, and
      // let this command and the device's later ones follow the same choice.
      probe.SetVolTag(0);
      Result::AutoPtr retry = probe.Execute(device, timeoutSeconds);
      if (!retry->HasSense()) {
        SetVolTag(0);
        device.SetRefusesVolumeTags();
      }
      // The retry's outcome replaces the first, whether it succeeded or carried sense.
      result = std::move(retry);
    }
    if (!result->HasSense()) {
      // A report longer than the 24-bit allocation length allows is asked for as far as
      // the field reaches.
      const std::uint64_t need =
          std::min<std::uint64_t>(Get24(probe.data_.bytes.data() + 5) + kHeaderLength, kMaxAllocationLength);
      // Grow only enlarges, so a report smaller than the current buffer leaves it as it is.
      Grow(need);
    }
    return result;
  }

  std::string PrintCdb() const override {
    const std::uint8_t* b = CdbBytes();
    return CdbPrinter("READ_ELEMENT_STATUS")
        .Field("OperationCode", b[0])
        .Field("ElementType", b[1] & 0x0F)
        .Field("VolTag", (b[1] >> 4) & 1)
        .Field("LogicalUnitNumber", b[1] >> 5)
        .Bytes("StartingElementAddress", b + 2, 2)
        .Bytes("NumberOfElements", b + 4, 2)
        .Field("DeviceID", b[6] & 1)
        .Field("CurData", (b[6] >> 1) & 1)
        .Field("Reserved1", b[6] >> 2)
        .Bytes("AllocationLength", b + 7, 3)
        .Field("Reserved2", b[10])
        .Field("Control", b[11])
        .str();
  }

  std::string PrintData() const override {
    // Parses afresh on each call; the header is printed only if the reply holds at least 8 bytes.
    ParsedElementStatusData parsed = ParseElementStatusData(data_);
    std::ostringstream out;
    if (const std::uint8_t* h = parsed.header) {
      out << "ELEMENT_STATUS_DATA_HEADER\n{\n"
          << "  FirstElementAddressReported: " << Hex(4, Get16(h)) << "\n"
          << "  NumberOfElementsAvailable: " << Hex(4, Get16(h + 2)) << "\n"
          << "  Reserved: " << Hex(2, h[4]) << "\n"
          << "  ByteCountOfReportAvailable: " << Hex(8, Get24(h + 5)) << "\n"
          << "}\n";
    }
    for (const ParsedElementStatusPage& page : parsed.pages) {
      out << "ELEMENT_STATUS_ENTRY\n{\n";
      std::uint32_t type = 0;
      if (const std::uint8_t* p = page.header) {
        type = p[0] & 0x0F;
        out << "  ElementTypeCode: " << type << "(" << GetElementTypeName(type) << ")\n"
            << "  Reserved1: " << (p[0] >> 4) << "\n"
            << "  Reserved2: " << (p[1] & 0x3F) << "\n"
            << "  PVolTag: " << Bool(p[1] & 0x80) << "\n"
            << "  AVolTag: " << Bool(p[1] & 0x40) << "\n"
            << "  ElementDescriptorLength: " << Hex(4, Get16(p + 2)) << "\n"
            << "  Reserved3: " << unsigned{p[4]} << "\n"
            << "  ByteCountOfDescriptorDataAvailable: " << Hex(8, Get24(p + 5)) << "\n"
            << "\n";
      } else {
        out << "ERROR: Element data is empty\n";
      }
      for (const ParsedElementDescriptor& d : page.descriptors) PrintDescriptor(out, d, type);
      out << "}\n";
    }
    return out.str();
  }

 private:
  // Clears the masked bits at shift and writes value into them; SetBits(1, 0, 0x0F, 5) sets the
  // element type to 5 and keeps the VolTag bit.
  void SetBits(int index, unsigned shift, unsigned mask, std::uint32_t value) {
    std::uint8_t& byte = CdbBytes()[index];
    byte = static_cast<std::uint8_t>((byte & ~(mask << shift)) | ((value & mask) << shift));
  }

  // Bytes 7 to 9 take the low 24 bits of length, big-endian.
  void SetAllocationLength(std::uint64_t length) {
    std::uint8_t* b = CdbBytes();
    b[7] = static_cast<std::uint8_t>(length >> 16);
    b[8] = static_cast<std::uint8_t>(length >> 8);
    b[9] = static_cast<std::uint8_t>(length);
  }

  // The data length and allocation length only ever grow.
  void Grow(std::uint64_t need) {
    if (data_.length >= need) return;
    data_.length = need;
    // New bytes are zero; a vector that is already larger is not shrunk.
    if (data_.bytes.size() < need) data_.bytes.resize(need, 0);
    SetAllocationLength(need);
  }

  // Element count from CDB bytes 4 and 5, times 130, plus the header: 10 elements give 1308 bytes.
  void ApplyAllocationRule() { Grow(Get16(CdbBytes() + 4) * kBytesPerElement + kHeaderLength); }

  // Import/export-only flags are set only for that element type. A T10 identifier fills vendor,
  // product and serial; otherwise an ASCII identifier becomes the serial number.
  static ElementStatus ToRecord(const ParsedElementDescriptor& p, std::uint32_t type) {
    const std::uint8_t* e = p.bytes;
    ElementStatus s;
    s.Type = type;
    s.Address = static_cast<std::uint16_t>(Get16(e));
    s.IsFull = e[2] & 0x01;
    s.IsException = e[2] & 0x04;
    s.IsMediaAccessible = e[2] & 0x08;
    if (type == kImportExport) {
      s.IsMediaPlacedByOperator = e[2] & 0x02;
      s.IsExportEnabled = e[2] & 0x10;
      s.IsImportEnabled = e[2] & 0x20;
      s.IsCmc = e[2] & 0x40;
      s.IsOir = e[2] & 0x80;
    }
    if (p.primaryTag) s.PrimaryTag = Field(p.primaryTag, kVolumeTagLength);
    if (p.alternateTag) s.AlternateTag = Field(p.alternateTag, kVolumeTagLength);
    if (p.t10) {
      T10Identity id = ReadT10(p.t10, p.t10Length);
      s.VendorId = std::move(id.vendor);
      s.ProductId = std::move(id.product);
      s.SerialNumber = std::move(id.serial);
    } else if (p.ascii) {
      s.SerialNumber = Field(p.ascii, p.identificationHeader[3]);
    }
    s.MediaType = e[9] & 0x07;
    return s;
  }
};

}  // namespace

// The caller gets sole ownership of the new command.
std::unique_ptr<Commands::ReadElementStatus> CreateReadElementStatusCommand(dword dataLength) {
  return std::make_unique<ReadElementStatusCommand>(dataLength);
}

}  // namespace Scsi
