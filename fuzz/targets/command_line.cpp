// The command line and its token analyzer: the input split at zero bytes into the
// program's arguments (UTF-8 as the system hands them over), parsed with the tool's
// prefix, separator and keywords, and the result queried the way the tool does.
#include <string>
#include <vector>

#include "core/common/cmdline.h"
#include "core/common/cmdline_parser.h"
#include "core/common/token_enum.h"
#include "fuzz/support.h"

namespace {

constexpr std::size_t kMaxArguments = 64;

const char16_t* const kFlags[] = {u"help",          u"disable-pause",          u"check-all-devices",
                                  u"enable-erase",  u"disable-erase",          u"enable-tape-attributes",
                                  u"disable-tape-attributes", u"enable-inventory", u"disable-inventory",
                                  u"enable-move",   u"disable-move",           u"enable-eject",
                                  u"disable-eject", u"silent",                 u"disable-report"};
const char16_t* const kValues[] = {u"mtx-configuration", u"data-size", u"sender-email", u"sender-name"};

template <class Traits>
void Parse(std::vector<const char*>& argv) {
  using namespace Common::ParametrizedParser;
  PrefixBuilder prefixes;
  prefixes.Add(u"--");
  ValueSeparatorBuilder separators;
  separators.Add(u"=");
  KeywordsBuilder<Traits> keywords;
  for (const char16_t* flag : kFlags) keywords.AddOption(flag);
  for (const char16_t* value : kValues) keywords.AddNamedArgument(value);
  auto tokens = Common::CreateTokenEnumerator(argv.data(), argv.data() + argv.size());
  auto parser = Common::CreateCommandLineParser(prefixes, separators, keywords);
  Fuzz::Refusable([&] {
    auto line = Common::ParseCommandLine(*tokens, *parser);
    for (std::uint32_t i = 0; i < line->GetPositionalCount(); ++i) line->GetPositional(i);
    for (const char16_t* flag : kFlags) line->HasOption(flag);
    for (const char16_t* value : kValues) {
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
  for (std::size_t i = 0; i < size && arguments.size() < kMaxArguments; ++i) {
    if (data[i] == 0) {
      arguments.push_back(current);
      current.clear();
    } else {
      current.push_back(static_cast<char>(data[i]));
    }
  }
  if (!current.empty() && arguments.size() < kMaxArguments) arguments.push_back(current);
  std::vector<const char*> argv;
  for (const std::string& a : arguments) argv.push_back(a.c_str());
  Parse<Common::ParametrizedParser::KeywordTraits>(argv);
  Parse<Common::ParametrizedParser::CaseInsensitiveKeywordTraits>(argv);
  return 0;
}
