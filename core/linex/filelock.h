#pragma once
// The program's own close and fclose, and the names of file-system types.
//
// close and fclose are defined with libc's names so that every descriptor and stream of
// the process, also those of the libraries it uses, is closed through them. A close of a
// descriptor that is not open (and any failing fclose) triggers the reaction chosen once
// per process by BRENVIK_SAFE_CLOSE: unset "abort" (the default), a value containing
// "break" a debug trap, one containing "abort" abort(3), any other value none.

#include <cstdint>

namespace Common {

enum CloseMode : int { kCloseIgnore = 0, kCloseAbort = 1, kCloseBreak = 2 };

// The close mode this process runs with.
int GetCloseMode() noexcept;

// The mode a BRENVIK_SAFE_CLOSE value selects (nullptr = not set).
int ParseCloseMode(const char* value) noexcept;

}  // namespace Common

// The type name of a statfs f_type (zero-extended), "unknown" for a number not in the table.
const char* FileSystemTypeName(std::int64_t type) noexcept;
