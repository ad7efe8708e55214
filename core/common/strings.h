#pragma once
// Text and number helpers: UTF-16 user text, UTF-8 byte text, and their conversions.

#include <cstddef>
#include <cstdint>
#include <string>

// User-visible text: UTF-16 code units in host byte order.
using String = std::u16string;
// Byte text: UTF-8 where text is meant.
using string = std::string;

namespace Common {

// Length argument meaning "up to the first 0 unit".
inline constexpr std::size_t kNulTerminated = static_cast<std::size_t>(-1);

// Converts UTF-16 to UTF-8; unpaired surrogates become three-byte sequences. Always succeeds.
bool Utf16ToUtf8(string& out, const char16_t* text, std::size_t length = kNulTerminated);
string Utf16ToUtf8(const String& text);

// Converts UTF-8 to UTF-16. Returns false when any sequence was invalid or over-long;
// the output then holds the best-effort conversion (U+FFFD for broken sequences).
bool Utf8ToUtf16(String& out, const char* text, std::size_t length = kNulTerminated);
String Utf8ToUtf16(const string& text);

// Each byte zero-extended to one unit, no decoding; freed with delete[]; nullptr for nullptr.
char16_t* WidenToBuffer(const char* text);
// Each byte zero-extended to one unit.
String Widen(const char* text);

string FormatDecimal(std::uint64_t value);       // "%llu"
string FormatHexPrefixed(std::uint64_t value);   // "0x%llx"

// Flags of the FormatHex family.
enum HexFlags : unsigned {
  kHexTerminate = 0x04,  // append a 0 byte
  kHexUpperAffix = 0x10, // "X" and "H" instead of "x" and "h"
  kHexPrefix = 0x20,     // "0x" before the digits
  kHexSuffix = 0x40,     // "h" after the digits
};
// Write the value as full-width upper-case hexadecimal digits with the optional affixes.
// Returns the number of bytes written (terminator included). The buffer must hold
// 2 * bytes + 4.
std::size_t FormatHex8(char* out, std::uint8_t value, unsigned flags);
std::size_t FormatHex16(char* out, std::uint16_t value, unsigned flags);
std::size_t FormatHex32(char* out, std::uint32_t value, unsigned flags);
std::size_t FormatHex64(char* out, std::uint64_t value, unsigned flags);

// Parses a number: decimal, "0x" prefix after zeros, or "h" suffix; blanks may lead and trail.
bool ParseNumber(std::uint64_t& value, const char16_t* text, unsigned base = 10);

// strtoull in base 10 over at most 63 bytes; text that is no number gives 0.
void ParseDecimal(const char* text, std::size_t length, std::uint64_t& value);
void ParseDecimal(const char* text, std::size_t length, std::uint32_t& value);
// The same over UTF-16 units narrowed to their low 8 bits.
void ParseDecimal(const char16_t* text, std::size_t length, std::uint32_t& value);

// The variable's value; empty when unset or not valid UTF-8.
String GetEnvironmentVariable(const String& name);

// Returns after the whole time has passed, resuming after interruptions.
void SleepMilliseconds(std::uint32_t milliseconds);

void TrimRight(string& text);
void TrimLeft(string& text);
string Trim(const string& text);

}  // namespace Common
