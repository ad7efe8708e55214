#pragma once
// The file-name codec: UTF-16 names to the byte strings of the POSIX interface and back,
// in ICU's default code page. Bytes the code page cannot decode become the units
// U+F880-U+F8FF (U+F800 + byte), and those units encode back to the bytes. A name whose
// bytes spell a character of that range decodes to the escapes of those bytes. So every
// byte string decodes and encodes back to itself.

#include <string>

#include "core/common/strings.h"

// Encodes a NUL-terminated UTF-16 name; the empty string when a character can be neither
// encoded nor escaped (the empty name also gives the empty string).
std::string EncodeNativePath(const char16_t* name);
// Decodes a NUL-terminated byte string; the empty string only on an internal ICU failure.
String DecodeNativePath(const char* bytes);

namespace Detail {
// Test seam: closes the process-wide converter; the next conversion that needs one opens
// the named code page (null: ICU's default), falling back to UTF-8 when ICU cannot.
void ResetPathConverter(const char* codePage);
// Whether the process-wide converter has been opened, and the name of its code page.
bool IsPathConverterOpen();
std::string PathConverterName();
}  // namespace Detail
