#include "tarnveld/rsm/mtx/hcl/stop_signals.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <pthread.h>
#include <stdio_ext.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <iostream>
#include <latch>
#include <optional>
#include <stdexcept>
#include <thread>

#include "core/testing/run_program.h"
#include "core/testing/temp_dir.h"
#include "tarnveld/rsm/mtx/hcl/log_stream.h"
#include "tarnveld/rsm/mtx/hcl/tee_test_support.h"

namespace Hcl {
namespace {

// The three signals at their default action and unblocked, whatever the runner of the tests
// handed down (a background job has SIGINT ignored); what was there comes back at the end.
class DefaultStopSignals {
 public:
  DefaultStopSignals() {
    pthread_sigmask(SIG_BLOCK, nullptr, &mask_);
    for (std::size_t i = 0; i < StopSignals::kSignalCount; ++i) sigaction(StopSignals::kSignals[i], nullptr, &before_[i]);
    Common::Testing::DefaultSignals({SIGINT, SIGTERM, SIGHUP});
  }
  ~DefaultStopSignals() {
    for (std::size_t i = 0; i < StopSignals::kSignalCount; ++i) sigaction(StopSignals::kSignals[i], &before_[i], nullptr);
    pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
    Common::ClearStopRequest();
  }
  DefaultStopSignals(const DefaultStopSignals&) = delete;
  DefaultStopSignals& operator=(const DefaultStopSignals&) = delete;

 private:
  sigset_t mask_{};
  struct sigaction before_[StopSignals::kSignalCount] {};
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

// Any stop signal before the first's line is out on the console, or within half a second after,
// is that first stop, whoever sent either, unless the terminal sent both (a second Ctrl-C). A
// SIGHUP after that is passed over, and so is a SIGTERM within half a second of a hangup from the
// same process; any other SIGINT or SIGTERM is a second signal.
TEST(StopSignalsTest, AnySignalAtOnceIsTheFirstStopUnlessTheTerminalSentBothAndAHangupNeverEndsIt) {
  using std::chrono::milliseconds;
  const bool process = true;
  const bool terminal = false;
  const LaterSignal again = LaterSignal::kTheFirstAgain;
  const LaterSignal hangup = LaterSignal::kHangup;
  const LaterSignal second = LaterSignal::kSecond;
  // The process ids of the senders that count.
  const pid_t shell = 4242;
  const pid_t other = 4343;
  const std::optional<milliseconds> atOnce = milliseconds(0);
  const std::optional<milliseconds> notOut;
  // A Ctrl-C whose line was out at once, and the shell's hangup of the stopped job 2 s later.
  const ArrivedSignal ctrlC = {SIGINT, terminal, milliseconds(10000)};
  const ArrivedSignal shellHangup = {SIGHUP, process, milliseconds(12000), shell};
  const struct {
    const char* what;
    ArrivedSignal first, next;
    LaterSignal judged;
    // When the first's line was out on the console, after the first was handled; none: not yet.
    std::optional<milliseconds> lineOutAfter = milliseconds(0);
    // The last hangup passed over, if any.
    ArrivedSignal lastHangup = {};
  } cases[] = {
      // Which process sent a copy does not count: the same one twice, or one and then another.
      {"a process, then a process, at 0.1 s", {SIGTERM, process, milliseconds(10000)},
       {SIGTERM, process, milliseconds(10100)}, again},
      {"the terminal, then a process, at 0.1 s", {SIGINT, terminal, milliseconds(10000)},
       {SIGINT, process, milliseconds(10100)}, again},
      {"a process, then the terminal, at 0.2 s", {SIGINT, process, milliseconds(10000)},
       {SIGINT, terminal, milliseconds(10200)}, again},
      {"SIGHUP from a process, then from the kernel", {SIGHUP, process, milliseconds(10000)},
       {SIGHUP, terminal, milliseconds(10001)}, again},
      {"a process twice, at exactly 0.5 s", {SIGTERM, process, milliseconds(10000)},
       {SIGTERM, process, milliseconds(10500)}, again},
      // Nor which signal it is: a stopped job's shell, a service manager, `timeout` in between.
      {"SIGHUP then SIGTERM from one process", {SIGHUP, process, milliseconds(10000)},
       {SIGTERM, process, milliseconds(10000)}, again},
      {"SIGTERM then SIGHUP from one process", {SIGTERM, process, milliseconds(10000)},
       {SIGHUP, process, milliseconds(10001)}, again},
      {"SIGINT from the terminal, then SIGTERM from a process", {SIGINT, terminal, milliseconds(10000)},
       {SIGTERM, process, milliseconds(10300)}, again},
      {"SIGTERM from a process, then SIGINT from the terminal", {SIGTERM, process, milliseconds(10000)},
       {SIGINT, terminal, milliseconds(10100)}, again},
      // The way out: a second Ctrl-C, or a SIGINT or SIGTERM later than the window.
      {"SIGINT from the terminal twice, at 0.1 s", {SIGINT, terminal, milliseconds(10000)},
       {SIGINT, terminal, milliseconds(10100)}, second},
      {"SIGINT from a process twice, at 0.6 s", {SIGINT, process, milliseconds(10000)},
       {SIGINT, process, milliseconds(10600)}, second},
      {"SIGTERM from a process twice, at 0.6 s", {SIGTERM, process, milliseconds(10000)},
       {SIGTERM, process, milliseconds(10600)}, second},
      {"SIGTERM, then SIGINT from a process at 1 s", {SIGTERM, process, milliseconds(10000)},
       {SIGINT, process, milliseconds(11000)}, second},
      {"SIGINT from the terminal, then SIGTERM from a process at 0.6 s", {SIGINT, terminal, milliseconds(10000)},
       {SIGTERM, process, milliseconds(10600)}, second},
      // A hangup later than the window, from anyone, or the terminal's after a Ctrl-C.
      {"SIGINT from the terminal, then SIGHUP from the kernel at 1 s", {SIGINT, terminal, milliseconds(10000)},
       {SIGHUP, terminal, milliseconds(11000)}, hangup},
      {"SIGTERM, then SIGHUP from a process at 0.6 s", {SIGTERM, process, milliseconds(10000)},
       {SIGHUP, process, milliseconds(10600)}, hangup},
      {"SIGHUP from the kernel twice, at 5 s", {SIGHUP, terminal, milliseconds(10000)},
       {SIGHUP, terminal, milliseconds(15000)}, hangup},
      {"SIGINT from the terminal, then SIGHUP from the kernel at 0.1 s", {SIGINT, terminal, milliseconds(10000)},
       {SIGHUP, terminal, milliseconds(10100)}, hangup},
      // The window starts once the first's line is out: a handler that blocked on the console held
      // the next signal back. Until then, any later signal but a second Ctrl-C is that stop.
      {"line out at 2 s, SIGTERM from a process at 2.3 s", {SIGTERM, process, milliseconds(10000)},
       {SIGTERM, process, milliseconds(12300)}, again, milliseconds(2000)},
      {"line out at 2 s, SIGTERM from a process at 2.6 s", {SIGTERM, process, milliseconds(10000)},
       {SIGTERM, process, milliseconds(12600)}, second, milliseconds(2000)},
      {"line not out, SIGTERM from a process at 5 s", {SIGHUP, process, milliseconds(10000)},
       {SIGTERM, process, milliseconds(15000)}, again, notOut},
      {"line not out, SIGINT from the terminal twice at 5 s", {SIGINT, terminal, milliseconds(10000)},
       {SIGINT, terminal, milliseconds(15000)}, second, notOut},
      // A stopped job's shell sends SIGHUP and then SIGTERM when its terminal goes away: the
      // SIGTERM is that hangup, from that process and within half a second of it.
      {"a hangup passed over, SIGTERM from its process 0.1 s after it", ctrlC,
       {SIGTERM, process, milliseconds(12100), shell}, hangup, atOnce, shellHangup},
      {"a hangup passed over, SIGTERM from its process 0.5 s after it", ctrlC,
       {SIGTERM, process, milliseconds(12500), shell}, hangup, atOnce, shellHangup},
      {"a hangup passed over, SIGTERM from another process 0.1 s after it", ctrlC,
       {SIGTERM, process, milliseconds(12100), other}, second, atOnce, shellHangup},
      {"a hangup passed over, SIGTERM from its process 0.6 s after it", ctrlC,
       {SIGTERM, process, milliseconds(12600), shell}, second, atOnce, shellHangup},
      {"a hangup passed over, SIGINT from its process 0.1 s after it", ctrlC,
       {SIGINT, process, milliseconds(12100), shell}, second, atOnce, shellHangup},
      {"the kernel's hangup, SIGTERM from a process 0.1 s after it", ctrlC,
       {SIGTERM, process, milliseconds(12100), shell}, second, atOnce, {SIGHUP, terminal, milliseconds(12000)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const StopSoFar stop{c.first, c.lineOutAfter ? std::optional(c.first.handled + *c.lineOutAfter) : std::nullopt,
                         c.lastHangup};
    EXPECT_EQ(JudgeLaterSignal(stop, c.next), c.judged);
  }
}

// Sends the signals in turn to this process from a child process; returns once the child sent
// them.
void SignalFromAnotherProcess(std::initializer_list<int> signals) {
  const pid_t parent = getpid();
  const pid_t child = fork();
  if (child == 0) {
    for (const int signal : signals) {
      if (kill(parent, signal) != 0) _exit(1);
    }
    _exit(0);
  }
  waitpid(child, nullptr, 0);
}

// The first signal shows its line on the console (standard output, here the death test's
// standard error); a second one prints nothing and ends the process by that signal. Any stop
// signal at once, from this process or another, is that first one: the process goes on with its
// one stop. A SIGINT or SIGTERM later than half a second is a second one; a SIGHUP never is, nor
// a SIGTERM right after a SIGHUP from the same process.
TEST(StopSignalsTest, ASecondSignalEndsTheProcessByThatSignal) {
  // A SIGHUP right before the second signal: none, from the process that sends the second, or
  // from another one.
  enum Hangup { kNoHangup, kHangupFromTheSender, kHangupFromAnother };
  const struct {
    int first, second;
    bool secondFromAnotherProcess;
    std::chrono::milliseconds after;
    bool ends;
    Hangup hangup = kNoHangup;
  } cases[] = {
      {SIGINT, SIGHUP, false, {}, false},
      {SIGHUP, SIGTERM, false, {}, false},
      {SIGTERM, SIGHUP, true, {}, false},
      {SIGHUP, SIGINT, true, {}, false},
      {SIGTERM, SIGTERM, false, {}, false},
      {SIGTERM, SIGTERM, true, {}, false},
      {SIGTERM, SIGTERM, true, std::chrono::milliseconds(600), true},
      {SIGTERM, SIGINT, true, std::chrono::milliseconds(600), true},
      {SIGINT, SIGHUP, true, std::chrono::milliseconds(600), false},
      {SIGINT, SIGTERM, true, std::chrono::milliseconds(600), false, kHangupFromTheSender},
      {SIGINT, SIGTERM, true, std::chrono::milliseconds(600), true, kHangupFromAnother},
  };
  for (const auto& c : cases) {
    const char* const hangups[] = {"", " after its SIGHUP", " after another's SIGHUP"};
    SCOPED_TRACE(StopSignalName(c.first) + " then " + StopSignalName(c.second) +
                 (c.secondFromAnotherProcess ? " from another process" : "") + hangups[c.hangup] + " after " +
                 std::to_string(c.after.count()) + " ms");
    const std::function<bool(int)> ended =
        c.ends ? std::function<bool(int)>(::testing::KilledBySignal(c.second)) : ::testing::ExitedWithCode(0);
    EXPECT_EXIT(
        {
          Common::Testing::DefaultSignals({SIGINT, SIGTERM, SIGHUP});
          dup2(STDERR_FILENO, STDOUT_FILENO);
          LogStream tee(std::cout, nullptr);
          const StopSignals stopSignals;
          raise(c.first);
          std::this_thread::sleep_for(c.after);
          if (c.hangup == kHangupFromAnother) SignalFromAnotherProcess({SIGHUP});
          if (c.hangup == kHangupFromTheSender) {
            SignalFromAnotherProcess({SIGHUP, c.second});
          } else if (c.secondFromAnotherProcess) {
            SignalFromAnotherProcess({c.second});
          } else {
            raise(c.second);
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
          SignalFromAnotherProcess({c.later});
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
// on it: the log file gets the signal's line at once, and the console after the blocked write,
// once the pipe is drained, so both hold the same text.
TEST(StopLineTest, TheLogFileGetsTheLineAtOnceWhileAConsoleWriteBlocks) {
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
  const std::string stopped =
      "[ INFO   ] Rewinding tape.\n[ INFO   ] Writing data with block size 16k\n" + StoppingLine(SIGTERM);
  EXPECT_EQ(whileBlocked, stopped);
  const std::string shown = stopped + "[ ERROR  ] The test was stopped before its end.\n";
  EXPECT_EQ(Common::Testing::ReadFile(logPath), shown);
  const std::size_t cut = std::string("[ INFO   ] Rewinding tape.\n[ INFO   ] Writing data").size();
  EXPECT_EQ(Testing::StripColours(console), shown.substr(0, cut) + std::string(filled, '.') + shown.substr(cut));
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
