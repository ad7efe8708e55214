/*
 * Builds two INQUIRY commands that share opcode 0x12 and one printer for their command block. The
 * standard inquiry asks for sizeof(INQUIRYDATA) bytes. The unit serial number one sets the
 * vital-product-data bit, page 0x80 and an allocation length of 255. Each constructor sizes its
 * buffer to its reply structure. After Execute fills it, the getters decode the raw bytes into
 * InquiryInfo or UnitSerialNumber and PrintData writes them as text. Neither getter checks whether
 * the command ran, so both decode whatever the buffer holds.
 */
#include "tarnveld/rsm/scsi/include/commands/inquiry.h"

#include <cstdio>
#include <cstring>

#include "tarnveld/rsm/scsi/impl/commands/command_impl.h"
#include "tarnveld/rsm/scsi/include/sense.h"

namespace Scsi {

namespace {

// Formats the low byte of value as two upper-case hex digits after 0x; for example, 0x15A gives
// 0x5A.
std::string Hex2(unsigned value) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02X", value & 0xFF);
  return buf;
}

// The bytes of a fixed-width text field up to, not including, the first zero byte.
std::string TextField(const std::uint8_t* field, std::size_t width) {
  // With no zero byte the whole width is taken, so an 8-byte field full of letters yields all 8.
  const void* zero = std::memchr(field, 0, width);
  std::size_t n = zero ? static_cast<const std::uint8_t*>(zero) - field : width;
  return std::string(reinterpret_cast<const char*>(field), n);
}

std::string PrintInquiryCdb(const std::uint8_t* b) {
  return CdbPrinter("CDB6INQUIRY3")
      .Field("OperationCode", b[0])
      .Field("EnableVitalProductData", b[1] & 1)
      .Field("CommandSupportData", (b[1] >> 1) & 1)
      .Field("Reserved1", b[1] >> 2)
      .Field("PageCode", b[2])
      .Field("Reserved2", b[3])
      .Field("AllocationLength", b[4])
      .Field("Control", b[5])
      .str();
}

class CDB6Inquiry3Command : public InputCommand<Commands::Inquiry, CDB6INQUIRY3, INQUIRYDATA> {
 public:
  CDB6Inquiry3Command() {
    CdbBytes()[0] = 0x12;
    // The allocation length is the reply structure's size, 96 bytes, so the reply fits the buffer.
    CdbBytes()[4] = sizeof(INQUIRYDATA);
    data_ = CommandBuffer(sizeof(INQUIRYDATA));
  }

  InquiryInfo GetInquiryData() const override {
    const std::uint8_t* d = data_.data();
    InquiryInfo info;
    // Byte 0 holds the device type in its low five bits and the qualifier in its top three; 0x68
    // gives type 8 and qualifier 3.
    info.deviceType = d[0] & 0x1F;
    info.qualifier = d[0] >> 5;
    info.typeModifier = d[1] & 0x7F;
    info.removableMedia = d[1] >> 7;
    // Byte 2 packs three version numbers in bits 0 to 2, bits 3 to 5 and bits 6 and 7.
    info.ansiVersion = d[2] & 7;
    info.ecmaVersion = (d[2] >> 3) & 7;
    info.isoVersion = d[2] >> 6;
    info.responseDataFormat = d[3] & 0x0F;
    info.hiSupport = (d[3] >> 4) & 1;
    info.normAca = (d[3] >> 5) & 1;
    info.terminateTask = (d[3] >> 6) & 1;
    info.aerc = (d[3] >> 7) & 1;
    info.addr16 = d[6] & 1;
    info.addr32 = (d[6] >> 1) & 1;
    info.ackReqQ = (d[6] >> 2) & 1;
    info.mediumChanger = (d[6] >> 3) & 1;
    info.multiPort = (d[6] >> 4) & 1;
    // Bit 5 of byte 6 is not read.
    info.enclosureServices = (d[6] >> 6) & 1;
    // Byte 7's flags are listed in bit order, bit 0 first, so the loop below can set each one from
    // its bit.
    bool* byte7[] = {&info.softReset,      &info.commandQueue, &info.transferDisable, &info.linkedCommands,
                     &info.synchronous,    &info.wide16Bit,    &info.wide32Bit,       &info.relativeAddressing};
    for (int bit = 0; bit < 8; ++bit) *byte7[bit] = (d[7] >> bit) & 1;
    info.vendor = TextField(d + 8, 8);
    info.product = TextField(d + 16, 16);
    info.revision = TextField(d + 32, 4);
    // The eight two-byte version descriptors from byte 58 are copied in reply byte order, not
    // converted; PrintData reads the same bytes as big-endian numbers.
    std::memcpy(info.versionDescriptors, d + 58, sizeof info.versionDescriptors);
    return info;
  }

  std::string PrintCdb() const override { return PrintInquiryCdb(CdbBytes()); }

  std::string PrintData() const override {
    const std::uint8_t* d = data_.data();
    std::string out;
    auto line = [&out](const char* label, const std::string& value) { out.append(label).append(value).append("\n"); };
    auto flag = [&](const char* label, unsigned byte, int bit) { line(label, Hex2((d[byte] >> bit) & 1)); };
    // Copies exactly n bytes, zero bytes included, unlike TextField, so a field of zeros prints as
    // zero characters between the quotes.
    auto quoted = [&](const char* label, std::size_t from, std::size_t n) {
      out.append(label).append("'").append(reinterpret_cast<const char*>(d + from), n).append("'\n");
    };
    line("DeviceType = ", GetDeviceTypeName(d[0] & 0x1F));
    const unsigned qualifier = d[0] >> 5;
    static const char* const kQualifiers[] = {"0b000", "0b001", "0b010", "0b011"};
    // The qualifier has three bits: values 0 to 3 print as binary strings, 4 to 7 in hex.
    line("DeviceTypeQualifier = ", qualifier < 4 ? kQualifiers[qualifier] : Hex2(qualifier));
    line("DeviceTypeModifier = ", Hex2(d[1] & 0x7F));
    line("IsRemovableMedia = ", Hex2(d[1] >> 7));
    line("Version = ", Hex2(d[2]));
    line("ResponseDataFormat = ", Hex2(d[3] & 0x0F));
    flag("HiSupport = ", 3, 4);
    flag("NormACA = ", 3, 5);
    flag("TerminateTask = ", 3, 6);
    flag("AERC = ", 3, 7);
    line("AdditionalLength = ", Hex2(d[4]));
    flag("Addr16 = ", 6, 0);
    flag("Addr32 = ", 6, 1);
    flag("AckReqQ = ", 6, 2);
    flag("MediumChanger = ", 6, 3);
    flag("MultiPort = ", 6, 4);
    flag("EnclosureServices = ", 6, 6);
    static const char* const kByte7[] = {"SoftReset = ",   "CommandQueue = ", "TransferDisable = ", "LinkedCommands = ",
                                         "Synchronous = ", "Wide16Bit = ",    "Wide32Bit = ",       "RelativeAddressing = "};
    for (int bit = 0; bit < 8; ++bit) flag(kByte7[bit], 7, bit);
    quoted("VendorId = ", 8, 8);
    quoted("ProductId = ", 16, 16);
    quoted("ProductRevisionLevel = ", 32, 4);
    quoted("VendorSpecific = ", 36, 20);
    for (int i = 0; i < 8; ++i) {
      char buf[32];
      // Each descriptor is printed high byte first, so bytes 0x04 0x60 give 0x0460.
      std::snprintf(buf, sizeof buf, "Standard%d = 0x%04X\n", i + 1, (d[58 + 2 * i] << 8) | d[59 + 2 * i]);
      out += buf;
    }
    return out;
  }
};

class InquiryUnitSerialNumberCommand
    : public InputCommand<Commands::InquiryUnitSerialNumber, CDB6INQUIRY3, VPD_SERIAL_NUMBER_PAGE> {
 public:
  InquiryUnitSerialNumberCommand() {
    CdbBytes()[0] = 0x12;
    // Bit 0 of byte 1 asks for vital product data, and byte 2 names page 0x80.
    CdbBytes()[1] = 0x01;
    CdbBytes()[2] = 0x80;
    // 255 is the largest one-byte allocation length and matches the 255-byte buffer.
    CdbBytes()[4] = 0xFF;
    data_ = CommandBuffer(sizeof(VPD_SERIAL_NUMBER_PAGE));
  }

  UnitSerialNumber GetSerialNumber() const override {
    const std::uint8_t* d = data_.data();
    UnitSerialNumber serial;
    serial.deviceType = d[0] & 0x1F;
    serial.qualifier = d[0] >> 5;
    serial.serialNumber = SerialBytes();
    return serial;
  }

  std::string PrintCdb() const override { return PrintInquiryCdb(CdbBytes()); }

  std::string PrintData() const override {
    const std::uint8_t* d = data_.data();
    char length[32];
    // The page length is shown in hex and in decimal, for example 0x0A(10).
    std::snprintf(length, sizeof length, "0x%02X(%u)", d[3], d[3]);
    return "DeviceType: " + Hex2(d[0] & 0x1F) + "\nDeviceTypeQualifier: " + Hex2(d[0] >> 5) + "\nPageCode: " +
           Hex2(d[1]) + "\nReserved: " + Hex2(d[2]) + "\nPageLength: " + length + "\nDeviceSerialNumber: \"" +
           SerialBytes() + "\"\n";
  }

 private:
  // At most PageLength bytes from byte 4, cut at the first zero byte and at the buffer's end.
  std::string SerialBytes() const {
    // room comes from the structure size, not the buffer size, so the serial number never exceeds
    // 251 bytes even if the buffer was grown.
    const std::size_t room = sizeof(VPD_SERIAL_NUMBER_PAGE) - 4;
    const std::size_t length = data_.data()[3];
    // The page length at byte 3 bounds the read, so stale bytes past the reply are skipped; a page
    // length of 10 reads bytes 4 to 13.
    return TextField(data_.data() + 4, length < room ? length : room);
  }
};

}  // namespace

std::unique_ptr<Commands::Inquiry> CreateInquiryCommand() { return std::make_unique<CDB6Inquiry3Command>(); }

std::unique_ptr<Commands::InquiryUnitSerialNumber> CreateInquiryUnitSerialNumberCommand() {
  return std::make_unique<InquiryUnitSerialNumberCommand>();
}

}  // namespace Scsi
