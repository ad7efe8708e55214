#include "tarnveld/rsm/mtx/hcl/key_wait.h"

#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <ostream>

#include "tarnveld/rsm/mtx/hcl/log_stream.h"

namespace Hcl {

void WaitForKey() {
  Log().Console() << "Press any key to exit." << std::endl;
  GetKey();
}

void GetKey() {
  // Settings are restored only when they were read: standard input may be no terminal.
  termios saved{};
  const bool haveSettings = tcgetattr(STDIN_FILENO, &saved) == 0;
  if (haveSettings) {
    termios raw = saved;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    tcsetattr(STDIN_FILENO, TCSANOW, &raw);
  }
  (void)std::getchar();
  if (haveSettings) tcsetattr(STDIN_FILENO, TCSANOW, &saved);
}

}  // namespace Hcl
