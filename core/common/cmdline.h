#pragma once
// The parsed command line: positional arguments, flag options and named arguments.

#include <cstdint>
#include <vector>

#include "core/common/noncopyable.h"
#include "core/common/strings.h"

namespace Common {

// What the tool queries after parsing.
class CommandLine : private NonCopyable {
 public:
  virtual ~CommandLine() = default;
  virtual std::uint32_t GetPositionalCount() const = 0;
  // The index must be below the count; otherwise an assertion is reported and the text is empty.
  virtual String GetPositional(std::uint32_t index) const = 0;
  virtual bool HasOption(const String& name) const = 0;
  // The value of the last occurrence of the named argument, or the default.
  virtual String GetValue(const String& name, const String& defaultValue) const = 0;
  // Every value of the named argument in the order given.
  virtual std::vector<String> GetValues(const String& name) const = 0;
};

// What the parser feeds.
class CommandLineArgumentHandler : private NonCopyable {
 public:
  virtual ~CommandLineArgumentHandler() = default;
  virtual void OnPositional(const String& text) = 0;
  virtual void OnOption(const String& name) = 0;
  virtual void OnNamedArgument(const String& name, const String& value) = 0;
};

namespace ParametrizedParser {

// Keywords compared exactly.
struct KeywordTraits {
  static constexpr bool kCaseSensitive = true;
  static String Normalize(const String& name) { return name; }
};

// Keywords compared after lower-casing (ICU, default locale).
struct CaseInsensitiveKeywordTraits {
  static constexpr bool kCaseSensitive = false;
  // The lower-case form; the text unchanged when ICU cannot represent it.
  static String Normalize(const String& name);
};

}  // namespace ParametrizedParser

}  // namespace Common
