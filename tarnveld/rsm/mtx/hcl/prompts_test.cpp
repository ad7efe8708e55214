/*
 * Tests for the console prompts. Each case queues its answers on standard input through the
 * feeder, runs one prompt and compares both the returned value and the text the prompt wrote to
 * the tee since the answers were queued. Cancelling ends the process, so those cases run the
 * prompt in a forked child and read its output back from the log file. The colored default is
 * checked on the console capture only. The other tests finish by comparing the text written
 * everywhere.
 */
#include "tarnveld/rsm/mtx/hcl/prompts.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <limits>

#include "tarnveld/rsm/mtx/hcl/options.h"
#include "tarnveld/rsm/mtx/hcl/tee_test_support.h"

namespace Hcl {
namespace {

// What a token that is not a number becomes: the -1 from the size conversion cast to unsigned.
constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();

class PromptTest : public Testing::TeeFixture {
 protected:
  // Feeds the answers and notes where the prompt's output starts.
  void Answer(const std::string& input) {
    feeder_.Feed(input);
    // The offset is taken after feeding, so Printed() holds only what the next prompt writes,
    // never the earlier cases' text.
    start_ = Captured().size();
  }
  std::string Printed() const { return Captured().substr(start_); }

  // Runs the prompt in a child process with the answers on standard input; returns its
  // exit status (1000 + signal when killed) and leaves what it printed in the log file.
  int InChild(const std::string& input, const std::function<void()>& prompt) {
    // Buffered stdio output is flushed first; otherwise the child would inherit it and write it a
    // second time.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      feeder_.Feed(input);
      prompt();
      // Status 99 marks a prompt that returned instead of cancelling, which would have ended with
      // status 0.
      _exit(99);  // the prompt returned
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by signal 11, for example, is reported as 1011, so no kill can pass as exit
    // status 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
  }

  Testing::StdinFeeder feeder_;
  std::size_t start_ = 0;
};

TEST_F(PromptTest, YesNoAnswers) {
  const struct {
    const char* input;
    bool defaultValue;
    bool result;
    // The number of times the question is repeated after "Incorrect answer.".
    int incorrect;  // "Incorrect answer." lines before the answer was taken
  } cases[] = {
      {"y\n", false, true, 0},       {"Y\n", false, true, 0},
      {"n\n", true, false, 0},       {"N\n", true, false, 0},
      {"\n", true, true, 0},         {"\n", false, false, 0},
      {"", true, true, 0},           {"", false, false, 0},  // end of input: the default
      {" y\ny\n", false, true, 1},   {"yes\nno\nn\n", true, false, 2},
      {"y \r\nY\n", false, true, 1}, {"x\n\n", true, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << '"' << c.input << "\" default " << c.defaultValue);
    Answer(c.input);
    EXPECT_EQ(AskYesNo("Check erasing? ", c.defaultValue), c.result);
    const std::string question = c.defaultValue ? "Check erasing? [Y/n/c]:" : "Check erasing? [y/N/c]:";
    std::string expected = question;
    for (int i = 0; i < c.incorrect; ++i) expected += "Incorrect answer.\n" + question;
    EXPECT_EQ(Printed(), expected);  // the typed answers are not copied
  }
  // Only the console gets the green escape around the default letter; the expected text built
  // above has none.
  EXPECT_NE(Console().find("Check erasing? [\033[0;32mY\033[0m/n/c]:"), std::string::npos);
  EXPECT_NE(Console().find("Check erasing? [y/\033[0;32mN\033[0m/c]:"), std::string::npos);
  ExpectSameTextEverywhere();
}

TEST_F(PromptTest, CancelEndsTheProcessWithStatusZero) {
  const struct {
    const char* input;
    std::function<void()> prompt;
    const char* printed;
  } cases[] = {
      {"c\n", [] { AskYesNo("Send test results to Brenvik?", true); },
       "Send test results to Brenvik?[Y/n/c]:Canceled by user.\n"},
      {"yes\nC\n", [] { AskYesNo("Q?", false); }, "Q?[y/N/c]:Incorrect answer.\nQ?[y/N/c]:Canceled by user.\n"},
      {"c\n", [] { AskSize("Enter size", 1024); }, "Enter size. You can use suffixes k,M,G,T(1k): Canceled by user.\n"},
      {"C", [] { AskSize("Enter size", 0); }, "Enter size. You can use suffixes k,M,G,T(0): Canceled by user.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.printed);
    // A fresh log file and tee per case, so LogFile() holds only this child's output. The "C" case
    // has no line end and is still read as a line.
    ASSERT_TRUE(Common::Testing::WriteFile(logPath_, ""));
    tee_ = std::make_unique<LogStream>(console_, logPath_.c_str());
    EXPECT_EQ(InChild(c.input, c.prompt), 0);
    EXPECT_EQ(LogFile(), c.printed);
  }
}

TEST_F(PromptTest, SizeAnswers) {
  const struct {
    const char* input;
    std::uint64_t defaultValue;
    std::uint64_t result;
    int incorrect;
  } cases[] = {
      {"0\n", 5368709120u, 0, 0},
      {"2G\n", 5368709120u, 2147483648u, 0},
      {"\n", 5368709120u, 5368709120u, 0},
      {"", 2097152, 2097152, 0},
      {"0x2\n", 1, 2, 0},
      {"-1\n5\n", 1, 5, 1},
      {"9999999T\n1k\n", 1, 1024, 1},
      {"1.5G\n5 G\n017\n", 1, 15, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    Answer(c.input);
    EXPECT_EQ(AskSize("Enter size for read/write test", c.defaultValue), c.result);
    const std::string question =
        "Enter size for read/write test. You can use suffixes k,M,G,T(" + FormatSize(c.defaultValue) + "): ";
    std::string expected = question;
    for (int i = 0; i < c.incorrect; ++i) expected += "Incorrect answer.\n" + question;
    EXPECT_EQ(Printed(), expected);
  }
  EXPECT_NE(Console().find("k,M,G,T(\033[0;32m5G\033[0m): "), std::string::npos);
  ExpectSameTextEverywhere();
}

TEST_F(PromptTest, TextAnswers) {
  const struct {
    const char* input;
    const char* defaultValue;
    const char* result;
    const char* printed;
  } cases[] = {
      {"\n", "", "", "Please enter your name (optional): "},
      {"", "", "", "Please enter your name (optional): "},
      {"Ann Lee\n", "", "Ann Lee", "Please enter your name (optional): "},
      {"\n", "X", "X", "Please enter your name (optional) (X): "},
      {"c\n", "X", "c", "Please enter your name (optional) (X): "},  // no cancel here
      {" padded \n", "X", " padded ", "Please enter your name (optional) (X): "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    Answer(c.input);
    EXPECT_EQ(AskText("Please enter your name (optional)", c.defaultValue), c.result);
    EXPECT_EQ(Printed(), c.printed);
  }
  EXPECT_NE(Console().find("(optional) (\033[0;32mX\033[0m): "), std::string::npos);
  ExpectSameTextEverywhere();
}

TEST_F(PromptTest, DeviceNumberAnswers) {
  const struct {
    const char* input;
    std::set<std::uint64_t> numbers;
  } cases[] = {
      {"1,3\n", {1, 3}},      {"1, 3\n", {1, 3}},  // a leading blank is skipped by the number conversion
      {"1 ,3\n", {kNone, 3}},                      // a trailing blank spoils the first number
      {"0x2\n", {2}},         {"3,1,3\n", {1, 3}}, {"1,\n", {1, kNone}},  // the empty token after the comma
      {",\n", {kNone}},       {"08\n", {kNone}},   {"A\n", {kNone}},     {"All\n", {kNone}}, {"-1\n", {kNone}},
      {"all\n", {}},          {"a\n", {}},         {"\n", {}},           {"", {}},  // end of input: every device
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    Answer(c.input);
    EXPECT_EQ(AskDeviceNumbers("Specify device numbers"), c.numbers);
    EXPECT_EQ(Printed(), "Specify device numbers: ");
  }
  ExpectSameTextEverywhere();
}

TEST_F(PromptTest, ReadLineTakesOneLineAtATime) {
  Answer("first\n\nthird line\r\nlast without end");
  EXPECT_EQ(ReadLine(), "first");
  EXPECT_EQ(ReadLine(), "");
  // The carriage return of a CRLF line end stays in the line. Once input has ended, every further
  // call gives "".
  EXPECT_EQ(ReadLine(), "third line\r");
  EXPECT_EQ(ReadLine(), "last without end");
  EXPECT_EQ(ReadLine(), "");
  EXPECT_EQ(ReadLine(), "");
}

}  // namespace
}  // namespace Hcl
