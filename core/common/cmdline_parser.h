#pragma once
// Classifies command-line tokens as positional arguments, flag options and named arguments.
// What marks an option, what separates a name from its value and which names are known
// come from three parameter objects.

#include <memory>
#include <set>

#include "core/common/cmdline.h"
#include "core/common/noncopyable.h"
#include "core/common/strings.h"
#include "core/common/token_enum.h"

namespace Common {

namespace ParametrizedParser {

class Prefixes : private NonCopyable {
 public:
  virtual ~Prefixes() = default;
  // Tries the prefixes from the greatest to the smallest; the first that starts the text
  // wins and rest receives what follows it.
  virtual bool StripPrefix(const String& text, String& rest) const = 0;
  virtual std::unique_ptr<Prefixes> Clone() const = 0;
};

class ValueSeparators : private NonCopyable {
 public:
  virtual ~ValueSeparators() = default;
  // Tries the separators from the greatest to the smallest; the first one found splits the
  // text at its first occurrence.
  virtual bool Split(const String& text, String& name, String& value) const = 0;
  virtual std::unique_ptr<ValueSeparators> Clone() const = 0;
};

class Keywords : private NonCopyable {
 public:
  virtual ~Keywords() = default;
  virtual bool IsOption(const String& name) const = 0;
  virtual bool IsNamedArgument(const String& name) const = 0;
  virtual std::unique_ptr<Keywords> Clone() const = 0;
  virtual bool IsCaseSensitive() const = 0;
};

// An ordered set of texts (by UTF-16 code units), filled by the caller.
class Items {
 public:
  void Add(const String& item) { items_.insert(item); }

 protected:
  std::set<String> items_;
};

class PrefixBuilder final : public Prefixes, private Items {
 public:
  using Items::Add;
  bool StripPrefix(const String& text, String& rest) const override;
  std::unique_ptr<Prefixes> Clone() const override;
};

class ValueSeparatorBuilder final : public ValueSeparators, private Items {
 public:
  using Items::Add;
  bool Split(const String& text, String& name, String& value) const override;
  std::unique_ptr<ValueSeparators> Clone() const override;
};

template <typename Traits>
class KeywordsBuilder final : public Keywords, private Traits {
 public:
  void AddOption(const String& name) { options_.insert(Traits::Normalize(name)); }
  void AddNamedArgument(const String& name) { namedArgs_.insert(Traits::Normalize(name)); }

  bool IsOption(const String& name) const override { return options_.count(Traits::Normalize(name)) != 0; }
  bool IsNamedArgument(const String& name) const override {
    return namedArgs_.count(Traits::Normalize(name)) != 0;
  }
  std::unique_ptr<Keywords> Clone() const override {
    auto copy = std::make_unique<KeywordsBuilder>();
    copy->options_ = options_;
    copy->namedArgs_ = namedArgs_;
    return copy;
  }
  bool IsCaseSensitive() const override { return Traits::kCaseSensitive; }

 private:
  std::set<String> options_;
  std::set<String> namedArgs_;
};

}  // namespace ParametrizedParser

class CommandLineParser : private NonCopyable {
 public:
  virtual ~CommandLineParser() = default;
  // Classifies the current token, reports it to the handler and advances the enumerator.
  // An unknown name throws Common::Error 0xA and leaves the enumerator on the token.
  virtual void Parse(TokenEnumerator& tokens, CommandLineArgumentHandler& handler) = 0;
  virtual bool IsCaseSensitive() const = 0;
};

// A parser holding clones of the three parameter objects.
std::unique_ptr<CommandLineParser> CreateCommandLineParser(const ParametrizedParser::Prefixes& prefixes,
                                                           const ParametrizedParser::ValueSeparators& separators,
                                                           const ParametrizedParser::Keywords& keywords);

// Parses every remaining token into a new command-line object (case-insensitive when the
// parser's keywords are).
std::unique_ptr<CommandLine> ParseCommandLine(TokenEnumerator& tokens, CommandLineParser& parser);

}  // namespace Common
