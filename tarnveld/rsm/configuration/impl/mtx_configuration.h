#pragma once
// The operation-parameter block of a device record and the number conversion that every
// numeric value of the configuration uses.

#include <cstdint>
#include <string>

#include "core/common/strings.h"
#include "core/xml/simple_reader.h"
#include "tarnveld/rsm/common/include/devices_configuration.h"

// The parameters of the block's operation elements over the defaults. Throws Common::Error.
OperationsConfiguration ParseMtxConfiguration(const xml_node& block);

// Throws 0x15003EB "Invalid XML tag '{0}'." with the bare element name.
[[noreturn]] void ThrowInvalidTag(const std::string& name);

// A numeric attribute value: empty gives 0; otherwise decimal, "0x"/"0X" hexadecimal or
// an "h"/"H" suffix, no sign. A malformed text throws 0xFFFFFFFF "Invalid number format",
// a number above the maximum the invalid-attribute error naming the attribute.
std::uint64_t ConvertNumber(const std::string& attribute, const String& text, std::uint64_t maximum);

// Boolean: 0 to 255, true when not zero.
bool ConvertBool(const std::string& attribute, const String& text);
// Unsigned: 0 to 4294967295.
std::uint32_t ConvertUInt32(const std::string& attribute, const String& text);
// Signed: 0 to 4294967295, held as the 32-bit pattern (4294967295 is -1).
std::int32_t ConvertInt32(const std::string& attribute, const String& text);

// A parameter element: its attribute "value" in the kind that is asked for.
class ParameterElement {
 public:
  explicit ParameterElement(const xml_node& element) : element_(element) {}
  explicit operator bool() const;
  operator std::uint32_t() const;
  operator std::int32_t() const;

 private:
  String Value() const;
  const xml_node& element_;
};
