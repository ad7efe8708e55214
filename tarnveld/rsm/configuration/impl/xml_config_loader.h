#pragma once
// The reader of the device configuration document. Declarations used by the loader's
// parts and its tests; LoadConfiguration itself is in the public configuration header.

#include <string>

#include "core/common/strings.h"
#include "core/xml/simple_reader.h"

// Compiles the value as a pattern (ECMAScript, case-insensitive); a malformed one throws
// the invalid-attribute error followed by the regular-expression library's description.
void ValidateRegexPattern(const std::string& name, const String& value);

// "/" followed by the names from the root down to the element, joined with "/".
String GetElementPath(const xml_node& element);
