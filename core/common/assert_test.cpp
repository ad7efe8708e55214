/*
 * Tests the assertion handler's modes, the stack trace writer, the line formatter, the mode parser
 * and debugger detection. Since the mode is fixed on the first report of a process, each mode test
 * sets the environment variables and then runs the failure in an EXPECT_EXIT child, whose standard
 * error is matched against the expected output. A child exits 0 after reporting to show that the
 * handler returned, or dies by SIGABRT when abort is requested. Debugger cases fork a child that
 * calls PTRACE_TRACEME, which makes the test process a real tracer.
 */
#include "core/common/assert.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "core/testing/process_state.h"

namespace Common {
namespace {

using ::testing::ExitedWithCode;
using ::testing::KilledBySignal;

// This is exactly what OnAssertionFailed produces for the arguments FailAndExit passes.
const char kReport[] = "Assertion failed: count > 0, file core/common/sample, line 42";

// The process reaches exit code 0 only if the handler returned, which is how the tests tell going
// on apart from aborting.
[[noreturn]] void FailAndExit() {
  OnAssertionFailed("count > 0", "core/common/sample", 42);
  std::exit(0);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The report line followed by a stack trace of 1 to 30 lines whose first frame is the
// assertion entry (the writer and the handler are skipped).
bool IsReportWithStack(const std::string& text) {
  std::vector<std::string> lines = Lines(text);
  return lines.size() >= 2 && lines.size() <= 31 && lines[0] == kReport &&
         lines[1].find("Common::OnAssertionFailed(char const*, char const*, int)") != std::string::npos &&
         text.find("SafeAssertHandler") == std::string::npos;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The mode is read once per process: each case runs in a re-executed child that inherits
// the variables set here.
class AssertModes : public ::testing::Test {
 protected:
  // nullptr unsets a variable so the default applies; the death-test child inherits whatever is
  // set here.
  static void Set(const char* mode, const char* logFile = nullptr) {
    if (mode) setenv("BRENVIK_SAFE_ASSERT", mode, 1);
    else unsetenv("BRENVIK_SAFE_ASSERT");
    if (logFile) setenv("BRENVIK_SAFE_ASSERT_LOGFILE", logFile, 1);
    else unsetenv("BRENVIK_SAFE_ASSERT_LOGFILE");
  }

  const Common::Testing::ScopedEnv mode_{"BRENVIK_SAFE_ASSERT"}, logFile_{"BRENVIK_SAFE_ASSERT_LOGFILE"};
};

TEST_F(AssertModes, DefaultPrintsReportAndStackAndGoesOn) {
  Set(nullptr);
  // The default 0x4E logs to standard error with a stack. No event sink is installed and debug
  // copies print nothing, so stderr holds only the report and the frames.
  EXPECT_EXIT(FailAndExit(), ExitedWithCode(0), ::testing::Truly(IsReportWithStack));
  // An empty value keeps the defaults as well.
  Set("");
  EXPECT_EXIT(FailAndExit(), ExitedWithCode(0), ::testing::Truly(IsReportWithStack));
}

TEST_F(AssertModes, HexFour_ReportLineOnly) {
  Set("4");
  // Mode 4 is log alone, which gives a single line and no stack.
  EXPECT_EXIT(FailAndExit(), ExitedWithCode(0), ::testing::StrEq(std::string(kReport) + "\n"));
}

TEST_F(AssertModes, HexFortyFour_ReportLineAndStack) {
  // Both spellings parse as hex 0x44, which is log plus stack.
  for (const char* mode : {"44", "0x44"}) {
    SCOPED_TRACE(mode);
    Set(mode);
    EXPECT_EXIT(FailAndExit(), ExitedWithCode(0), ::testing::Truly(IsReportWithStack));
  }
}

TEST_F(AssertModes, LogFileReceivesReportAndStackNothingOnStderr) {
  // The re-executed child runs this body up to EXPECT_EXIT again: it takes the name its
  // parent put into the environment.
  const char* inherited = std::getenv("BRENVIK_SAFE_ASSERT_LOGFILE");
  std::string path = inherited ? inherited : ::testing::TempDir() + "brenvik_assert_log_" + std::to_string(getpid()) + ".txt";
  // Removed first so that only the line written next comes before the report.
  std::remove(path.c_str());
  {
    std::ofstream earlier(path);
    earlier << "earlier line\n";
  }
  // With the log and stack words and a file name, the report and frames go to the file and stderr
  // stays empty.
  Set("log stack", path.c_str());
  EXPECT_EXIT(FailAndExit(), ExitedWithCode(0), ::testing::StrEq(""));
  std::string text = ReadFile(path);
  // 13 is the length of "earlier line\n", so what follows it must be the report with its stack.
  ASSERT_EQ(text.rfind("earlier line\n", 0), 0u) << "the file is appended to";
  EXPECT_TRUE(IsReportWithStack(text.substr(13))) << text;
  std::remove(path.c_str());
}

TEST_F(AssertModes, LogToStandardOutput) {
  Set("log", "stdout");
  auto failToStdout = [] {
    // Inside the child, standard output is redirected to a file and its content is relayed to
    // stderr, because EXPECT_EXIT matches only standard error.
    std::string path = ::testing::TempDir() + "assert_stdout_" + std::to_string(getpid()) + ".txt";
    int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    if (fd < 0 || dup2(fd, 1) < 0) std::exit(2);
    close(fd);
    OnAssertionFailed("count > 0", "core/common/sample", 42);
    std::fflush(stdout);
    std::fprintf(stderr, "stdout: %s", ReadFile(path).c_str());
    std::remove(path.c_str());
    std::exit(0);
  };
  EXPECT_EXIT(failToStdout(), ExitedWithCode(0), ::testing::StrEq("stdout: " + std::string(kReport) + "\n"));
}

TEST_F(AssertModes, UnopenableLogFileKeepsStandardError) {
  // fopen fails, so the target stays at standard error; log without stack gives just the report
  // line.
  Set("log", "/nonexistent-directory/assert.log");
  EXPECT_EXIT(FailAndExit(), ExitedWithCode(0), ::testing::StrEq(std::string(kReport) + "\n"));
}

TEST_F(AssertModes, ZeroOrUnknownWordIsSilent) {
  // "0" is hex zero and falls through to the word list, where it is unknown. Words are
  // case-sensitive, so "Log" is unknown, and one unknown word silences an otherwise valid list.
  for (const char* mode : {"0", "Log", "log Log", "log stack bogus"}) {
    SCOPED_TRACE(mode);
    Set(mode);
    EXPECT_EXIT(FailAndExit(), ExitedWithCode(0), ::testing::StrEq(""));
  }
}

TEST_F(AssertModes, BreakAbortWithoutDebuggerAbortsSilently) {
  // Without a tracer, break is skipped and no log flag is set, so nothing prints before abort
  // raises SIGABRT.
  Set("break abort");
  EXPECT_EXIT(FailAndExit(), KilledBySignal(SIGABRT), ::testing::StrEq(""));
  // Log and abort: the report is printed, then the process ends.
  Set("log abort");
  EXPECT_EXIT(FailAndExit(), KilledBySignal(SIGABRT), ::testing::StrEq(std::string(kReport) + "\n"));
}

TEST_F(AssertModes, BreakWithoutDebuggerGoesOn) {
  Set("break log");
  auto report = [] {
    // Without a tracer the handler returns true, so the break flag does not change the answer.
    bool result = SafeAssertHandler("e", "f", 1, "text");
    std::fprintf(stderr, "result=%d\n", result);
    std::exit(0);
  };
  EXPECT_EXIT(report(), ExitedWithCode(0), ::testing::StrEq("text\nresult=1\n"));
}

// With a tracer attached, break stops in the debugger and the handler answers false.
TEST_F(AssertModes, BreakWithDebuggerTrapsAndAnswersFalse) {
  Set("break");
  auto traced = [] {
    // The forked child asks to be traced, which makes this process its tracer, so the handler in
    // the child sees a TracerPid.
    pid_t child = fork();
    if (child == 0) {
      if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(3);
      bool result = SafeAssertHandler("e", "f", 1, "text");
      _exit(result ? 1 : 0);
    }
    int status = 0;
    // A plain waitpid reports the signal stop of a traced child; SIGTRAP here means the trap was
    // hit.
    waitpid(child, &status, 0);
    bool trapped = WIFSTOPPED(status) && WSTOPSIG(status) == SIGTRAP;
    ptrace(PTRACE_CONT, child, nullptr, nullptr);  // continue without the signal
    // Exit status 0 means the handler answered false after the trap.
    waitpid(child, &status, 0);
    std::fprintf(stderr, "trapped=%d exit=%d\n", trapped, WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    std::exit(0);
  };
  EXPECT_EXIT(traced(), ExitedWithCode(0), ::testing::StrEq("trapped=1 exit=0\n"));
}

TEST_F(AssertModes, SystemLibraryStyleEntries) {
  // Log only and no stack, so each entry yields exactly its report line, prefixed with the test
  // binary's name.
  Set("4");
  auto report = [] {
    AssertFail("x == 1", "lib/file.c", 10, "int func(int)");
    AssertPerrorFail(2, "lib/file.c", 11, "func");
    std::exit(0);
  };
  EXPECT_EXIT(report(), ExitedWithCode(0),
              ::testing::StrEq("core_test: lib/file.c:10: int func(int): Assertion `x == 1' failed.\n"
                               "core_test: lib/file.c:11: func: Unexpected error: " +
                               std::string(std::strerror(2)) + ".\n"));
}

TEST(AssertMode, ValuesParse) {
  struct Case {
    const char* value;
    int mode;
    bool log;
  } cases[] = {
      {nullptr, 0x4E, false},      {"", 0x4E, false},          {"4", 0x04, true},
      {"44", 0x44, true},          {"0x44", 0x44, true},       {"0X2", 0x02, false},
      {"face", 0xFACE, true},      {"0", -1, false},           {"log stack", 0x44, true},
      {"debug\tlog", 0x06, true},  {"break abort", 0x21, false}, {"Log", -1, false},
      {"log Log", -1, false},      {"bogus log", -1, false},   {"msgbox event", 0x18, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    bool log = false;
    // Mixed cases here include "0X2", which is debug only without log, "break abort" giving 0x21,
    // and "msgbox event" giving 0x18.
    EXPECT_EQ(Detail::ParseAssertMode(c.value, log), c.mode);
    EXPECT_EQ(log, c.log);
  }
}

TEST(StackTrace, LinesAreFormatted) {
  struct Case {
    const char* symbolic;
    std::string expected;
  } cases[] = {
      {"./core_test(_ZN6Common17OnAssertionFailedEPKcS1_i+0x2c) [0x55d0]",
       "./core_test                    ( Common::OnAssertionFailed(char const*, char const*, int)  + 0x2c  )  [0x55d0]"},
      {"/lib/libc.so.6(+0x271ca) [0x7f01]",
       "/lib/libc.so.6                 (                                           + 0x271ca)  [0x7f01]"},
      {"module(plain_name) [0x1]",
       "module                         ( plain_name                                        )  [0x1]"},
      {"[0x1234]", "[0x1234]                                "},
  };
  // The module is padded to 30, the name to 40 and the offset to 6 columns. Without an offset, " +
  // " becomes blanks, and text without parentheses is padded to 40.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.symbolic);
    char out[4096];
    Detail::FormatStackLine(out, sizeof out, c.symbolic);
    EXPECT_EQ(std::string(out), c.expected);
  }
}

TEST(StackTrace, CallbackSeesFramesAndCanStop) {
  std::vector<std::string> seen;
  // Indexes must count up from 0 without gaps; returning false on the third line stops the walk.
  auto collect = [](void* user, int index, const char* line) {
    auto* lines = static_cast<std::vector<std::string>*>(user);
    EXPECT_EQ(index, static_cast<int>(lines->size()));
    lines->push_back(line);
    return lines->size() < 3;
  };
  EXPECT_FALSE(WriteStackTrace(StackTraceRequest{32, collect, &seen}));
  ASSERT_EQ(seen.size(), 3u);
  // Nothing is skipped here, so the first line is the writer's own frame.
  EXPECT_NE(seen[0].find("Common::WriteStackTrace"), std::string::npos) << seen[0];

  seen.clear();
  auto all = [](void* user, int, const char* line) {
    static_cast<std::vector<std::string>*>(user)->push_back(line);
    return true;
  };
  // maxFrames 2 caps the walk at two lines, and the callback's last true becomes the result.
  EXPECT_TRUE(WriteStackTrace(StackTraceRequest{2, all, &seen}));
  EXPECT_EQ(seen.size(), 2u);
  // A non-positive frame count returns false before the callback is ever called.
  EXPECT_FALSE(WriteStackTrace(StackTraceRequest{0, all, &seen}));
}

TEST(Debugger, AttachedTracerIsSeen) {
  EXPECT_FALSE(IsDebuggerAttached());
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child is traced by this process, so it must see a tracer and exit with 7.
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(3);
    _exit(IsDebuggerAttached() ? 7 : 8);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
}

}  // namespace
}  // namespace Common
