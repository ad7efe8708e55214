#pragma once

#include <csignal>

namespace Common {

// Stops in an attached debugger (or ends the process with SIGTRAP when none is attached).
inline void DebugTrap() {
#if defined(__x86_64__) || defined(__i386__)
  __asm__ volatile("int3");
#else
  std::raise(SIGTRAP);
#endif
}

}  // namespace Common
