#pragma once
// The command-line object behind Common::CommandLine (used by the parser and its tests).

#include <map>
#include <set>
#include <vector>

#include "core/common/cmdline.h"

namespace Common {

// Stores what the parser reports and answers the queries; names are used as given.
class CommandLineHandler : public CommandLine, public CommandLineArgumentHandler {
 public:
  std::uint32_t GetPositionalCount() const override;
  String GetPositional(std::uint32_t index) const override;
  bool HasOption(const String& name) const override;
  String GetValue(const String& name, const String& defaultValue) const override;
  std::vector<String> GetValues(const String& name) const override;

  void OnPositional(const String& text) override;
  void OnOption(const String& name) override;
  void OnNamedArgument(const String& name, const String& value) override;

 private:
  std::vector<String> positionalArgs_;
  std::set<String> options_;
  std::map<String, std::vector<String>> namedArgs_;
};

// Normalises every option and argument name through the traits before storing and lookup.
template <typename Traits>
class CommandLineImpl final : public CommandLineHandler, private Traits {
 public:
  bool HasOption(const String& name) const override {
    return CommandLineHandler::HasOption(Traits::Normalize(name));
  }
  String GetValue(const String& name, const String& defaultValue) const override {
    return CommandLineHandler::GetValue(Traits::Normalize(name), defaultValue);
  }
  std::vector<String> GetValues(const String& name) const override {
    return CommandLineHandler::GetValues(Traits::Normalize(name));
  }
  void OnOption(const String& name) override { CommandLineHandler::OnOption(Traits::Normalize(name)); }
  void OnNamedArgument(const String& name, const String& value) override {
    CommandLineHandler::OnNamedArgument(Traits::Normalize(name), value);
  }
};

extern template class CommandLineImpl<ParametrizedParser::KeywordTraits>;
extern template class CommandLineImpl<ParametrizedParser::CaseInsensitiveKeywordTraits>;

}  // namespace Common
