/*
 * Converts between UTF-16 user text and UTF-8 byte text, formats and parses numbers, and offers
 * small process and whitespace helpers. The two decoders are lenient in matching ways: Utf16ToUtf8
 * writes an unpaired surrogate in its three-byte form, and Utf8ToUtf16 accepts that form without
 * flagging it, so such text round-trips. The ParseDecimal overloads all end in one strtoull call
 * over a bounded stack copy.
 */
#include "core/common/strings.h"

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace Common {

bool Utf16ToUtf8(string& out, const char16_t* text, std::size_t length) {
  out.clear();
  if (text == nullptr) return true;
  // Stops at length units or at the first 0 unit, whichever comes first, so kNulTerminated means
  // up to the terminator.
  for (std::size_t i = 0; i < length && text[i] != 0; ++i) {
    std::uint32_t u = text[i];
    if (u < 0x80) {
      out.push_back(static_cast<char>(u));
    } else if (u < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (u >> 6)));
      out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
    } else if (u >= 0xD800 && u <= 0xDBFF && i + 1 < length && text[i + 1] >= 0xDC00 &&
               text[i + 1] <= 0xDFFF) {
      // Example: 0xD83D 0xDE00 gives 0x10000 + (0x3D << 10 | 0x200) = 0x1F600, written as F0 9F 98
      // 80.
      std::uint32_t cp = 0x10000 + (((u & 0x3FF) << 10) | (text[i + 1] & 0x3FF));
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
      ++i;
    } else {
      // Every other unit up to 0xFFFF lands here, including a surrogate with no partner within the
      // length, which becomes a three-byte sequence.
      out.push_back(static_cast<char>(0xE0 | (u >> 12)));
      out.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
    }
  }
  return true;
}

string Utf16ToUtf8(const String& text) {
  string out;
  Utf16ToUtf8(out, text.data(), text.size());
  return out;
}

bool Utf8ToUtf16(String& out, const char* text, std::size_t length) {
  out.clear();
  if (text == nullptr) return true;
  const auto* s = reinterpret_cast<const unsigned char*>(text);
  bool ok = true;
  // A continuation byte lies within the length and is 0x80..0xBF (so never the terminator).
  auto cont = [&](std::size_t k) { return k < length && s[k] >= 0x80 && s[k] <= 0xBF; };
  std::size_t i = 0;
  while (i < length && s[i] != 0) {
    unsigned char b = s[i];
    if (b < 0x80) {
      out.push_back(b);
      i += 1;
    } else if ((b & 0xE0) == 0xC0 && cont(i + 1)) {
      std::uint32_t v = ((b & 0x1F) << 6) | (s[i + 1] & 0x3F);
      // An over-long form is flagged, but its decoded value is still stored; for example, C1 BF
      // gives 0x7F.
      if (v < 0x80) ok = false;
      out.push_back(static_cast<char16_t>(v));
      i += 2;
    } else if ((b & 0xF0) == 0xE0 && cont(i + 1) && cont(i + 2)) {
      std::uint32_t v = ((b & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
      // Surrogate values 0xD800..0xDFFF are not flagged, so the three-byte form of an unpaired
      // surrogate decodes back to that unit.
      if (v < 0x800) ok = false;
      out.push_back(static_cast<char16_t>(v));
      i += 3;
    } else if ((b & 0xF8) == 0xF0 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
      std::uint32_t v = ((b & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) |
                        (s[i + 3] & 0x3F);
      // A four-byte form of a value up to 0xFFFF is over-long: it is flagged and stored as one
      // unit.
      if (v <= 0xFFFF) {
        ok = false;
        out.push_back(static_cast<char16_t>(v));
      } else if (v <= 0x10FFFF) {
        out.push_back(static_cast<char16_t>(0xD800 | ((v - 0x10000) >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 | (v & 0x3FF)));
      } else {
        // For a value beyond U+10FFFF, such as F4 90 80 80 = 0x110000, all four bytes are consumed
        // for one U+FFFD.
        ok = false;
        out.push_back(0xFFFD);
      }
      i += 4;
    } else {
      // An invalid lead or a sequence cut short advances one byte only, so each continuation byte
      // left behind becomes its own U+FFFD.
      ok = false;
      out.push_back(0xFFFD);
      i += 1;
    }
  }
  return ok;
}

String Utf8ToUtf16(const string& text) {
  String out;
  Utf8ToUtf16(out, text.data(), text.size());
  return out;
}

char16_t* WidenToBuffer(const char* text) {
  if (text == nullptr) return nullptr;
  std::size_t n = std::strlen(text);
  auto* out = new char16_t[n + 1];
  for (std::size_t i = 0; i <= n; ++i) out[i] = static_cast<unsigned char>(text[i]);
  return out;
}

String Widen(const char* text) {
  String out;
  if (text == nullptr) return out;
  for (; *text; ++text) out.push_back(static_cast<unsigned char>(*text));
  return out;
}

string FormatDecimal(std::uint64_t value) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(value));
  return buf;
}

string FormatHexPrefixed(std::uint64_t value) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(value));
  return buf;
}

namespace {

std::size_t FormatHex(char* out, std::uint64_t value, int bytes, unsigned flags) {
  static const char kDigits[] = "0123456789ABCDEF";
  char* p = out;
  const bool upper = (flags & kHexUpperAffix) != 0;
  // A leading '0' is written for the suffix form as well, so FormatHex8(0xAB, kHexSuffix) writes
  // 0ABh.
  if (flags & (kHexPrefix | kHexSuffix)) *p++ = '0';
  if (flags & kHexPrefix) *p++ = upper ? 'X' : 'x';
  // Digits go out most significant nibble first, always bytes * 2 of them; for example,
  // FormatHex16 of 0x1A2 gives 01A2.
  for (int i = bytes * 2 - 1; i >= 0; --i) *p++ = kDigits[(value >> (4 * i)) & 0xF];
  if (flags & kHexSuffix) *p++ = upper ? 'H' : 'h';
  if (flags & kHexTerminate) *p++ = '\0';
  return static_cast<std::size_t>(p - out);
}

}  // namespace

std::size_t FormatHex8(char* out, std::uint8_t value, unsigned flags) { return FormatHex(out, value, 1, flags); }
std::size_t FormatHex16(char* out, std::uint16_t value, unsigned flags) { return FormatHex(out, value, 2, flags); }
std::size_t FormatHex32(char* out, std::uint32_t value, unsigned flags) { return FormatHex(out, value, 4, flags); }
std::size_t FormatHex64(char* out, std::uint64_t value, unsigned flags) { return FormatHex(out, value, 8, flags); }

bool ParseNumber(std::uint64_t& value, const char16_t* text, unsigned base) {
  if (text == nullptr || text[0] == 0) return false;
  std::size_t len = 0;
  while (text[len]) ++len;
  // Prefix and suffix forms are recognised only when base is 10; any other base parses plain
  // digits.
  bool automatic = base == 10;
  if (automatic) {
    std::size_t last = len;
    while (last > 0 && text[last - 1] == u' ') --last;
    // A trailing h (blanks ignored) switches to base 16 before any digit is read, so Ah gives 10.
    // A lone h stays in base 10 and fails because it has no digits.
    if (len > 1 && last > 0 && (text[last - 1] == u'h' || text[last - 1] == u'H')) base = 16;
  }
  std::size_t i = 0;
  while (i < len && text[i] == u' ') ++i;
  value = 0;
  bool blanks = false, suffix = false, prefix = false;
  std::size_t digits = 0;
  for (; i < len; ++i) {
    char16_t c = text[i];
    if (c == u' ') {
      blanks = true;
      continue;
    }
    // Fails on a non-blank after an inner blank, on anything after the suffix, and on every
    // character up to '/', such as a sign.
    if (blanks || suffix || c <= u'/') return false;
    if (automatic && (c == u'h' || c == u'H')) {
      if (prefix) return false;
      suffix = true;
      continue;
    }
    // An x counts as a prefix only after at least one digit while the value is still 0, so 000x10
    // gives 16. The digit count is reset, so 0x alone fails.
    if (automatic && (c == u'x' || c == u'X') && !prefix && digits > 0 && value == 0) {
      prefix = true;
      base = 16;
      digits = 0;
      continue;
    }
    unsigned d;
    if (c >= u'0' && c <= u'9') d = c - u'0';
    else if (c >= u'A' && c <= u'Z') d = c - u'A' + 10;
    else if (c >= u'a' && c <= u'z') d = c - u'a' + 10;
    else return false;
    if (d >= base) return false;
    // The overflow check runs before multiplying. For 18446744073709551616, the last digit 6 meets
    // value 1844674407370955161, which is above (UINT64_MAX - 6) / 10 = 1844674407370955160, so
    // parsing fails.
    if (value > (UINT64_MAX - d) / base) return false;
    value = value * base + d;
    ++digits;
  }
  return digits > 0;
}

void ParseDecimal(const char* text, std::size_t length, std::uint64_t& value) {
  char buf[64];
  // Keeps at most 63 bytes so the terminator still fits in buf.
  if (length > 62) length = 63;
  std::memcpy(buf, text, length);
  buf[length] = '\0';
  value = std::strtoull(buf, nullptr, 10);
}

void ParseDecimal(const char* text, std::size_t length, std::uint32_t& value) {
  std::uint64_t v;
  ParseDecimal(text, length, v);
  value = static_cast<std::uint32_t>(v);
}

void ParseDecimal(const char16_t* text, std::size_t length, std::uint32_t& value) {
  char buf[64];
  if (length > 62) length = 63;
  for (std::size_t i = 0; i < length; ++i) buf[i] = static_cast<char>(text[i] & 0xFF);
  ParseDecimal(buf, length, value);
}

String GetEnvironmentVariable(const String& name) {
  const char* v = std::getenv(Utf16ToUtf8(name).c_str());
  String out;
  // A value that isn't valid UTF-8 comes back empty, not partly converted.
  if (v == nullptr || !Utf8ToUtf16(out, v)) out.clear();
  return out;
}

void SleepMilliseconds(std::uint32_t milliseconds) {
  // Example: 1500 ms gives 1 s and 500000000 ns; after EINTR the remaining time is slept again.
  timespec req{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
  timespec rem{};
  while (nanosleep(&req, &rem) == -1 && errno == EINTR) req = rem;
}

namespace {
bool IsSpaceByte(char c) {
  auto b = static_cast<unsigned char>(c);
  // Bytes from 0x80 up never count as blanks, so bytes such as 0xA0 inside UTF-8 text stay. The
  // unsigned value also keeps std::isspace within its defined range.
  return b < 0x80 && std::isspace(b);
}
}  // namespace

void TrimRight(string& text) {
  std::size_t n = text.size();
  while (n > 0 && IsSpaceByte(text[n - 1])) --n;
  text.resize(n);
}

void TrimLeft(string& text) {
  std::size_t i = 0;
  while (i < text.size() && IsSpaceByte(text[i])) ++i;
  text.erase(0, i);
}

string Trim(const string& text) {
  string out = text;
  TrimRight(out);
  TrimLeft(out);
  return out;
}

}  // namespace Common
