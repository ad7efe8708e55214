#include "tarnveld/rsm/mtx/hcl/stop_signals.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdio_ext.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>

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
         " after the command in progress; the tapes go back first. A second signal ends the run at once and leaves "
         "the tapes where they are.\n";
}

// The first signal shows its line on the console (standard output, here the death test's
// standard error); the second prints nothing and ends the process by that signal.
TEST(StopSignalsTest, ASecondSignalEndsTheProcessByThatSignal) {
  const struct {
    int first, second;
  } cases[] = {{SIGTERM, SIGTERM}, {SIGINT, SIGHUP}, {SIGHUP, SIGINT}};
  for (const auto& c : cases) {
    SCOPED_TRACE(StopSignalName(c.first) + " then " + StopSignalName(c.second));
    EXPECT_EXIT(
        {
          Common::Testing::DefaultSignals({SIGINT, SIGTERM, SIGHUP});
          dup2(STDERR_FILENO, STDOUT_FILENO);
          LogStream tee(std::cout, nullptr);
          const StopSignals stopSignals;
          raise(c.first);
          raise(c.second);
          std::_Exit(0);
        },
        ::testing::KilledBySignal(c.second), "^" + StoppingLine(c.first) + "$");
  }
}

TEST(StopSignalsTest, AStopThatNoCommandSawEndsTheTestsOnceTheHandlersAreGone) {
  const DefaultStopSignals defaults;
  int stopped = 0;
  try {
    RunStoppable([] { raise(SIGHUP); });
  } catch (const Common::RunStopped& stop) {
    stopped = stop.signal;
    EXPECT_EQ(Disposition(SIGHUP), SIG_DFL);
  }
  EXPECT_EQ(stopped, SIGHUP);
  Common::ClearStopRequest();
  bool ran = false;
  EXPECT_NO_THROW(RunStoppable([&] { ran = true; }));
  EXPECT_TRUE(ran);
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

// A console that raises the signal right after it took the text of a write of the tee: the
// log file has not got that text yet when the handler runs.
class RaisingConsole : public std::streambuf {
 public:
  explicit RaisingConsole(int signal) : signal_(signal) {}

 protected:
  std::streamsize xsputn(const char* chars, std::streamsize count) override {
    if (write(STDOUT_FILENO, chars, static_cast<std::size_t>(count)) != count) return 0;
    if (!raised_) {
      raised_ = true;
      raise(signal_);
    }
    return count;
  }
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char one = traits_type::to_char_type(c);
    return xsputn(&one, 1) == 1 ? c : traits_type::eof();
  }

 private:
  int signal_;
  bool raised_ = false;
};

TEST(StopLineTest, ASignalInTheMiddleOfAWriteOfTheTeeGetsItsLineAfterThatWrite) {
  const Shown shown = ShownAfter([](LogStream& tee) {
    RaisingConsole console(SIGTERM);
    std::streambuf* const before = std::cout.rdbuf(&console);
    tee << "[ INFO   ] Rewinding tape.";
    std::cout.rdbuf(before);
  });
  const std::string expected = "[ INFO   ] Rewinding tape.\n" + StoppingLine(SIGTERM);
  EXPECT_EQ(shown.console, expected);
  EXPECT_EQ(shown.log, expected);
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
