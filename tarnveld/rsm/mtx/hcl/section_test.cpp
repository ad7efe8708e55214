/*
 * Tests Section, its line helpers, the summary and FatalError against a fixture that captures the
 * log text and the console text. RunTest mirrors a test of the tool: a section, one step chosen
 * from Step, and the three handlers in order, with CurrentSection set around the step. Table cases
 * reset Results and HasErrors and compare only the text written since an offset, because the
 * captured text keeps growing within one test.
 */
#include "tarnveld/rsm/mtx/hcl/section.h"

#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>

#include "tarnveld/rsm/mtx/hcl/tee_test_support.h"

namespace Hcl {
namespace {

using SectionTest = Testing::TeeFixture;

// Gives the thrown Common::Error a location; only its presence matters to these tests.
const Common::ErrorLocation kHere{1, "tarnveld/rsm/mtx/hcl/section_test", "Test", 1};

// Each value selects the single action RunTest performs inside its section.
enum class Step { kNothing, kInfo, kWarn, kError, kFatal, kUnknown, kStdException };

// Runs one test the way the tests of the tool do: a section, its steps in one try block
// and the three handlers.
void RunTest(const char* device, std::int32_t nonCritical, Step step) {
  // Declared outside the try, so the handlers still reach it and its destructor writes the verdict
  // after any error line.
  Section section(device, "Some test.", nonCritical);
  CurrentSection = &section;
  try {
    switch (step) {
      case Step::kNothing:
        break;
      case Step::kInfo:
        Info(CurrentSection) << "Version: 1" << std::endl;
        break;
      case Step::kWarn:
        Warn(CurrentSection) << "Slow." << std::endl;
        break;
      case Step::kError:
        // The throwing cases need no break: control leaves the switch for a handler.
        throw Common::Error(Common::kErrorDriveNotReady, "Not ready.", kHere);
      case Step::kFatal:
        // The streaming returns the FatalError by reference and the throw copies it, which works
        // because copies share one text.
        throw FatalError() << "Wrong count: " << 3u;
      case Step::kUnknown:
        // An int and a std::runtime_error both fall to catch(...), so each gives the same
        // unknown-exception line.
        throw 42;
      case Step::kStdException:
        throw std::runtime_error("lost");
    }
  } catch (const Common::Error& error) {
    Section::OnError(section, error);
  } catch (const FatalError& error) {
    Section::OnFatalError(section, error);
  } catch (...) {
    Section::OnUnknownException(section);
  }
  // Cleared before the function returns, which happens before the local section's destructor
  // writes the verdict.
  CurrentSection = nullptr;
}

TEST_F(SectionTest, VerdictByStepsAndCriticality) {
  // Example: kFatal with nonCritical 1 sets status 2 and HasErrors through OnFatalError. The
  // destructor then sees status 2 with nonCritical 1, prints the WARN prefix and stores 1.
  const struct {
    Step step;
    std::int32_t nonCritical;
    const char* middle;  // lines between the title and the verdict
    const char* verdict;
    std::int32_t result;
    bool hasErrors;
  } cases[] = {
      {Step::kNothing, 0, "", "[ PASSED ] ", 0, false},
      {Step::kInfo, 0, "[ INFO   ] Version: 1\n", "[ PASSED ] ", 0, false},
      {Step::kWarn, 0, "[ WARN   ] Slow.\n", "[ PASSED ] ", 1, false},
      {Step::kError, 0, "[ ERROR  ] Error 0x4000b: Not ready.\n", "[ FAILED ] ", 2, true},
      {Step::kFatal, 0, "[ ERROR  ] Wrong count: 3\n", "[ FAILED ] ", 2, true},
      {Step::kUnknown, 0, "[ ERROR  ] Internal error: unknown exception.\n", "[ FAILED ] ", 2, true},
      {Step::kStdException, 0, "[ ERROR  ] Internal error: unknown exception.\n", "[ FAILED ] ", 2, true},
      {Step::kNothing, 1, "", "[ PASSED ] ", 0, false},
      {Step::kWarn, 1, "[ WARN   ] Slow.\n", "[ PASSED ] ", 1, false},
      // A non-critical test with an error is only a warning, yet the run has errors.
      {Step::kFatal, 1, "[ ERROR  ] Wrong count: 3\n", "[ WARN   ] ", 1, true},
      {Step::kUnknown, 1, "[ ERROR  ] Internal error: unknown exception.\n", "[ WARN   ] ", 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "step " << static_cast<int>(c.step) << " nonCritical " << c.nonCritical);
    Results.clear();
    HasErrors = false;
    const std::size_t before = Captured().size();
    RunTest("Drive (1)", c.nonCritical, c.step);
    std::string text = Captured().substr(before);
    // The error text form continues with location lines; its first line is what matters here.
    text = std::regex_replace(text, std::regex("\n\\| [^\n]*"), "");
    EXPECT_EQ(text, std::string("\n[ TEST   ] Some test.\n") + c.middle + c.verdict + "\n");
    // One device name per case, so exactly one entry after Results is cleared.
    ASSERT_EQ(Results.size(), 1u);
    EXPECT_EQ(Results["Drive (1)"], c.result);
    EXPECT_EQ(HasErrors, c.hasErrors);
  }
  ExpectSameTextEverywhere();
}

// Console output carries codes before and after each prefix only. The non-critical failure ends
// with the warning prefix's codes, and the warned section still shows the passed prefix.
TEST_F(SectionTest, ColoursOfPrefixesAndVerdictsOnTheConsole) {
  RunTest("D", 0, Step::kWarn);
  RunTest("D", 0, Step::kFatal);
  RunTest("D", 1, Step::kFatal);
  RunTest("D", 0, Step::kInfo);
  EXPECT_EQ(Console(),
            "\n\033[0;32m[ TEST   ] \033[0mSome test.\n"
            "\033[0;33m[ WARN   ] \033[0mSlow.\n"
            "\033[0;32m[ PASSED ] \033[0m\n"
            "\n\033[0;32m[ TEST   ] \033[0mSome test.\n"
            "\033[0;31m[ ERROR  ] \033[0mWrong count: 3\n"
            "\033[0;31m[ FAILED ] \033[0m\n"
            "\n\033[0;32m[ TEST   ] \033[0mSome test.\n"
            "\033[0;31m[ ERROR  ] \033[0mWrong count: 3\n"
            "\033[0;33m[ WARN   ] \033[0m\n"
            "\n\033[0;32m[ TEST   ] \033[0mSome test.\n"
            "\033[0;34m[ INFO   ] \033[0mVersion: 1\n"
            "\033[0;32m[ PASSED ] \033[0m\n");
  ExpectSameTextEverywhere();
}

TEST_F(SectionTest, AnErrorLineShowsTheWholeErrorText) {
  Common::Error error(Common::kErrorDriveNotReady, "Not ready.", kHere);
  // Adds a reason to the error, so its formatted text spans continued lines.
  error.AddPosixError(5);
  RunTest("D", 0, Step::kNothing);
  const std::size_t before = Captured().size();
  {
    // The braces end the section, so its verdict is written before the comparison.
    Section section("D", "T", 0);
    Section::OnError(section, error);
  }
  const std::string expected =
      "\n[ TEST   ] T\n[ ERROR  ] " + Common::Utf16ToUtf8(Common::FormatErrorText(error)) + "\n[ FAILED ] \n";
  EXPECT_EQ(Captured().substr(before), expected);
  EXPECT_NE(expected.find("\n| "), std::string::npos);  // the reason is shown on continued lines
}

// Tape B (2) stores 2 and then 0, and keeps 2. Tape A (1) stores 0 and then a non-critical failure
// as 1, and keeps 1. "Tape A (1)" sorts before "Tape A (10)" because ')' comes before '0' in byte
// order.
TEST_F(SectionTest, SummaryListsTheWorstResultPerDeviceInByteOrder) {
  RunTest("Tape B (2)", 0, Step::kFatal);
  RunTest("Tape B (2)", 0, Step::kNothing);  // a later pass does not lower the device
  RunTest("Tape A (10)", 0, Step::kWarn);
  RunTest("Tape A (1)", 0, Step::kInfo);
  RunTest("Tape A (1)", 1, Step::kFatal);
  RunTest("Tape", 0, Step::kNothing);
  const std::size_t before = Captured().size();
  PrintSummary();
  const std::string summary =
      "Tape: Successful.\n"
      "Tape A (1): Finished with warnings.\n"
      "Tape A (10): Finished with warnings.\n"
      "Tape B (2): Finished with errors.\n"
      "\n";
  EXPECT_EQ(Captured().substr(before), summary);
  EXPECT_EQ(GetSummaryText(), summary);
  // Set by the fatal error of Tape B (2) and never cleared by later passes.
  EXPECT_TRUE(HasErrors);
  const std::string console = Console();
  EXPECT_NE(console.find("Tape: \033[0;32mSuccessful.\033[0m\n"), std::string::npos);
  EXPECT_NE(console.find("Tape A (1): \033[0;33mFinished with warnings.\033[0m\n"), std::string::npos);
  EXPECT_NE(console.find("Tape B (2): \033[0;31mFinished with errors.\033[0m\n"), std::string::npos);
  ExpectSameTextEverywhere();
}

// With no sections Results is empty: the printed summary is a lone line end and the text form is
// empty.
TEST_F(SectionTest, NoTestGivesAnEmptyLineAndNoSummaryText) {
  PrintSummary();
  EXPECT_EQ(Captured(), "\n");
  EXPECT_EQ(GetSummaryText(), "");
}

TEST_F(SectionTest, DeviceNamesInTheSummaryHaveControlBytesEscaped) {
  // The device name contains a control byte; both summary forms show it escaped.
  RunTest("Evil\033[2J (1)", 0, Step::kNothing);
  const std::size_t before = Captured().size();
  PrintSummary();
  EXPECT_EQ(Captured().substr(before), "Evil\\x1B[2J (1): Successful.\n\n");
  EXPECT_EQ(GetSummaryText(), "Evil\\x1B[2J (1): Successful.\n\n");
  ExpectSameTextEverywhere();
}

TEST_F(SectionTest, AWarningAfterAnErrorKeepsTheSectionFailed) {
  {
    Section section("D", "T", 0);
    section.Error() << "broken" << std::endl;
    // Warn raises status with max, and max(2, 1) keeps 2, so the verdict stays FAILED.
    Warn(&section) << "and slow" << std::endl;
    EXPECT_EQ(section.GetStatus(), 2);
  }
  EXPECT_EQ(Results["D"], 2);
}

// An error line of a section fails it, as its own Error() does; one outside any section changes no
// device's result, yet the run has errors.
TEST_F(SectionTest, AnErrorLineFailsItsSectionAndOutsideOneTheRunAlone) {
  // In a section, Error(&section) forwards to section.Error() and the device is stored as failed.
  // Outside one, no device entry appears, yet HasErrors is still set.
  for (const bool inASection : {true, false}) {
    SCOPED_TRACE(inASection ? "in a section" : "outside any section");
    Results.clear();
    HasErrors = false;
    const std::size_t before = Captured().size();
    if (inASection) {
      Section section("D", "T", 0);
      Error(&section) << "broken" << std::endl;
    } else {
      Error(nullptr) << "broken" << std::endl;
    }
    EXPECT_EQ(Captured().substr(before), inASection ? "\n[ TEST   ] T\n[ ERROR  ] broken\n[ FAILED ] \n"
                                                    : "[ ERROR  ] broken\n");
    EXPECT_EQ(Results, (inASection ? std::map<std::string, std::int32_t>{{"D", kResultErrors}}
                                   : std::map<std::string, std::int32_t>{}));
    EXPECT_TRUE(HasErrors);
  }
  ExpectSameTextEverywhere();
}

TEST(FatalErrorTest, CollectsTextNumbersLineEndsAndErrorsSharedByCopies) {
  const Common::Error error(Common::kErrorDriveNotReady, "Not ready.", kHere);
  FatalError fatal;
  // The copy is taken before any text is written and still reads the whole message through the
  // shared stream.
  const FatalError copy = fatal;
  // 4294967295 is the largest std::uint32_t; it is printed in full by the number overload.
  fatal << error << std::endl << "Drive " << 4294967295u << " is " << DeviceText("x\033") << ".";
  EXPECT_EQ(copy.GetMessage(), Common::Utf16ToUtf8(Common::FormatErrorText(error)) + "\nDrive 4294967295 is x\\x1B.");
  // A fresh FatalError has an empty message.
  EXPECT_EQ(FatalError().GetMessage(), "");
}

}  // namespace
}  // namespace Hcl
