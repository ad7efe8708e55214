#include "tarnveld/rsm/mtx/hcl/stop_signals.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <stdio_ext.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <latch>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/testing/run_program.h"
#include "core/testing/temp_dir.h"
#include "tarnveld/rsm/mtx/hcl/log_stream.h"
#include "tarnveld/rsm/mtx/hcl/tapes_away.h"
#include "tarnveld/rsm/mtx/hcl/tee_test_support.h"

namespace Hcl {
namespace {

// The three signals, and SIGTSTP, at their default action and unblocked, whatever the runner of
// the tests handed down (a background job has SIGINT ignored); what was there comes back at the end.
class DefaultStopSignals {
 public:
  DefaultStopSignals() {
    pthread_sigmask(SIG_BLOCK, nullptr, &mask_);
    for (std::size_t i = 0; i < std::size(kHandled); ++i) sigaction(kHandled[i], nullptr, &before_[i]);
    Common::Testing::DefaultSignals({SIGINT, SIGTERM, SIGHUP, SIGTSTP});
  }
  ~DefaultStopSignals() {
    for (std::size_t i = 0; i < std::size(kHandled); ++i) sigaction(kHandled[i], &before_[i], nullptr);
    pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
    Common::ClearStopRequest();
  }
  DefaultStopSignals(const DefaultStopSignals&) = delete;
  DefaultStopSignals& operator=(const DefaultStopSignals&) = delete;

 private:
  static constexpr int kHandled[] = {SIGINT, SIGTERM, SIGHUP, SIGTSTP};
  sigset_t mask_{};
  struct sigaction before_[std::size(kHandled)] {};
};

sighandler_t Disposition(int signal) {
  struct sigaction now {};
  sigaction(signal, nullptr, &now);
  return now.sa_handler;
}

volatile sig_atomic_t handled = 0;
extern "C" void CountSignal(int) { handled = handled + 1; }

TEST(StopSignalsTest, ASignalInsideTheScopeIsRecordedAndEndsNothing) {
  for (const int signal : StopSignals::kSignals) {
    SCOPED_TRACE(StopSignalName(signal));
    const DefaultStopSignals defaults;
    {
      const StopSignals stopSignals;
      ASSERT_EQ(Common::StopSignal(), 0);
      raise(signal);
      EXPECT_EQ(Common::StopSignal(), signal);
    }
  }
}

TEST(StopSignalsTest, TheDispositionFromBeforeComesBackAfterTheScope) {
  struct Case {
    const char* what;
    sighandler_t before;
  } cases[] = {
      {"default action", SIG_DFL},
      {"a handler of its own", CountSignal},
      // As under nohup: the signal stays ignored, and records no stop either.
      {"ignored", SIG_IGN},
  };
  for (const Case& c : cases) {
    for (const int signal : StopSignals::kSignals) {
      SCOPED_TRACE(std::string(c.what) + ", " + StopSignalName(signal));
      const DefaultStopSignals defaults;
      ::signal(signal, c.before);
      {
        const StopSignals stopSignals;
        if (c.before == SIG_IGN) {
          EXPECT_EQ(Disposition(signal), SIG_IGN);
          raise(signal);
          EXPECT_EQ(Common::StopSignal(), 0);
        } else {
          EXPECT_NE(Disposition(signal), c.before);
        }
      }
      EXPECT_EQ(Disposition(signal), c.before);
      if (c.before == CountSignal) {
        handled = 0;
        raise(signal);
        EXPECT_EQ(handled, 1);
      }
    }
  }
}

// The line the first signal shows at once.
std::string StoppingLine(int signal) {
  return "Stopping on " + StopSignalName(signal) +
         " after the command in progress; the tapes go back first. A second Ctrl-C, or a SIGINT or SIGTERM more "
         "than half a second later, ends the run at once and leaves the tapes where they are.\n";
}

// The signals of one act come together: any stop signal before the first's line is out on the
// console, or within half a second after the later of that line and the signal before it, is that
// same act, whoever sent it. A second Ctrl-C (after an earlier one of this stop, whatever came
// between) and a SIGINT or SIGTERM later than that are second signals; a SIGHUP never is.
TEST(StopSignalsTest, TheSignalsOfOneActComeTogetherAndOnlyASecondCtrlCOrALateSignalEndsTheRun) {
  using std::chrono::milliseconds;
  const LaterSignal same = LaterSignal::kSameAct;
  const LaterSignal hangup = LaterSignal::kHangup;
  const LaterSignal second = LaterSignal::kSecond;
  // A signal from a process (kill, a relay, the shell), or from the terminal (the kernel's Ctrl-C
  // and hangup), handled `ms` milliseconds on the clock.
  const auto process = [](int signal, int ms) { return ArrivedSignal{signal, true, milliseconds(ms)}; };
  const auto terminal = [](int signal, int ms) { return ArrivedSignal{signal, false, milliseconds(ms)}; };
  // A signal from the process that started the tool: a relay such as `timeout` or `sudo`.
  const auto parent = [](int signal, int ms) { return ArrivedSignal{signal, true, milliseconds(ms), true}; };
  struct Later {
    ArrivedSignal signal;
    LaterSignal judged;
  };
  // SIGTERMs from a process every `apart` ms after the first at 10 s, until `until`: each the
  // same act; then one `late` ms after the last: a second signal.
  const auto sigtermsApartThenLate = [&](int apart, int until, int late) {
    std::vector<Later> later;
    int at = 10000;
    for (; at + apart <= until; at += apart) later.push_back({process(SIGTERM, at + apart), same});
    later.push_back({process(SIGTERM, at + late), second});
    return later;
  };
  const std::optional<milliseconds> notOut;
  const struct {
    const char* what;
    ArrivedSignal first;
    std::vector<Later> later;
    // When the first's line was out on the console, after the first was handled; none: not yet.
    std::optional<milliseconds> lineOutAfter = milliseconds(0);
  } cases[] = {
      // Copies at once, whoever sent them: the same process twice, one and then another.
      {"a process, then a process, at 0.1 s", process(SIGTERM, 10000),
       {{process(SIGTERM, 10100), same}}},
      {"the terminal, then a process, at 0.1 s", terminal(SIGINT, 10000),
       {{process(SIGINT, 10100), same}}},
      {"a process, then the terminal, at 0.2 s", process(SIGINT, 10000),
       {{terminal(SIGINT, 10200), same}}},
      {"SIGHUP from a process, then from the kernel", process(SIGHUP, 10000),
       {{terminal(SIGHUP, 10001), same}}},
      {"a process twice, at exactly 0.5 s", process(SIGTERM, 10000),
       {{process(SIGTERM, 10500), same}}},
      // Whichever signal it is: a stopped job's shell, a service manager, `timeout` in between.
      {"SIGHUP then SIGTERM from one process", process(SIGHUP, 10000),
       {{process(SIGTERM, 10000), same}}},
      {"SIGTERM then SIGHUP from one process", process(SIGTERM, 10000),
       {{process(SIGHUP, 10001), same}}},
      {"SIGINT from the terminal, then SIGTERM from a process", terminal(SIGINT, 10000),
       {{process(SIGTERM, 10300), same}}},
      {"SIGTERM from a process, then SIGINT from the terminal", process(SIGTERM, 10000),
       {{terminal(SIGINT, 10100), same}}},
      {"SIGINT from the terminal, then SIGHUP from the kernel at 0.1 s", terminal(SIGINT, 10000),
       {{terminal(SIGHUP, 10100), same}}},
      // The way out: a second Ctrl-C, or a SIGINT or SIGTERM later than the window.
      {"SIGINT from the terminal twice, at 0.1 s", terminal(SIGINT, 10000),
       {{terminal(SIGINT, 10100), second}}},
      {"SIGINT from a process twice, at 0.6 s", process(SIGINT, 10000),
       {{process(SIGINT, 10600), second}}},
      {"SIGTERM from a process twice, at 0.6 s", process(SIGTERM, 10000),
       {{process(SIGTERM, 10600), second}}},
      {"SIGTERM, then SIGINT from a process at 1 s", process(SIGTERM, 10000),
       {{process(SIGINT, 11000), second}}},
      {"SIGINT from the terminal, then SIGTERM from a process at 0.6 s", terminal(SIGINT, 10000),
       {{process(SIGTERM, 10600), second}}},
      {"SIGTERM from a process, then a first Ctrl-C at 0.6 s", process(SIGTERM, 10000),
       {{terminal(SIGINT, 10600), second}}},
      // A hangup later than the window, from anyone: passed over.
      {"SIGINT from the terminal, then SIGHUP from the kernel at 1 s", terminal(SIGINT, 10000),
       {{terminal(SIGHUP, 11000), hangup}}},
      {"SIGTERM, then SIGHUP from a process at 0.6 s", process(SIGTERM, 10000),
       {{process(SIGHUP, 10600), hangup}}},
      {"SIGHUP from the kernel twice, at 5 s", terminal(SIGHUP, 10000),
       {{terminal(SIGHUP, 15000), hangup}}},
      // The window starts once the first's line is out: a handler that blocked on the console held
      // the next signal back. Until then, any later signal but a second Ctrl-C is that stop.
      {"line out at 2 s, SIGTERM from a process at 2.3 s", process(SIGTERM, 10000),
       {{process(SIGTERM, 12300), same}}, milliseconds(2000)},
      {"line out at 2 s, SIGTERM from a process at 2.6 s", process(SIGTERM, 10000),
       {{process(SIGTERM, 12600), second}}, milliseconds(2000)},
      {"line not out, SIGTERM from a process at 5 s", process(SIGHUP, 10000), {{process(SIGTERM, 15000), same}},
       notOut},
      {"line not out, SIGINT from the terminal twice at 5 s", terminal(SIGINT, 10000),
       {{terminal(SIGINT, 15000), second}}, notOut},
      {"a signal before the line is out, SIGTERM 0.3 s after the line at 2 s", process(SIGTERM, 10000),
       {{process(SIGHUP, 11000), same}, {process(SIGTERM, 12300), same}}, milliseconds(2000)},
      // A hangup long after a Ctrl-C, and the signals that come with it within half a second of
      // the one before: the shell's SIGHUP and SIGTERM to a stopped job, each copied by a relay in
      // any order.
      {"a hangup, then SIGTERM from its process or another 0.1 s after it", terminal(SIGINT, 10000),
       {{process(SIGHUP, 12000), hangup}, {process(SIGTERM, 12100), same}}},
      {"a hangup, then SIGTERM 0.5 s after it", terminal(SIGINT, 10000),
       {{process(SIGHUP, 12000), hangup}, {process(SIGTERM, 12500), same}}},
      {"a hangup, then SIGTERM 0.6 s after it", terminal(SIGINT, 10000),
       {{process(SIGHUP, 12000), hangup}, {process(SIGTERM, 12600), second}}},
      {"a hangup, then SIGINT from a process 0.1 s after it", terminal(SIGINT, 10000),
       {{process(SIGHUP, 12000), hangup}, {process(SIGINT, 12100), same}}},
      {"the kernel's hangup, then SIGTERM from a process 0.1 s after it", terminal(SIGINT, 10000),
       {{terminal(SIGHUP, 12000), hangup}, {process(SIGTERM, 12100), same}}},
      {"a stop by a process's SIGINT; SIGHUP from A and B, SIGTERM from A and B, 1 ms apart, 1 s later",
       process(SIGINT, 10000),
       {{process(SIGHUP, 11000), hangup},
        {process(SIGHUP, 11001), same},
        {process(SIGTERM, 11002), same},
        {process(SIGTERM, 11003), same}}},
      // Signals 0.3 s apart keep the act going; one more than half a second after the last is late.
      {"SIGTERMs 0.3 s apart for 2 s, then one 0.6 s after the last", process(SIGTERM, 10000),
       sigtermsApartThenLate(300, 12000, 600)},
      // A second Ctrl-C ends the run however soon, also after a relay's copy of the first.
      {"a Ctrl-C, its copy from a process 1 ms later, a second Ctrl-C 0.3 s later", terminal(SIGINT, 10000),
       {{process(SIGINT, 10001), same}, {terminal(SIGINT, 10301), second}}},
      {"a stop by SIGTERM, a Ctrl-C, a second Ctrl-C 0.1 s later", process(SIGTERM, 10000),
       {{terminal(SIGINT, 10200), same}, {terminal(SIGINT, 10300), second}}},
      // A relay's copy, handled however late: the parent's signal of a kind the stop had from
      // another sender. Another kind from the parent, or the parent's own signal again, is judged
      // by the window.
      {"a Ctrl-C, its copy from the parent at 0.9 s", terminal(SIGINT, 10000), {{parent(SIGINT, 10900), same}}},
      {"SIGTERM from a process, its copy from the parent at 5 s", process(SIGTERM, 10000),
       {{parent(SIGTERM, 15000), same}}},
      {"a Ctrl-C, its copy from the parent at 5 s, a second Ctrl-C", terminal(SIGINT, 10000),
       {{parent(SIGINT, 15000), same}, {terminal(SIGINT, 15001), second}}},
      {"a Ctrl-C, SIGTERM from the parent at 0.9 s", terminal(SIGINT, 10000), {{parent(SIGTERM, 10900), second}}},
      {"SIGTERM from the parent, again from the parent at 0.6 s", parent(SIGTERM, 10000),
       {{parent(SIGTERM, 10600), second}}},
      {"SIGINT from the parent, a Ctrl-C at 0.6 s", parent(SIGINT, 10000), {{terminal(SIGINT, 10600), second}}},
      {"a hangup late after a Ctrl-C, the parent's copies of the shell's SIGHUP and SIGTERM 2 s after it",
       terminal(SIGINT, 10000),
       {{process(SIGHUP, 12000), hangup},
        {process(SIGTERM, 12001), same},
        {parent(SIGHUP, 14000), same},
        {parent(SIGTERM, 14001), same}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StopSoFar stop = StartedBy(c.first);
    if (c.lineOutAfter) stop.lineOut = c.first.handled + *c.lineOutAfter;
    for (std::size_t i = 0; i < c.later.size(); ++i) {
      SCOPED_TRACE("later signal " + std::to_string(i + 1));
      const LaterSignal judged = JudgeLaterSignal(stop, c.later[i].signal);
      EXPECT_EQ(judged, c.later[i].judged);
      if (judged == second) break;
      stop = PassedOver(stop, c.later[i].signal);
    }
  }
}

// A child process that sends this process each signal it is asked for, and returns once this
// process has handled it: a handler runs before the wait for the child's word returns.
class SignalSender {
 public:
  SignalSender() {
    if (pipe(toChild_) != 0 || pipe(fromChild_) != 0) throw std::runtime_error("pipe");
    const pid_t parent = getpid();
    child_ = fork();
    if (child_ == 0) {
      close(toChild_[1]);
      close(fromChild_[0]);
      int signal = 0;
      while (read(toChild_[0], &signal, sizeof signal) == sizeof signal) {
        if (kill(parent, signal) != 0 || write(fromChild_[1], &signal, sizeof signal) != sizeof signal) _exit(1);
      }
      _exit(0);
    }
    close(toChild_[0]);
    close(fromChild_[1]);
  }
  ~SignalSender() {
    close(toChild_[1]);
    close(fromChild_[0]);
    waitpid(child_, nullptr, 0);
  }
  SignalSender(const SignalSender&) = delete;
  SignalSender& operator=(const SignalSender&) = delete;

  void Send(int signal) {
    if (write(toChild_[1], &signal, sizeof signal) != sizeof signal ||
        read(fromChild_[0], &signal, sizeof signal) != sizeof signal) {
      std::_Exit(2);
    }
  }

 private:
  int toChild_[2] = {-1, -1};
  int fromChild_[2] = {-1, -1};
  pid_t child_ = -1;
};

// A pseudo-terminal made the controlling terminal of this process, in a session of its own: a
// Ctrl-C typed on it is the terminal's SIGINT to this process, sent by no process.
class Terminal {
 public:
  Terminal() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0 || setsid() < 0) std::_Exit(3);
    slave_ = open(ptsname(master_), O_RDWR | O_CLOEXEC);
    if (slave_ < 0 || ioctl(slave_, TIOCSCTTY, 0) != 0) std::_Exit(3);
  }
  ~Terminal() {
    close(slave_);
    close(master_);
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // Types Ctrl-C and returns once this process has handled the terminal's SIGINT: the terminal
  // echoes "^C" only after it sent the signal, which is handled before the read of the echo
  // returns.
  void TypeCtrlC() {
    if (write(master_, "\x03", 1) != 1) std::_Exit(3);
    std::string echoed;
    for (char c = 0; echoed.find("^C") == std::string::npos;) {
      if (read(master_, &c, 1) != 1) std::_Exit(3);
      echoed += c;
    }
  }

 private:
  int master_ = -1;
  int slave_ = -1;
};

// The first signal shows its line on the console (standard output, here the death test's
// standard error); a second one prints nothing more here (no tape is away) and ends the process
// by that signal. Through the real handler, from this process, from children A and B, or typed on
// the process's terminal: any stop signal within half a second of the one before is that first
// stop, whoever sent it, and the process goes on with its one stop. A Ctrl-C after an earlier
// Ctrl-C, or a SIGINT or SIGTERM later than the window, is a second one; a SIGHUP never is.
TEST(StopSignalsTest, ASecondSignalEndsTheProcessByThatSignal) {
  enum Sender { kThisProcess, kChildA, kChildB, kTerminal };
  struct Step {
    std::chrono::milliseconds after;  // after the step before
    Sender from;
    int signal;
  };
  const std::chrono::milliseconds atOnce{0};
  const std::chrono::milliseconds late{600};
  const struct {
    int first;
    std::vector<Step> steps;
    int ends;  // the signal that ends the process; 0: it goes on
    Sender firstFrom = kThisProcess;
  } cases[] = {
      {SIGINT, {{atOnce, kThisProcess, SIGHUP}}, 0},
      {SIGHUP, {{atOnce, kThisProcess, SIGTERM}}, 0},
      {SIGTERM, {{atOnce, kChildA, SIGHUP}}, 0},
      {SIGHUP, {{atOnce, kChildA, SIGINT}}, 0},
      {SIGTERM, {{atOnce, kThisProcess, SIGTERM}}, 0},
      {SIGTERM, {{atOnce, kChildA, SIGTERM}}, 0},
      {SIGTERM, {{late, kChildA, SIGTERM}}, SIGTERM},
      {SIGTERM, {{late, kChildA, SIGINT}}, SIGINT},
      {SIGINT, {{late, kChildA, SIGHUP}}, 0},
      // A hangup late after the stop, and what comes with it: the shell's SIGTERM, and a relay's
      // copies between.
      {SIGINT, {{late, kChildA, SIGHUP}, {atOnce, kChildA, SIGTERM}}, 0},
      {SIGINT, {{late, kChildB, SIGHUP}, {atOnce, kChildA, SIGTERM}}, 0},
      {SIGINT, {{late, kChildA, SIGHUP}, {atOnce, kChildB, SIGHUP}, {atOnce, kChildA, SIGTERM}}, 0},
      {SIGINT, {{late, kChildA, SIGHUP}, {late, kChildA, SIGTERM}}, SIGTERM},
      // Ctrl-C on the terminal: its copy from a process is the same act; a second Ctrl-C ends the
      // process at once, also when the stop began by another signal.
      {SIGINT, {{atOnce, kChildA, SIGINT}}, 0, kTerminal},
      {SIGINT, {{atOnce, kChildA, SIGINT}, {atOnce, kTerminal, SIGINT}}, SIGINT, kTerminal},
      {SIGTERM, {{atOnce, kTerminal, SIGINT}, {atOnce, kTerminal, SIGINT}}, SIGINT},
  };
  const char* const senders[] = {"this process", "A", "B", "the terminal"};
  for (const auto& c : cases) {
    std::string what = StopSignalName(c.first) + " from " + senders[c.firstFrom];
    for (const Step& step : c.steps) {
      what += ", " + std::to_string(step.after.count()) + " ms later " + StopSignalName(step.signal) + " from " +
              senders[step.from];
    }
    SCOPED_TRACE(what);
    const std::function<bool(int)> ended =
        c.ends != 0 ? std::function<bool(int)>(::testing::KilledBySignal(c.ends)) : ::testing::ExitedWithCode(0);
    EXPECT_EXIT(
        {
          Common::Testing::DefaultSignals({SIGINT, SIGTERM, SIGHUP});
          dup2(STDERR_FILENO, STDOUT_FILENO);
          LogStream tee(std::cout, nullptr);
          TapesAway::Clear();
          const StopSignals stopSignals;
          SignalSender a;
          SignalSender b;
          std::optional<Terminal> terminal;
          const auto send = [&](Sender from, int signal) {
            if (from == kThisProcess) {
              raise(signal);
            } else if (from == kTerminal) {
              if (!terminal) terminal.emplace();
              terminal->TypeCtrlC();
            } else {
              (from == kChildA ? a : b).Send(signal);
            }
          };
          send(c.firstFrom, c.first);
          for (const Step& step : c.steps) {
            std::this_thread::sleep_for(step.after);
            send(step.from, step.signal);
          }
          std::_Exit(Common::StopSignal() == c.first ? 0 : 1);
        },
        ended, "^" + StoppingLine(c.first) + "$");
  }
}

TEST(StopSignalsTest, AStopThatNoCommandSawEndsTheTestsAsStopped) {
  const DefaultStopSignals defaults;
  int stopped = 0;
  try {
    RunStoppable([] { raise(SIGHUP); });
  } catch (const Common::RunStopped& stop) {
    stopped = stop.signal;
  }
  EXPECT_EQ(stopped, SIGHUP);
  Common::ClearStopRequest();
  bool ran = false;
  EXPECT_NO_THROW(RunStoppable([&] { ran = true; }));
  EXPECT_TRUE(ran);
}

// The line each Ctrl-Z gets while the tests run.
const std::string kNoSuspendLine =
    "The run cannot be suspended while the tests run, as tapes may be away from their slots; Ctrl-C stops it after "
    "the command in progress and puts the tapes back.\n";

// While the tests run, SIGTSTP (Ctrl-Z, kill -TSTP) does not suspend the process: each gets its
// line on the console, and the process goes on. Once they are over it suspends the process as
// before; one that the process ignored stays ignored. In a child of a process group of its own,
// which a stop signal's default action suspends (that of an orphaned group would not).
TEST(StopSignalsTest, CtrlZSuspendsNothingWhileTheTestsRun) {
  const struct {
    const char* what;
    bool ignored;
    bool inScope;  // raised inside the scope; else after it
    int raised;
    bool stopped;
    int lines;
  } cases[] = {
      {"twice while the tests run", false, true, 2, false, 2},
      {"after the tests", false, false, 1, true, 0},
      {"ignored before, while the tests run", true, true, 1, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int console[2] = {-1, -1};
    ASSERT_EQ(pipe(console), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      setpgid(0, 0);
      dup2(console[1], STDOUT_FILENO);
      close(console[0]);
      close(console[1]);
      signal(SIGTSTP, c.ignored ? SIG_IGN : SIG_DFL);
      LogStream tee(std::cout, nullptr);
      {
        const StopSignals stopSignals;
        for (int i = 0; c.inScope && i < c.raised; ++i) raise(SIGTSTP);
      }
      for (int i = 0; !c.inScope && i < c.raised; ++i) raise(SIGTSTP);
      std::_Exit(Common::StopSignal() == 0 ? 0 : 1);
    }
    close(console[1]);
    // A child that stops is let go on, each time, to its end.
    int status = 0;
    bool stopped = false;
    while (waitpid(child, &status, WUNTRACED) == child && WIFSTOPPED(status)) {
      stopped = true;
      kill(child, SIGCONT);
    }
    EXPECT_EQ(stopped, c.stopped);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    std::string shown;
    char buffer[4096];
    for (ssize_t got; (got = read(console[0], buffer, sizeof buffer)) > 0;) shown.append(buffer, static_cast<std::size_t>(got));
    close(console[0]);
    std::string expected;
    for (int i = 0; i < c.lines; ++i) expected += kNoSuspendLine;
    EXPECT_EQ(shown, expected);
  }
}

// Once the tests of a stopped run are over, a copy of the stop that comes late (a relay that was
// held up while the tapes went back) is still that stop: the run ends with its status, not by the
// signal. A SIGTERM later than half a second is a second signal; a hangup is passed over.
TEST(StopSignalsTest, ALateCopyOfTheStopAfterTheTestsIsStillThatStop) {
  const struct {
    int later;
    std::chrono::milliseconds after;
    bool ends;
  } cases[] = {{SIGTERM, std::chrono::milliseconds(0), false},
               {SIGTERM, std::chrono::milliseconds(600), true},
               {SIGHUP, std::chrono::milliseconds(600), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(StopSignalName(c.later) + " after " + std::to_string(c.after.count()) + " ms");
    const std::function<bool(int)> ended =
        c.ends ? std::function<bool(int)>(::testing::KilledBySignal(c.later)) : ::testing::ExitedWithCode(0);
    EXPECT_EXIT(
        {
          Common::Testing::DefaultSignals({SIGINT, SIGTERM, SIGHUP});
          int stopped = 0;
          try {
            RunStoppable([] { raise(SIGTERM); });
          } catch (const Common::RunStopped& stop) {
            stopped = stop.signal;
          }
          std::this_thread::sleep_for(c.after);
          SignalSender().Send(c.later);
          std::_Exit(stopped == SIGTERM ? 0 : 1);
        },
        ended, "");
  }
}

// Standard output goes to `target` while one lives. Both stdio and std::cout are emptied
// before and after, so nothing of the test runner's output crosses over.
class StdoutTo {
 public:
  explicit StdoutTo(int target) : saved_(dup(STDOUT_FILENO)) {
    std::cout.flush();
    std::fflush(stdout);
    dup2(target, STDOUT_FILENO);
  }
  ~StdoutTo() {
    std::cout.flush();
    std::fflush(stdout);
    __fpurge(stdout);
    clearerr(stdout);
    std::cout.clear();
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
  }
  StdoutTo(const StdoutTo&) = delete;
  StdoutTo& operator=(const StdoutTo&) = delete;

 private:
  int saved_;
};

// SIGPIPE ignored, as the tool has it, while one lives.
class IgnoredSigpipe {
 public:
  IgnoredSigpipe() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &before_);
  }
  ~IgnoredSigpipe() { sigaction(SIGPIPE, &before_, nullptr); }
  IgnoredSigpipe(const IgnoredSigpipe&) = delete;
  IgnoredSigpipe& operator=(const IgnoredSigpipe&) = delete;

 private:
  struct sigaction before_ {};
};

struct Shown {
  std::string console;
  std::string log;
};

// What the console and the log file hold right after `act` ran (and raised a signal) on the tee
// of a run: std::cout, with standard output a file or a pipe whose reader went away, and a log
// file, with the stop signals handled as while the tests run.
Shown ShownAfter(const std::function<void(LogStream&)>& act, bool consoleGone = false) {
  const DefaultStopSignals defaults;
  const IgnoredSigpipe ignored;
  const Common::Testing::TempDir dir("hcl_stop_line");
  const std::string consolePath = dir.Path() + "/console";
  const std::string logPath = dir.Path() + "/brenvik_tape_hcl.txt";
  int console = -1;
  if (consoleGone) {
    int fds[2] = {-1, -1};
    EXPECT_EQ(pipe(fds), 0);
    close(fds[0]);
    console = fds[1];
  } else {
    console = open(consolePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  }
  EXPECT_GE(console, 0);
  Shown shown;
  {
    const StdoutTo redirected(console);
    LogStream tee(std::cout, logPath.c_str());
    const StopSignals stopSignals;
    act(tee);
    if (!consoleGone) shown.console = Common::Testing::ReadFile(consolePath);
    shown.log = Common::Testing::ReadFile(logPath);
  }
  close(console);
  return shown;
}

// The console and the log file hold the line as soon as the signal came, before anything else
// is written or sent, on a line of its own wherever the tee stopped.
TEST(StopLineTest, TheFirstSignalShowsItsLineAtOnceOnTheConsoleAndInTheLogFile) {
  const struct {
    int signal;
    const char* what;
    std::function<void(LogStream&)> before;
    std::string shown;
  } cases[] = {
      {SIGINT, "after a whole line", [](LogStream& tee) { tee << "[ INFO   ] Rewinding tape." << std::endl; },
       "[ INFO   ] Rewinding tape.\n" + StoppingLine(SIGINT)},
      {SIGTERM, "in the middle of a line",
       [](LogStream& tee) { tee << ColoredText("[ INFO   ] ", Blue) << "Loading tape"; },
       "[ INFO   ] Loading tape\n" + StoppingLine(SIGTERM)},
      {SIGHUP, "before any text", [](LogStream&) {}, StoppingLine(SIGHUP)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(StopSignalName(c.signal) + " " + c.what);
    const Shown shown = ShownAfter([&](LogStream& tee) {
      c.before(tee);
      raise(c.signal);
    });
    EXPECT_EQ(Testing::StripColours(shown.console), c.shown);
    EXPECT_EQ(shown.log, c.shown);
  }
}

// A console on standard output that runs `event` once, at its first write: before the bytes go
// out (a write to a full pipe then blocks after it) or right after them, in the middle of a write
// of the tee.
class ConsoleWithEvent : public std::streambuf {
 public:
  enum When { kBeforeWrite, kAfterWrite };
  ConsoleWithEvent(When when, std::function<void()> event) : when_(when), event_(std::move(event)) {}

 protected:
  std::streamsize xsputn(const char* chars, std::streamsize count) override {
    if (when_ == kBeforeWrite) Fire();
    for (std::streamsize done = 0; done < count;) {
      const ssize_t written = write(STDOUT_FILENO, chars + done, static_cast<std::size_t>(count - done));
      if (written <= 0) return 0;
      done += written;
    }
    if (when_ == kAfterWrite) Fire();
    return count;
  }
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char one = traits_type::to_char_type(c);
    return xsputn(&one, 1) == 1 ? c : traits_type::eof();
  }

 private:
  void Fire() {
    if (fired_) return;
    fired_ = true;
    event_();
  }

  When when_;
  std::function<void()> event_;
  bool fired_ = false;
};

TEST(StopLineTest, ASignalInTheMiddleOfAWriteOfTheTeeGetsItsLineAfterThatWrite) {
  const Shown shown = ShownAfter([](LogStream& tee) {
    ConsoleWithEvent console(ConsoleWithEvent::kAfterWrite, [] { raise(SIGTERM); });
    std::streambuf* const before = std::cout.rdbuf(&console);
    tee << "[ INFO   ] Rewinding tape.";
    std::cout.rdbuf(before);
  });
  const std::string expected = "[ INFO   ] Rewinding tape.\n" + StoppingLine(SIGTERM);
  EXPECT_EQ(shown.console, expected);
  EXPECT_EQ(shown.log, expected);
}

int linesOut = 0;
void CountLineOut() noexcept { ++linesOut; }

// A signal's line is out on the console, and WriteSignalLine's callback called once, as soon as
// the console part is done: at once where the line is written or given up (a console that went
// away, a console that is no descriptor, even in the middle of its write), else once the console
// write in progress that it waits for has ended.
TEST(StopLineTest, TheLineIsOutOnceItsConsolePartIsDone) {
  using Act = std::function<void(LogStream&, std::function<void()>)>;
  const Act atOnce = [](LogStream&, std::function<void()> signal) { signal(); };
  const Act inAWrite = [](LogStream& tee, std::function<void()> signal) {
    ConsoleWithEvent console(ConsoleWithEvent::kAfterWrite, std::move(signal));
    std::streambuf* const before = std::cout.rdbuf(&console);
    tee << "[ INFO   ] Rewinding tape.";
    std::cout.rdbuf(before);
  };
  const struct {
    const char* what;
    Act act;
    bool consoleGone;
    int outWhenWritten;
  } cases[] = {
      {"written at once", atOnce, false, 1},
      {"on a console that went away", atOnce, true, 1},
      {"behind a console write", inAWrite, false, 0},
      {"on a console that is no descriptor",
       [](LogStream&, std::function<void()> signal) {
         ConsoleWithEvent buffer(ConsoleWithEvent::kAfterWrite, std::move(signal));
         std::ostream console(&buffer);
         LogStream tee(console, nullptr);
         tee << "[ INFO   ] Rewinding tape.";
       },
       false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    linesOut = 0;
    int outWhenWritten = -1;
    ShownAfter(
        [&](LogStream& tee) {
          c.act(tee, [&] {
            LogStream::WriteSignalLine("Stopping.\n", CountLineOut);
            outWhenWritten = linesOut;
          });
        },
        c.consoleGone);
    EXPECT_EQ(outWhenWritten, c.outWhenWritten);
    EXPECT_EQ(linesOut, 1);
  }
}

// Fills the pipe through its write end, so that the next write to it blocks until a reader takes
// bytes; returns the number of bytes written ('.').
std::size_t FillPipe(int writeEnd) {
  const int flags = fcntl(writeEnd, F_GETFL);
  fcntl(writeEnd, F_SETFL, flags | O_NONBLOCK);
  const std::string block(PIPE_BUF, '.');
  std::size_t filled = 0;
  // Whole blocks first, then single bytes into what is left of the last page.
  for (const std::size_t size : {block.size(), std::size_t{1}}) {
    while (write(writeEnd, block.data(), size) == static_cast<ssize_t>(size)) filled += size;
  }
  fcntl(writeEnd, F_SETFL, flags);
  return filled;
}

// Standard output is a pipe that nobody reads, and a write of the tee from another thread blocks
// on it: the log file gets the signals' lines at once, the stop's and then a Ctrl-Z's, and the
// console gets them in that order after the blocked write, once the pipe is drained, so both hold
// the same text.
TEST(StopLineTest, TheLogFileGetsTheLinesAtOnceWhileAConsoleWriteBlocks) {
  const DefaultStopSignals defaults;
  const Common::Testing::TempDir dir("hcl_stop_blocked");
  const std::string logPath = dir.Path() + "/brenvik_tape_hcl.txt";
  int fds[2] = {-1, -1};
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  std::string console;
  std::thread reader;
  std::size_t filled = 0;
  std::string whileBlocked;
  {
    const StdoutTo redirected(fds[1]);
    LogStream tee(std::cout, logPath.c_str());
    const StopSignals stopSignals;
    tee << "[ INFO   ] Rewinding tape." << std::endl << "[ INFO   ] Writing data";
    filled = FillPipe(fds[1]);
    std::latch reached(1);
    ConsoleWithEvent blocking(ConsoleWithEvent::kBeforeWrite, [&] { reached.count_down(); });
    std::streambuf* const before = std::cout.rdbuf(&blocking);
    std::thread writer([&] { tee << " with block size 16k\n"; });
    reached.wait();
    raise(SIGTERM);
    raise(SIGTSTP);
    // Checked once standard output is back: a failure's message would block on the pipe.
    whileBlocked = Common::Testing::ReadFile(logPath);

    reader = std::thread([&] {
      char buffer[4096];
      for (ssize_t got; (got = read(fds[0], buffer, sizeof buffer)) > 0;) {
        console.append(buffer, static_cast<std::size_t>(got));
      }
    });
    writer.join();
    std::cout.rdbuf(before);
    tee << "[ ERROR  ] The test was stopped before its end." << std::endl;
  }
  close(fds[1]);
  reader.join();
  close(fds[0]);
  const std::string stopped = "[ INFO   ] Rewinding tape.\n[ INFO   ] Writing data with block size 16k\n" +
                              StoppingLine(SIGTERM) + kNoSuspendLine;
  EXPECT_EQ(whileBlocked, stopped);
  const std::string shown = stopped + "[ ERROR  ] The test was stopped before its end.\n";
  EXPECT_EQ(Common::Testing::ReadFile(logPath), shown);
  const std::size_t cut = std::string("[ INFO   ] Rewinding tape.\n[ INFO   ] Writing data").size();
  EXPECT_EQ(Testing::StripColours(console), shown.substr(0, cut) + std::string(filled, '.') + shown.substr(cut));
}

// A run whose tee writes on standard output (a file, or a full pipe with a write of the tee from
// another thread blocked on it) and on the log file at `logPath`, with the tapes `away` when a
// SIGTERM stops it in the middle of a line, and a second SIGTERM later than the window.
[[noreturn]] void EndedBySecondSignal(bool consoleBlocks, const std::string& consolePath, const std::string& logPath,
                                      const std::string& away) {
  Common::Testing::DefaultSignals({SIGINT, SIGTERM, SIGHUP});
  // A process that the console keeps from ending is ended by SIGALRM, and the test fails.
  alarm(30);
  int fds[2] = {-1, -1};
  if (consoleBlocks) {
    if (pipe(fds) != 0) std::_Exit(3);
    dup2(fds[1], STDOUT_FILENO);
  } else {
    dup2(open(consolePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), STDOUT_FILENO);
  }
  LogStream tee(std::cout, logPath.c_str());
  TapesAway::Clear();
  const int owner = 0;
  TapesAway::Set(&owner, away);
  const StopSignals stopSignals;
  tee << "[ INFO   ] Writing data";
  raise(SIGTERM);
  std::latch reached(1);
  ConsoleWithEvent blocking(ConsoleWithEvent::kBeforeWrite, [&] { reached.count_down(); });
  if (consoleBlocks) {
    FillPipe(STDOUT_FILENO);
    std::cout.rdbuf(&blocking);
    std::thread([&] { tee << " with block size 16k\n"; }).detach();
    reached.wait();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  raise(SIGTERM);
  std::_Exit(0);
}

// A second signal names the tapes the run leaves away after the stop's line, on the console and
// in the log file, then ends the process by that signal. A console that takes no text (a pipe
// nobody reads, with a write of the tee blocked on it) does not keep the process from ending; the
// log file gets the lines all the same.
TEST(StopLineTest, ASecondSignalNamesTheTapesAwayBeforeItEndsTheProcess) {
  const std::string away =
      "Not put back: the tape 'DAT001L6', from slot '4097', is in drive slot '256'.\n"
      "Not put back: the tape from drive slot '256' is in slot '4096'.\n";
  for (const bool consoleBlocks : {false, true}) {
    SCOPED_TRACE(consoleBlocks ? "a console write blocks" : "the console takes the text");
    // Files of the scratch root, which the death test's child, running the test again, shares.
    const std::string prefix = Common::Testing::ScratchRoot() + "/second_signal_" + (consoleBlocks ? "1_" : "0_");
    const std::string consolePath = prefix + "console";
    const std::string logPath = prefix + "brenvik_tape_hcl.txt";
    unlink(consolePath.c_str());
    unlink(logPath.c_str());
    EXPECT_EXIT(EndedBySecondSignal(consoleBlocks, consolePath, logPath, away), ::testing::KilledBySignal(SIGTERM),
                "");
    const std::string expected = "[ INFO   ] Writing data\n" + StoppingLine(SIGTERM) +
                                 (consoleBlocks ? " with block size 16k\n" : "") + away;
    EXPECT_EQ(Common::Testing::ReadFile(logPath), expected);
    if (!consoleBlocks) {
      EXPECT_EQ(Testing::StripColours(Common::Testing::ReadFile(consolePath)), expected);
    }
  }
}

std::ostream& ThrowOnEveryStream(std::ostream&) { throw std::runtime_error("a stream operation failed"); }
std::ostream& ThrowOnTheConsole(std::ostream& os) {
  if (&os == &std::cout) throw std::runtime_error("a console operation failed");
  return os;
}
std::ostream& StopThenThrow(std::ostream&) {
  raise(SIGINT);
  throw std::runtime_error("a stream operation failed after the signal");
}

// A write of the tee that ends by an exception holds no signal's line back: neither one that
// comes during it nor any later one.
TEST(StopLineTest, AWriteOfTheTeeThatThrowsHoldsNoLineBack) {
  const struct {
    const char* what;
    Manipulator manipulator;
  } cases[] = {
      {"on every stream", ThrowOnEveryStream},
      {"on the console", ThrowOnTheConsole},
      {"after a signal during the write", StopThenThrow},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Shown shown = ShownAfter([&](LogStream& tee) {
      tee << "[ INFO   ] Loading tape";
      EXPECT_THROW(tee << c.manipulator, std::runtime_error);
      if (Common::StopSignal() == 0) raise(SIGINT);  // a second one would end the process
    });
    const std::string expected = "[ INFO   ] Loading tape\n" + StoppingLine(SIGINT);
    EXPECT_EQ(shown.log, expected);
    EXPECT_EQ(Testing::StripColours(shown.console), expected);
  }
}

TEST(StopLineTest, AConsoleThatWentAwayLeavesTheLineInTheLogFile) {
  const Shown shown = ShownAfter(
      [](LogStream& tee) {
        tee << "[ INFO   ] Rewinding tape." << std::endl << "[ INFO   ] Loading";
        raise(SIGINT);
      },
      true);
  EXPECT_EQ(shown.log, "[ INFO   ] Rewinding tape.\n[ INFO   ] Loading\n" + StoppingLine(SIGINT));
}

TEST(StopSignalNameTest, NamesTheSignalsThatStopARun) {
  EXPECT_EQ(StopSignalName(SIGINT), "SIGINT");
  EXPECT_EQ(StopSignalName(SIGTERM), "SIGTERM");
  EXPECT_EQ(StopSignalName(SIGHUP), "SIGHUP");
  EXPECT_EQ(StopSignalName(SIGUSR1), "signal " + std::to_string(SIGUSR1));
}

}  // namespace
}  // namespace Hcl
