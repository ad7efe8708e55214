/*
 * Reads an operation-parameter block of XML into an OperationsConfiguration that starts from its
 * defaults. A static table maps each operation element name to its allowed parameter names, and
 * each parameter has a setter built from two member pointers. The setter wraps the element in a
 * ParameterElement, whose conversion operators read the "value" attribute through ConvertNumber
 * with a range set by the field's type. An unknown operation or parameter name throws the
 * invalid-tag error, and a bad value throws from the conversion, so a partly filled result is
 * never returned.
 */
#include "tarnveld/rsm/configuration/impl/mtx_configuration.h"

#include <functional>
#include <limits>
#include <vector>

#include "tarnveld/rsm/configuration/impl/utils.h"

namespace {

// kSource gives the error locations of this unit, built by kSource.At from a function name and a
// line.
constexpr const char* kPath = "tarnveld/rsm/configuration/impl/mtx_configuration";
constexpr Common::SourceFile kSource{kPath, Common::LocationConstant(kPath)};

constexpr const char* kValueAttribute = "value";

using Setter = std::function<void(OperationsConfiguration&, const ParameterElement&)>;

// One table row for a parameter element: its exact, case-sensitive element name and the action
// that stores its converted value.
struct Parameter {
  const char* name;
  Setter set;
};

struct Operation {
  const char* name;
  std::vector<Parameter> parameters;
};

// The lambda captures both member pointers, so one template covers every field.
// static_cast<Field>(element) picks the ParameterElement conversion operator that matches Field,
// so the field's declared type decides the range that is accepted: 0 to 255 for bool, 0 to
// 4294967295 for both 32-bit kinds.
template <class Member, class Field>
Parameter Param(const char* name, Member OperationsConfiguration::*member, Field Member::*field) {
  return {name, [member, field](OperationsConfiguration& target, const ParameterElement& element) {
            (target.*member).*field = static_cast<Field>(element);
          }};
}

// Many operations accept only "timeout". This builds their single-entry parameter list from the
// member's own timeout field.
template <class Member>
Operation TimeoutOnly(const char* name, Member OperationsConfiguration::*member) {
  return {name, {Param("timeout", member, &Member::timeout)}};
}

// A function-local static, so the table is built once on the first call and shared by every later
// parse. Name matching is an exact string comparison, which makes "Move_media" and "Timeout"
// unknown.
const std::vector<Operation>& Operations() {
  using C = OperationsConfiguration;
  static const std::vector<Operation> table = {
      {"get_element_status",
       {Param("override_curdata", &C::get_element_status, &GetElementStatusConfiguration::override_curdata),
        Param("all_elements", &C::get_element_status, &GetElementStatusConfiguration::all_elements),
        Param("timeout", &C::get_element_status, &GetElementStatusConfiguration::timeout),
        Param("disable_drive_info", &C::get_element_status, &GetElementStatusConfiguration::disable_drive_info)}},
      {"erase_media",
       {Param("immediate", &C::erase_media, &EraseMediaConfiguration::immediate),
        Param("method", &C::erase_media, &EraseMediaConfiguration::method),
        Param("long_mode", &C::erase_media, &EraseMediaConfiguration::long_mode),
        Param("timeout", &C::erase_media, &EraseMediaConfiguration::timeout)}},
      TimeoutOnly("get_device_inquiry_data", &C::get_device_inquiry_data),
      TimeoutOnly("get_device_serial_number", &C::get_device_serial_number),
      TimeoutOnly("test_unit_ready", &C::test_unit_ready),
      {"rewind_media",
       {Param("immediate", &C::rewind_media, &RewindMediaConfiguration::immediate),
        Param("timeout", &C::rewind_media, &RewindMediaConfiguration::timeout)}},
      TimeoutOnly("inventory", &C::inventory),
      TimeoutOnly("load_media_to_drive", &C::load_media_to_drive),
      {"unload_media_from_drive",
       {Param("is_load", &C::unload_media_from_drive, &UnloadMediaFromDriveConfiguration::is_load),
        Param("is_reten", &C::unload_media_from_drive, &UnloadMediaFromDriveConfiguration::is_reten),
        Param("timeout", &C::unload_media_from_drive, &UnloadMediaFromDriveConfiguration::timeout)}},
      {"unload_media_from_changer",
       {Param("is_load", &C::unload_media_from_changer, &UnloadMediaFromChangerConfiguration::is_load),
        Param("is_start", &C::unload_media_from_changer, &UnloadMediaFromChangerConfiguration::is_start),
        Param("timeout", &C::unload_media_from_changer, &UnloadMediaFromChangerConfiguration::timeout)}},
      TimeoutOnly("get_element_assignments_page", &C::get_element_assignments_page),
      TimeoutOnly("get_device_capabilities_page", &C::get_device_capabilities_page),
      TimeoutOnly("get_device_capabilities_ex_page", &C::get_device_capabilities_ex_page),
      {"get_attributes_values",
       {Param("exclude_barcode", &C::get_attributes_values, &GetAttributesValuesConfiguration::exclude_barcode),
        Param("exclude_serial", &C::get_attributes_values, &GetAttributesValuesConfiguration::exclude_serial),
        Param("buffer_size", &C::get_attributes_values, &GetAttributesValuesConfiguration::buffer_size),
        Param("timeout", &C::get_attributes_values, &GetAttributesValuesConfiguration::timeout)}},
      {"move_media",
       {Param("immediate", &C::move_media, &MoveMediaConfiguration::immediate),
        Param("timeout", &C::move_media, &MoveMediaConfiguration::timeout)}},
      TimeoutOnly("exchange_media", &C::exchange_media),
      TimeoutOnly("get_supported_densities", &C::get_supported_densities),
      TimeoutOnly("get_write_protection_info", &C::get_write_protection_info),
      TimeoutOnly("get_device_type", &C::get_device_type),
  };
  return table;
}

}  // namespace

// The name is passed on unchanged as the message argument, so the error text quotes the element
// name exactly as written, with no path.
void ThrowInvalidTag(const std::string& name) {
  Config::ThrowError(Config::MakeError(Config::kErrorInvalidConfiguration, Common::MessageId::ConfigInvalidTag,
                                       {Common::Utf8ToUtf16(name)}, kSource.At("ThrowInvalidTag", __LINE__)));
}

// Only the block's child elements are examined; the block element's own name and attributes play
// no part. Children are applied in document order, so a repeated operation or parameter overwrites
// the value set earlier.
OperationsConfiguration ParseMtxConfiguration(const xml_node& block) {
  OperationsConfiguration result;
  for (const xml_node* child : block.Children) {
    const Operation* operation = nullptr;
    // A linear search over the table. The scan runs to the end, so if a name appeared twice in the
    // table the later row would win.
    for (const Operation& candidate : Operations())
      if (child->Name == candidate.name) operation = &candidate;
    // ThrowInvalidTag is declared [[noreturn]], so operation is non-null from here on.
    if (operation == nullptr) ThrowInvalidTag(child->Name);
    // The parameters are looked up only in this operation's own list: "immediate" is refused under
    // get_device_type even though move_media accepts it.
    for (const xml_node* element : child->Children) {
      const Parameter* parameter = nullptr;
      for (const Parameter& candidate : operation->parameters)
        if (element->Name == candidate.name) parameter = &candidate;
      if (parameter == nullptr) ThrowInvalidTag(element->Name);
      // Conversion happens here. A malformed or out-of-range value throws from inside the setter,
      // before the field is written.
      parameter->set(result, ParameterElement(*element));
    }
  }
  return result;
}

// Empty text is tested before parsing, so "" gives 0 but "   " goes to ParseNumber and fails.
// ParseNumber gets base 10, yet hex forms are accepted: "0x258" and "258h" both give 600. A number
// too large for 64 bits, such as "18446744073709551616", fails as a format error, not as a range
// error.
std::uint64_t ConvertNumber(const std::string& attribute, const String& text, std::uint64_t maximum) {
  if (text.empty()) return 0;
  std::uint64_t value = 0;
  if (!Common::ParseNumber(value, text.c_str(), 10))
    Config::ThrowError(
        Common::Error(Config::kErrorNumberFormat, "Invalid number format", kSource.At("operator T", __LINE__)));
  // The range error quotes the attribute name and the original text. For example, "4294967296"
  // against the 32-bit maximum 4294967295 gives "Invalid XML attribute 'value' with value
  // '4294967296'.".
  if (value > maximum)
    Config::ThrowError(Config::InvalidAttributeError(attribute, text, kSource.At("operator T", __LINE__)));
  return value;
}

// Any byte-sized value counts: "2" and "255" are true, while "256" and "100h" (256) are refused.
bool ConvertBool(const std::string& attribute, const String& text) { return ConvertNumber(attribute, text, 255) != 0; }

std::uint32_t ConvertUInt32(const std::string& attribute, const String& text) {
  // The cast cannot lose bits, because ConvertNumber has already capped the value at the 32-bit
  // maximum.
  return static_cast<std::uint32_t>(ConvertNumber(attribute, text, std::numeric_limits<std::uint32_t>::max()));
}

// The signed value reuses the unsigned range and keeps the 32-bit pattern, so 0x80000000 gives
// INT_MIN and 4294967295 gives -1. No negative text is accepted.
std::int32_t ConvertInt32(const std::string& attribute, const String& text) {
  return static_cast<std::int32_t>(ConvertUInt32(attribute, text));
}

// A missing attribute gives the empty default, which every conversion turns into 0 or false.
String ParameterElement::Value() const { return element_.GetAttribute(kValueAttribute, String()); }

// Each operator passes "value" as the attribute name, so range errors always say 'value' whatever
// the parameter element is called.
ParameterElement::operator bool() const { return ConvertBool(kValueAttribute, Value()); }

ParameterElement::operator std::uint32_t() const { return ConvertUInt32(kValueAttribute, Value()); }

ParameterElement::operator std::int32_t() const { return ConvertInt32(kValueAttribute, Value()); }
