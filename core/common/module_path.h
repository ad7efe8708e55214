#pragma once
// The running executable's path and name.

#include "core/common/strings.h"

namespace Common {

// The executable's path as bytes: the module name that the dynamic linker reports, made
// absolute against the current directory; "/proc/self/exe" when the program was found
// through the search path. Empty when it cannot be found.
string GetModulePath();

// The same path with each byte as one UTF-16 unit: bytes below 0x80 unchanged, the others
// as U+F800 plus the byte (the file-name codec's mapping of undecodable bytes).
String GetModulePathUtf16();

// The part of the module path after its last "/".
string GetProgramName();

// Applies a relative or absolute path to the base, component by component: a leading "/"
// restarts at the root, empty components and "." are skipped, ".." removes the last
// component (never going above the first character).
void ApplyPath(string& base, const string& path);

}  // namespace Common
