/*
 * Stores the arguments the parser reports and answers the tool's queries about them. Positional
 * texts keep their order in a vector. Flag names go into a set, so a repeated flag is kept once.
 * Each named argument's values are appended under its name. The traits' Normalize decides whether
 * names are lower-cased before they are stored or looked up.
 */
#include "core/common/cmdline.h"

#include <unicode/unistr.h>

#include "core/common/assert.h"
#include "core/common/cmdline_impl.h"

namespace Common {

namespace ParametrizedParser {

// Converts the UTF-16 name to ICU text and lower-cases it in the default locale. If ICU marks the
// text as bogus before or after lower-casing, the name comes back unchanged.
String CaseInsensitiveKeywordTraits::Normalize(const String& name) {
  icu::UnicodeString text(name.data(), static_cast<int32_t>(name.size()));
  if (text.isBogus()) return name;
  text.toLower();
  if (text.isBogus()) return name;
  return String(text.getBuffer(), static_cast<std::size_t>(text.length()));
}

}  // namespace ParametrizedParser

std::uint32_t CommandLineHandler::GetPositionalCount() const {
  return static_cast<std::uint32_t>(positionalArgs_.size());
}

String CommandLineHandler::GetPositional(std::uint32_t index) const {
  if (!(index < positionalArgs_.size())) {
    OnAssertionFailed("index < PositionalArgs.size()", "core/common/cmdline", 78);
    return String();
  }
  return positionalArgs_[index];
}

bool CommandLineHandler::HasOption(const String& name) const { return options_.count(name) != 0; }

// The value list is empty for an unknown name, so both cases return the default. Otherwise the
// last value appended wins: "--x=1 --x=2" gives "2".
String CommandLineHandler::GetValue(const String& name, const String& defaultValue) const {
  auto it = namedArgs_.find(name);
  if (it == namedArgs_.end() || it->second.empty()) return defaultValue;
  return it->second.back();
}

std::vector<String> CommandLineHandler::GetValues(const String& name) const {
  auto it = namedArgs_.find(name);
  return it == namedArgs_.end() ? std::vector<String>() : it->second;
}

void CommandLineHandler::OnPositional(const String& text) { positionalArgs_.push_back(text); }

void CommandLineHandler::OnOption(const String& name) { options_.insert(name); }

void CommandLineHandler::OnNamedArgument(const String& name, const String& value) {
  namedArgs_[name].push_back(value);
}

// These explicit instantiations match the extern template declarations, so each variant of the
// normalising object is compiled only here.
template class CommandLineImpl<ParametrizedParser::KeywordTraits>;
template class CommandLineImpl<ParametrizedParser::CaseInsensitiveKeywordTraits>;

}  // namespace Common
