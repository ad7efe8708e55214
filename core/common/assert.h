#pragma once

namespace Common {

// The one entry point of every internal consistency check. By default it prints
// "Assertion failed: <expression>, file <file>, line <line>" to standard error and
// the program goes on.
void OnAssertionFailed(const char* expression, const char* file, int line) noexcept;

}  // namespace Common

// Checks a condition; on failure reports it through Common::OnAssertionFailed and goes on.
#define BRENVIK_ASSERT(cond, file, line) \
  do {                                   \
    if (!(cond)) ::Common::OnAssertionFailed(#cond, file, line); \
  } while (0)
