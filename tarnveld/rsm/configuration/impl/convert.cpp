/*
 * Converts text between the UTF-16 String and UTF-8 std::string; a null UTF-8 pointer gives an
 * empty String.
 */
#include "tarnveld/rsm/common/include/convert.h"

namespace Common {

std::string ToUtf8String(const String& text) {
  std::string out;
  Utf16ToUtf8(out, text.c_str());
  return out;
}

String ToUtf16String(const char* text) {
  String out;
  if (text != nullptr) Utf8ToUtf16(out, text);
  return out;
}

}  // namespace Common
