#pragma once
// Splits a text into tokens at separator strings, with an optional escape string that keeps
// the separator after it from splitting, and reports the pieces as events.

#include <set>

#include "core/common/strings.h"

namespace Core {

struct AnalyzerSettings {
  std::set<String> separators;  // ordered by UTF-16 code units; tried greatest first
  String escape;                // empty for none
};

// The receiver of the analysis events.
class TokenAnalyzer {
 public:
  virtual ~TokenAnalyzer() = default;
  virtual void BeginExpression() = 0;
  virtual void WriteSeparator(const String& separator) = 0;
  virtual void WriteToken(const String& token) = 0;
  virtual void EndExpression() = 0;

  // One analysis of the text; the receiver gets BeginExpression, the tokens and separators
  // in order, then EndExpression. Empty tokens are reported. Throws Common::Error 0xE60001 when
  // a separator is the empty string, after BeginExpression and before any token.
  static void Analyze(const String& text, const AnalyzerSettings& settings, TokenAnalyzer& receiver);
};

// Writes a copy of each token through an output iterator; ignores the other events.
template <typename OutputIterator>
class ExpressionWriter : public TokenAnalyzer {
 public:
  explicit ExpressionWriter(OutputIterator out) : out_(out) {}
  void BeginExpression() override {}
  void WriteSeparator(const String&) override {}
  void WriteToken(const String& token) override { *out_++ = token; }
  void EndExpression() override {}

 private:
  OutputIterator out_;
};

}  // namespace Core
