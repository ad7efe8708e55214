/*
 * Checks ParseMtxConfiguration and the conversions behind it. Each test builds small XML blocks in
 * memory, parses them, and compares either whole OperationsConfiguration values against defaults
 * with single changes applied, or error chains rendered as text through the shared Chain and
 * Thrown helpers. The cases cover the table for every parameter, the accepted number forms and
 * ranges, refused values, content around the values that is ignored, names refused as invalid
 * tags, and ParameterElement on an element built directly.
 */
#include "tarnveld/rsm/configuration/impl/mtx_configuration.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tarnveld/rsm/configuration/impl/config_test_support.h"

namespace {

using ConfigTesting::Chain;
using ConfigTesting::Thrown;
using C = OperationsConfiguration;

// The operations of a block given as XML text.
OperationsConfiguration Parse(const std::string& block) {
  // The XML reader reads straight from the string's bytes; no file is involved.
  xml_memory_input input(block.data(), block.size());
  xml_node* root = nullptr;
  int line = 0;
  int column = 0;
  const bool loaded = LoadXmlDocument(root, input, line, column);
  // Ownership of root is taken before the check, so a tree that was partly built is still freed
  // when loading fails.
  std::unique_ptr<xml_node> holder(root);
  // Malformed test XML is reported as a failure and gives defaults, so the caller's comparison
  // then fails as well instead of crashing.
  if (!loaded || holder == nullptr) {
    ADD_FAILURE() << "not well-formed: " << block;
    return C();
  }
  // Errors from ParseMtxConfiguration are not caught here; tests that expect them wrap the call in
  // Thrown.
  return ParseMtxConfiguration(*holder);
}

// For example, Block("inventory", "timeout", "5") gives "<b><inventory><timeout
// value=\"5\"/></inventory></b>". The outer element's name has no effect on parsing.
std::string Block(const std::string& operation, const std::string& parameter, const std::string& value) {
  return "<b><" + operation + "><" + parameter + " value=\"" + value + "\"/></" + operation + "></b>";
}

// expect applies to a default configuration the one change the case should make.
struct ParameterCase {
  const char* operation;
  const char* parameter;
  const char* value;
  std::function<void(C&)> expect;
};

// The whole structure is compared against the defaults with one field changed, so a setter that
// wrote a wrong field, or wrote an extra one, fails the comparison.
TEST(ParseMtxConfiguration, EveryParameterReachesItsOwnField) {
  // There is one row per table entry. The buffer_size row shows the 32-bit pattern: "0xFFFFFFFF"
  // is stored as -1.
  const std::vector<ParameterCase> cases = {
      {"get_element_status", "override_curdata", "1", [](C& c) { c.get_element_status.override_curdata = true; }},
      {"get_element_status", "all_elements", "1", [](C& c) { c.get_element_status.all_elements = true; }},
      {"get_element_status", "timeout", "11", [](C& c) { c.get_element_status.timeout = 11; }},
      {"get_element_status", "disable_drive_info", "1", [](C& c) { c.get_element_status.disable_drive_info = true; }},
      {"erase_media", "immediate", "0", [](C& c) { c.erase_media.immediate = false; }},
      {"erase_media", "method", "2", [](C& c) { c.erase_media.method = 2; }},
      {"erase_media", "long_mode", "0", [](C& c) { c.erase_media.long_mode = false; }},
      {"erase_media", "timeout", "12", [](C& c) { c.erase_media.timeout = 12; }},
      {"get_device_inquiry_data", "timeout", "13", [](C& c) { c.get_device_inquiry_data.timeout = 13; }},
      {"get_device_serial_number", "timeout", "14", [](C& c) { c.get_device_serial_number.timeout = 14; }},
      {"test_unit_ready", "timeout", "15", [](C& c) { c.test_unit_ready.timeout = 15; }},
      {"rewind_media", "immediate", "0", [](C& c) { c.rewind_media.immediate = false; }},
      {"rewind_media", "timeout", "16", [](C& c) { c.rewind_media.timeout = 16; }},
      {"inventory", "timeout", "17", [](C& c) { c.inventory.timeout = 17; }},
      {"load_media_to_drive", "timeout", "18", [](C& c) { c.load_media_to_drive.timeout = 18; }},
      {"unload_media_from_drive", "is_load", "1", [](C& c) { c.unload_media_from_drive.is_load = true; }},
      {"unload_media_from_drive", "is_reten", "1", [](C& c) { c.unload_media_from_drive.is_reten = true; }},
      {"unload_media_from_drive", "timeout", "19", [](C& c) { c.unload_media_from_drive.timeout = 19; }},
      {"unload_media_from_changer", "is_load", "1", [](C& c) { c.unload_media_from_changer.is_load = true; }},
      {"unload_media_from_changer", "is_start", "1", [](C& c) { c.unload_media_from_changer.is_start = true; }},
      {"unload_media_from_changer", "timeout", "20", [](C& c) { c.unload_media_from_changer.timeout = 20; }},
      {"get_element_assignments_page", "timeout", "21", [](C& c) { c.get_element_assignments_page.timeout = 21; }},
      {"get_device_capabilities_page", "timeout", "22", [](C& c) { c.get_device_capabilities_page.timeout = 22; }},
      {"get_device_capabilities_ex_page", "timeout", "23",
       [](C& c) { c.get_device_capabilities_ex_page.timeout = 23; }},
      {"get_attributes_values", "exclude_barcode", "1", [](C& c) { c.get_attributes_values.exclude_barcode = true; }},
      {"get_attributes_values", "exclude_serial", "1", [](C& c) { c.get_attributes_values.exclude_serial = true; }},
      {"get_attributes_values", "buffer_size", "0xFFFFFFFF", [](C& c) { c.get_attributes_values.buffer_size = -1; }},
      {"get_attributes_values", "timeout", "24", [](C& c) { c.get_attributes_values.timeout = 24; }},
      {"move_media", "immediate", "0", [](C& c) { c.move_media.immediate = false; }},
      {"move_media", "timeout", "25", [](C& c) { c.move_media.timeout = 25; }},
      {"exchange_media", "timeout", "26", [](C& c) { c.exchange_media.timeout = 26; }},
      {"get_supported_densities", "timeout", "27", [](C& c) { c.get_supported_densities.timeout = 27; }},
      {"get_write_protection_info", "timeout", "28", [](C& c) { c.get_write_protection_info.timeout = 28; }},
      {"get_device_type", "timeout", "29", [](C& c) { c.get_device_type.timeout = 29; }},
  };
  // SCOPED_TRACE labels a failure with the operation/parameter pair, since every case runs in the
  // same test.
  for (const ParameterCase& test : cases) {
    SCOPED_TRACE(std::string(test.operation) + "/" + test.parameter);
    C expected;
    test.expect(expected);
    // Every case parses its own block, so cases never affect one another.
    EXPECT_EQ(Parse(Block(test.operation, test.parameter, test.value)), expected);
  }
}

// holds tests the single field that the value should set.
struct ValueCase {
  const char* parameter;  // of move_media or erase_media
  const char* value;
  std::function<bool(const C&)> holds;
};

// The texts 600, 0x258, 0X258, 258h and 258H all name 600 (2·256 + 5·16 + 8). Leading spaces are
// accepted, and empty text gives 0. The method rows show the signed pattern: 4294967295 gives -1
// and 0x80000000 gives INT_MIN.
TEST(ParseMtxConfiguration, NumberConversion) {
  const std::vector<ValueCase> cases = {
      {"timeout", "600", [](const C& c) { return c.erase_media.timeout == 600; }},
      {"timeout", "0x258", [](const C& c) { return c.erase_media.timeout == 600; }},
      {"timeout", "0X258", [](const C& c) { return c.erase_media.timeout == 600; }},
      {"timeout", "258h", [](const C& c) { return c.erase_media.timeout == 600; }},
      {"timeout", "258H", [](const C& c) { return c.erase_media.timeout == 600; }},
      {"timeout", "  600", [](const C& c) { return c.erase_media.timeout == 600; }},
      {"timeout", "", [](const C& c) { return c.erase_media.timeout == 0; }},
      {"timeout", "4294967295", [](const C& c) { return c.erase_media.timeout == 4294967295u; }},
      {"immediate", "2", [](const C& c) { return c.erase_media.immediate; }},
      {"immediate", "255", [](const C& c) { return c.erase_media.immediate; }},
      {"immediate", "0", [](const C& c) { return !c.erase_media.immediate; }},
      {"immediate", "", [](const C& c) { return !c.erase_media.immediate; }},
      {"method", "4294967295", [](const C& c) { return c.erase_media.method == -1; }},
      {"method", "0x80000000", [](const C& c) { return c.erase_media.method == INT_MIN; }},
      {"method", "3", [](const C& c) { return c.erase_media.method == 3; }},
  };
  // All these cases go through erase_media, whose table row covers the bool, the signed and the
  // unsigned kinds.
  for (const ValueCase& test : cases) {
    SCOPED_TRACE(std::string(test.parameter) + "=" + test.value);
    EXPECT_TRUE(test.holds(Parse(Block("erase_media", test.parameter, test.value))));
  }
}

// Two outcomes are checked. Text that cannot be parsed gives the number-format error, and that
// includes a 64-bit overflow. A parsed number above the field's range gives the invalid-attribute
// error: 4294967296 is one above the 32-bit maximum, and "100h" is 256, one above the boolean
// maximum.
TEST(ParseMtxConfiguration, RefusedValues) {
  struct Case {
    const char* parameter;
    const char* value;
    std::string chain;
  };
  const std::vector<Case> cases = {
      {"timeout", "+1", "0xFFFFFFFF Invalid number format"},
      {"timeout", "-1", "0xFFFFFFFF Invalid number format"},
      {"timeout", "1.5", "0xFFFFFFFF Invalid number format"},
      {"timeout", "12s", "0xFFFFFFFF Invalid number format"},
      {"timeout", "0x", "0xFFFFFFFF Invalid number format"},
      {"timeout", "true", "0xFFFFFFFF Invalid number format"},
      {"timeout", "18446744073709551616", "0xFFFFFFFF Invalid number format"},
      {"timeout", "4294967296", "0x15003EB Invalid XML attribute 'value' with value '4294967296'."},
      {"method", "0x100000000", "0x15003EB Invalid XML attribute 'value' with value '0x100000000'."},
      {"immediate", "256", "0x15003EB Invalid XML attribute 'value' with value '256'."},
      {"immediate", "100h", "0x15003EB Invalid XML attribute 'value' with value '100h'."},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(std::string(test.parameter) + "=" + test.value);
    // Thrown turns a missing exception into a test failure and gives an empty error, whose chain
    // then differs from the expected text.
    EXPECT_EQ(Chain(Thrown([&] { Parse(Block("erase_media", test.parameter, test.value)); })), test.chain);
  }
}

// In the expected values, move_media.timeout is 0 because <timeout/> has no value, and
// inventory.timeout is 7 because the second inventory element comes after the one that set 6. The
// final check shows that an empty block changes no default.
TEST(ParseMtxConfiguration, ElementsAndAttributesAroundTheValues) {
  // A parameter without value sets 0; other attributes, texts and children are ignored;
  // later elements overwrite earlier ones.
  const C c = Parse(
      "<any attr=\"1\">text<move_media other=\"x\">t<timeout/><immediate value=\"0\" extra=\"9\">"
      "<child/>t</immediate></move_media><inventory><timeout value=\"5\"/><timeout value=\"6\"/></inventory>"
      "<inventory><timeout value=\"7\"/></inventory></any>");
  C expected;
  expected.move_media.timeout = 0;
  expected.move_media.immediate = false;
  expected.inventory.timeout = 7;
  EXPECT_EQ(c, expected);
  EXPECT_EQ(Parse("<b/>"), C());
}

// The three cases cover a miscased operation, a parameter that belongs only to another operation,
// and a miscased parameter. Each error names just the offending element.
TEST(ParseMtxConfiguration, UnknownNamesAreInvalidTagsWithTheBareName) {
  EXPECT_EQ(Chain(Thrown([] { Parse("<b><Move_media/></b>"); })), "0x15003EB Invalid XML tag 'Move_media'.");
  EXPECT_EQ(Chain(Thrown([] {
              Parse(
                  "<b><get_device_type><timeout value=\"5\"/><immediate value=\"1\"/>"
                  "</get_device_type></b>");
            })),
            "0x15003EB Invalid XML tag 'immediate'.");
  EXPECT_EQ(Chain(Thrown([] { Parse("<b><move_media><Timeout value=\"1\"/></move_media></b>"); })),
            "0x15003EB Invalid XML tag 'Timeout'.");
}

// The empty test happens before parsing, so three spaces are malformed while " 7" parses as 7. The
// attribute name matters only in range errors.
TEST(ConvertNumber, BlankTextIsMalformedAndEmptyTextIsZero) {
  EXPECT_EQ(Chain(Thrown([] { ConvertNumber("value", u"   ", 255); })), "0xFFFFFFFF Invalid number format");
  EXPECT_EQ(ConvertNumber("value", u"", 255), 0u);
  EXPECT_EQ(ConvertNumber("index", u" 7", 255), 7u);
}

// One element is converted three ways. With no value attribute it gives 0 and false. 0xFFFFFFFF
// fits both 32-bit kinds, as 4294967295 and as -1, but is above the boolean range of 255 and
// throws.
TEST(ParameterElement, ConvertsTheValueAttribute) {
  xml_node element("timeout");
  EXPECT_EQ(static_cast<std::uint32_t>(ParameterElement(element)), 0u);
  EXPECT_FALSE(static_cast<bool>(ParameterElement(element)));
  element.Attributes["value"] = u"0xFFFFFFFF";
  EXPECT_EQ(static_cast<std::uint32_t>(ParameterElement(element)), 0xFFFFFFFFu);
  EXPECT_EQ(static_cast<std::int32_t>(ParameterElement(element)), -1);
  EXPECT_EQ(Chain(Thrown([&] { (void)static_cast<bool>(ParameterElement(element)); })),
            "0x15003EB Invalid XML attribute 'value' with value '0xFFFFFFFF'.");
}

}  // namespace
