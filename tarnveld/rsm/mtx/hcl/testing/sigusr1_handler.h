#pragma once
// A handler of SIGUSR1, which the virtual library sends as a fault's signal before it carries out
// a command: a test acts there, in the middle of the tool's work.
#include <signal.h>

namespace Hcl::Testing {

// `handler` handles SIGUSR1 while one lives; the disposition from before comes back at the end.
class Sigusr1Handler {
 public:
  explicit Sigusr1Handler(void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR1, &action, &before_);
  }
  ~Sigusr1Handler() { sigaction(SIGUSR1, &before_, nullptr); }
  Sigusr1Handler(const Sigusr1Handler&) = delete;
  Sigusr1Handler& operator=(const Sigusr1Handler&) = delete;

 private:
  struct sigaction before_ {};
};

}  // namespace Hcl::Testing
