#pragma once

#include <cstdint>

namespace Common {

// The one entry point of every internal consistency check: formats
// "Assertion failed: <expression>, file <file>, line <line>" and hands it to
// SafeAssertHandler. By default the report and a stack trace go to standard error and
// the program goes on.
void OnAssertionFailed(const char* expression, const char* file, int line) noexcept;

// Reports according to the mode read once per process from BRENVIK_SAFE_ASSERT (flags or
// words break, debug, log, event, msgbox, abort, stack) and BRENVIK_SAFE_ASSERT_LOGFILE
// ("stdout", "stderr" or a file appended to). Returns false when it did nothing or broke
// into a debugger, true otherwise.
bool SafeAssertHandler(const char* expression, const char* file, int line, const char* text) noexcept;

// Receives one symbolic stack line with its index; false stops the walk.
using StackLineCallback = bool (*)(void* user, int index, const char* line);

struct StackTraceRequest {
  int maxFrames;
  StackLineCallback callback;
  void* user;
};

// Writes the caller's stack, innermost frame first, one formatted line per frame.
// Returns the callback's last answer, false when no frame could be taken.
bool WriteStackTrace(const StackTraceRequest& request) noexcept;

// Whether a tracer (debugger) is attached to this process.
bool IsDebuggerAttached() noexcept;

// Entry points with the signatures of the system library's assertion-failure functions:
// they report the library's usual message through the handler.
void AssertFail(const char* assertion, const char* file, unsigned int line, const char* function) noexcept;
void AssertPerrorFail(int errnum, const char* file, unsigned int line, const char* function) noexcept;

namespace Detail {
// The mode word a BRENVIK_SAFE_ASSERT value selects (-1: silent); nullptr or empty
// keeps the default. Sets logFromValue when the value itself asks for the log flag.
int ParseAssertMode(const char* value, bool& logFromValue) noexcept;
// Formats one line of backtrace_symbols output as the stack trace shows it.
void FormatStackLine(char* out, unsigned long size, const char* symbolic) noexcept;
}  // namespace Detail

}  // namespace Common

// Checks a condition; on failure reports it through Common::OnAssertionFailed and goes on.
#define BRENVIK_ASSERT(cond, file, line) \
  do {                                   \
    if (!(cond)) ::Common::OnAssertionFailed(#cond, file, line); \
  } while (0)
