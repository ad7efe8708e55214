/*
 * Tests the document loader through ConfigTesting::LoadText. Accepted documents are checked field
 * by field, and refused ones are compared with their whole error chain. Further tests cover the
 * order of attributes, malformed and oversized patterns, documents that are not well-formed and
 * the default records. The built-in file, GetElementPath, and the file form of mtx_configuration
 * below a test application-data folder are covered too.
 */
#include "tarnveld/rsm/configuration/impl/xml_config_loader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "core/common/zipopen.h"
#include "tarnveld/rsm/common/include/configuration.h"
#include "tarnveld/rsm/configuration/impl/config_test_support.h"

namespace {

using ConfigTesting::Chain;
using ConfigTesting::LoadText;
using ConfigTesting::Thrown;

// Wraps a body in a version-1 root, so that each case exercises only its own elements.
std::string Doc(const std::string& body) { return "<quil_devices version=\"1\">" + body + "</quil_devices>"; }

// Gives the chain of the error that loading throws. The cases compare it with the whole expected
// text.
std::string LoadError(const std::string& xml) {
  return Chain(Thrown([&] { LoadText(xml); }));
}

// The defaults come from the types alone. Most operation timeouts are 300, erase_media has 86400
// and the two unloads have 3600.
TEST(DevicesConfigurationDefaults, DefaultRecordsHoldTheOneSetOfDefaults) {
  const DevicesConfiguration configuration;
  EXPECT_TRUE(configuration.scan_scsi_adapters);
  EXPECT_TRUE(configuration.libraries.empty());
  EXPECT_TRUE(configuration.drives.empty());
  const OperationsConfiguration& ops = configuration.operations;
  EXPECT_FALSE(ops.get_element_status.override_curdata);
  EXPECT_FALSE(ops.get_element_status.all_elements);
  EXPECT_FALSE(ops.get_element_status.disable_drive_info);
  EXPECT_TRUE(ops.erase_media.immediate);
  EXPECT_EQ(ops.erase_media.method, 0);
  EXPECT_TRUE(ops.erase_media.long_mode);
  EXPECT_EQ(ops.erase_media.timeout, 86400u);
  EXPECT_TRUE(ops.rewind_media.immediate);
  EXPECT_FALSE(ops.unload_media_from_drive.is_load);
  EXPECT_FALSE(ops.unload_media_from_drive.is_reten);
  EXPECT_EQ(ops.unload_media_from_drive.timeout, 3600u);
  EXPECT_FALSE(ops.unload_media_from_changer.is_start);
  EXPECT_FALSE(ops.unload_media_from_changer.is_load);
  EXPECT_EQ(ops.unload_media_from_changer.timeout, 3600u);
  EXPECT_FALSE(ops.get_attributes_values.exclude_barcode);
  EXPECT_FALSE(ops.get_attributes_values.exclude_serial);
  EXPECT_EQ(ops.get_attributes_values.buffer_size, 4096);
  EXPECT_TRUE(ops.move_media.immediate);
  for (std::uint32_t timeout :
       {ops.get_element_status.timeout, ops.get_device_inquiry_data.timeout, ops.get_device_serial_number.timeout,
        ops.load_media_to_drive.timeout, ops.rewind_media.timeout, ops.test_unit_ready.timeout, ops.inventory.timeout,
        ops.get_element_assignments_page.timeout, ops.get_device_capabilities_page.timeout,
        ops.get_device_capabilities_ex_page.timeout, ops.get_attributes_values.timeout, ops.move_media.timeout,
        ops.exchange_media.timeout, ops.get_supported_densities.timeout, ops.get_write_protection_info.timeout,
        ops.get_device_type.timeout})
    EXPECT_EQ(timeout, 300u);

  // A fresh drive has zero sizes, Auto modes and a default operations block.
  const DriveConfiguration drive;
  EXPECT_EQ(drive.default_block_size, 0u);
  EXPECT_EQ(drive.read_cache_size, 0u);
  EXPECT_EQ(drive.write_cache_size, 0u);
  EXPECT_EQ(drive.rewind, AsyncMode::Auto);
  EXPECT_EQ(drive.set_position, AsyncMode::Auto);
  EXPECT_EQ(drive.write_filemarks, AsyncMode::Auto);
  EXPECT_EQ(drive.skip_filemarks, AsyncMode::Auto);
  EXPECT_EQ(drive.operations, OperationsConfiguration());
  const LibraryConfiguration library;
  EXPECT_FALSE(library.eject_before_unmount);
  EXPECT_FALSE(library.inject_before_mount);
  EXPECT_TRUE(library.drive_slots.empty());
  EXPECT_TRUE(library.vendor.empty() && library.product.empty() && library.revision.empty() && library.serial.empty() &&
              library.display_name.empty());
}

// One accepted case: a name for the trace, the document, and a callback that checks the result.
struct Accepted {
  const char* name;
  std::string xml;
  std::function<void(const DevicesConfiguration&)> check;
};

TEST(LoadConfiguration, AcceptedDocuments) {
  const std::vector<Accepted> cases = {
      {"empty root without version", "<quil_devices/>",
       [](const DevicesConfiguration& c) { EXPECT_EQ(c, DevicesConfiguration()); }},
      {"declaration, byte order mark, comments and indentation",
       "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<!-- c -->\n<quil_devices version=\"1\">\n"
       "  <library vendor=\"V\">\n    <!-- x -->\n  </library>\n</quil_devices>\n",
       [](const DevicesConfiguration& c) { ASSERT_EQ(c.libraries.size(), 1u); }},
      {"drive with only a vendor", Doc("<drive vendor=\"ACME\"/>"),
       [](const DevicesConfiguration& c) {
         // Only vendor differs from a default drive, so unset patterns stay empty.
         DriveConfiguration expected;
         expected.vendor = u"ACME";
         ASSERT_EQ(c.drives.size(), 1u);
         EXPECT_EQ(c.drives[0], expected);
       }},
      {"scan_scsi_adapters: any text but empty or 0 is true", Doc("<scan_scsi_adapters value=\"false\"/>"),
       [](const DevicesConfiguration& c) { EXPECT_TRUE(c.scan_scsi_adapters); }},
      {"scan_scsi_adapters 0", Doc("<scan_scsi_adapters value=\"0\"/>"),
       [](const DevicesConfiguration& c) { EXPECT_FALSE(c.scan_scsi_adapters); }},
      {"scan_scsi_adapters empty, then another one", Doc("<scan_scsi_adapters value=\"\"/>"),
       [](const DevicesConfiguration& c) { EXPECT_FALSE(c.scan_scsi_adapters); }},
      {"library with patterns, flags and links in file order",
       Doc("<library serial=\"SN.*\" vendor=\"V\" product=\"P\" revision=\"R\">"
           "<display_name>Any text</display_name>"
           "<drive serial=\"D1\" index=\"0x10\"/><drive/><drive index=\"3\"/>"
           "<eject_before_unmount value=\"0x10\"/><inject_before_mount value=\"\"/>"
           "</library><library vendor=\"W\"><inject_before_mount value=\"7\"/>"
           "<eject_before_unmount value=\"0\"/></library>"),
       [](const DevicesConfiguration& c) {
         ASSERT_EQ(c.libraries.size(), 2u);
         const LibraryConfiguration& l = c.libraries[0];
         EXPECT_EQ(l.serial, u"SN.*");
         EXPECT_EQ(l.vendor, u"V");
         EXPECT_EQ(l.product, u"P");
         EXPECT_EQ(l.revision, u"R");
         EXPECT_TRUE(l.display_name.empty());
         // The index "0x10" gives 16, and a bare <drive/> gives {0, ""}. Links keep file order.
         EXPECT_EQ(l.drive_slots, (std::vector<DriveSlotLink>{{16, u"D1"}, {0, u""}, {3, u""}}));
         EXPECT_TRUE(l.eject_before_unmount);
         EXPECT_FALSE(l.inject_before_mount);
         EXPECT_TRUE(c.libraries[1].inject_before_mount);
         EXPECT_FALSE(c.libraries[1].eject_before_unmount);
       }},
      {"drive link without attributes under a library without serial", Doc("<library vendor=\"V\"><drive/></library>"),
       [](const DevicesConfiguration& c) {
         // A link with no attributes needs no library serial, because the serial check runs only
         // for an attribute.
         EXPECT_EQ(c.libraries.at(0).drive_slots, (std::vector<DriveSlotLink>{{0, u""}}));
       }},
      {"drive sizes and modes; their texts are ignored",
       Doc("<drive product=\"P\"><default_block_size value=\"65536\">t</default_block_size>"
           "<read_cache_size value=\"\"/><write_cache_size value=\"4294967295\"/>"
           "<rewind value=\"sync\"/><set_position value=\"async\"/><write_filemarks value=\"auto\">x</write_filemarks>"
           "<skip_filemarks value=\"async\"/><display_name>name</display_name></drive>"),
       [](const DevicesConfiguration& c) {
         const DriveConfiguration& d = c.drives.at(0);
         // The maximum 32-bit value is accepted, and the text inside a size element is ignored.
         EXPECT_EQ(d.default_block_size, 65536u);
         EXPECT_EQ(d.read_cache_size, 0u);
         EXPECT_EQ(d.write_cache_size, 4294967295u);
         EXPECT_EQ(d.rewind, AsyncMode::Sync);
         EXPECT_EQ(d.set_position, AsyncMode::Async);
         EXPECT_EQ(d.write_filemarks, AsyncMode::Auto);
         EXPECT_EQ(d.skip_filemarks, AsyncMode::Async);
       }},
      {"blanks and tabs as text", Doc(" \t <library vendor=\"V\"> \t </library>"),
       [](const DevicesConfiguration& c) { EXPECT_EQ(c.libraries.size(), 1u); }},
      {"records of both kinds keep file order",
       Doc("<drive vendor=\"D1\"/><library vendor=\"L1\"/><drive vendor=\"D2\"/>"),
       [](const DevicesConfiguration& c) {
         ASSERT_EQ(c.drives.size(), 2u);
         EXPECT_EQ(c.drives[0].vendor, u"D1");
         EXPECT_EQ(c.drives[1].vendor, u"D2");
         EXPECT_EQ(c.libraries.at(0).vendor, u"L1");
       }},
  };
  for (const Accepted& test : cases) {
    SCOPED_TRACE(test.name);
    try {
      // A throw becomes a reported failure carrying its chain, so the remaining cases still run.
      test.check(LoadText(test.xml));
    } catch (const Common::Error& error) {
      ADD_FAILURE() << Chain(error);
    }
  }
}

// One refused case: a name for the trace, the document, and the exact expected chain.
struct Refused {
  const char* name;
  std::string xml;
  std::string chain;
};

TEST(LoadConfiguration, RefusedDocumentsGiveTheExactErrorChain) {
  // Errors that already carry 0x15003EB pass unwrapped. For example, an unknown root attribute
  // gives just the attribute error. Other failures get the tag of the innermost element that
  // catches them. A bad number inside inline parameters is named by the drive or library, not by
  // mtx_configuration, because the inline form does not go through the base Process.
  const std::string tag = "0x15003EB Invalid XML tag ";
  const std::vector<Refused> cases = {
      {"version 1.0", "<quil_devices version=\"1.0\"/>",
       tag + "'/quil_devices'. <- 0x15003EA INVALID_CONFIGURATION_FILE_VERSION"},
      {"root with another name", "<devices version=\"1\"/>", tag + "'/devices'."},
      {"unknown root attribute", "<quil_devices revision=\"1\"/>",
       "0x15003EB Invalid XML attribute 'revision' with value '1'."},
      {"text under the root", Doc("x"),
       tag + "'/quil_devices'. <- 0x15003ED The text found in the configuration file is invalid: x."},
      {"library without patterns, children fine", Doc("<library><eject_before_unmount value=\"1\"/></library>"),
       "0x15003EB The following attributes are empty: 'serial', 'vendor', 'product', 'revision'."},
      {"drive with empty patterns", Doc("<drive vendor=\"\" serial=\"\"/>"),
       "0x15003EB The following attributes are empty: 'serial', 'vendor', 'product', 'revision'."},
      {"link index in a library without serial", Doc("<library vendor=\"V\"><drive index=\"1\"/></library>"),
       "0x15003EB Please specify the serial number of the medium changer when linking a tape drive with a slot."},
      {"unknown link attribute in a library without serial", Doc("<library vendor=\"V\"><drive foo=\"1\"/></library>"),
       "0x15003EB Please specify the serial number of the medium changer when linking a tape drive with a slot."},
      {"empty link index", Doc("<library serial=\"S\"><drive index=\"\"/></library>"),
       "0x15003EB Invalid XML attribute 'index' with value ''."},
      {"unknown link attribute", Doc("<library serial=\"S\"><drive slot=\"1\"/></library>"),
       "0x15003EB Invalid XML attribute 'slot' with value '1'."},
      {"malformed link index", Doc("<library serial=\"S\"><drive index=\"1x\"/></library>"),
       tag + "'/quil_devices/library/drive'. <- 0xFFFFFFFF Invalid number format"},
      {"link index above 32 bits", Doc("<library serial=\"S\"><drive index=\"4294967296\"/></library>"),
       "0x15003EB Invalid XML attribute 'index' with value '4294967296'."},
      {"letter under the first library", Doc("<library vendor=\"V\">a</library><library vendor=\"W\"/>"),
       tag + "'/quil_devices/library'. <- 0x15003ED The text found in the configuration file is invalid: a."},
      {"letter in default_block_size", Doc("<drive vendor=\"V\"><default_block_size value=\"512k\"/></drive>"),
       tag + "'/quil_devices/drive/default_block_size'. <- 0xFFFFFFFF Invalid number format"},
      {"default_block_size above 32 bits",
       Doc("<drive vendor=\"V\"><default_block_size value=\"0x100000000\"/></drive>"),
       "0x15003EB Invalid XML attribute 'value' with value '0x100000000'."},
      {"mode spelt with a capital", Doc("<drive vendor=\"V\"><rewind value=\"Sync\"/></drive>"),
       "0x15003EB Invalid XML attribute 'value' with value 'Sync'."},
      {"mode without value attribute name", Doc("<drive vendor=\"V\"><rewind mode=\"sync\"/></drive>"),
       "0x15003EB Invalid XML attribute 'mode' with value 'sync'."},
      {"unknown child of the second library", Doc("<library vendor=\"A\"/><library vendor=\"B\"><slot/></library>"),
       tag + "'/quil_devices/library/slot'."},
      {"library child allowed only in a drive", Doc("<library vendor=\"A\"><rewind value=\"sync\"/></library>"),
       tag + "'/quil_devices/library/rewind'."},
      {"drive child allowed only in a library", Doc("<drive vendor=\"A\"><eject_before_unmount/></drive>"),
       tag + "'/quil_devices/drive/eject_before_unmount'."},
      {"child of a leaf element", Doc("<scan_scsi_adapters value=\"1\"><x/></scan_scsi_adapters>"),
       tag + "'/quil_devices/scan_scsi_adapters/x'."},
      {"eject_before_unmount 256", Doc("<library vendor=\"V\"><eject_before_unmount value=\"256\"/></library>"),
       "0x15003EB Invalid XML attribute 'value' with value '256'."},
      {"inject_before_mount as a word", Doc("<library vendor=\"V\"><inject_before_mount value=\"true\"/></library>"),
       tag + "'/quil_devices/library/inject_before_mount'. <- 0xFFFFFFFF Invalid number format"},
      {"attribute on display_name", Doc("<drive vendor=\"V\"><display_name value=\"x\"/></drive>"),
       "0x15003EB Invalid XML attribute 'value' with value 'x'."},
      {"unknown library attribute", Doc("<library vendor=\"V\" name=\"x\"/>"),
       "0x15003EB Invalid XML attribute 'name' with value 'x'."},
      {"inline parameters: malformed number names the record",
       Doc("<drive vendor=\"V\"><mtx_configuration><move_media><timeout value=\"-1\"/></move_media>"
           "</mtx_configuration></drive>"),
       tag + "'/quil_devices/drive'. <- 0xFFFFFFFF Invalid number format"},
      {"inline parameters: decimal point",
       Doc("<library vendor=\"V\"><mtx_configuration><inventory>"
           "<timeout value=\"1.5\"/></inventory></mtx_configuration></library>"),
       tag + "'/quil_devices/library'. <- 0xFFFFFFFF Invalid number format"},
      {"operation name in another case",
       Doc("<drive vendor=\"V\"><mtx_configuration><Move_media/>"
           "</mtx_configuration></drive>"),
       tag + "'Move_media'."},
      {"parameter of another operation",
       Doc("<drive vendor=\"V\"><mtx_configuration><get_device_type>"
           "<timeout value=\"5\"/><immediate value=\"1\"/></get_device_type>"
           "</mtx_configuration></drive>"),
       tag + "'immediate'."},
      {"boolean parameter 256",
       Doc("<drive vendor=\"V\"><mtx_configuration><move_media>"
           "<immediate value=\"256\"/></move_media></mtx_configuration></drive>"),
       "0x15003EB Invalid XML attribute 'value' with value '256'."},
      {"text of an empty mtx_configuration",
       Doc("<drive vendor=\"V\"><mtx_configuration>abc</mtx_configuration></drive>"),
       tag +
           "'/quil_devices/drive/mtx_configuration'. <- 0x15003ED The text found in the configuration file is invalid: "
           "abc."},
      {"unknown attribute of an empty mtx_configuration",
       Doc("<drive vendor=\"V\"><mtx_configuration name=\"x\"/></drive>"),
       "0x15003EB Invalid XML attribute 'name' with value 'x'."},
  };
  for (const Refused& test : cases) {
    SCOPED_TRACE(test.name);
    // The chain must match character for character, including the order of reasons.
    EXPECT_EQ(LoadError(test.xml), test.chain);
  }
}

TEST(LoadConfiguration, AttributesAreProcessedInByteOrderOfTheirNames) {
  // product comes before vendor, whatever the order in the file.
  const Common::Error error = Thrown([] { LoadText(Doc("<library vendor=\"[\" product=\"(\"/>")); });
  const std::string chain = Chain(error);
  EXPECT_EQ(chain.rfind("0x15003EB Invalid XML attribute 'product' with value '('. ", 0), 0u) << chain;
  // The regex error carries no reason; the library's description is part of its own text.
  EXPECT_EQ(error.GetHead()->reason, nullptr);
  // The library's serial is known before its links, so a link may name it.
  EXPECT_EQ(LoadText(Doc("<library vendor=\"V\" serial=\"S\"><drive index=\"2\"/></library>"))
                .libraries[0]
                .drive_slots[0]
                .index,
            2u);
}

TEST(LoadConfiguration, MalformedPatternsNameTheAttributeAndTheLibraryFault) {
  // Each pattern fails to compile in a different way: an open group, an unfinished range, reversed
  // bounds and a quantifier with nothing before it.
  for (const char* pattern : {"(", "[a-", "a{2,1}", "*"}) {
    SCOPED_TRACE(pattern);
    const std::string chain =
        Chain(Thrown([&] { LoadText(Doc(std::string("<drive revision=\"") + pattern + "\"/>")); }));
    const std::string head = std::string("0x15003EB Invalid XML attribute 'revision' with value '") + pattern + "'. ";
    ASSERT_EQ(chain.rfind(head, 0), 0u) << chain;
    EXPECT_GT(chain.size(), head.size()) << "the library's description follows";
  }
}

// Patterns that the compiler must refuse instead of overflowing the stack or an integer.
TEST(LoadConfiguration, PatternsBeyondTheRegexLimitsAreInvalidAttributes) {
  std::string nested;
  // Deep nesting and a huge back-reference number test the regex library's own limits. Each must
  // fail as an invalid attribute rather than crash.
  for (int i = 0; i < 20000; ++i) nested += '(';
  nested += 'a';
  for (int i = 0; i < 20000; ++i) nested += ')';
  const struct {
    const char* name;
    std::string pattern;
  } cases[] = {{"20,000 nested groups", nested}, {"huge back-reference", "\\9999999999999999999"}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string chain = Chain(Thrown([&] { LoadText(Doc("<drive vendor=\"" + k.pattern + "\"/>")); }));
    const std::string head = "0x15003EB Invalid XML attribute 'vendor' with value '" + k.pattern + "'. ";
    ASSERT_EQ(chain.rfind(head, 0), 0u) << chain.substr(0, 300);
    EXPECT_GT(chain.size(), head.size()) << "the library's description follows";
  }
}

TEST(LoadConfiguration, DocumentsThatAreNotWellFormed) {
  // The four inputs are an unclosed root, an empty input, mismatched tags and an unclosed library.
  // Each gives 0x3B0001 with no reason.
  for (const std::string& xml :
       {std::string("<quil_devices>"), std::string(""), std::string("<a></b>"), Doc("<library vendor=\"V\">")}) {
    SCOPED_TRACE(xml);
    const Common::Error error = Thrown([&] { LoadText(xml); });
    EXPECT_EQ(error.GetCode(), 0x3B0001u);
    EXPECT_EQ(Chain(error), "0x3B0001 Failed to parse the XML.");
  }
}

TEST(LoadConfiguration, ReadsThroughTheFilesOwnPendingError) {
  std::unique_ptr<si_file> file = ConfigTesting::MemoryDocument(Doc(""));
  const Common::Error failure(Common::kErrorFileRead, Common::MessageId::FileReadError, {0, "t", "f", 1});
  file->SetPendingError(failure);
  // A read error pending on the file makes parsing fail with 0x3B0001. The file keeps its own
  // pending error afterwards.
  EXPECT_EQ(Thrown([&] { LoadConfiguration(*file); }).GetCode(), 0x3B0001u);
  EXPECT_EQ(file->GetPendingError().GetCode(), Common::kErrorFileRead);
}

TEST(LoadConfiguration, OperationParametersReplaceTheWholeBlock) {
  // Each block replaces the record's defaults as a whole. A second block in one drive replaces the
  // first. An empty mtx_configuration changes nothing, and the document-wide operations are never
  // touched.
  const DevicesConfiguration c = LoadText(
      Doc("<library vendor=\"A\"><mtx_configuration><move_media><timeout value=\"600\"/></move_media>"
          "</mtx_configuration></library>"
          "<drive vendor=\"B\"><mtx_configuration><inventory><timeout value=\"5\"/></inventory></mtx_configuration>"
          "<mtx_configuration><exchange_media><timeout value=\"7\"/></exchange_media></mtx_configuration></drive>"
          "<drive vendor=\"C\"><mtx_configuration/></drive>"));
  OperationsConfiguration expected;
  expected.move_media.timeout = 600;
  EXPECT_EQ(c.libraries.at(0).operations, expected);
  EXPECT_TRUE(c.libraries[0].operations.move_media.immediate);
  expected = OperationsConfiguration();
  expected.exchange_media.timeout = 7;
  EXPECT_EQ(c.drives.at(0).operations, expected) << "only the second block survives";
  EXPECT_EQ(c.drives.at(1).operations, OperationsConfiguration());
  EXPECT_EQ(c.operations, OperationsConfiguration());
}

TEST(LoadConfiguration, BuiltInDefaultFile) {
  std::uint32_t size = 0;
  // The built-in file is 569 bytes long and starts with a UTF-8 byte order mark.
  std::unique_ptr<std::uint8_t[]> bytes(Common::ReadResourceFile("tape_devices.xml", size));
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(size, 569u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.get()), 3), "\xEF\xBB\xBF");

  std::unique_ptr<si_file> file(Common::OpenResourceFile(u"tape_devices.xml"));
  ASSERT_NE(file, nullptr);
  // It gives two libraries with eject_before_unmount set, no drives, and scanning left on.
  const DevicesConfiguration c = LoadConfiguration(*file);
  EXPECT_TRUE(c.scan_scsi_adapters);
  EXPECT_TRUE(c.drives.empty());
  ASSERT_EQ(c.libraries.size(), 2u);
  LibraryConfiguration first;
  first.vendor = u"QUANTUM";
  first.product = u"^Scalar ((i3-i6)|(i40-i80))";
  first.eject_before_unmount = true;
  EXPECT_EQ(c.libraries[0], first);
  LibraryConfiguration second;
  second.vendor = u"NEC";
  second.product = u"LL-2B01";
  second.eject_before_unmount = true;
  EXPECT_EQ(c.libraries[1], second);
}

TEST(GetElementPath, NamesTheAncestorsWithoutIndex) {
  xml_node root("quil_devices");
  auto* library = new xml_node("library");
  root.InsertChild(root.Text.size(), library);
  // GetElementPath walks Parent, so each parent link is set by hand after insertion.
  library->Parent = &root;
  auto* flag = new xml_node("eject_before_unmount");
  library->InsertChild(library->Text.size(), flag);
  flag->Parent = library;
  EXPECT_EQ(GetElementPath(*flag), u"/quil_devices/library/eject_before_unmount");
  EXPECT_EQ(GetElementPath(root), u"/quil_devices");
}

// The file form of the operation parameters reads a file of the configuration folder.
class MtxConfigurationFile : public ConfigTesting::AppDataFolder {
 protected:
  // Builds a drive whose parameters come only from the named file.
  std::string DriveWithFile(const std::string& file) {
    return Doc("<drive vendor=\"V\"><mtx_configuration file=\"" + file + "\"/></drive>");
  }
};

TEST_F(MtxConfigurationFile, ParsesTheRootOfTheNamedFile) {
  // The file's root name is free. A method of 4294967295 is read as 32 bits and compared as -1 in
  // its signed field.
  WriteConfigurationFile("ops.xml",
                         "<anything><move_media><timeout value=\"9\"/><immediate value=\"0\"/></move_media>"
                         "<erase_media><method value=\"4294967295\"/></erase_media></anything>");
  const DevicesConfiguration c = LoadText(DriveWithFile("ops.xml"));
  OperationsConfiguration expected;
  expected.move_media.timeout = 9;
  expected.move_media.immediate = false;
  expected.erase_media.method = -1;
  EXPECT_EQ(c.drives.at(0).operations, expected);
}

TEST_F(MtxConfigurationFile, InlineChildrenWinOverTheFileAttribute) {
  // No such file exists: opening it would fail the load.
  const DevicesConfiguration c =
      LoadText(Doc("<drive vendor=\"V\"><mtx_configuration file=\"missing.xml\">"
                   "<inventory><timeout value=\"1\"/></inventory></mtx_configuration></drive>"));
  EXPECT_EQ(c.drives.at(0).operations.inventory.timeout, 1u);
}

// File failures are wrapped with the element path: a missing file gives 0x40011 with its own
// reason, a broken file 0x3B0001, and "+1" a number error. An unknown operation name already
// carries 0x15003EB and passes unchanged.
TEST_F(MtxConfigurationFile, FailuresOfTheFileAreNamedByTheElementPath) {
  const std::string tag = "0x15003EB Invalid XML tag '/quil_devices/drive/mtx_configuration'.";

  const Common::Error missing = Thrown([&] { LoadText(DriveWithFile("missing.xml")); });
  const std::string missingChain = Chain(missing);
  EXPECT_EQ(missingChain.rfind(tag + " <- 0x40011 The specified file does not exist. <- 0xFFF1 ", 0), 0u)
      << missingChain;

  WriteConfigurationFile("broken.xml", "<ops><move_media>");
  EXPECT_EQ(Chain(Thrown([&] { LoadText(DriveWithFile("broken.xml")); })),
            tag + " <- 0x3B0001 Failed to parse the XML.");

  WriteConfigurationFile("number.xml", "<ops><move_media><timeout value=\"+1\"/></move_media></ops>");
  EXPECT_EQ(Chain(Thrown([&] { LoadText(DriveWithFile("number.xml")); })),
            tag + " <- 0xFFFFFFFF Invalid number format");

  WriteConfigurationFile("unknown.xml", "<ops><move_medium/></ops>");
  EXPECT_EQ(Chain(Thrown([&] { LoadText(DriveWithFile("unknown.xml")); })), "0x15003EB Invalid XML tag 'move_medium'.");
}

TEST_F(MtxConfigurationFile, OnlyAPlainNameOfTheFolderIsOpened) {
  // A file outside the folder that would parse if it were reached.
  ConfigTesting::WriteFile(root_ / "outside.xml", "<ops><inventory><timeout value=\"1\"/></inventory></ops>");
  WriteConfigurationFile("inside.xml", "<ops/>");
  const std::string outside = (root_ / "outside.xml").string();
  // Each of these names is refused as an attribute before anything is opened.
  for (const std::string& name : {std::string("../../../../outside.xml"), outside, std::string(".."), std::string("."),
                                  std::string(""), std::string("sub/inside.xml")}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Chain(Thrown([&] { LoadText(DriveWithFile(name)); })),
              "0x15003EB Invalid XML attribute 'file' with value '" + name + "'.");
  }
}

TEST_F(MtxConfigurationFile, OnlyARegularFileIsOpened) {
  const std::string tag = "0x15003EB Invalid XML tag '/quil_devices/drive/mtx_configuration'.";
  std::filesystem::create_directories(ConfigurationFolder() / "folder.xml");
  ASSERT_EQ(mkfifo((ConfigurationFolder() / "fifo.xml").c_str(), 0644), 0);
  // A folder and a FIFO both open as 0x40007 under the element tag. A symbolic link is refused the
  // same way even though its target would parse.
  for (const char* name : {"folder.xml", "fifo.xml"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Chain(Thrown([&] { LoadText(DriveWithFile(name)); })),
              tag + " <- 0x40007 Error occurred while opening the file.");
  }
  // The regular file itself is read; a symbolic link, even to a regular file of the folder,
  // is not followed: the check is made on what was opened.
  WriteConfigurationFile("real.xml", "<ops><inventory><timeout value=\"3\"/></inventory></ops>");
  EXPECT_EQ(LoadText(DriveWithFile("real.xml")).drives.at(0).operations.inventory.timeout, 3u);
  std::filesystem::create_symlink("real.xml", ConfigurationFolder() / "link.xml");
  const std::string link = Chain(Thrown([&] { LoadText(DriveWithFile("link.xml")); }));
  EXPECT_EQ(link.rfind(tag + " <- 0x40007 ", 0), 0u) << link;
}

}  // namespace
