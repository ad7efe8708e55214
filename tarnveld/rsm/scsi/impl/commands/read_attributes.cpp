/*
 * Builds and decodes the two READ ATTRIBUTE requests (opcode 8C) that fetch medium auxiliary
 * memory attributes. Service action 1 asks for the list of attribute identifiers, and service
 * action 0 asks for the attributes with their values. Both commands share one sixteen-byte block
 * layout, set by BuildCdb and the first-identifier setter, and one printer. Each command sizes its
 * reply buffer from the requested length when it is built, and replies are parsed on demand from
 * that buffer. ReadAllAttributes repeats the values request with a rising first identifier to
 * gather lists longer than one reply, and GetMamAttributeName maps identifiers to names through
 * runs of consecutive codes.
 */
#include "tarnveld/rsm/scsi/include/commands/read_attributes.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <sstream>
#include <string>

#include "core/common/messages.h"
#include "core/common/strings.h"
#include "ext/include/logging/log.h"
#include "tarnveld/rsm/scsi/impl/commands/command_impl.h"

namespace Scsi {

// Block type for the InputCommand template; its sixteen bytes cover offsets 0 to 15, which
// BuildCdb writes and the printer reads.
struct READ_ATTRIBUTE {
  std::uint8_t bytes[16];
};
struct MAM_ATTRIBUTES_LIST {
  std::uint8_t bytes[4];
};
struct MAM_ATTRIBUTES_VALUES_LIST {
  std::uint8_t bytes[4];
};

namespace {

constexpr const char* kPath = "tarnveld/rsm/scsi/impl/commands/read_attributes";
constexpr const char* kChannel = "tape_scsi";
// Each attribute header holds a two-byte identifier, one flags byte and a two-byte value length.
constexpr std::size_t kAttributeHeader = 5;

// Reads big-endian values from the block and reply bytes.
std::uint32_t Get16(const std::uint8_t* p) { return (p[0] << 8) | p[1]; }
std::uint32_t Get32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// Each array names consecutive identifiers, starting at the number in its name. For example,
// kNames0400[2] names identifier 0x0402.
const char* const kNames0000[] = {"MTA_DEVICE_REMAINING_CAPACITY_IN_PARTITION",
                                  "MTA_DEVICE_MAXIMUM_CAPACITY_IN_PARTITION",
                                  "MTA_DEVICE_TAPEALERT_FLAGS",
                                  "MTA_DEVICE_LOAD_COUNT",
                                  "MTA_DEVICE_MAM_SPACE_REMAINING",
                                  "MTA_DEVICE_ASSIGNING_ORGANIZATION",
                                  "MTA_DEVICE_FORMATTED_DENSITY_CODE",
                                  "MTA_DEVICE_INITIALIZATION_COUNT",
                                  "MTA_DEVICE_VOLUME_IDENTIFIER"};
const char* const kNames020A[] = {
    "MTA_DEVICE_VENDOR_OR_SERIAL_NUMBER_AT_LAST_LOAD", "MTA_DEVICE_VENDOR_OR_SERIAL_NUMBER_AT_LAST_LOAD1",
    "MTA_DEVICE_VENDOR_OR_SERIAL_NUMBER_AT_LAST_LOAD2", "MTA_DEVICE_VENDOR_OR_SERIAL_NUMBER_AT_LAST_LOAD3"};
const char* const kNames0220[] = {
    "MTA_DEVICE_TOTAL_MBYTES_WRITTEN_IN_MEDIUM_LIFE", "MTA_DEVICE_TOTAL_MBYTES_READ_IN_MEDIUM_LIFE",
    "MTA_DEVICE_TOTAL_MBYTES_WRITTEN_IN_CURRENT_OR_LAST_LOAD", "MTA_DEVICE_TOTAL_MBYTES_READ_IN_CURRENT_OR_LAST_LOAD",
    "MTA_DEVICE_LOGICAL_POSITION_OF_FIRST_ENCRYPTED_BLOCK"};
const char* const kNames0340[] = {"MTA_DEVICE_MEDIUM_USAGE_HISTORY", "MTA_DEVICE_PARTITION_USAGE_HISTORY"};
const char* const kNames0400[] = {"MTA_MEDIUM_MANUFACTURER",
                                  "MTA_MEDIUM_SERIAL_NUMBER",
                                  "MTA_MEDIUM_LENGTH",
                                  "MTA_MEDIUM_WIDTH",
                                  "MTA_MEDIUM_ASSIGNING_ORGANIZATION",
                                  "MTA_MEDIUM_DENSITY_CODE",
                                  "MTA_MEDIUM_MANUFACTURE_DATE",
                                  "MTA_MEDIUM_MAM_CAPACITY",
                                  "MTA_MEDIUM_TYPE",
                                  "MTA_MEDIUM_TYPE_INFORMATION",
                                  "MTA_MEDIUM_NUMERIC_SERIAL_NUMBER"};
const char* const kNames0800[] = {"MTA_HOST_APPLICATION_VENDOR",
                                  "MTA_HOST_APPLICATION_NAME",
                                  "MTA_HOST_APPLICATION_VERSION",
                                  "MTA_HOST_USER_MEDIUM_TEXT_LABEL",
                                  "MTA_HOST_DATE_AND_TIME_LAST_WRITTEN",
                                  "MTA_HOST_TEXT_LOCALIZATION_IDENTIFIER",
                                  "MTA_HOST_BARCODE",
                                  "MTA_HOST_OWNING_HOST_TEXTUAL_NAME",
                                  "MTA_HOST_MEDIA_POOL",
                                  "MTA_HOST_PARTITION_USER_TEXT_LABEL",
                                  "MTA_HOST_LOAD_UNLOAD_AT_PARTITION"};

// One run of names. Identifier first + i maps to names[i] for i below count.
struct NameRun {
  std::uint32_t first;
  const char* const* names;
  std::size_t count;
};

const NameRun kNameRuns[] = {
    {0x0000, kNames0000, std::size(kNames0000)}, {0x020A, kNames020A, std::size(kNames020A)},
    {0x0220, kNames0220, std::size(kNames0220)}, {0x0340, kNames0340, std::size(kNames0340)},
    {0x0400, kNames0400, std::size(kNames0400)}, {0x0800, kNames0800, std::size(kNames0800)},
};

// Both commands: 8C, the service action, the allocation length; volume, partition, element
// and the cache bit always 0.
void BuildCdb(std::uint8_t* b, std::uint8_t serviceAction, dword allocationLength) {
  b[0] = 0x8C;
  b[1] = serviceAction;
  // Writes the allocation length big-endian into bytes 10-13, so 0x1000 becomes 00 00 10 00.
  for (int i = 0; i < 4; ++i) b[10 + i] = static_cast<std::uint8_t>(allocationLength >> (24 - 8 * i));
}

// Only the low 16 bits of id are written, big-endian, into bytes 8-9.
void SetFirst(std::uint8_t* b, dword id) {
  b[8] = static_cast<std::uint8_t>(id >> 8);
  b[9] = static_cast<std::uint8_t>(id);
}

std::string PrintReadAttributeCdb(const std::uint8_t* b) {
  return CdbPrinter("READ_ATTRIBUTE")
      .Field("OperationCode", b[0])
      .Field("ServiceAction", b[1] & 0x1F)
      .Field("Reserved1", b[1] >> 5)
      .Bytes("ElementAddress", b + 2, 2)
      .Field("ElementTypeCode", b[4] & 0x0F)
      .Field("Reserved2", b[4] >> 4)
      .Field("VolumeNumber", b[5])
      .Field("Reserved3", b[6])
      .Field("PartitionNumber", b[7])
      .Bytes("FirstAattributeIdentifier", b + 8, 2)
      .Bytes("AllocationLength", b + 10, 4)
      .Field("Reserved4", b[14])
      .Field("Control", b[15])
      .str();
}

// The attributes in a values reply of `length` bytes. A list that ends inside an
// attribute is reported and the attributes before it are kept.
MamAttributesList ParseAttributeValues(const std::uint8_t* data, std::uint64_t length) {
  MamAttributesList list;
  // A reply too short for its four-byte length header yields an empty list.
  if (length < 4) return list;
  // The header counts the bytes after itself. Clamping to the bytes actually held keeps an
  // overstated count from reading past the buffer.
  std::uint64_t remaining = std::min<std::uint64_t>(Get32(data), length - 4);
  const std::uint8_t* p = data + 4;
  while (remaining != 0) {
    // The value length is read only when a full header remains. Otherwise it stays 0, and the
    // check below still stops the loop.
    const std::uint64_t valueLength = remaining >= kAttributeHeader ? Get16(p + 3) : 0;
    // For example, with 12 bytes left and a header stating a value length of 10, 5 + 10 = 15
    // exceeds 12, so the problem is logged and parsing stops.
    if (remaining < kAttributeHeader || kAttributeHeader + valueLength > remaining) {
      String text = Common::GetMessageText(Common::MessageId::ScsiInvalidAttributeList);
      Logging::TraceLocation where{
          kPath, "virtual Scsi::MamAttributesList {anonymous}::ReadAttributesValuesCommand::GetAttributes() const",
          353};
      Logging::LogFormat(4, kChannel, "%s", &where, Common::Utf16ToUtf8(text).c_str());
      break;
    }
    MamAttribute attribute;
    attribute.Id = Get16(p);
    // Bit 7 of the flags byte marks the attribute read-only, and the low two bits give its format.
    attribute.IsReadOnly = (p[2] & 0x80) != 0;
    attribute.Format = p[2] & 0x03;
    attribute.Value.assign(p + kAttributeHeader, p + kAttributeHeader + valueLength);
    list.push_back(std::move(attribute));
    // Step past the header and value to the next attribute; remaining reaches exactly 0 on a
    // well-formed list.
    p += kAttributeHeader + valueLength;
    remaining -= kAttributeHeader + valueLength;
  }
  return list;
}

const char* FormatName(std::uint32_t format) {
  switch (format) {
    case 0:
      return "binary";
    case 1:
      return "ASCIII";
    case 2:
      return "text";
    default:
      return "unknown";
  }
}

// Format 1 keeps every byte except zeros. Format 2 keeps letters and digits and writes other bytes
// as &hex#, so a space becomes "&20#". Any other format writes each byte as a space and hex, so
// {0x0A, 0xFF} becomes " a ff". buf fits the longest piece, "&ff#", plus its terminator.
std::string ValueText(const MamAttribute& a) {
  std::string text;
  char buf[8];
  for (std::uint8_t byte : a.Value) {
    if (a.Format == 1) {
      if (byte != 0) text += static_cast<char>(byte);
    } else if (a.Format == 2) {
      if ((byte >= '0' && byte <= '9') || (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z')) {
        text += static_cast<char>(byte);
      } else {
        std::snprintf(buf, sizeof buf, "&%x#", byte);
        text += buf;
      }
    } else {
      std::snprintf(buf, sizeof buf, " %x", byte);
      text += buf;
    }
  }
  return text;
}

class ReadAttributeCodesCommand
    : public InputCommand<Commands::ReadAttributeCodes, READ_ATTRIBUTE, MAM_ATTRIBUTES_LIST> {
 public:
  explicit ReadAttributeCodesCommand(dword dataLength) {
    BuildCdb(CdbBytes(), 1, dataLength);
    // The buffer is exactly the allocation length written into the block.
    data_ = CommandBuffer(dataLength);
  }

  void SetFirstAttributeIdentifier(dword id) override { SetFirst(CdbBytes(), id); }

  std::vector<dword> GetAttributeCodes() override { return Codes(); }

  std::string PrintCdb() const override { return PrintReadAttributeCdb(CdbBytes()); }

  std::string PrintData() const override {
    std::vector<dword> codes = Codes();
    if (codes.empty()) return "attributes absent.";
    std::ostringstream out;
    for (dword id : codes) out << id << " (" << GetMamAttributeName(id) << ")\n";
    return out.str();
  }

 private:
  // The header counts the identifier bytes that follow, two per identifier. The region is clamped
  // to what the buffer holds, and an odd trailing byte is ignored. For example, a header of 6 with
  // a length of 10 gives three codes.
  std::vector<dword> Codes() const {
    std::vector<dword> codes;
    const std::uint64_t t = data_.length;
    if (t < 4) return codes;
    const std::uint8_t* d = data_.bytes.data();
    const std::uint32_t available = Get32(d);
    // One or two identifiers do not count as a list.
    if (available <= 4) return codes;
    const std::uint64_t region = std::min<std::uint64_t>(available, t - 4);
    for (std::uint64_t i = 0; i + 2 <= region; i += 2) codes.push_back(Get16(d + 4 + i));
    return codes;
  }
};

class ReadAttributesValuesCommand
    : public InputCommand<Commands::ReadAttributesValues, READ_ATTRIBUTE, MAM_ATTRIBUTES_VALUES_LIST> {
 public:
  explicit ReadAttributesValuesCommand(dword dataLength) {
    BuildCdb(CdbBytes(), 0, dataLength);
    // The buffer holds at least ten bytes, even when the block asks for less.
    data_ = CommandBuffer(std::max<dword>(dataLength, 10));
  }

  void SetFirstAttributeIdentifier(dword id) override { SetFirst(CdbBytes(), id); }
  // Same bytes 8-9 as SetFirstAttributeIdentifier. ReadAllAttributes calls this to set the
  // starting identifier for each request.
  void SetFirstAttribute(dword id) { SetFirst(CdbBytes(), id); }

  MamAttributesList GetAttributes() const override { return ParseAttributeValues(data_.bytes.data(), data_.length); }

  // Attributes already in list on entry count as listed and are not added again. The loop ends
  // with the result of the first request that adds nothing.
  Result::AutoPtr ReadAllAttributes(Device& device, dword timeoutSeconds, MamAttributesList& list) override {
    dword first = 0;
    for (;;) {
      SetFirstAttribute(first);
      Result::AutoPtr result = Execute(device, timeoutSeconds);
      if (result->HasSense()) {
        // An invalid-field-in-CDB answer ends the loop with an empty result, and list keeps what
        // was gathered so far. Any other sense is returned as it is.
        if (result->IsInvalidFieldInCdb()) return CreateEmptyResult();
        return result;
      }
      MamAttributesList batch = GetAttributes();
      // A device that honours the first identifier repeats the last attribute received;
      // one that ignores it repeats everything. Only what is not listed yet is taken, and
      // the reading goes on from the last new attribute until nothing new comes.
      std::size_t added = 0;
      for (MamAttribute& attribute : batch) {
        const bool listed =
            std::any_of(list.begin(), list.end(), [&](const MamAttribute& a) { return a.Id == attribute.Id; });
        if (listed) continue;
        list.push_back(std::move(attribute));
        ++added;
      }
      if (added == 0) return result;
      // For example, if a reply ends at 0x0405, the next request starts at 0x0405. The repeated
      // 0x0405 is then skipped as already listed.
      first = list.back().Id;
    }
  }

  std::string PrintCdb() const override { return PrintReadAttributeCdb(CdbBytes()); }

  std::string PrintData() const override {
    MamAttributesList list = GetAttributes();
    // Prints each attribute's identifier with its name, its read-only flag, its format with its
    // name, and the value rendered by ValueText.
    if (list.empty()) return "attributes absent.";
    std::ostringstream out;
    for (const MamAttribute& a : list) {
      out << "Attribute:\n"
          << "  ID: " << a.Id << "(" << GetMamAttributeName(a.Id) << ")\n"
          << "  ReadOnly: " << (a.IsReadOnly ? "true" : "false") << "\n"
          << "  Format: " << a.Format << "(" << FormatName(a.Format) << ")\n"
          << "  Value: " << ValueText(a) << "\n";
    }
    return out.str();
  }
};

}  // namespace

const char* GetMamAttributeName(std::uint32_t id) {
  for (const NameRun& run : kNameRuns)
    if (id >= run.first && id - run.first < run.count) return run.names[id - run.first];
  return "unknown";
}

// dataLength is both the allocation length in the block and the reply buffer size.
std::unique_ptr<Commands::ReadAttributeCodes> CreateReadAttributeCodesCommand(dword dataLength) {
  return std::make_unique<ReadAttributeCodesCommand>(dataLength);
}

// Here the buffer is raised to at least ten bytes, while the block keeps dataLength.
std::unique_ptr<Commands::ReadAttributesValues> CreateReadAttributesValuesCommand(dword dataLength) {
  return std::make_unique<ReadAttributesValuesCommand>(dataLength);
}

}  // namespace Scsi
