#pragma once
// The wait for one key at the end of a run.

namespace Hcl {

// Prints "Press any key to exit." on the console alone and waits for one key.
void WaitForKey();
// Reads one byte from standard input, on a terminal without line editing and echo.
void GetKey();

}  // namespace Hcl
