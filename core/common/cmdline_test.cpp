#include "core/common/cmdline_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/common/cmdline_impl.h"
#include "core/common/error.h"

namespace Common {
namespace {

using ParametrizedParser::CaseInsensitiveKeywordTraits;
using ParametrizedParser::KeywordTraits;

std::unique_ptr<TokenEnumerator> Tokens(const std::vector<const char*>& args) {
  return CreateTokenEnumerator(args.data(), args.data() + args.size());
}

// The tool's own parameter set: "--" prefix, "=" separator, its flags and value options.
template <typename Traits = KeywordTraits>
std::unique_ptr<CommandLineParser> ToolParser() {
  ParametrizedParser::PrefixBuilder prefixes;
  prefixes.Add(u"--");
  ParametrizedParser::ValueSeparatorBuilder separators;
  separators.Add(u"=");
  ParametrizedParser::KeywordsBuilder<Traits> keywords;
  for (const char* flag : {"help", "disable-pause", "check-all-devices", "enable-erase", "disable-erase",
                           "enable-tape-attributes", "disable-tape-attributes", "enable-inventory",
                           "disable-inventory", "enable-move", "disable-move", "enable-eject", "disable-eject",
                           "silent", "disable-report"})
    keywords.AddOption(Widen(flag));
  for (const char* named : {"mtx-configuration", "data-size", "sender-email", "sender-name"})
    keywords.AddNamedArgument(Widen(named));
  return CreateCommandLineParser(prefixes, separators, keywords);
}

TEST(TokenEnumerator, WalksTokensAndThrowsPastTheEnd) {
  auto tokens = Tokens({"one", "\xc3\xa9t\xc3\xa9"});
  ASSERT_TRUE(tokens->HasToken());
  EXPECT_EQ(tokens->GetToken(), u"one");
  tokens->Next();
  EXPECT_EQ(tokens->GetToken(), u"\u00e9t\u00e9");
  tokens->Next();
  EXPECT_FALSE(tokens->HasToken());
  try {
    tokens->GetToken();
    FAIL() << "no exception";
  } catch (const Error& e) {
    EXPECT_EQ(e.GetCode(), 0xBu);
    EXPECT_EQ(e.GetText(), u"Failed to get data. No data is available.");
    EXPECT_EQ(e.GetHead()->location.id, 0x37b0aad561c5c1c0ULL);
  }
  try {
    tokens->Next();
    FAIL() << "no exception";
  } catch (const Error& e) {
    EXPECT_EQ(e.GetCode(), 0xBu);
    EXPECT_EQ(e.GetHead()->location.id, 0x37b0aad561c5c1c9ULL);
    EXPECT_STREQ(e.GetHead()->location.function, "Next");
  }
}

TEST(TokenEnumerator, EmptyRangeAndInvalidUtf8) {
  auto none = CreateTokenEnumerator(nullptr, nullptr);
  EXPECT_FALSE(none->HasToken());
  EXPECT_THROW(none->GetToken(), Error);

  // Invalid UTF-8 is converted by the conversion's rules; the enumerator does not fail.
  auto bad = Tokens({"a\xff" "b"});
  String expected;
  Utf8ToUtf16(expected, "a\xff" "b");
  EXPECT_EQ(bad->GetToken(), expected);
}

TEST(CommandLineParser, ToolKeywordSet) {
  auto parser = ToolParser();
  EXPECT_TRUE(parser->IsCaseSensitive());
  auto tokens = Tokens({"--data-size=5G", "--disable-pause", "/dev/sg3", "--sender-email=a=b@c", "--silent",
                        "--disable-pause", "--sender-name=", "--mtx-configuration=1", "--mtx-configuration=2",
                        "plain=text", "-x"});
  auto line = ParseCommandLine(*tokens, *parser);
  EXPECT_FALSE(tokens->HasToken());
  EXPECT_EQ(line->GetValue(u"data-size", u"none"), u"5G");
  EXPECT_TRUE(line->HasOption(u"disable-pause"));
  EXPECT_TRUE(line->HasOption(u"silent"));
  EXPECT_FALSE(line->HasOption(u"help"));
  EXPECT_FALSE(line->HasOption(u"data-size"));  // a named argument is no flag
  // Only the first separator splits: the value keeps its own "=".
  EXPECT_EQ(line->GetValue(u"sender-email", u""), u"a=b@c");
  // A value may be empty.
  EXPECT_EQ(line->GetValues(u"sender-name"), std::vector<String>{u""});
  // The last occurrence wins; all values stay in order.
  EXPECT_EQ(line->GetValue(u"mtx-configuration", u""), u"2");
  EXPECT_EQ(line->GetValues(u"mtx-configuration"), (std::vector<String>{u"1", u"2"}));
  EXPECT_EQ(line->GetValue(u"sender-name-x", u"dflt"), u"dflt");
  EXPECT_TRUE(line->GetValues(u"help").empty());
  // Tokens without the prefix are positional, whatever they contain.
  ASSERT_EQ(line->GetPositionalCount(), 3u);
  EXPECT_EQ(line->GetPositional(0), u"/dev/sg3");
  EXPECT_EQ(line->GetPositional(1), u"plain=text");
  EXPECT_EQ(line->GetPositional(2), u"-x");
}

TEST(CommandLineParser, RefusedTokensThrowAndStayUnconsumed) {
  struct Case {
    const char* token;
    const char* function;
  };
  const Case cases[] = {
      {"--data-size", "ParseOption"},        // value option without "="
      {"--silent=1", "ParseNamedArg"},       // flag written with a value
      {"--unknown", "ParseOption"},
      {"--Disable-Pause", "ParseOption"},    // keywords are case-sensitive
      {"--", "ParseOption"},                 // empty option name
      {"--=x", "ParseNamedArg"},             // empty argument name
  };
  auto parser = ToolParser();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    auto tokens = Tokens({"--silent", c.token, "after"});
    CommandLineHandler sink;
    parser->Parse(*tokens, sink);
    try {
      parser->Parse(*tokens, sink);
      FAIL() << "no exception";
    } catch (const Error& e) {
      EXPECT_EQ(e.GetCode(), 0xAu);
      EXPECT_EQ(e.GetText(), u"Failed to parse command line.");
      EXPECT_STREQ(e.GetHead()->location.function, c.function);
      EXPECT_EQ(e.GetHead()->location.id,
                std::string(c.function) == "ParseOption" ? 0x0ab420cf69c8b7ceULL : 0x0ab420cf69c8b7d7ULL);
    }
    // The failing token is still under the cursor.
    EXPECT_EQ(tokens->GetToken(), Widen(c.token));
    tokens = Tokens({c.token});
    EXPECT_THROW(ParseCommandLine(*tokens, *parser), Error);
  }
}

TEST(CommandLineParser, EmptyKeywordAndSeparatorAndLongestPrefix) {
  ParametrizedParser::PrefixBuilder prefixes;
  prefixes.Add(u"-");
  prefixes.Add(u"--");
  ParametrizedParser::ValueSeparatorBuilder separators;
  separators.Add(u"");
  ParametrizedParser::KeywordsBuilder<KeywordTraits> keywords;
  keywords.AddNamedArgument(u"");
  keywords.AddOption(u"x");
  auto parser = CreateCommandLineParser(prefixes, separators, keywords);
  // The empty separator splits before the first character: empty name, the whole rest as value.
  // "--" is tried before "-", so the value of "--abc" is "abc", and "--" alone gives an empty value.
  auto tokens = Tokens({"--abc", "-def", "--"});
  auto line = ParseCommandLine(*tokens, *parser);
  EXPECT_EQ(line->GetValues(u""), (std::vector<String>{u"abc", u"def", u""}));
  EXPECT_FALSE(line->HasOption(u"x"));
}

TEST(CommandLineParser, CaseInsensitiveVariant) {
  auto parser = ToolParser<CaseInsensitiveKeywordTraits>();
  EXPECT_FALSE(parser->IsCaseSensitive());
  auto tokens = Tokens({"--Disable-Pause", "--DATA-SIZE=5G", "--data-size=Mixed", "Positional"});
  auto line = ParseCommandLine(*tokens, *parser);
  EXPECT_TRUE(line->HasOption(u"disable-pause"));
  EXPECT_TRUE(line->HasOption(u"DISABLE-PAUSE"));
  // Names are folded, values and positional arguments are kept as typed.
  EXPECT_EQ(line->GetValues(u"Data-Size"), (std::vector<String>{u"5G", u"Mixed"}));
  EXPECT_EQ(line->GetPositional(0), u"Positional");

  // The case-sensitive object does not find a name typed in capitals.
  CommandLineImpl<KeywordTraits> exact;
  exact.OnOption(u"silent");
  EXPECT_FALSE(exact.HasOption(u"SILENT"));
  CommandLineImpl<CaseInsensitiveKeywordTraits> folded;
  folded.OnOption(u"silent");
  EXPECT_TRUE(folded.HasOption(u"SILENT"));
  // ICU lower-casing covers more than ASCII.
  folded.OnNamedArgument(u"\u00c9TAT", u"V");
  EXPECT_EQ(folded.GetValue(u"\u00e9tat", u""), u"V");
}

TEST(CommandLine, RepeatedOptionAndPositionalOutOfRange) {
  CommandLineImpl<KeywordTraits> line;
  line.OnOption(u"silent");
  line.OnOption(u"silent");
  EXPECT_TRUE(line.HasOption(u"silent"));
  line.OnPositional(u"p");
  EXPECT_EQ(line.GetPositionalCount(), 1u);
  testing::internal::CaptureStderr();
  EXPECT_EQ(line.GetPositional(1), u"");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("index < PositionalArgs.size()"), std::string::npos) << err;
}

}  // namespace
}  // namespace Common
