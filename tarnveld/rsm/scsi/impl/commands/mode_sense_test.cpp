// MODE SENSE: command blocks per setter, the page getters against the virtual library and
// against malformed replies, and the data text.
#include "tarnveld/rsm/scsi/include/commands/mode_sense.h"

#include <algorithm>
#include <cstring>
#include <sstream>

#include "tarnveld/rsm/scsi/impl/commands/vtl_command_test.h"

namespace Scsi {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Must match the path the implementation builds its error locations from.
constexpr const char* kModeSensePath = "tarnveld/rsm/scsi/impl/commands/mode_sense";

// Adds helpers that write replies straight into a command's buffer, so the getters and the data
// text can be tested without executing anything.
class ModeSenseTest : public Testing::VtlCommandTest {
 protected:
  // Writes `bytes` at the start of the command's data buffer (the rest zero), as much of them
  // as it holds.
  static void Reply(CommandBase& c, const Bytes& bytes) {
    std::vector<std::uint8_t>& buffer = c.GetData().bytes;
    std::memset(buffer.data(), 0, buffer.size());
    if (!bytes.empty()) std::memcpy(buffer.data(), bytes.data(), std::min(bytes.size(), buffer.size()));
  }
  // A reply: header with DescriptorsLength B, B descriptor bytes of 0xEE, then the page.
  static Bytes WithHeader(std::uint8_t descriptors, const Bytes& page) {
    // Header bytes: DataLength 0x13, medium type 0, and byte 2 = 0x10, which decodes as
    // BufferedMode 1. The filler 0xEE is above 0x1F, so it prints with its character.
    Bytes r = {0x13, 0x00, 0x10, descriptors};
    r.insert(r.end(), descriptors, 0xEE);
    r.insert(r.end(), page.begin(), page.end());
    return r;
  }
  static Bytes ElementPage() {
    // 0x9D is page code 0x1D with the subpage bit clear and the savable bit set. The length 0x12
    // is followed by the big-endian words 0, 1, 0x10, 5, 0x20, 1, 0x100 and 2, then two reserved
    // zero bytes.
    return {0x9D, 0x12, 0x00, 0x00, 0x00, 0x01, 0x00, 0x10, 0x00, 0x05,
            0x00, 0x20, 0x00, 0x01, 0x01, 0x00, 0x00, 0x02, 0x00, 0x00};
  }
  static Bytes CapabilitiesPage() {
    // The smallest page that passes: code 0x1F, length 0x12, all flags clear.
    Bytes p(20, 0);
    p[0] = 0x1F;
    p[1] = 0x12;
    return p;
  }
  static Bytes CapabilitiesExPage() {
    // 0x5F sets the subpage bit over code 0x1F, with subpage 0x41 and the 16-bit length 0x000F in
    // bytes 2-3.
    Bytes p(19, 0);
    p[0] = 0x5F;
    p[1] = 0x41;
    p[3] = 0x0F;
    return p;
  }
};

// Runs `f`, which must throw the invalid-reply error raised in `function` at `line`.
template <typename F>
void ExpectInvalidReply(F f, const char* function, std::uint32_t line) {
  // A call that returns normally adds a failure. An exception of any other type escapes and fails
  // the test.
  try {
    f();
    ADD_FAILURE() << "no error";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.GetCode(), kErrorInvalidModeSense);
    EXPECT_EQ(e.GetText(), u"Invalid reply to the 'Mode Sense' request.");
    EXPECT_EQ(e.GetHead()->reason, nullptr);
    const Common::ErrorLocation& at = e.GetHead()->location;
    EXPECT_STREQ(at.path, kModeSensePath);
    EXPECT_STREQ(at.function, function);
    EXPECT_EQ(at.line, line);
    // The id must equal the path constant plus the location value.
    EXPECT_EQ(at.id, Common::LocationConstant(kModeSensePath) + line);
  }
}

TEST_F(ModeSenseTest, PlainCommandSetters) {
  // 0x1FF keeps only its low byte 0xFF in CDB byte 4.
  auto ms = CreateModeSenseCommand(0x1FF);
  EXPECT_EQ(Cdb(*ms), (Bytes{0x1A, 0, 0, 0, 0xFF, 0}));
  EXPECT_EQ(ms->GetData().length, 255u);
  EXPECT_EQ(ms->GetData().bytes, Bytes(255, 0));
  auto small = CreateModeSenseCommand(0x20);
  EXPECT_EQ(Cdb(*small), (Bytes{0x1A, 0, 0, 0, 0x20, 0}));
  EXPECT_EQ(small->GetData().length, 255u);  // the buffer does not follow the allocation length

  // Page control 2 puts 0x80 in byte 2, and SetPageCode(0x1F41) then adds 0x1F, giving 0x9F.
  ms->SetPageControl(2);
  ms->SetPageCode(0x1F41);
  EXPECT_EQ(Cdb(*ms), (Bytes{0x1A, 0, 0x9F, 0x41, 0xFF, 0}));  // page control kept
  ms->SetPageControl(4);                                        // two bits kept: 0
  EXPECT_EQ(ms->GetCdb().bytes[2], 0x1F);
  // Page control 3 (0xC0) plus the six bits 0x3F taken from 0xFF00 give byte 2 = 0xFF and subpage
  // 0.
  ms->SetPageControl(3);
  ms->SetPageCode(0xFF00);  // six bits of the page code
  EXPECT_EQ(Cdb(*ms), (Bytes{0x1A, 0, 0xFF, 0x00, 0xFF, 0}));

  // 0xF7 has every bit except DBD set, so the setters must change only bit 3.
  ms->GetCdb().bytes[1] = 0xF7;
  ms->SetBlockDescriptors(false);
  EXPECT_EQ(ms->GetCdb().bytes[1], 0xFF);
  ms->SetBlockDescriptors(true);
  EXPECT_EQ(ms->GetCdb().bytes[1], 0xF7);
}

TEST_F(ModeSenseTest, CommandBlockTexts) {
  auto element = CreateModeSenseElementAssignmentsCommand();
  // Page commands set DBD, so byte 1 is 0x08 and Dbd prints as 0x01.
  EXPECT_EQ(Cdb(*element), (Bytes{0x1A, 0x08, 0x1D, 0x00, 0xFF, 0x00}));
  EXPECT_EQ(element->PrintCdb(),
            "Operation: MODE_SENSE\n"
            "OperationCode: 0x1A\n"
            "Reserved1: 0x00\n"
            "Dbd: 0x01\n"
            "Reserved2: 0x00\n"
            "LogicalUnitNumber: 0x00\n"
            "PageCode: 0x1D\n"
            "SubPage: 0x00(Element Address Assignments)\n"
            "Pc: 0(current values)\n"
            "AllocationLength: 0xFF\n"
            "Control: 0x00\n");
  auto caps = CreateModeSenseDeviceCapabilitiesCommand();
  EXPECT_EQ(Cdb(*caps), (Bytes{0x1A, 0x08, 0x1F, 0x00, 0xFF, 0x00}));
  EXPECT_NE(caps->PrintCdb().find("SubPage: 0x00(Device Capabilities)\n"), std::string::npos);
  auto ex = CreateModeSenseDeviceCapabilitiesExCommand();
  EXPECT_EQ(Cdb(*ex), (Bytes{0x1A, 0x08, 0x1F, 0x41, 0xFF, 0x00}));
  // Page control 1 adds 0x40 to byte 2: 0x1F becomes 0x5F and the subpage stays.
  ex->SetPageControl(1);
  EXPECT_EQ(Cdb(*ex), (Bytes{0x1A, 0x08, 0x5F, 0x41, 0xFF, 0x00}));
  EXPECT_NE(ex->PrintCdb().find("PageCode: 0x1F\nSubPage: 0x41(Device Capabilities Extended)\nPc: 1(changeable values)\n"),
            std::string::npos);

  struct Case {
    std::uint32_t page, pc;
    const char* lines;
  };
  // 0x1D01 is a known page with an unknown subpage, and 0x3F00 is the largest six-bit page code.
  // PageName lists neither, so both print as unknown.
  const Case cases[] = {
      {0x0000, 2, "SubPage: 0x00(Vendor specific)\nPc: 2(default values)\n"},
      {0x1D01, 3, "SubPage: 0x01(unknown)\nPc: 3(saved values)\n"},
      {0x3F00, 0, "SubPage: 0x00(unknown)\nPc: 0(current values)\n"},
  };
  for (const Case& c : cases) {
    auto ms = CreateModeSenseCommand(255);
    ms->SetPageCode(c.page);
    ms->SetPageControl(c.pc);
    EXPECT_NE(ms->PrintCdb().find(c.lines), std::string::npos) << ms->PrintCdb();
  }
}

TEST_F(ModeSenseTest, PagesOfTheVirtualChanger) {
  // The expected values are those of the virtual changer opened at /dev/sg0.
  auto changer = Open(u"/dev/sg0");
  auto element = CreateModeSenseElementAssignmentsCommand();
  ASSERT_FALSE(element->Execute(*changer, 60)->HasSense());
  ElementAssignments a = element->GetElementAssignments();
  EXPECT_EQ(a.firstMediumTransport, 0);
  EXPECT_EQ(a.numMediumTransport, 1);
  EXPECT_EQ(a.firstStorage, 0x1000);
  EXPECT_EQ(a.numStorage, 12);
  EXPECT_EQ(a.firstImportExport, 0x10);
  EXPECT_EQ(a.numImportExport, 1);
  EXPECT_EQ(a.firstDataTransfer, 0x100);
  EXPECT_EQ(a.numDataTransfer, 2);

  auto caps = CreateModeSenseDeviceCapabilitiesCommand();
  ASSERT_FALSE(caps->Execute(*changer, 60)->HasSense());
  DeviceCapabilities c = caps->GetDeviceCapabilities();
  EXPECT_TRUE(c.mediumTransportElementExist && c.storageElementExist && c.importExportElementExist &&
              c.driveElementExist);
  EXPECT_TRUE(c.volumeTagReaderPresent);
  EXPECT_FALSE(c.s2c);
  EXPECT_FALSE(c.storageToTransport);
  EXPECT_TRUE(c.storageToStorage && c.storageToImport && c.storageToDrive);
  EXPECT_TRUE(c.driveAndStorage);
  EXPECT_EQ(c.storageToRa, MAC_NOT_ACCESSIBLE);

  auto ex = CreateModeSenseDeviceCapabilitiesExCommand();
  ASSERT_FALSE(ex->Execute(*changer, 60)->HasSense());
  DeviceCapabilitiesEx e = ex->GetDeviceCapabilitiesEx();
  EXPECT_TRUE(e.abilityToDetectMediumPresenseInImport);
  EXPECT_TRUE(e.trueExchange);
  EXPECT_FALSE(e.ejectBeforeMoveFromDrive);
  // Byte 4 = 0x01 is the medium-presence flag and byte 6 = 0x04 is bit 2, TrueExchange. Every
  // other byte is zero.
  MODE_DEVICE_CAPABILITIES_EX_PAGE raw = ex->GetRawPage();
  EXPECT_EQ(Bytes(raw.bytes, raw.bytes + 19),
            (Bytes{0x5F, 0x41, 0x00, 0x0F, 0x01, 0x00, 0x04, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

  // The three page commands differ only in CDB bytes 2 and 3.
  EXPECT_EQ(SentCdbs(), (std::vector<Bytes>{{0x1A, 0x08, 0x1D, 0x00, 0xFF, 0x00},
                                            {0x1A, 0x08, 0x1F, 0x00, 0xFF, 0x00},
                                            {0x1A, 0x08, 0x1F, 0x41, 0xFF, 0x00}}));
  // Each transfer covers the full 255-byte buffer.
  for (const vtl::CommandRecord& r : vtl::CommandLog()) EXPECT_EQ(r.dxfer_len, 255u);

  // DataLength 0x17 means 24 reply bytes of header and page. The other 231 (0xe7) buffer bytes are
  // zero and are dumped.
  EXPECT_EQ(element->PrintData(),
            "MODE_SENSE_HEADER:\n{\n"
            "  DataLength: 0x17\n  MediumType: 0x0\n  Speed: 0x0\n  BufferedMode: 0x0\n  WriteProtected: false\n"
            "  DescriptorsLength: 0x0\n}\n"
            "MODE_SENSE_ELEMENT_PAGE:\n{\n"
            "  PageCode: 0x1d\n  IsSubPageFormat: false\n  PageSavable: false\n  PageLength: 0x12\n"
            "  MediumTransportStart: 0x0\n  NumMediumTransport: 0x1\n  StorageStart: 0x1000\n  NumStorage: 0xc\n"
            "  ImportExportStart: 0x10\n  NumImportExport: 0x1\n  DataTransferStart: 0x100\n  NumDataTransfer: 0x2\n"
            "  Reserved2: 0x00 0x00 \n}\n"
            "  Data size: 0xe7 bytes\n"
            "  Binary data: " + [] {
              std::string s;
              for (int i = 0; i < 231; ++i) s += "0x00 ";
              return s;
            }() + "\n");
}

TEST_F(ModeSenseTest, ChangeableValuesAndARejectedPage) {
  vtl::LoadLibraryText(R"({"changers": [{"sg": 0, "storage": {"first": 4096, "count": 4}, "reject_page_1f41": true}]})");
  auto changer = Open(u"/dev/sg0");
  auto element = CreateModeSenseElementAssignmentsCommand();
  // Page control 1 asks for changeable values: byte 2 becomes 0x40 | 0x1D = 0x5D.
  element->SetPageControl(1);
  ASSERT_FALSE(element->Execute(*changer, 60)->HasSense());
  EXPECT_EQ(vtl::CommandLog().back().cdb, (Bytes{0x1A, 0x08, 0x5D, 0x00, 0xFF, 0x00}));
  EXPECT_EQ(element->GetElementAssignments().numStorage, 0);  // nothing is changeable

  // The getter does not look at the result: the untouched zero buffer fails the format test.
  auto ex = CreateModeSenseDeviceCapabilitiesExCommand();
  auto result = ex->Execute(*changer, 60);
  ASSERT_TRUE(result->HasSense());
  EXPECT_TRUE(result->IsInvalidFieldInCdb());
  // The zero buffer lacks the subpage bit, which is the first extended-page check.
  ExpectInvalidReply([&] { ex->GetDeviceCapabilitiesEx(); }, "ConvertToDeviceCapabilitiesEx", 576);
  // Only the length checks apply, so the zero bytes come back as they are.
  MODE_DEVICE_CAPABILITIES_EX_PAGE raw = ex->GetRawPage();
  EXPECT_EQ(Bytes(raw.bytes, raw.bytes + 19), Bytes(19, 0));
}

TEST_F(ModeSenseTest, TruncatedReplyKeepsTheBytesTheDeviceDidNotSend) {
  // A small allocation length: the changer sends 10 bytes, the header and the first six of the
  // page; the text and the page still cover the whole 255-byte buffer.
  auto changer = Open(u"/dev/sg0");
  auto ms = CreateModeSenseCommand(10);
  ms->SetBlockDescriptors(false);
  ms->SetPageCode(0x1D00);
  // Filling with 0xFF first makes the bytes the device did not write visible in the text.
  std::memset(ms->GetData().data(), 0xFF, 255);
  ASSERT_FALSE(ms->Execute(*changer, 60)->HasSense());
  EXPECT_EQ(vtl::CommandLog().back().cdb, (Bytes{0x1A, 0x08, 0x1D, 0x00, 0x0A, 0x00}));
  EXPECT_EQ(vtl::CommandLog().back().dxfer_len, 255u);
  std::string text = ms->PrintData();
  EXPECT_NE(text.find("  DataLength: 0x17\n"), std::string::npos) << text;
  // StorageStart comes from page bytes 6-7, past the six page bytes that were sent, so it shows
  // the 0xFFFF fill.
  EXPECT_NE(text.find("  PageLength: 0x12\n  MediumTransportStart: 0x0\n  NumMediumTransport: 0x1\n"
                      "  StorageStart: 0xffff\n"),
            std::string::npos)
      << text;
  // The element page ends at byte 24. The 231 (0xe7) bytes after it start with the 0xFF fill,
  // which prints with its character.
  EXPECT_NE(text.find("}\n  Data size: 0xe7 bytes\n  Binary data: 0xFF(\xFF) "), std::string::npos) << text;
}

TEST_F(ModeSenseTest, WriteProtectFlagOfADrive) {
  vtl::LoadCartridge(0, "VOL004L6");  // write protected
  auto drive = Open(u"/dev/st0");
  auto ms = CreateModeSenseCommand(0xFF);
  auto result = ms->Execute(*drive, 60);
  ASSERT_FALSE(result->HasSense());
  // A plain command leaves DBD clear and asks for page 0.
  EXPECT_EQ(vtl::CommandLog().back().cdb, (Bytes{0x1A, 0x00, 0x00, 0x00, 0xFF, 0x00}));
  ModeParameterHeader h = ms->GetHeader();
  EXPECT_TRUE(h.writeProtected);
  // BufferedMode 1 and the write-protect bit both come from header byte 2.
  EXPECT_EQ(h.bufferedMode, 1);
  EXPECT_EQ(h.speed, 0);
  EXPECT_EQ(h.mediumType, 0u);

  // No page was requested: header, the block descriptor, and the rest as a dump.
  std::string text = ms->PrintData();
  // rfind at position 0 checks that the text starts with this prefix. Only the size line of the
  // descriptor dump takes the extra indent.
  EXPECT_EQ(text.rfind("MODE_SENSE_HEADER:\n{\n  DataLength: 0xb\n  MediumType: 0x0\n  Speed: 0x0\n"
                       "  BufferedMode: 0x1\n  WriteProtected: true\n  DescriptorsLength: 0x8\n}\n"
                       "BLOCK_DESCRIPTORS:\n{\n    Data size: 0x8 bytes\n  Binary data: ", 0),
            0u)
      << text;
  // No page is decoded, so after the 8 descriptors the dump starts at byte 12: 255 - 12 = 243 =
  // 0xf3.
  EXPECT_NE(text.find(" \n}\n  Data size: 0xf3 bytes\n"), std::string::npos) << text;

  // The same command object is executed again after a different cartridge is loaded, and the
  // header getter reads the new reply.
  vtl::LoadCartridge(0, "VOL001L6");
  ms->Execute(*drive, 60);
  EXPECT_FALSE(ms->GetHeader().writeProtected);
}

TEST_F(ModeSenseTest, PageGettersOnWellFormedReplies) {
  // 231 is the largest descriptor count that still leaves room for the 20-byte page: 4 + 231 + 20
  // = 255.
  for (std::uint8_t descriptors : {0, 8, 231}) {
    SCOPED_TRACE(static_cast<int>(descriptors));
    auto element = CreateModeSenseElementAssignmentsCommand();
    Reply(*element, WithHeader(descriptors, ElementPage()));  // PageSavable set: ignored
    ElementAssignments a = element->GetElementAssignments();
    EXPECT_EQ(a.firstMediumTransport, 0);
    EXPECT_EQ(a.numMediumTransport, 1);
    EXPECT_EQ(a.firstStorage, 0x10);
    EXPECT_EQ(a.numStorage, 5);
    EXPECT_EQ(a.firstImportExport, 0x20);
    EXPECT_EQ(a.numImportExport, 1);
    EXPECT_EQ(a.firstDataTransfer, 0x100);
    EXPECT_EQ(a.numDataTransfer, 2);
  }

  auto caps = CreateModeSenseDeviceCapabilitiesCommand();
  Bytes page = CapabilitiesPage();
  page[2] = 0xF5;  // reserved bits 4-7 are not kept
  page[3] = 0x05;
  // 0x40 puts code 1 in bits 6-7 of the Storage move row, so storageToRa is 1 and no move flag is
  // set.
  page[5] = 0x40;
  // 0x80 gives importToRa 2 with no flags.
  page[6] = 0x80;
  page[7] = 0x39;  // bits 0, 3 and reserved 4-5
  // 0xC0 gives importToWa 3 and no import exchange flags.
  page[14] = 0xC0;
  // 0x4A has code 1 in bits 6-7, and bits 1 and 3 give DriveAndStorage and DriveAndDrive.
  page[15] = 0x4A;
  Reply(*caps, WithHeader(0, page));
  DeviceCapabilities c = caps->GetDeviceCapabilities();
  EXPECT_TRUE(c.mediumTransportElementExist);
  EXPECT_FALSE(c.storageElementExist);
  EXPECT_TRUE(c.importExportElementExist);
  EXPECT_FALSE(c.driveElementExist);
  EXPECT_TRUE(c.s2c);
  EXPECT_FALSE(c.volumeTagReaderPresent);
  EXPECT_TRUE(c.autoCleanEnabled);
  EXPECT_EQ(c.transportToRa, 0u);
  EXPECT_EQ(c.storageToRa, 1u);
  EXPECT_EQ(c.importToRa, 2u);
  EXPECT_EQ(c.driveToRa, 0u);
  EXPECT_TRUE(c.driveToTransport);
  EXPECT_FALSE(c.driveToStorage);
  EXPECT_FALSE(c.driveToImport);
  EXPECT_TRUE(c.driveToDrive);
  EXPECT_EQ(c.importToWa, 3u);
  EXPECT_FALSE(c.importAndTransport || c.importAndStorage || c.importAndImport || c.importAndDrive);
  EXPECT_EQ(c.driveToWa, 1u);
  EXPECT_TRUE(c.driveAndStorage);
  EXPECT_TRUE(c.driveAndDrive);
  EXPECT_FALSE(c.driveAndTransport);

  auto ex = CreateModeSenseDeviceCapabilitiesExCommand();
  Bytes exPage = CapabilitiesExPage();
  exPage[4] = 0xE1;  // bit 0, bit 5, reserved 6-7
  // These bits give UsesMagazinesForImport and RequiredToFreeDrivesBeforeAccessDoor.
  exPage[5] = 0x12;  // bits 1 and 4
  exPage[6] = 0x04;
  exPage[7] = 0x01;
  // Bit 0 sets UnassignedCleaningStorage. The other bits are reserved and not decoded.
  exPage[8] = 0xFF;
  // The getter ignores byte 18; it shows up only in the raw page.
  exPage[18] = 0x77;
  Reply(*ex, WithHeader(232, exPage));  // 4 + 232 + 19 = 255 still fits
  DeviceCapabilitiesEx e = ex->GetDeviceCapabilitiesEx();
  EXPECT_TRUE(e.abilityToDetectMediumPresenseInImport);
  EXPECT_FALSE(e.requiredManualOpeningClosedImport);
  EXPECT_TRUE(e.securesMoveToImportWhenPreventedMediaRemoval);
  EXPECT_FALSE(e.usesMagazinesForStorage);
  EXPECT_TRUE(e.usesMagazinesForImport);
  EXPECT_TRUE(e.requiredToFreeDrivesBeforeAccessDoor);
  EXPECT_TRUE(e.trueExchange);
  EXPECT_FALSE(e.securesDoorWhenPreventedMediaRemoval);
  EXPECT_TRUE(e.preEjectPositionRequired);
  EXPECT_FALSE(e.ejectBeforeMoveFromDrive);
  EXPECT_TRUE(e.unassignedCleaningStorage);
  MODE_DEVICE_CAPABILITIES_EX_PAGE raw = ex->GetRawPage();
  EXPECT_EQ(Bytes(raw.bytes, raw.bytes + 19), exPage);
}

TEST_F(ModeSenseTest, MalformedRepliesAreRejectedWhereTheyFail) {
  struct Case {
    const char* name;
    int which;  // 0 element, 1 capabilities, 2 extended, 3 raw extended page
    Bytes reply;
    std::uint64_t length;  // transfer length
    const char* function;
    std::uint32_t line;
  };
  auto patched = [](Bytes page, std::size_t at, std::uint8_t value) {
    page[at] = value;
    return page;
  };
  const Bytes element = ElementPage(), caps = CapabilitiesPage(), ex = CapabilitiesExPage();
  // Examples: a length of 3 fails before byte 3 is read, and 23 is one short of 4 + 20. An empty
  // reply leaves the buffer zero, which fails the length-byte check (0 instead of 0x12) of the
  // first two pages. 233 descriptors need 4 + 233 + 19 = 256 bytes.
  const Case cases[] = {
      {"element: descriptors too long", 0, WithHeader(232, element), 255, "GetPage", 747},
      {"element: reply of three bytes", 0, WithHeader(0, element), 3, "GetPage", 747},
      {"element: truncated page", 0, WithHeader(0, element), 23, "GetPage", 747},
      {"element: subpage format", 0, WithHeader(0, patched(element, 0, 0x5D)), 255, "ConvertToElementAssngments", 463},
      {"element: page length 0x14", 0, WithHeader(0, patched(element, 1, 0x14)), 255, "ConvertToElementAssngments",
       469},
      {"element: other page", 0, WithHeader(0, patched(element, 0, 0x1E)), 255, "ConvertToElementAssngments", 474},
      {"element: zero buffer", 0, Bytes{}, 255, "ConvertToElementAssngments", 469},
      {"capabilities: descriptors too long", 1, WithHeader(232, caps), 255, "GetPage", 775},
      {"capabilities: subpage bit", 1, WithHeader(0, patched(caps, 0, 0x5F)), 255, "ConvertToDeviceCapabilities", 494},
      {"capabilities: page length", 1, WithHeader(0, patched(caps, 1, 0x13)), 255, "ConvertToDeviceCapabilities",
       500},
      {"capabilities: other page", 1, WithHeader(0, patched(caps, 0, 0x1D)), 255, "ConvertToDeviceCapabilities", 505},
      {"capabilities: zero buffer", 1, Bytes{}, 255, "ConvertToDeviceCapabilities", 500},
      {"extended: descriptors 233", 2, WithHeader(233, Bytes{}), 255, "GetPage", 804},
      {"extended raw: descriptors 233", 3, WithHeader(233, Bytes{}), 255, "GetPage", 804},
      {"extended raw: empty transfer", 3, WithHeader(0, ex), 0, "GetPage", 804},
      {"extended: page format", 2, WithHeader(0, patched(ex, 0, 0x1F)), 255, "ConvertToDeviceCapabilitiesEx", 576},
      {"extended: page length 00 13", 2, WithHeader(0, patched(ex, 3, 0x13)), 255, "ConvertToDeviceCapabilitiesEx",
       583},
      {"extended: page length 01 0F", 2, WithHeader(0, patched(ex, 2, 0x01)), 255, "ConvertToDeviceCapabilitiesEx",
       583},
      {"extended: subpage 0x40", 2, WithHeader(0, patched(ex, 1, 0x40)), 255, "ConvertToDeviceCapabilitiesEx", 588},
      {"extended: page 0x1E", 2, WithHeader(0, patched(ex, 0, 0x5E)), 255, "ConvertToDeviceCapabilitiesEx", 588},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh commands for each case, so the buffer starts zeroed and no earlier reply leaks in.
    auto e = CreateModeSenseElementAssignmentsCommand();
    auto d = CreateModeSenseDeviceCapabilitiesCommand();
    auto x = CreateModeSenseDeviceCapabilitiesExCommand();
    // Index 3 reuses the extended command but calls GetRawPage.
    CommandBase* commands[] = {e.get(), d.get(), x.get(), x.get()};
    CommandBase& command = *commands[c.which];
    Reply(command, c.reply);
    // Set after Reply, so the transfer length alone can make a reply too short.
    command.GetData().length = c.length;
    ExpectInvalidReply(
        [&] {
          switch (c.which) {
            case 0: e->GetElementAssignments(); break;
            case 1: d->GetDeviceCapabilities(); break;
            case 2: x->GetDeviceCapabilitiesEx(); break;
            default: x->GetRawPage(); break;
          }
        },
        c.function, c.line);
  }

  // A data vector that somebody emptied is rejected, not read.
  auto e = CreateModeSenseElementAssignmentsCommand();
  // length still says 255, but DataLength takes the vector size, which is 0.
  e->GetData().bytes.clear();
  ExpectInvalidReply([&] { e->GetElementAssignments(); }, "GetPage", 747);
  // The header getter never fails.
  auto ms = CreateModeSenseCommand(255);
  // Byte 2 = 0xFF gives the maximum of every packed field: speed 0x0F, buffered mode 7 and write
  // protect true.
  ms->GetData().data()[1] = 0x2A;
  ms->GetData().data()[2] = 0xFF;
  ModeParameterHeader h = ms->GetHeader();
  EXPECT_EQ(h.mediumType, 0x2Au);
  EXPECT_EQ(h.speed, 0x0F);
  EXPECT_EQ(h.bufferedMode, 7);
  EXPECT_TRUE(h.writeProtected);
}


// ---- the data text ----

std::string ZeroList(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += "0x00 ";
  return s;
}

// The header text for the WithHeader bytes 0x13, 0x00, 0x10: BufferedMode 1, not write protected.
const char* const kQuietHeader =
    "MODE_SENSE_HEADER:\n{\n  DataLength: 0x13\n  MediumType: 0x0\n  Speed: 0x0\n  BufferedMode: 0x1\n"
    "  WriteProtected: false\n";

TEST_F(ModeSenseTest, DataTextSplitsHeaderDescriptorsPageAndRest) {
  // No page requested, no descriptors: the header, then the other 251 bytes.
  auto plain = CreateModeSenseCommand(255);
  // Only the header is written. The plain command decodes no page, so 255 - 4 = 251 (0xfb) bytes
  // are dumped.
  Reply(*plain, {0x13, 0x00, 0x10, 0x00});
  EXPECT_EQ(plain->PrintData(), std::string(kQuietHeader) + "  DescriptorsLength: 0x0\n}\n" +
                                    "  Data size: 0xfb bytes\n  Binary data: " + ZeroList(251) + "\n");

  // Eight descriptor bytes, the requested page, and what follows it.
  auto element = CreateModeSenseElementAssignmentsCommand();
  Bytes reply = WithHeader(8, ElementPage());
  reply[4] = 0x41;  // a printable descriptor byte shows its character
  reply[5] = 0x0A;
  // 0x7E lands at byte 32, right after the page, so it starts the 223-byte (0xdf) dump.
  reply.push_back(0x7E);
  Reply(*element, reply);
  EXPECT_EQ(element->PrintData(),
            std::string(kQuietHeader) +
                "  DescriptorsLength: 0x8\n}\n"
                "BLOCK_DESCRIPTORS:\n{\n"
                "    Data size: 0x8 bytes\n"
                "  Binary data: 0x41(A) 0x0A 0xEE(\xEE) 0xEE(\xEE) 0xEE(\xEE) 0xEE(\xEE) 0xEE(\xEE) 0xEE(\xEE) \n"
                "}\n"
                "MODE_SENSE_ELEMENT_PAGE:\n{\n"
                "  PageCode: 0x1d\n  IsSubPageFormat: false\n  PageSavable: true\n  PageLength: 0x12\n"
                "  MediumTransportStart: 0x0\n  NumMediumTransport: 0x1\n  StorageStart: 0x10\n  NumStorage: 0x5\n"
                "  ImportExportStart: 0x20\n  NumImportExport: 0x1\n  DataTransferStart: 0x100\n"
                "  NumDataTransfer: 0x2\n  Reserved2: 0x00 0x00 \n}\n"
                "  Data size: 0xdf bytes\n  Binary data: 0x7E(~) " +
                ZeroList(222) + "\n");

  struct Case {
    const char* name;
    std::uint8_t descriptors;
    std::uint64_t length;
    const char* afterHeader;  // what follows the header section
  };
  // For "header alone", a length of 4 leaves no room for the page and nothing after the header.
  const Case cases[] = {
      // More descriptor bytes than the reply holds: no descriptors, no page, the rest from byte 4.
      {"descriptors 252", 252, 255, "  Data size: 0xfb bytes\n"},
      {"descriptors 255", 255, 255, "  Data size: 0xfb bytes\n"},
      // The descriptors fit, the page does not: it is part of the rest.
      {"page does not fit", 240, 255, "BLOCK_DESCRIPTORS:\n{\n    Data size: 0xf0 bytes\n"},
      {"header alone", 0, 4, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Bytes 4-5 begin an element page, which none of these cases may decode.
    Reply(*element, {0x13, 0x00, 0x10, c.descriptors, 0x9D, 0x12});
    element->GetData().length = c.length;
    std::string text = element->PrintData();
    // DescriptorsLength prints as lower-case hex without padding, so 252 shows as fc.
    std::string header = std::string(kQuietHeader) + "  DescriptorsLength: 0x" +
                         (c.descriptors ? (std::ostringstream() << std::hex << int{c.descriptors}).str() : "0") +
                         "\n}\n";
    ASSERT_EQ(text.rfind(header, 0), 0u) << text;
    EXPECT_EQ(text.substr(header.size(), std::strlen(c.afterHeader)), c.afterHeader) << text;
    EXPECT_EQ(text.find("MODE_SENSE_ELEMENT_PAGE"), std::string::npos) << text;
  }
  // The last case left the length at 4, so the header stands alone.
  EXPECT_EQ(element->PrintData(), std::string(kQuietHeader) + "  DescriptorsLength: 0x0\n}\n");

  // Three bytes or fewer: no header, only the bytes.
  element->GetData().length = 3;
  EXPECT_EQ(element->PrintData(), "  Data size: 0x3 bytes\n  Binary data: 0x13 0x00 0x10 \n");
  element->GetData().length = 0;
  EXPECT_EQ(element->PrintData(), "");
}

TEST_F(ModeSenseTest, DataTextOfMalformedElementPage) {
  auto element = CreateModeSenseElementAssignmentsCommand();
  Bytes page = ElementPage();
  // 0x5D keeps page code 0x1D, which the element printer does not check, but sets the subpage bit.
  page[0] = 0x5D;  // subpage format
  page[1] = 0x14;
  page[18] = 0x41;
  Reply(*element, WithHeader(0, page));
  std::string text = element->PrintData();
  // The ERROR and WARNING lines follow PageLength, and the fields still print.
  EXPECT_NE(text.find("MODE_SENSE_ELEMENT_PAGE:\n{\n  PageCode: 0x1d\n  IsSubPageFormat: true\n  PageSavable: false\n"
                      "  PageLength: 0x14\n"
                      " ERROR: Received answer in SubPage format. Requires page format. \n"
                      " WARNING: invalid PageLength in response. It must be 0x12\n"
                      "  MediumTransportStart: 0x0\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("  Reserved2: 0x41(A) 0x00 \n}\n"), std::string::npos) << text;
}

TEST_F(ModeSenseTest, DataTextOfCapabilitiesPage) {
  auto caps = CreateModeSenseDeviceCapabilitiesCommand();
  Bytes page = CapabilitiesPage();
  // 0x3A: bits 1 and 3 mark the storage and drive elements, and the upper nibble 3 is Reserved1.
  page[2] = 0x3A;
  // 0xFA: of bits 0-2 only the tag-reader bit is set, and 0xFA >> 3 = 0x1F is Reserved2.
  page[3] = 0xFA;
  // Transport move row 0x4F: all four flags, reserved 0, code 1.
  page[4] = 0x4F;
  // Storage move row 0x92: bit 1, reserved 1, code 2.
  page[5] = 0x92;
  // Import move row 0xE0: no flags, reserved 2, code 3.
  page[6] = 0xE0;
  page[7] = 0x01;
  // Byte 8 is the first of Reserved7[4], printed raw.
  page[8] = 0x41;
  // Transport exchange row 0xC8: bit 3 and code 3.
  page[12] = 0xC8;
  // Drive exchange row 0x74: bit 2, reserved 3, code 1.
  page[15] = 0x74;
  page[19] = 0x0A;
  Reply(*caps, WithHeader(0, page));
  const std::string expected =
      "MODE_DEVICE_CAPABILITIES_PAGE:\n{\n"
      "  PageCode: 0x1f\n  IsSubPageFormat: false\n  PageSavable: false\n  PageLength: 0x12\n"
      "  MediumTransportElementExist: false\n  StorageElementExist: true\n  ImportExportElementExist: false\n"
      "  DriveElementExist: true\n  Reserved1: 0x3\n"
      "  S2c: false\n  Volume Tag Reader present: true\n  Auto Clean Enabled: false\n  Reserved2: 0x1f\n"
      "  TransportToTransport: true\n  TransportToStorage: true\n  TransportToImport: true\n"
      "  TransportToDrive: true\n  Reserved3: 0x0\n  TransportToRa: 0x1 (MAC_NO_RESOURCES_REQUIRED)\n"
      "  StorageToTransport: false\n  StorageToStorage: true\n  StorageToImport: false\n"
      "  StorageToDrive: false\n  Reserved4: 0x1\n  StorageToRa: 0x2 (MAC_REQUIRED_ACCESS_TO_TRANSPORT_ELEMENT)\n"
      "  ImportToTransport: false\n  ImportToStorage: false\n  ImportToImport: false\n"
      "  ImportToDrive: false\n  Reserved5: 0x2\n"
      "  ImportToRa: 0x3 (MAC_REQUIRED_ACCESS_TO_TRANSPORT_AND_DRIVE_ELEMENT)\n"
      "  DriveToTransport: true\n  DriveToStorage: false\n  DriveToImport: false\n"
      "  DriveToDrive: false\n  Reserved6: 0x0\n  DriveToRa: 0x0 (MAC_NOT_ACCESSIBLE)\n"
      "  Reserved7[4]: 0x41(A) 0x00 0x00 0x00 \n"
      "  TransportAndTransport: false\n  TransportAndStorage: false\n  TransportAndImport: false\n"
      "  TransportAndDrive: true\n  Reserved8: 0x0\n"
      "  TransportToWa: 0x3 (MAC_REQUIRED_ACCESS_TO_TRANSPORT_AND_DRIVE_ELEMENT)\n"
      "  StorageAndTransport: false\n  StorageAndStorage: false\n  StorageAndImport: false\n"
      "  StorageAndDrive: false\n  Reserved9: 0x0\n  StorageToWa: 0x0 (MAC_NOT_ACCESSIBLE)\n"
      "  ImportAndTransport: false\n  ImportAndStorage: false\n  ImportAndImport: false\n"
      "  ImportAndDrive: false\n  Reserved10: 0x0\n  ImportToWa: 0x0 (MAC_NOT_ACCESSIBLE)\n"
      "  DriveAndTransport: false\n  DriveAndStorage: false\n  DriveAndImport: true\n"
      "  DriveAndDrive: false\n  Reserved11: 0x3\n  DriveToWa: 0x1 (MAC_NO_RESOURCES_REQUIRED)\n"
      "  Reserved12[4]: 0x00 0x00 0x00 0x0A \n"
      "}\n";
  std::string text = caps->PrintData();
  // The page ends at byte 24, so 231 (0xe7) bytes follow it.
  EXPECT_NE(text.find("}\n" + expected + "  Data size: 0xe7 bytes\n"), std::string::npos) << text;

  // A page in subpage format with another code: both lines come first, then the page in full.
  page[0] = 0x5E;
  Reply(*caps, WithHeader(0, page));
  text = caps->PrintData();
  EXPECT_NE(text.find("MODE_DEVICE_CAPABILITIES_PAGE:\n{\n"
                      "  ERROR: Received answer in SubPage format. Requires page format. \n"
                      "  WARNING: Invalid PageCode. Expected 0x1F.\n"
                      "  PageCode: 0x1e\n  IsSubPageFormat: true\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("  Reserved12[4]: 0x00 0x00 0x00 0x0A \n}\n"), std::string::npos);
}

TEST_F(ModeSenseTest, DataTextOfExtendedCapabilitiesPage) {
  auto ex = CreateModeSenseDeviceCapabilitiesExCommand();
  Bytes page = CapabilitiesExPage();
  page[0] = 0x9F;  // page format, savable
  // A wrong subpage code gives its own warning.
  page[1] = 0x40;
  // 0x13 in byte 3 makes the 16-bit length wrong.
  page[3] = 0x13;
  // 0xC9: flag bits 0 and 3, and Reserved1 = 0xC9 >> 6 = 3.
  page[4] = 0xC9;
  // 0xB4: flag bits 2 and 4, and Reserved2 = 0xB4 >> 5 = 5.
  page[5] = 0xB4;
  // 0x0A: flag bit 1, and Reserved3 = 0x0A >> 3 = 1.
  page[6] = 0x0A;
  // 0xF4: flag bit 2 only, and Reserved4 = 0xF4 >> 3 = 0x1E.
  page[7] = 0xF4;
  // 0x03: flag bit 0, and Reserved5 = 1.
  page[8] = 0x03;
  // 0x20 is above 0x1F, so the first byte of Reserved6 prints with its character, a space.
  page[9] = 0x20;
  Reply(*ex, WithHeader(0, page));
  const std::string expected =
      "MODE_DEVICE_CAPABILITIES_EX_PAGE:\n{\n"
      "  ERROR: Received answer in page format. Required Sub Page format. \n"
      "  WARNING: Invalid PageLength in response. It must be 0xf\n"
      "  WARNING: Invalid SubPageCode. Expected 0x41.\n"
      "  PageCode: 0x1f\n  IsSubPageFormat: false\n  PageSavable: true\n  SubPageCode: 0x40\n  PageLength: 0x13\n"
      "  AbilityToDetectMediumPresenseInImport: true\n  RequiredManualOpeningClosedImport: false\n"
      "  RequiredManualClosingOpenedImport: false\n  MoveOpensImport: true\n  MoveClosesImport: false\n"
      "  SecuresMoveToImportWhenPreventedMediaRemoval: false\n  Reserved1: 0x3\n"
      "  UsesMagazinesForStorage: false\n  UsesMagazinesForImport: false\n  UsesTraysForMedia: true\n"
      "  NeedReturnMediumToSource: false\n  RequiredToFreeDrivesBeforeAccessDoor: true\n  Reserved2: 0x5\n"
      "  SecuresDoorWhenPreventedMediaRemoval: false\n  SecuresImportWhenPreventedMediaRemoval: true\n"
      "  TrueExchange: false\n  Reserved3: 0x1\n"
      "  PreEjectPositionRequired: false\n  ExtendBeforeMoveToDrive: false\n  EjectBeforeMoveFromDrive: true\n"
      "  Reserved4: 0x1e\n"
      "  UnassignedCleaningStorage: true\n  Reserved5: 0x1\n"
      "  Reserved6[10]: 0x20( ) 0x00 0x00 0x00 0x00 0x00 0x00 0x00 0x00 0x00 \n"
      "}\n";
  std::string text = ex->PrintData();
  // The 19-byte page ends at byte 23, leaving 232 (0xe8) bytes.
  EXPECT_NE(text.find("}\n" + expected + "  Data size: 0xe8 bytes\n"), std::string::npos) << text;

  // A well-formed page prints without ERROR or WARNING lines; a wrong page code is named.
  Reply(*ex, WithHeader(0, CapabilitiesExPage()));
  EXPECT_EQ(ex->PrintData().find("  ERROR"), std::string::npos);
  EXPECT_EQ(ex->PrintData().find("  WARNING"), std::string::npos);
  page = CapabilitiesExPage();
  // 0x5D has the required subpage bit but code 0x1D, so only the page-code warning appears.
  page[0] = 0x5D;
  Reply(*ex, WithHeader(0, page));
  EXPECT_NE(ex->PrintData().find("{\n  WARNING: Invalid PageCode. Expected 0x1F.\n  PageCode: 0x1d\n"),
            std::string::npos);
}

}  // namespace
}  // namespace Scsi
