// Names of SCSI codes and the readable sense description.
#include <algorithm>
#include <cstdio>

#include "tarnveld/rsm/scsi/impl/asc_ascq_table.h"
#include "tarnveld/rsm/scsi/include/sense.h"

namespace Scsi {

namespace {

struct CodeName {
  unsigned code;
  const char* name;
};

// Linear search that returns the name of the first entry with the code, or the fallback if none
// matches.
template <std::size_t N>
const char* Lookup(const CodeName (&table)[N], unsigned code, const char* fallback) {
  for (const CodeName& e : table)
    if (e.code == code) return e.name;
  return fallback;
}

// Keys 0x0 to 0xE; key 0xF and any larger key fall back to "Unknown".
const CodeName kSenseKeys[] = {
    {0x0, "No sense"},        {0x1, "Recovered error"}, {0x2, "Not ready"},     {0x3, "Medium error"},
    {0x4, "Hardware error"},  {0x5, "Illegal request"}, {0x6, "Unit attention"}, {0x7, "Data protect"},
    {0x8, "Blank check"},     {0x9, "Unique"},          {0xA, "Copy aborted"},   {0xB, "Aborted command"},
    {0xC, "Equal"},           {0xD, "Volume overflow"}, {0xE, "Miscompare"},
};

const CodeName kAscNames[] = {
    {0x00, "No sense"},
    {0x02, "No seek complete"},
    {0x04, "LUN not ready"},
    {0x08, "LUN communication"},
    {0x0C, "Write error"},
    {0x14, "Track error"},
    {0x15, "Seek error"},
    {0x17, "Rec data no ECC"},
    {0x18, "Rec data ECC"},
    {0x1A, "Parameter list length"},
    {0x20, "Illegal command"},
    {0x21, "Illegal block"},
    {0x24, "Invalid CDB"},
    {0x25, "Invalid LUN"},
    {0x26, "Invalid field parameter list"},
    {0x27, "Write protect"},
    {0x28, "Medium changed"},
    {0x29, "Bus reset"},
    {0x2A, "Parameters changed"},
    {0x2E, "Insufficient time for operation"},
    {0x30, "Invalid media"},
    {0x3A, "No media in device"},
    {0x3B, "Position error"},
    {0x3F, "Operating conditions changed"},
    {0x5A, "Operator request"},
    {0x5D, "Failure prediction threshold exceeded"},
    {0x5E, "Low power condition activated"},
    {0x64, "Illegal mode for this track"},
    {0x6F, "Copy protection failure"},
    {0x73, "Power calibration error"},
    {0xA0, "Music area"},
    {0xA1, "Data area"},
    {0xA7, "Volume overflow"},
};

const CodeName kDeviceTypes[] = {
    {0x00, "DT_DIRECT_ACCESS_DEVICE(0x00)"},
    {0x01, "DT_SEQUENTIAL_ACCESS_DEVICE(0x01)"},
    {0x02, "DT_PRINTER_DEVICE(0x02)"},
    {0x03, "DT_PROCESSOR_DEVICE(0x03)"},
    {0x04, "DT_WRITE_ONCE_READ_MULTIPLE_DEVICE(0x04)"},
    {0x05, "DT_READ_ONLY_DIRECT_ACCESS_DEVICE(0x05)"},
    {0x06, "DT_SCANNER_DEVICE(0x06)"},
    {0x07, "DT_OPTICAL_DEVICE(0x07)"},
    {0x08, "DT_MEDIUM_CHANGER(0x08)"},
    {0x09, "DT_COMMUNICATION_DEVICE(0x09)"},
    {0x0C, "DT_ARRAY_CONTROLLER_DEVICE(0x0C)"},
    {0x0D, "DT_SCSI_ENCLOSURE_DEVICE(0x0D)"},
    {0x0E, "DT_REDUCED_BLOCK_DEVICE(0x0E)"},
    {0x0F, "DT_OPTICAL_CARD_READER_WRITER_DEVICE(0x0F)"},
    {0x10, "DT_BRIDGE_CONTROLLER_DEVICE(0x10)"},
    {0x11, "DT_OBJECT_BASED_STORAGE_DEVICE(0x11)"},
};

const CodeName kElementTypes[] = {
    {0, "invalid"}, {1, "medium transport"}, {2, "storage"}, {3, "import/export"}, {4, "data transfer"},
};

const CodeName kMediumTypes[] = {
    {0, "unspecified"}, {1, "data"}, {2, "cleaning"}, {3, "diagnostic"}, {4, "worm"}, {5, "microcode"},
};

// Prints only the low byte as two hex digits, for example 0x1AB gives "0xAB". "0xFF" plus its
// terminator fits in 8 characters.
std::string Hex(unsigned value) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02X", value & 0xFF);
  return buf;
}

const char* Bool(bool v) { return v ? "true" : "false"; }

}  // namespace

// The key, ASC and device type are cut to their low byte before lookup. Element and medium types
// are looked up unchanged, so 0x102 finds no entry.
const char* GetSenseKeyName(unsigned key) { return Lookup(kSenseKeys, key & 0xFF, "Unknown"); }
const char* GetAscName(unsigned asc) { return Lookup(kAscNames, asc & 0xFF, "Unknown"); }
const char* GetDeviceTypeName(unsigned type) { return Lookup(kDeviceTypes, type & 0xFF, "unknown"); }
const char* GetElementTypeName(std::uint32_t type) { return Lookup(kElementTypes, type, "unknown"); }
const char* GetMediumTypeName(std::uint32_t type) { return Lookup(kMediumTypes, type, "unknown"); }

// Binary search that needs the table sorted by ASC and then ASCQ. A pair that is not in the table
// gives "No description".
const char* GetAscAscqText(unsigned asc, unsigned ascq) {
  using Detail::AscAscqEntry;
  const AscAscqEntry key{static_cast<std::uint8_t>(asc), static_cast<std::uint8_t>(ascq), nullptr};
  const AscAscqEntry* end = Detail::kAscAscqTable + Detail::kAscAscqTableSize;
  const AscAscqEntry* it = std::lower_bound(Detail::kAscAscqTable, end, key, [](const AscAscqEntry& a, const AscAscqEntry& b) {
    return a.asc != b.asc ? a.asc < b.asc : a.ascq < b.ascq;
  });
  return it != end && it->asc == key.asc && it->ascq == key.ascq ? it->text : "No description";
}

// Writes each byte in hex, followed by the separator, including after the last byte. A byte above
// 0x1F is also shown as a character, for example 0x41 gives "0x41(A) ".
std::string FormatBytes(const std::uint8_t* first, const std::uint8_t* last, const char* separator) {
  std::string out;
  for (; first != last; ++first) {
    out += Hex(*first);
    if (*first > 0x1F) {
      out += '(';
      out += static_cast<char>(*first);
      out += ')';
    }
    out += separator;
  }
  return out;
}

// Reads bytes 0–17 in fixed-format layout: valid bit and error code in byte 0, key and flags in
// byte 2, ASC and ASCQ in bytes 12–13.
std::string FormatSenseDescription(const SENSE_DATA& s) {
  const std::uint8_t* b = s.bytes;
  std::string out = "SENSE data description:\n";
  out += "  Error code = " + Hex(b[0] & 0x7F) + "\n";
  out += std::string("  Valid = ") + Bool(b[0] & 0x80) + "\n";
  out += "  Segment number = " + std::to_string(b[1]) + "\n";
  out += "  Sense key = " + Hex(b[2] & 0x0F) + "(" + GetSenseKeyName(b[2] & 0x0F) + ")\n";
  // Shows bit 4 of byte 2, the bit between the sense key and the incorrect-length flag.
  out += "  Reserved = " + Hex((b[2] >> 4) & 1) + "\n";
  out += std::string("  Incorrect length = ") + Bool(b[2] & 0x20) + "\n";
  out += std::string("  End of media = ") + Bool(b[2] & 0x40) + "\n";
  out += std::string("  File mark = ") + Bool(b[2] & 0x80) + "\n";
  out += "  Information = [" + FormatBytes(b + 3, b + 7, " ") + "]\n";
  out += "  Additional sense length = " + Hex(b[7]) + "\n";
  out += "  Command specific information = [" + FormatBytes(b + 8, b + 12, " ") + "]\n";
  out += "  Additional sense code = " + Hex(b[12]) + " (" + GetAscName(b[12]) + ")\n";
  // The ASCQ text depends on the ASC and the ASCQ together.
  out += "  Additional sense code qualifier = " + Hex(b[13]) + " (" + GetAscAscqText(b[12], b[13]) + ")\n";
  out += "  Field replaceable unit code = " + Hex(b[14]) + "\n";
  out += "  Sense key specific = [" + FormatBytes(b + 15, b + 18, " ") + "]\n";
  return out;
}

}  // namespace Scsi
