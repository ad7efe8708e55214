#pragma once
// The standard descriptors of the process.

namespace Hcl {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that no file the
// tool opens later (the log file first of all) takes the place of standard input, output or
// error. Descriptors that are open stay as they are.
void OpenClosedStandardDescriptors();

}  // namespace Hcl
