// The command line and its token analyzer: the input split at zero bytes into the
// program's arguments (UTF-8 as the system hands them over), parsed by the tool's own
// command-line reading; then the same tokens through the parser with case-insensitive
// keywords, the other form the parser has, and the result queried.
//
// "--help" prints the help and ends the process: inputs that carry it are skipped.
#include <cstring>
#include <string>
#include <vector>

#include "core/common/cmdline.h"
#include "core/common/cmdline_parser.h"
#include "core/common/token_enum.h"
#include "fuzz/support.h"
#include "tarnveld/rsm/mtx/hcl/options.h"

namespace {

constexpr std::size_t kMaxArguments = 64;

void ParseCaseInsensitive(const std::vector<const char*>& argv) {
  using namespace Common::ParametrizedParser;
  const char16_t* const names[] = {u"silent", u"enable-erase", u"Disable-Report"};
  const char16_t* const values[] = {u"data-size", u"Sender-Name"};
  PrefixBuilder prefixes;
  prefixes.Add(u"--");
  prefixes.Add(u"-");
  ValueSeparatorBuilder separators;
  separators.Add(u"=");
  separators.Add(u":");
  KeywordsBuilder<CaseInsensitiveKeywordTraits> keywords;
  for (const char16_t* name : names) keywords.AddOption(name);
  for (const char16_t* value : values) keywords.AddNamedArgument(value);
  auto tokens = Common::CreateTokenEnumerator(argv.data(), argv.data() + argv.size());
  auto parser = Common::CreateCommandLineParser(prefixes, separators, keywords);
  Fuzz::Refusable([&] {
    auto line = Common::ParseCommandLine(*tokens, *parser);
    for (std::uint32_t i = 0; i < line->GetPositionalCount(); ++i) line->GetPositional(i);
    for (const char16_t* name : names) line->HasOption(name);
    for (const char16_t* value : values) {
      line->GetValue(value, u"5G");
      line->GetValues(value);
    }
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > Fuzz::kMaxInput) return -1;
  std::vector<std::string> arguments{"brenvik_tape_hcl"};
  std::string current;
  for (std::size_t i = 0; i <= size && arguments.size() < kMaxArguments; ++i) {
    if (i == size || data[i] == 0) {
      if (i < size || !current.empty()) arguments.push_back(current);
      current.clear();
    } else {
      current.push_back(static_cast<char>(data[i]));
    }
  }
  std::vector<const char*> argv;
  for (const std::string& a : arguments) {
    if (a == "--help") return -1;
    argv.push_back(a.c_str());
  }
  Fuzz::Refusable([&] { Hcl::ParseCommandLine(static_cast<int>(argv.size()), argv.data()); });
  ParseCaseInsensitive(argv);
  return 0;
}
