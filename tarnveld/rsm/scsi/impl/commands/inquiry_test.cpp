// INQUIRY and the unit serial number page against the virtual tape library, and the parsing
// and printing of odd replies.
#include "tarnveld/rsm/scsi/include/commands/inquiry.h"

#include <cstring>

#include "tarnveld/rsm/scsi/impl/commands/vtl_command_test.h"

namespace Scsi {
namespace {

// Fixture over the virtual tape library. Fill writes byte strings into a command's data buffer at
// given offsets, so replies can be faked without executing.
class InquiryTest : public Testing::VtlCommandTest {
 protected:
  static void Fill(CommandBase& c, std::initializer_list<std::pair<std::size_t, std::string>> parts) {
    // Bytes not named keep their previous value, which is zero on a fresh command.
    for (const auto& [at, bytes] : parts) std::memcpy(c.GetData().data() + at, bytes.data(), bytes.size());
  }
};

// Builds a 16-bit value from two bytes in memory order, so the expected value matches a raw copy
// on any host byte order.
std::uint16_t Raw16(std::uint8_t a, std::uint8_t b) {
  const std::uint8_t bytes[2] = {a, b};
  std::uint16_t v;
  std::memcpy(&v, bytes, 2);
  return v;
}

TEST_F(InquiryTest, FreshCommandsHaveTheirBlocksAndBuffers) {
  auto standard = CreateInquiryCommand();
  // The allocation length 0x60 equals the 96-byte buffer.
  EXPECT_EQ(Cdb(*standard), (std::vector<std::uint8_t>{0x12, 0x00, 0x00, 0x00, 0x60, 0x00}));
  EXPECT_EQ(standard->GetData().length, 96u);
  EXPECT_EQ(standard->GetData().bytes, std::vector<std::uint8_t>(96, 0));
  auto serial = CreateInquiryUnitSerialNumberCommand();
  // Bit 0 of byte 1 and page 0x80 select the serial number page, and 0xFF asks for 255 bytes.
  EXPECT_EQ(Cdb(*serial), (std::vector<std::uint8_t>{0x12, 0x01, 0x80, 0x00, 0xFF, 0x00}));
  EXPECT_EQ(serial->GetData().length, 255u);
  EXPECT_EQ(serial->GetData().bytes, std::vector<std::uint8_t>(255, 0));

  // An unexecuted command parses its zero-filled buffer; a default record says "unknown type".
  EXPECT_EQ(InquiryInfo{}.deviceType, 32u);
  EXPECT_EQ(UnitSerialNumber{}.deviceType, 32u);
  // Parsing zero bytes yields type 0, not the default 32, and empty text.
  InquiryInfo info = standard->GetInquiryData();
  EXPECT_EQ(info.deviceType, 0u);
  EXPECT_EQ(info.vendor, "");
  UnitSerialNumber sn = serial->GetSerialNumber();
  EXPECT_EQ(sn.deviceType, 0u);
  EXPECT_EQ(sn.serialNumber, "");
}

TEST_F(InquiryTest, StandardDataOfChangerAndDrive) {
  auto changer = Open(u"/dev/sg0");
  auto inquiry = CreateInquiryCommand();
  auto result = inquiry->Execute(*changer, 30);
  // One command with a 96-byte transfer goes to the changer on /dev/sg0.
  ASSERT_FALSE(result->HasSense());
  ASSERT_EQ(vtl::CommandLog().size(), 1u);
  EXPECT_EQ(vtl::CommandLog()[0].cdb, (std::vector<std::uint8_t>{0x12, 0x00, 0x00, 0x00, 0x60, 0x00}));
  EXPECT_EQ(vtl::CommandLog()[0].dxfer_len, 96u);
  InquiryInfo info = inquiry->GetInquiryData();
  // The changer reports type 8 and no removable media.
  EXPECT_EQ(info.deviceType, 8u);
  EXPECT_EQ(info.qualifier, 0u);
  EXPECT_FALSE(info.removableMedia);
  EXPECT_EQ(info.ansiVersion, 6u);
  EXPECT_EQ(info.responseDataFormat, 2u);
  EXPECT_TRUE(info.hiSupport);
  EXPECT_EQ(info.vendor, "VIRTUAL ");  // blanks are the caller's to trim
  EXPECT_EQ(info.product, "LIBRARY-12      ");
  EXPECT_EQ(info.revision, "0100");
  // Version descriptors are the two bytes as they stand, not converted from big-endian.
  EXPECT_EQ(info.versionDescriptors[0], Raw16(0x00, 0xA0));
  EXPECT_EQ(info.versionDescriptors[1], Raw16(0x04, 0x60));
  EXPECT_EQ(info.versionDescriptors[2], Raw16(0x04, 0x80));
  EXPECT_EQ(info.versionDescriptors[3], 0u);

  // The drive on /dev/st0 reports type 1 with removable media, and its product field keeps its
  // padding blanks.
  auto drive = Open(u"/dev/st0");
  auto driveInquiry = CreateInquiryCommand();
  ASSERT_FALSE(driveInquiry->Execute(*drive, 30)->HasSense());
  info = driveInquiry->GetInquiryData();
  EXPECT_EQ(info.deviceType, 1u);
  EXPECT_TRUE(info.removableMedia);
  EXPECT_EQ(info.product, "ULTRIUM-6       ");
}

TEST_F(InquiryTest, StandardDataText) {
  auto changer = Open(u"/dev/sg0");
  auto inquiry = CreateInquiryCommand();
  ASSERT_FALSE(inquiry->Execute(*changer, 30)->HasSense());
  // The text comes from the changer's reply. Flags print as 0x00 or 0x01, and text fields print in
  // quotes with their blanks. The vendor-specific field prints as 20 raw zero bytes, and the
  // descriptors print high byte first.
  EXPECT_EQ(inquiry->PrintData(),
            "DeviceType = DT_MEDIUM_CHANGER(0x08)\n"
            "DeviceTypeQualifier = 0b000\n"
            "DeviceTypeModifier = 0x00\n"
            "IsRemovableMedia = 0x00\n"
            "Version = 0x06\n"
            "ResponseDataFormat = 0x02\n"
            "HiSupport = 0x01\n"
            "NormACA = 0x00\n"
            "TerminateTask = 0x00\n"
            "AERC = 0x00\n"
            "AdditionalLength = 0x5B\n"
            "Addr16 = 0x00\n"
            "Addr32 = 0x00\n"
            "AckReqQ = 0x00\n"
            "MediumChanger = 0x00\n"
            "MultiPort = 0x00\n"
            "EnclosureServices = 0x00\n"
            "SoftReset = 0x00\n"
            "CommandQueue = 0x00\n"
            "TransferDisable = 0x00\n"
            "LinkedCommands = 0x00\n"
            "Synchronous = 0x00\n"
            "Wide16Bit = 0x00\n"
            "Wide32Bit = 0x00\n"
            "RelativeAddressing = 0x00\n"
            "VendorId = 'VIRTUAL '\n"
            "ProductId = 'LIBRARY-12      '\n"
            "ProductRevisionLevel = '0100'\n"
            "VendorSpecific = '" + std::string(20, '\0') + "'\n"
            "Standard1 = 0x00A0\n"
            "Standard2 = 0x0460\n"
            "Standard3 = 0x0480\n"
            "Standard4 = 0x0000\n"
            "Standard5 = 0x0000\n"
            "Standard6 = 0x0000\n"
            "Standard7 = 0x0000\n"
            "Standard8 = 0x0000\n");
}

TEST_F(InquiryTest, TextFieldsStopAtTheFirstZeroByteAndKeepBlanks) {
  struct Case {
    const char* name;
    std::string vendor;    // 8 bytes
    std::string product;   // 16 bytes
    std::string expectVendor, expectProduct;
  };
  // Each field ends at its first zero byte. With no zero byte all 8 or 16 bytes are kept, trailing
  // blanks included, and a zero first byte gives an empty string.
  const Case cases[] = {
      {"blanks kept", "ABC     ", std::string("P\0RODUCT-XXXXXXX", 16), "ABC     ", "P"},
      {"zero after three letters", std::string("ABC\0DEFG", 8), "0123456789ABCDEF", "ABC", "0123456789ABCDEF"},
      {"first byte zero", std::string("\0BCDEFGH", 8), std::string("\0ABCDEFGHIJKLMNO", 16), "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto inquiry = CreateInquiryCommand();
    Fill(*inquiry, {{8, c.vendor}, {16, c.product}, {32, "R1"}});  // revision with zero bytes after it
    InquiryInfo info = inquiry->GetInquiryData();
    EXPECT_EQ(info.vendor, c.expectVendor);
    EXPECT_EQ(info.product, c.expectProduct);
    EXPECT_EQ(info.revision, "R1");
  }
}

TEST_F(InquiryTest, TypeQualifierAndFlags) {
  struct Case {
    std::uint8_t byte0;
    unsigned type, qualifier;
    const char* typeLine;
    const char* qualifierLine;
  };
  // 0x68 is 0b011'01000, giving type 8 and qualifier 3. 0x88 gives qualifier 4, past the named
  // values, so it prints in hex. 0xE1 gives type 1 and qualifier 7. 0x3F gives type 31 and
  // qualifier 1.
  const Case cases[] = {
      {0x68, 8, 3, "DeviceType = DT_MEDIUM_CHANGER(0x08)\n", "DeviceTypeQualifier = 0b011\n"},
      {0x88, 8, 4, "DeviceType = DT_MEDIUM_CHANGER(0x08)\n", "DeviceTypeQualifier = 0x04\n"},
      {0xE1, 1, 7, nullptr, "DeviceTypeQualifier = 0x07\n"},
      {0x3F, 31, 1, nullptr, "DeviceTypeQualifier = 0b001\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.byte0));
    auto inquiry = CreateInquiryCommand();
    inquiry->GetData().data()[0] = c.byte0;
    InquiryInfo info = inquiry->GetInquiryData();
    EXPECT_EQ(info.deviceType, c.type);
    EXPECT_EQ(info.qualifier, c.qualifier);
    std::string text = inquiry->PrintData();
    // The type line is checked only where a case gives one; rfind with position 0 tests that the
    // text starts with it.
    if (c.typeLine) {
      EXPECT_EQ(text.rfind(c.typeLine, 0), 0u) << text;
    }
    EXPECT_NE(text.find(c.qualifierLine), std::string::npos) << text;
  }

  // Every bit of bytes 1 to 7 set: each flag is 0 or 1, each number only its own bits.
  auto inquiry = CreateInquiryCommand();
  // Bytes 1 to 7 are set to 0xFF, while byte 0 and the text fields stay zero.
  std::memset(inquiry->GetData().data() + 1, 0xFF, 7);
  InquiryInfo info = inquiry->GetInquiryData();
  EXPECT_EQ(info.typeModifier, 0x7F);
  EXPECT_TRUE(info.removableMedia);
  EXPECT_EQ(info.ansiVersion, 7);
  EXPECT_EQ(info.ecmaVersion, 7);
  EXPECT_EQ(info.isoVersion, 3);
  EXPECT_EQ(info.responseDataFormat, 15);
  for (bool f : {info.hiSupport, info.normAca, info.terminateTask, info.aerc, info.addr16, info.addr32, info.ackReqQ,
                 info.mediumChanger, info.multiPort, info.enclosureServices, info.softReset, info.commandQueue,
                 info.transferDisable, info.linkedCommands, info.synchronous, info.wide16Bit, info.wide32Bit,
                 info.relativeAddressing})
    EXPECT_TRUE(f);
  // Byte 2 mixes the three versions: 0b10'011'101.
  inquiry->GetData().data()[2] = 0x9D;
  std::memset(inquiry->GetData().data() + 6, 0, 2);
  inquiry->GetData().data()[6] = 0x20;  // reserved bit 5 only
  info = inquiry->GetInquiryData();
  EXPECT_EQ(info.ansiVersion, 5);
  EXPECT_EQ(info.ecmaVersion, 3);
  EXPECT_EQ(info.isoVersion, 2);
  // Bits 4 and 6 of byte 6 stay clear, so bit 5 sets neither flag.
  EXPECT_FALSE(info.multiPort);
  EXPECT_FALSE(info.enclosureServices);
}

TEST_F(InquiryTest, SerialNumberOfADrive) {
  auto drive = Open(u"/dev/st1");
  auto serial = CreateInquiryUnitSerialNumberCommand();
  // Stale bytes beyond the reply stay; the page length bounds the serial number.
  std::memset(serial->GetData().data(), 'X', 255);
  // The drive answers with page length 10, so the serial number is bytes 4 to 13.
  ASSERT_FALSE(serial->Execute(*drive, 30)->HasSense());
  ASSERT_EQ(vtl::CommandLog().size(), 1u);
  EXPECT_EQ(vtl::CommandLog()[0].cdb, (std::vector<std::uint8_t>{0x12, 0x01, 0x80, 0x00, 0xFF, 0x00}));
  EXPECT_EQ(vtl::CommandLog()[0].dxfer_len, 255u);
  UnitSerialNumber sn = serial->GetSerialNumber();
  EXPECT_EQ(sn.deviceType, 1u);
  EXPECT_EQ(sn.qualifier, 0u);
  EXPECT_EQ(sn.serialNumber, "VDRV000002");
  // Byte 14, just past the ten serial bytes, still holds the prefilled X. The reply wrote no
  // further, and the page length alone ended the string.
  EXPECT_EQ(serial->GetData().data()[14], 'X');
  EXPECT_EQ(serial->PrintData(),
            "DeviceType: 0x01\nDeviceTypeQualifier: 0x00\nPageCode: 0x80\nReserved: 0x00\n"
            "PageLength: 0x0A(10)\nDeviceSerialNumber: \"VDRV000002\"\n");
}

TEST_F(InquiryTest, RejectedSerialPageLeavesTheBufferToTheCaller) {
  // A drive set to reject page 0x80 returns an invalid-field sense; the buffer keeps its zeros, so
  // the serial number parses as empty.
  vtl::LoadLibraryText(R"({"drives": [{"st": 0, "sg": 1, "serial": "S1", "reject_vpd80": true}]})");
  auto drive = Open(u"/dev/st0");
  auto serial = CreateInquiryUnitSerialNumberCommand();
  auto result = serial->Execute(*drive, 30);
  ASSERT_TRUE(result->HasSense());
  EXPECT_TRUE(result->IsInvalidFieldInCdb());
  EXPECT_EQ(serial->GetSerialNumber().serialNumber, "");
}

TEST_F(InquiryTest, SerialNumberBoundaries) {
  struct Case {
    const char* name;
    std::uint8_t pageLength;
    std::string bytes;  // from byte 4
    std::string expect;
  };
  const Case cases[] = {
      {"leading blanks kept", 10, "  AB123456XYZ", "  AB123456"},
      {"zero after the third byte", 10, std::string("ABC\0EFGHIJ", 10), "ABC"},
      {"page length 0", 0, "ABCDEF", ""},
      {"whole buffer, no zero byte", 255, std::string(251, 'S'), std::string(251, 'S')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto serial = CreateInquiryUnitSerialNumberCommand();
    // Only PrintData shows the page code; GetSerialNumber does not read byte 1.
    serial->GetData().data()[1] = 0x80;
    serial->GetData().data()[3] = c.pageLength;
    std::memcpy(serial->GetData().data() + 4, c.bytes.data(), c.bytes.size());
    EXPECT_EQ(serial->GetSerialNumber().serialNumber, c.expect);
    std::string text = serial->PrintData();
    EXPECT_NE(text.find("DeviceSerialNumber: \"" + c.expect + "\"\n"), std::string::npos);
  }
  // A buffer that a caller made larger still yields at most 251 bytes.
  auto serial = CreateInquiryUnitSerialNumberCommand();
  // The buffer grows to 400 bytes with T beyond 255, but the cap comes from the reply structure's
  // size, so those bytes are never read.
  serial->GetData().bytes.resize(400, 'T');
  serial->GetData().data()[3] = 255;
  std::memset(serial->GetData().data() + 4, 'S', 251);
  EXPECT_EQ(serial->GetSerialNumber().serialNumber, std::string(251, 'S'));
}

TEST_F(InquiryTest, CommandBlockTexts) {
  const char* const kStandard =
      "Operation: CDB6INQUIRY3\nOperationCode: 0x12\nEnableVitalProductData: 0x00\nCommandSupportData: 0x00\n"
      "Reserved1: 0x00\nPageCode: 0x00\nReserved2: 0x00\nAllocationLength: 0x60\nControl: 0x00\n";
  const char* const kSerial =
      "Operation: CDB6INQUIRY3\nOperationCode: 0x12\nEnableVitalProductData: 0x01\nCommandSupportData: 0x00\n"
      "Reserved1: 0x00\nPageCode: 0x80\nReserved2: 0x00\nAllocationLength: 0xFF\nControl: 0x00\n";
  // Both commands share one printer, so the texts differ only in EnableVitalProductData, PageCode
  // and AllocationLength.
  EXPECT_EQ(CreateInquiryCommand()->PrintCdb(), kStandard);
  EXPECT_EQ(CreateInquiryUnitSerialNumberCommand()->PrintCdb(), kSerial);
  // Bit fields are shown shifted down.
  auto inquiry = CreateInquiryCommand();
  // 0xFE leaves bit 0 clear and sets bit 1, and bits 2 to 7 shifted down give 0x3F.
  inquiry->GetCdb().bytes[1] = 0xFE;
  EXPECT_NE(inquiry->PrintCdb().find("EnableVitalProductData: 0x00\nCommandSupportData: 0x01\nReserved1: 0x3F\n"),
            std::string::npos);
}

}  // namespace
}  // namespace Scsi
