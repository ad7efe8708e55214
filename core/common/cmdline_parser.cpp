/*
 * Classifies each command-line token in turn and reports it to a handler. A token without a known
 * prefix is positional. A token with a prefix is either a named argument, when a separator occurs
 * in the rest, or a flag. The keyword set then accepts the name or an Error is thrown. The parser
 * owns clones of the three parameter objects, so the builders used to create it may change or go
 * away afterwards. ParseCommandLine chooses the case handling of the stored names from the
 * parser's keywords and calls Parse until the enumerator runs out.
 */
#include "core/common/cmdline_parser.h"

#include "core/common/cmdline_impl.h"
#include "core/common/error.h"

namespace Common {

namespace {

constexpr SourceFile kSource{"core/common/cmdline_parser", 0x0ab420cf69c8b739ULL};
constexpr ErrorCode kErrorCommandLine = 0xA;

class Parser final : public CommandLineParser {
 public:
  Parser(std::unique_ptr<ParametrizedParser::Prefixes> prefixes,
         std::unique_ptr<ParametrizedParser::ValueSeparators> separators,
         std::unique_ptr<ParametrizedParser::Keywords> keywords)
      : prefixes_(std::move(prefixes)), separators_(std::move(separators)), keywords_(std::move(keywords)) {}

  // The unknown-name checks throw before tokens.Next(), so a refused token stays under the cursor.
  // Example with prefix "--" and separator "=": "--data-size=5G" becomes the named argument
  // data-size with value 5G, "--silent" becomes a flag, and "-x" is positional.
  void Parse(TokenEnumerator& tokens, CommandLineArgumentHandler& handler) override {
    const String token = tokens.GetToken();
    String rest;
    if (!prefixes_->StripPrefix(token, rest)) {
      handler.OnPositional(token);
    } else {
      String name;
      String value;
      if (separators_->Split(rest, name, value)) {
        ParseNamedArg(name, value, handler);
      } else {
        ParseOption(rest, handler);
      }
    }
    tokens.Next();
  }

  bool IsCaseSensitive() const override { return keywords_->IsCaseSensitive(); }

 private:
  void ParseOption(const String& name, CommandLineArgumentHandler& handler) {
    if (!keywords_->IsOption(name))
      throw Error(kErrorCommandLine, MessageId::CommandLineParseFailed, kSource.At("ParseOption", 149));
    handler.OnOption(name);
  }

  void ParseNamedArg(const String& name, const String& value, CommandLineArgumentHandler& handler) {
    if (!keywords_->IsNamedArgument(name))
      throw Error(kErrorCommandLine, MessageId::CommandLineParseFailed, kSource.At("ParseNamedArg", 158));
    handler.OnNamedArgument(name, value);
  }

  std::unique_ptr<ParametrizedParser::Prefixes> prefixes_;
  std::unique_ptr<ParametrizedParser::ValueSeparators> separators_;
  std::unique_ptr<ParametrizedParser::Keywords> keywords_;
};

}  // namespace

namespace ParametrizedParser {

// std::set keeps items in ascending UTF-16 order, so reverse iteration tries the lexicographically
// greatest prefix first. With "-" and "--", "--abc" matches "--" and rest is "abc", not "-abc".
bool PrefixBuilder::StripPrefix(const String& text, String& rest) const {
  for (auto it = items_.rbegin(); it != items_.rend(); ++it) {
    if (text.size() >= it->size() && text.compare(0, it->size(), *it) == 0) {
      rest = text.substr(it->size());
      return true;
    }
  }
  return false;
}

std::unique_ptr<Prefixes> PrefixBuilder::Clone() const {
  auto copy = std::make_unique<PrefixBuilder>();
  copy->items_ = items_;
  return copy;
}

// The separators are tried in reverse set order, and the first one that occurs anywhere wins. It
// does not matter whether another separator occurs earlier in the text. With "=", "a=b=c" splits
// at the first "=" into name "a" and value "b=c".
bool ValueSeparatorBuilder::Split(const String& text, String& name, String& value) const {
  for (auto it = items_.rbegin(); it != items_.rend(); ++it) {
    // An empty separator is found before the first character, also in an empty text.
    const std::size_t at = text.find(*it);
    if (at == String::npos) continue;
    name = text.substr(0, at);
    value = text.substr(at + it->size());
    return true;
  }
  return false;
}

std::unique_ptr<ValueSeparators> ValueSeparatorBuilder::Clone() const {
  auto copy = std::make_unique<ValueSeparatorBuilder>();
  copy->items_ = items_;
  return copy;
}

}  // namespace ParametrizedParser

std::unique_ptr<CommandLineParser> CreateCommandLineParser(const ParametrizedParser::Prefixes& prefixes,
                                                           const ParametrizedParser::ValueSeparators& separators,
                                                           const ParametrizedParser::Keywords& keywords) {
  return std::make_unique<Parser>(prefixes.Clone(), separators.Clone(), keywords.Clone());
}

// The stored object's normalisation must match the parser's keywords. Otherwise a name accepted
// case-insensitively would be stored as typed and later lookups would miss it. An Error thrown by
// Parse leaves this function, and the partly filled object is freed.
std::unique_ptr<CommandLine> ParseCommandLine(TokenEnumerator& tokens, CommandLineParser& parser) {
  std::unique_ptr<CommandLineHandler> line;
  if (parser.IsCaseSensitive())
    line = std::make_unique<CommandLineImpl<ParametrizedParser::KeywordTraits>>();
  else
    line = std::make_unique<CommandLineImpl<ParametrizedParser::CaseInsensitiveKeywordTraits>>();
  while (tokens.HasToken()) parser.Parse(tokens, *line);
  return line;
}

}  // namespace Common
