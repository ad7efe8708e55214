#include "tarnveld/rsm/mtx/hcl/key_wait.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <iterator>
#include <ostream>

#include "tarnveld/rsm/mtx/hcl/log_stream.h"

namespace Hcl {

namespace {

// The signals that end the process while it waits for the key; each puts the terminal's
// settings back first (tcsetattr is async-signal-safe), then ends the process by itself.
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr std::size_t kEndingSignalCount = std::size(kEndingSignals);

termios savedSettings{};

extern "C" void RestoreTerminalAndEnd(int signal) {
  tcsetattr(STDIN_FILENO, TCSANOW, &savedSettings);
  // The default action ends the process once the handler returns and unblocks the signal.
  ::signal(signal, SIG_DFL);
  raise(signal);
}

// Installs the handler for the wait's duration; a signal the process ignores (as under
// nohup) stays ignored.
class EndingSignalsRestoreTerminal {
 public:
  EndingSignalsRestoreTerminal() {
    struct sigaction action {};
    action.sa_handler = RestoreTerminalAndEnd;
    sigemptyset(&action.sa_mask);
    for (int signal : kEndingSignals) sigaddset(&action.sa_mask, signal);
    for (std::size_t i = 0; i < kEndingSignalCount; ++i) {
      installed_[i] = sigaction(kEndingSignals[i], nullptr, &previous_[i]) == 0 && previous_[i].sa_handler != SIG_IGN &&
                      sigaction(kEndingSignals[i], &action, nullptr) == 0;
    }
  }
  ~EndingSignalsRestoreTerminal() {
    for (std::size_t i = 0; i < kEndingSignalCount; ++i) {
      if (installed_[i]) sigaction(kEndingSignals[i], &previous_[i], nullptr);
    }
  }
  EndingSignalsRestoreTerminal(const EndingSignalsRestoreTerminal&) = delete;
  EndingSignalsRestoreTerminal& operator=(const EndingSignalsRestoreTerminal&) = delete;

 private:
  struct sigaction previous_[kEndingSignalCount] {};
  bool installed_[kEndingSignalCount] = {};
};

}  // namespace

void WaitForKey() {
  Log().Console() << "Press any key to exit." << std::endl;
  GetKey();
}

void GetKey() {
  // Settings are restored only when they were read: standard input may be no terminal.
  if (tcgetattr(STDIN_FILENO, &savedSettings) != 0) {
    (void)std::getchar();
    return;
  }
  {
    const EndingSignalsRestoreTerminal restore;
    termios raw = savedSettings;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    tcsetattr(STDIN_FILENO, TCSANOW, &raw);
    (void)std::getchar();
    tcsetattr(STDIN_FILENO, TCSANOW, &savedSettings);
  }
}

}  // namespace Hcl
