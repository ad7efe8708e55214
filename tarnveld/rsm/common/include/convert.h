#pragma once
// Text conversions of the configuration code.

#include <string>

#include "core/common/strings.h"

namespace Common {

// The UTF-16 text up to its first NUL, as UTF-8.
std::string ToUtf8String(const String& text);
// The NUL-terminated UTF-8 text as UTF-16; a null pointer gives the empty text.
String ToUtf16String(const char* text);

}  // namespace Common
