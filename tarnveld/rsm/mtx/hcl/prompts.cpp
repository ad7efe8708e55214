#include "tarnveld/rsm/mtx/hcl/prompts.h"

#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <ostream>
#include <vector>

#include "core/common/strings.h"
#include "tarnveld/common/strings/token_parser.h"
#include "tarnveld/rsm/mtx/hcl/log_stream.h"
#include "tarnveld/rsm/mtx/hcl/options.h"

namespace Hcl {

namespace {

bool IsCancel(const std::string& answer) { return answer == "c" || answer == "C"; }

[[noreturn]] void Cancel() {
  Log() << "Canceled by user." << std::endl;
  std::exit(0);
}

void IncorrectAnswer() { Log() << "Incorrect answer." << std::endl; }

bool inputEnded = false;

}  // namespace

std::string ReadLine() {
  // The question is on the screen before the answer is awaited, also when the console
  // is a pipe.
  Log().Console().flush();
  // C stdio, so that the key wait reads from the same buffer.
  std::string line;
  int c = std::getchar();
  for (; c != EOF && c != '\n'; c = std::getchar()) line += static_cast<char>(c);
  // getchar answers EOF for a read error too: both end the input.
  inputEnded = c == EOF && line.empty();
  return line;
}

bool InputEnded() { return inputEnded; }

bool AskYesNo(const char* question, bool defaultValue) {
  for (;;) {
    LogStream& tee = Log();
    tee << question << "[";
    if (defaultValue)
      tee << ColoredText("Y", Green) << "/n";
    else
      tee << "y/" << ColoredText("N", Green);
    tee << "/c]"
        << ":";
    const std::string answer = ReadLine();
    if (answer.empty()) return defaultValue;
    if (answer == "y" || answer == "Y") return true;
    if (answer == "n" || answer == "N") return false;
    if (IsCancel(answer)) Cancel();
    IncorrectAnswer();
  }
}

std::uint64_t AskSize(const char* question, std::uint64_t defaultValue) {
  const std::string text = std::string(question) + ". You can use suffixes k,M,G,T";
  for (;;) {
    Log() << text << "(" << ColoredText(FormatSize(defaultValue), Green) << "): ";
    const std::string answer = ReadLine();
    if (answer.empty()) return defaultValue;
    if (IsCancel(answer)) Cancel();
    const std::int64_t value = ParseSize(answer);
    if (value >= 0) return static_cast<std::uint64_t>(value);
    IncorrectAnswer();
  }
}

std::string AskText(const char* question, const std::string& defaultValue) {
  LogStream& tee = Log();
  tee << question;
  if (!defaultValue.empty())
    tee << " (" << ColoredText(defaultValue, Green) << "): ";
  else
    tee << ": ";
  std::string answer = ReadLine();
  return answer.empty() ? defaultValue : answer;
}

std::set<std::uint64_t> AskDeviceNumbers(const char* question) {
  Log() << question << ": ";
  const std::string answer = ReadLine();
  std::set<std::uint64_t> numbers;
  if (answer == "a" || answer == "all") return numbers;

  std::vector<String> tokens;
  Core::ExpressionWriter writer(std::back_inserter(tokens));
  Core::TokenAnalyzer::Analyze(Common::Utf8ToUtf16(answer), Core::AnalyzerSettings{{u","}, u""}, writer);
  for (const String& token : tokens) {
    // A token that is not a number is kept as -1, which no device has.
    numbers.insert(static_cast<std::uint64_t>(ParseSize(Common::Utf16ToUtf8(token))));
  }
  return numbers;
}

}  // namespace Hcl
