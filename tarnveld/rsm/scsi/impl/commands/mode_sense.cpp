/*
 * Builds SCSI MODE SENSE(6) command blocks and turns the reply into typed page values or readable
 * text. ModeSenseCommand owns the six-byte CDB and a 255-byte data buffer, and its setters pack
 * the page code, subpage, page control and DBD bit into CDB bytes 1 to 3. ModeSenseImpl wraps one
 * such command for a fixed page and forwards execution, cancelling and printing to it. Its
 * subclasses find the page with GetPage and decode it with a Convert function that throws the
 * invalid-reply error on the first bad byte. The getters read whatever the buffer holds, so they
 * describe a reply only after Execute has filled it.
 */
#include "tarnveld/rsm/scsi/include/commands/mode_sense.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "core/common/message_ids.h"
#include "tarnveld/rsm/scsi/impl/commands/command_impl.h"

namespace Scsi {

namespace {

// The test file repeats this path and checks both it and the location id derived from it, so the
// two must change together.
constexpr const char* kPath = "tarnveld/rsm/scsi/impl/commands/mode_sense";
constexpr Common::SourceFile kSource{kPath, Common::LocationConstant(kPath)};

// Every command gets a buffer of this size, whatever allocation length it was built with. 255 is
// also the largest value CDB byte 4 can carry.
constexpr std::size_t kBufferSize = 255;
// Page sizes include their headers. The element and capabilities pages have two header bytes plus
// a length of 0x12 (18), giving 20. The extended page has a four-byte subpage header plus 0x0F,
// giving 19.
constexpr std::size_t kElementPageSize = 20;
constexpr std::size_t kCapabilitiesPageSize = 20;
constexpr std::size_t kCapabilitiesExPageSize = 19;
// An identifier holds the six-bit page code in its high byte and the subpage code in its low byte,
// the layout that SetPageCode splits into CDB bytes 2 and 3. For example, 0x1F41 is page 0x1F,
// subpage 0x41.
constexpr std::uint32_t kElementPage = 0x1D00;
constexpr std::uint32_t kCapabilitiesPage = 0x1F00;
constexpr std::uint32_t kCapabilitiesExPage = 0x1F41;

// Every decoding failure raises the same code and message. Only the function name and the location
// value differ, and that is how tests tell the failing checks apart.
[[noreturn]] void ThrowInvalidReply(const char* function, std::uint32_t line) {
  throw Common::Error(kErrorInvalidModeSense, Common::MessageId::ScsiInvalidModeSenseReply,
                      kSource.At(function, line));
}

// The bytes of the data buffer that count: its transfer length, never more than it holds.
std::size_t DataLength(const CommandBuffer& data) {
  return static_cast<std::size_t>(std::min<std::uint64_t>(data.length, data.bytes.size()));
}

// Finds the page of `size` bytes behind the header and the block descriptors.
const std::uint8_t* GetPage(const CommandBuffer& data, std::size_t size, std::uint32_t line) {
  // Byte 3 of the six-byte-command header is the block descriptor length, so the page starts at 4
  // + descriptors. Example: 231 descriptors and a 20-byte page need 255 bytes and fit, while 232
  // need 256 and throw. `line` only selects the reported location.
  const std::size_t length = DataLength(data);
  // Requiring more than 3 bytes keeps byte 3 readable. A vector cleared while `length` still says
  // 255 gives DataLength 0, so it is rejected here rather than read.
  if (length <= 3 || data.bytes.empty()) ThrowInvalidReply("GetPage", line);
  const std::size_t descriptors = data.bytes[3];
  if (length < descriptors + 4 + size) ThrowInvalidReply("GetPage", line);
  return data.bytes.data() + descriptors + 4;
}

// Big-endian: the bytes 0x10, 0x00 give 0x1000.
std::uint16_t Get16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
// Bit 0 is the least significant bit.
bool Bit(std::uint8_t byte, int bit) { return (byte >> bit) & 1; }

// The checks run in a fixed order: subpage bit, then page length 0x12, then page code 0x1D. An
// all-zero page therefore fails at the length check. The savable bit 7 is ignored.
ElementAssignments ConvertToElementAssngments(const std::uint8_t* p) {
  if (Bit(p[0], 6)) ThrowInvalidReply("ConvertToElementAssngments", 463);
  if (p[1] != 0x12) ThrowInvalidReply("ConvertToElementAssngments", 469);
  if ((p[0] & 0x3F) != 0x1D) ThrowInvalidReply("ConvertToElementAssngments", 474);
  ElementAssignments a;
  // This array follows the order of the eight big-endian words in the page, which start at page
  // byte 2.
  std::uint16_t* fields[] = {&a.firstMediumTransport, &a.numMediumTransport, &a.firstStorage,      &a.numStorage,
                             &a.firstImportExport,    &a.numImportExport,    &a.firstDataTransfer, &a.numDataTransfer};
  for (int i = 0; i < 8; ++i) *fields[i] = Get16(p + 2 + 2 * i);
  return a;
}

// The check order is the same as for the element page, with page code 0x1F. Byte 2 carries the
// element-type presence bits 0-3 and byte 3 the S2c, tag-reader and auto-clean bits; their upper
// bits are ignored.
DeviceCapabilities ConvertToDeviceCapabilities(const std::uint8_t* p) {
  if (Bit(p[0], 6)) ThrowInvalidReply("ConvertToDeviceCapabilities", 494);
  if (p[1] != 0x12) ThrowInvalidReply("ConvertToDeviceCapabilities", 500);
  if ((p[0] & 0x3F) != 0x1F) ThrowInvalidReply("ConvertToDeviceCapabilities", 505);
  DeviceCapabilities c;
  c.s2c = Bit(p[3], 0);
  c.volumeTagReaderPresent = Bit(p[3], 1);
  c.autoCleanEnabled = Bit(p[3], 2);
  c.mediumTransportElementExist = Bit(p[2], 0);
  c.storageElementExist = Bit(p[2], 1);
  c.importExportElementExist = Bit(p[2], 2);
  c.driveElementExist = Bit(p[2], 3);
  // Rows are the source element type and columns the destination. Entry [from][to] is bit `to` of
  // byte 4+from for moves and of byte 12+from for exchanges.
  bool* moves[4][4] = {{&c.transportToTransport, &c.transportToStorage, &c.transportToImport, &c.transportToDrive},
                       {&c.storageToTransport, &c.storageToStorage, &c.storageToImport, &c.storageToDrive},
                       {&c.importToTransport, &c.importToStorage, &c.importToImport, &c.importToDrive},
                       {&c.driveToTransport, &c.driveToStorage, &c.driveToImport, &c.driveToDrive}};
  bool* exchanges[4][4] = {
      {&c.transportAndTransport, &c.transportAndStorage, &c.transportAndImport, &c.transportAndDrive},
      {&c.storageAndTransport, &c.storageAndStorage, &c.storageAndImport, &c.storageAndDrive},
      {&c.importAndTransport, &c.importAndStorage, &c.importAndImport, &c.importAndDrive},
      {&c.driveAndTransport, &c.driveAndStorage, &c.driveAndImport, &c.driveAndDrive}};
  std::uint32_t* ra[4] = {&c.transportToRa, &c.storageToRa, &c.importToRa, &c.driveToRa};
  std::uint32_t* wa[4] = {&c.transportToWa, &c.storageToWa, &c.importToWa, &c.driveToWa};
  // Each of bytes 4-7 and 12-15 yields four flags from bits 0-3 and a two-bit code from bits 6-7,
  // and bits 4-5 are dropped. Example: byte 7 = 0x39 sets driveToTransport and driveToDrive and
  // gives driveToRa 0.
  for (int from = 0; from < 4; ++from) {
    for (int to = 0; to < 4; ++to) {
      *moves[from][to] = Bit(p[4 + from], to);
      *exchanges[from][to] = Bit(p[12 + from], to);
    }
    *ra[from] = p[4 + from] >> 6;
    *wa[from] = p[12 + from] >> 6;
  }
  return c;
}

// The flags of the extended page in page order, with their byte and bit.
struct ExFlag {
  bool DeviceCapabilitiesEx::*field;
  int byte, bit;
  const char* label;
};
// Both decoding and printing use this table. PrintCapabilitiesExPage prints a byte's flags in
// table order and then the reserved bits above the highest flag, so each byte's entries must end
// below the reserved start listed there.
const ExFlag kExFlags[] = {
    {&DeviceCapabilitiesEx::abilityToDetectMediumPresenseInImport, 4, 0, "AbilityToDetectMediumPresenseInImport"},
    {&DeviceCapabilitiesEx::requiredManualOpeningClosedImport, 4, 1, "RequiredManualOpeningClosedImport"},
    {&DeviceCapabilitiesEx::requiredManualClosingOpenedImport, 4, 2, "RequiredManualClosingOpenedImport"},
    {&DeviceCapabilitiesEx::moveOpensImport, 4, 3, "MoveOpensImport"},
    {&DeviceCapabilitiesEx::moveClosesImport, 4, 4, "MoveClosesImport"},
    {&DeviceCapabilitiesEx::securesMoveToImportWhenPreventedMediaRemoval, 4, 5,
     "SecuresMoveToImportWhenPreventedMediaRemoval"},
    {&DeviceCapabilitiesEx::usesMagazinesForStorage, 5, 0, "UsesMagazinesForStorage"},
    {&DeviceCapabilitiesEx::usesMagazinesForImport, 5, 1, "UsesMagazinesForImport"},
    {&DeviceCapabilitiesEx::usesTraysForMedia, 5, 2, "UsesTraysForMedia"},
    {&DeviceCapabilitiesEx::needReturnMediumToSource, 5, 3, "NeedReturnMediumToSource"},
    {&DeviceCapabilitiesEx::requiredToFreeDrivesBeforeAccessDoor, 5, 4, "RequiredToFreeDrivesBeforeAccessDoor"},
    {&DeviceCapabilitiesEx::securesDoorWhenPreventedMediaRemoval, 6, 0, "SecuresDoorWhenPreventedMediaRemoval"},
    {&DeviceCapabilitiesEx::securesImportWhenPreventedMediaRemoval, 6, 1, "SecuresImportWhenPreventedMediaRemoval"},
    {&DeviceCapabilitiesEx::trueExchange, 6, 2, "TrueExchange"},
    {&DeviceCapabilitiesEx::preEjectPositionRequired, 7, 0, "PreEjectPositionRequired"},
    {&DeviceCapabilitiesEx::extendBeforeMoveToDrive, 7, 1, "ExtendBeforeMoveToDrive"},
    {&DeviceCapabilitiesEx::ejectBeforeMoveFromDrive, 7, 2, "EjectBeforeMoveFromDrive"},
    {&DeviceCapabilitiesEx::unassignedCleaningStorage, 8, 0, "UnassignedCleaningStorage"},
};

// The extended page uses the subpage header. Bit 6 of byte 0 must be set, bytes 2-3 must hold the
// big-endian length 0x000F, and the codes must be 0x1F and 0x41, checked in that order, so an
// all-zero page fails the first check. The flag bytes start at page byte 4.
DeviceCapabilitiesEx ConvertToDeviceCapabilitiesEx(const std::uint8_t* p) {
  if (!Bit(p[0], 6)) ThrowInvalidReply("ConvertToDeviceCapabilitiesEx", 576);
  if (p[2] != 0 || p[3] != 0x0F) ThrowInvalidReply("ConvertToDeviceCapabilitiesEx", 583);
  if ((p[0] & 0x3F) != 0x1F || p[1] != 0x41) ThrowInvalidReply("ConvertToDeviceCapabilitiesEx", 588);
  DeviceCapabilitiesEx c;
  for (const ExFlag& f : kExFlags) c.*f.field = Bit(p[f.byte], f.bit);
  return c;
}

// ---- the readable form of the returned data ----

// Lines of "  Label: value" with lower-case hexadecimal numbers and true/false flags.
class DataText {
 public:
  void Line(const std::string& line) { out_ += line + "\n"; }
  // Lower-case with no padding: 29 prints as 0x1d.
  void Hex(const char* label, unsigned value) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%x", value);
    out_ += std::string("  ") + label + ": 0x" + buf + "\n";
  }
  void Flag(const char* label, bool value) { out_ += std::string("  ") + label + ": " + (value ? "true" : "false") + "\n"; }
  void List(const char* label, const std::uint8_t* bytes, std::size_t n) {
    out_ += std::string("  ") + label + ": " + ByteList(bytes, n) + "\n";
  }
  // "Data size" and "Binary data" lines, each after `indent`.
  void Dump(const std::uint8_t* bytes, std::size_t n, const char* indent = "") {
    char size[32];
    std::snprintf(size, sizeof size, "%zx", n);
    // Only the size line takes the indent, and the Binary data line always starts with two spaces.
    // Nested dumps therefore show "Data size" four spaces in and "Binary data" two spaces in.
    out_ += std::string(indent) + "  Data size: 0x" + size + " bytes\n";
    out_ += "  Binary data: " + ByteList(bytes, n) + "\n";
  }
  std::string str() const { return out_; }

  // Upper-case two-digit bytes, each followed by a space.
  static std::string ByteList(const std::uint8_t* bytes, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "0x%02X", bytes[i]);
      s += buf;
      // Bytes above 0x1F, including those above 0x7F, also show their raw character. So 0x41
      // prints as 0x41(A), while 0x0A prints as plain 0x0A.
      if (bytes[i] > 0x1F) s += std::string("(") + static_cast<char>(bytes[i]) + ")";
      s += ' ';
    }
    return s;
  }

 private:
  std::string out_;
};

// Byte 0 of every page holds the code in bits 0-5, the subpage-format flag in bit 6 and the
// savable flag in bit 7.
void PageHeader(DataText& t, const std::uint8_t* p) {
  t.Hex("PageCode", p[0] & 0x3F);
  t.Flag("IsSubPageFormat", Bit(p[0], 6));
  t.Flag("PageSavable", Bit(p[0], 7));
}

// Prints malformed pages in full. A wrong subpage bit or length adds an ERROR or WARNING line
// after PageLength. The page code is not checked here.
void PrintElementPage(DataText& t, const std::uint8_t* p) {
  t.Line("MODE_SENSE_ELEMENT_PAGE:");
  t.Line("{");
  PageHeader(t, p);
  t.Hex("PageLength", p[1]);
  if (Bit(p[0], 6)) t.Line(" ERROR: Received answer in SubPage format. Requires page format. ");
  if (p[1] != 0x12) t.Line(" WARNING: invalid PageLength in response. It must be 0x12");
  const char* labels[] = {"MediumTransportStart", "NumMediumTransport", "StorageStart",      "NumStorage",
                          "ImportExportStart",    "NumImportExport",    "DataTransferStart", "NumDataTransfer"};
  for (int i = 0; i < 8; ++i) t.Hex(labels[i], Get16(p + 2 + 2 * i));
  // Bytes 18-19 close the 20-byte page.
  t.List("Reserved2", p + 18, 2);
  t.Line("}");
}

// Only the low two bits pick a name, so any byte shifted right by 6 maps to one of the four
// entries.
const char* AccessCapabilityName(unsigned code) {
  static const char* const kNames[] = {"MAC_NOT_ACCESSIBLE", "MAC_NO_RESOURCES_REQUIRED",
                                       "MAC_REQUIRED_ACCESS_TO_TRANSPORT_ELEMENT",
                                       "MAC_REQUIRED_ACCESS_TO_TRANSPORT_AND_DRIVE_ELEMENT"};
  return kNames[code & 3];
}

// Unlike the element page, the ERROR and WARNING lines come before the header fields. Reserved1
// and Reserved2 are the upper bits of bytes 2 and 3.
void PrintCapabilitiesPage(DataText& t, const std::uint8_t* p) {
  t.Line("MODE_DEVICE_CAPABILITIES_PAGE:");
  t.Line("{");
  if (Bit(p[0], 6)) t.Line("  ERROR: Received answer in SubPage format. Requires page format. ");
  if ((p[0] & 0x3F) != 0x1F) t.Line("  WARNING: Invalid PageCode. Expected 0x1F.");
  PageHeader(t, p);
  t.Hex("PageLength", p[1]);
  t.Flag("MediumTransportElementExist", Bit(p[2], 0));
  t.Flag("StorageElementExist", Bit(p[2], 1));
  t.Flag("ImportExportElementExist", Bit(p[2], 2));
  t.Flag("DriveElementExist", Bit(p[2], 3));
  t.Hex("Reserved1", p[2] >> 4);
  t.Flag("S2c", Bit(p[3], 0));
  t.Flag("Volume Tag Reader present", Bit(p[3], 1));
  t.Flag("Auto Clean Enabled", Bit(p[3], 2));
  t.Hex("Reserved2", p[3] >> 3);
  static const char* const kKinds[] = {"Transport", "Storage", "Import", "Drive"};
  // Prints one row for each of the bytes first to first+3. Each row has four flags named
  // kind+joint+kind from bits 0-3, the reserved bits 4-5 numbered from firstReserved, and the
  // two-bit code with its name. Example: 0x92 as the Storage row gives StorageToStorage true,
  // Reserved4 0x1 and StorageToRa 0x2.
  auto group = [&](int first, const char* joint, int firstReserved, const char* codeSuffix) {
    for (int from = 0; from < 4; ++from) {
      const std::uint8_t b = p[first + from];
      for (int to = 0; to < 4; ++to)
        t.Flag((std::string(kKinds[from]) + joint + kKinds[to]).c_str(), Bit(b, to));
      t.Hex(("Reserved" + std::to_string(firstReserved + from)).c_str(), (b >> 4) & 3);
      char code[16];
      std::snprintf(code, sizeof code, "%x", b >> 6);
      t.Line(std::string("  ") + kKinds[from] + codeSuffix + ": 0x" + code + " (" + AccessCapabilityName(b >> 6) + ")");
    }
  };
  // Moves use bytes 4-7 with Reserved3-6 and exchanges use bytes 12-15 with Reserved8-11. Bytes
  // 8-11 and 16-19 print as raw lists.
  group(4, "To", 3, "ToRa");
  t.List("Reserved7[4]", p + 8, 4);
  group(12, "And", 8, "ToWa");
  t.List("Reserved12[4]", p + 16, 4);
  t.Line("}");
}

// Checks and prints PageLength as 16 bits from bytes 2-3, unlike the one-byte length of the other
// two pages. A wrong subpage bit or code still prints the whole page.
void PrintCapabilitiesExPage(DataText& t, const std::uint8_t* p) {
  t.Line("MODE_DEVICE_CAPABILITIES_EX_PAGE:");
  t.Line("{");
  if (!Bit(p[0], 6)) t.Line("  ERROR: Received answer in page format. Required Sub Page format. ");
  if (Get16(p + 2) != 0x0F) t.Line("  WARNING: Invalid PageLength in response. It must be 0xf");
  if ((p[0] & 0x3F) != 0x1F) t.Line("  WARNING: Invalid PageCode. Expected 0x1F.");
  if (p[1] != 0x41) t.Line("  WARNING: Invalid SubPageCode. Expected 0x41.");
  PageHeader(t, p);
  t.Hex("SubPageCode", p[1]);
  t.Hex("PageLength", Get16(p + 2));
  // Each flag byte ends with the reserved bits above its last flag.
  const struct {
    int byte, firstReservedBit;
    const char* label;
  } kReserved[] = {{4, 6, "Reserved1"}, {5, 5, "Reserved2"}, {6, 3, "Reserved3"}, {7, 3, "Reserved4"}, {8, 1, "Reserved5"}};
  // Example: byte 4 = 0xC9 prints its six flags with bits 0 and 3 true, then Reserved1 = 0xC9 >> 6
  // = 3.
  for (const auto& r : kReserved) {
    for (const ExFlag& f : kExFlags)
      if (f.byte == r.byte) t.Flag(f.label, Bit(p[f.byte], f.bit));
    t.Hex(r.label, p[r.byte] >> r.firstReservedBit);
  }
  // Bytes 9-18 close the 19-byte page.
  t.List("Reserved6[10]", p + 9, 10);
  t.Line("}");
}

// Splits the valid bytes into header, block descriptors, requested page and remainder. Nothing
// here throws, so it also renders replies that the getters reject.
std::string PrintModeSenseData(const CommandBuffer& data, std::uint32_t requestedPage) {
  DataText t;
  const std::uint8_t* d = data.data();
  const std::size_t length = DataLength(data);
  // Four bytes are needed for the header. Shorter replies print only their bytes, and an empty
  // reply prints nothing.
  if (length <= 3) {
    if (length > 0) t.Dump(d, length);
    return t.str();
  }
  t.Line("MODE_SENSE_HEADER:");
  t.Line("{");
  t.Hex("DataLength", d[0]);
  t.Hex("MediumType", d[1]);
  t.Hex("Speed", d[2] & 0x0F);
  t.Hex("BufferedMode", (d[2] >> 4) & 7);
  t.Flag("WriteProtected", Bit(d[2], 7));
  t.Hex("DescriptorsLength", d[3]);
  t.Line("}");
  const std::size_t descriptors = d[3];
  std::size_t offset = 4;
  // If the descriptor length overruns the reply, neither descriptors nor page are printed and
  // offset stays at 4. Example: length 255 with 252 descriptors needs 256 bytes, so all 251 (0xfb)
  // bytes after the header are dumped.
  if (descriptors == 0 || length >= descriptors + 4) {
    if (descriptors != 0) {
      t.Line("BLOCK_DESCRIPTORS:");
      t.Line("{");
      t.Dump(d + 4, descriptors, "  ");
      t.Line("}");
    }
    offset = 4 + descriptors;
    std::size_t pageSize = 0;
    void (*print)(DataText&, const std::uint8_t*) = nullptr;
    // Only the three known identifiers are decoded. A command whose page was never set keeps 0,
    // and its page bytes go to the dump.
    switch (requestedPage) {
      case kElementPage: pageSize = kElementPageSize, print = PrintElementPage; break;
      case kCapabilitiesPage: pageSize = kCapabilitiesPageSize, print = PrintCapabilitiesPage; break;
      case kCapabilitiesExPage: pageSize = kCapabilitiesExPageSize, print = PrintCapabilitiesExPage; break;
      default: break;
    }
    // A page that does not fully fit is left to the dump. Example: 8 descriptors and the element
    // page end at byte 32, leaving 223 (0xdf) bytes.
    if (print && offset + pageSize <= length) {
      print(t, d + offset);
      offset += pageSize;
    }
  }
  // Everything after the decoded parts, up to DataLength, is dumped, zero bytes included.
  if (offset < length) t.Dump(d + offset, length - offset);
  return t.str();
}

// ---- the commands ----

const char* PageName(std::uint32_t code) {
  // Takes the combined page and subpage identifier, so another subpage of a known page, such as
  // 0x1D01, prints as unknown.
  switch (code) {
    case 0x0000: return "Vendor specific";
    case kElementPage: return "Element Address Assignments";
    case kCapabilitiesPage: return "Device Capabilities";
    case kCapabilitiesExPage: return "Device Capabilities Extended";
    default: return "unknown";
  }
}

// The plain MODE SENSE(6) command, which also does the work inside each page command. It keeps the
// last page set so that PrintData knows which layout to decode.
class ModeSenseCommand : public InputCommand<Commands::ModeSense, MODE_SENSE, MODE_SENSE_HEADER> {
 public:
  // Only the low 8 bits of allocationLength reach CDB byte 4, so 0x1FF becomes 0xFF. The data
  // buffer is 255 bytes regardless.
  explicit ModeSenseCommand(std::uint32_t allocationLength) {
    CdbBytes()[0] = 0x1A;
    CdbBytes()[4] = static_cast<std::uint8_t>(allocationLength);
    data_ = CommandBuffer(kBufferSize);
  }

  // The low byte goes to CDB byte 3 and bits 8-13 to the low six bits of byte 2, keeping page
  // control in bits 6-7. Example: 0x1F41 with page control 2 gives byte 2 = 0x9F and byte 3 =
  // 0x41. Higher bits are dropped, so 0xFF00 gives page code 0x3F.
  void SetPageCode(std::uint32_t code) override {
    requestedPage_ = code;
    CdbBytes()[3] = static_cast<std::uint8_t>(code);
    CdbBytes()[2] = static_cast<std::uint8_t>((CdbBytes()[2] & 0xC0) | ((code >> 8) & 0x3F));
  }

  // Touches only the DBD bit 0x08 of CDB byte 1: true clears it to ask for descriptors, and false
  // sets it.
  void SetBlockDescriptors(bool wanted) override {
    CdbBytes()[1] = static_cast<std::uint8_t>(wanted ? (CdbBytes()[1] & ~0x08u) : (CdbBytes()[1] | 0x08u));
  }

  // Only the low two bits are kept, so 4 becomes 0. The page code bits of byte 2 stay as they are.
  void SetPageControl(std::uint32_t pc) override {
    CdbBytes()[2] = static_cast<std::uint8_t>((CdbBytes()[2] & 0x3F) | ((pc & 3u) << 6));
  }

  // Reads buffer bytes 1-2 without a length check, so it never throws. Byte 2 packs speed (bits
  // 0-3), buffered mode (bits 4-6) and write protect (bit 7).
  ModeParameterHeader GetHeader() const override {
    const std::uint8_t* d = data_.data();
    ModeParameterHeader h;
    h.mediumType = d[1];
    h.speed = d[2] & 0x0F;
    h.bufferedMode = (d[2] >> 4) & 7;
    h.writeProtected = Bit(d[2], 7);
    return h;
  }

  // pc is at most 3, so kControls is indexed in range. The subpage text is named from the combined
  // code in bytes 2 and 3.
  std::string PrintCdb() const override {
    static const char* const kControls[] = {"current values", "changeable values", "default values", "saved values"};
    const std::uint8_t* b = CdbBytes();
    const unsigned pc = b[2] >> 6;
    char subPage[80];
    std::snprintf(subPage, sizeof subPage, "SubPage: 0x%02X(%s)", b[3], PageName(((b[2] & 0x3Fu) << 8) | b[3]));
    return CdbPrinter("MODE_SENSE")
        .Field("OperationCode", b[0])
        .Field("Reserved1", b[1] & 7)
        .Field("Dbd", (b[1] >> 3) & 1)
        .Field("Reserved2", (b[1] >> 4) & 1)
        .Field("LogicalUnitNumber", b[1] >> 5)
        .Field("PageCode", b[2] & 0x3F)
        .Line(subPage)
        .Line("Pc: " + std::to_string(pc) + "(" + kControls[pc] + ")")
        .Field("AllocationLength", b[4])
        .Field("Control", b[5])
        .str();
  }

  std::string PrintData() const override { return PrintModeSenseData(data_, requestedPage_); }

 private:
  // The last identifier passed to SetPageCode, or 0 before any call.
  std::uint32_t requestedPage_ = 0;
};

// A page command: one MODE SENSE command that does the work, and the page getters.
template <typename Interface>
class ModeSenseImpl : public Interface {
 public:
  // Built with allocation length 255, DBD set and page control 0. A later SetPageControl changes
  // only bits 6-7, so the fixed page survives.
  explicit ModeSenseImpl(std::uint32_t page) : command_(std::make_unique<ModeSenseCommand>(kBufferSize)) {
    command_->SetBlockDescriptors(false);
    command_->SetPageControl(0);
    command_->SetPageCode(page);
  }

  // The result is returned to the caller and not kept. The getters read the buffer whether or not
  // sense data came back.
  Result::AutoPtr Execute(Device& device, dword timeoutSeconds) override {
    return command_->Execute(device, timeoutSeconds);
  }
  void Cancel() override { command_->Cancel(); }
  CommandBuffer& GetCdb() const override { return command_->GetCdb(); }
  const CommandBuffer& GetData() const override { return std::as_const(*command_).GetData(); }
  CommandBuffer& GetData() override { return command_->GetData(); }
  std::string PrintCdb() const override { return command_->PrintCdb(); }
  std::string PrintData() const override { return command_->PrintData(); }
  void SetPageControl(std::uint32_t pc) override { command_->SetPageControl(pc); }

 protected:
  // Read-only access for the subclass getters, through the const GetData overload.
  const CommandBuffer& Data() const { return std::as_const(*command_).GetData(); }

 private:
  std::unique_ptr<ModeSenseCommand> command_;
};

class ModeSenseElementsAssingments : public ModeSenseImpl<Commands::ModeSenseElementAssignments> {
 public:
  ModeSenseElementsAssingments() : ModeSenseImpl(kElementPage) {}
  ElementAssignments GetElementAssignments() const override {
    // GetPage checks the size first, then the converter checks the format. Each getter reports its
    // own location value.
    return ConvertToElementAssngments(GetPage(Data(), kElementPageSize, 747));
  }
};

class ModeSenseDeviceCapabilitiesCommand : public ModeSenseImpl<Commands::ModeSenseDeviceCapabilities> {
 public:
  ModeSenseDeviceCapabilitiesCommand() : ModeSenseImpl(kCapabilitiesPage) {}
  DeviceCapabilities GetDeviceCapabilities() const override {
    return ConvertToDeviceCapabilities(GetPage(Data(), kCapabilitiesPageSize, 775));
  }
};

class ModeSenseDeviceCapabilitiesExCommand : public ModeSenseImpl<Commands::ModeSenseDeviceCapabilitiesEx> {
 public:
  ModeSenseDeviceCapabilitiesExCommand() : ModeSenseImpl(kCapabilitiesExPage) {}
  DeviceCapabilitiesEx GetDeviceCapabilitiesEx() const override {
    return ConvertToDeviceCapabilitiesEx(GetPage(Data(), kCapabilitiesExPageSize, 804));
  }
  // Only GetPage's length checks apply, not the format checks, so a rejected all-zero reply still
  // comes back as zero bytes.
  MODE_DEVICE_CAPABILITIES_EX_PAGE GetRawPage() const override {
    MODE_DEVICE_CAPABILITIES_EX_PAGE page;
    std::memcpy(page.bytes, GetPage(Data(), kCapabilitiesExPageSize, 804), sizeof page.bytes);
    return page;
  }
};

}  // namespace

// Returns a plain command with DBD clear that asks for page 0 until SetPageCode is called.
std::unique_ptr<Commands::ModeSense> CreateModeSenseCommand(std::uint32_t allocationLength) {
  return std::make_unique<ModeSenseCommand>(allocationLength);
}

std::unique_ptr<Commands::ModeSenseElementAssignments> CreateModeSenseElementAssignmentsCommand() {
  return std::make_unique<ModeSenseElementsAssingments>();
}

std::unique_ptr<Commands::ModeSenseDeviceCapabilities> CreateModeSenseDeviceCapabilitiesCommand() {
  return std::make_unique<ModeSenseDeviceCapabilitiesCommand>();
}

std::unique_ptr<Commands::ModeSenseDeviceCapabilitiesEx> CreateModeSenseDeviceCapabilitiesExCommand() {
  return std::make_unique<ModeSenseDeviceCapabilitiesExCommand>();
}

}  // namespace Scsi
