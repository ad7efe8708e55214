// `close` for the LD_PRELOAD form only: a client's close releases its node at once. The in-process
// form leaves `close` to the program (which may define its own); releases then happen lazily.
#include <dlfcn.h>
#include <unistd.h>

#include "tools/vtl/runtime.h"

extern "C" int close(int fd) {
  using Close = int (*)(int);
  static Close real = reinterpret_cast<Close>(vtl::RealSymbol("close"));
  int r = real(fd);
  if (vtl::GetRuntime().handle_count.load(std::memory_order_relaxed) != 0) {
    int saved = errno;
    vtl::ReapHandles(false);
    errno = saved;
  }
  return r;
}
