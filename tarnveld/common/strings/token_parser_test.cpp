/*
 * Checks TokenAnalyzer::Analyze by recording every event it sends. A table of cases covers raw and
 * escape modes, the ExpressionWriter test keeps only the tokens, and the last test checks the
 * error thrown for an empty separator.
 */
#include "tarnveld/common/strings/token_parser.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "core/common/error.h"

namespace Core {
namespace {

// Records every event as one line: "<", "T:text", "S:sep", ">".
class Recorder : public TokenAnalyzer {
 public:
  // Turning each event into one string lets a whole run be compared as a single vector.
  void BeginExpression() override { events.push_back(u"<"); }
  void WriteSeparator(const String& s) override { events.push_back(u"S:" + s); }
  void WriteToken(const String& t) override { events.push_back(u"T:" + t); }
  void EndExpression() override { events.push_back(u">"); }
  std::vector<String> events;
};

// Any exception from Analyze passes through to the caller, and the recorded events are then lost.
std::vector<String> Events(const String& text, std::set<String> separators, const String& escape) {
  Recorder r;
  TokenAnalyzer::Analyze(text, AnalyzerSettings{std::move(separators), escape}, r);
  return r.events;
}

TEST(TokenAnalyzer, SeparatorsAndEscapes) {
  struct Case {
    const char* name;
    String text;
    std::set<String> separators;
    String escape;
    std::vector<String> events;
  };
  // With separators, empty text yields no token. Without separators it yields one empty token,
  // because Analyze then skips the scanner.
  const std::vector<Case> cases = {
      {"empty text gives no token", u"", {u","}, u"", {u"<", u">"}},
      {"no separator in text", u"1 2", {u","}, u"", {u"<", u"T:1 2", u">"}},
      {"empty token between separators", u"a,,b", {u","}, u"", {u"<", u"T:a", u"S:,", u"T:", u"S:,", u"T:b", u">"}},
      {"trailing separator", u"a,", {u","}, u"", {u"<", u"T:a", u"S:,", u"T:", u">"}},
      {"leading separator", u",a", {u","}, u"", {u"<", u"T:", u"S:,", u"T:a", u">"}},
      {"lone separator", u",", {u","}, u"", {u"<", u"T:", u"S:,", u"T:", u">"}},
      {"longest separator first", u"a,,b", {u",", u",,"}, u"", {u"<", u"T:a", u"S:,,", u"T:b", u">"}},
      {"multi-character separators", u"1;2, 3", {u";", u", "}, u"", {u"<", u"T:1", u"S:;", u"T:2", u"S:, ", u"T:3", u">"}},
      {"no separators: one token", u"a,b", {}, u"", {u"<", u"T:a,b", u">"}},
      {"no separators, empty text: one empty token", u"", {}, u"", {u"<", u"T:", u">"}},
      {"escaped separator stays in the token", u"a\\,b", {u","}, u"\\", {u"<", u"T:a\\,b", u">"}},
      {"two escapes cancel", u"a\\\\,b", {u","}, u"\\", {u"<", u"T:a\\\\", u"S:,", u"T:b", u">"}},
      {"escape at the end is kept", u"a,b\\", {u","}, u"\\", {u"<", u"T:a", u"S:,", u"T:b\\", u">"}},
      {"escape mode keeps empty tokens", u"a,,b", {u","}, u"\\", {u"<", u"T:a", u"S:,", u"T:", u"S:,", u"T:b", u">"}},
      {"escape mode, empty text", u"", {u","}, u"\\", {u"<", u">"}},
      {"escape mode without separators", u"a\\b", {}, u"\\", {u"<", u"T:a\\b", u">"}},
      {"escape equal to a separator", u"a,b", {u","}, u",", {u"<", u"T:a,b", u">"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Events(c.text, c.separators, c.escape), c.events);
  }
}

TEST(TokenAnalyzer, ExpressionWriterCollectsTokens) {
  std::vector<String> tokens;
  ExpressionWriter<std::back_insert_iterator<std::vector<String>>> writer(std::back_inserter(tokens));
  // ExpressionWriter drops the separators, so the token between the two adjacent commas appears as
  // an empty string in the list.
  TokenAnalyzer::Analyze(u"1,2,,10", AnalyzerSettings{{u","}, u""}, writer);
  EXPECT_EQ(tokens, (std::vector<String>{u"1", u"2", u"", u"10"}));
}

TEST(TokenAnalyzer, EmptySeparatorIsRefused) {
  // Escape mode must refuse too, because its scan set still contains the empty separator alongside
  // the added escape.
  for (const String& escape : {String(), String(u"\\")}) {
    SCOPED_TRACE(escape.size());
    Recorder r;
    try {
      // The Scanner constructor throws after BeginExpression, and EndExpression is never reached.
      TokenAnalyzer::Analyze(u"a,b", AnalyzerSettings{{u"", u","}, escape}, r);
      FAIL() << "no exception";
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.GetCode(), 0xE60001u);
      EXPECT_EQ(e.GetText(), u"Empty tokens are not allowed.");
      // This id is 0x1D above kSource's id in the parser, and 0x1D is the 29 that
      // EnsureThereIsNoEmptyToken passes to At, so changing either value breaks this check.
      EXPECT_EQ(e.GetHead()->location.id, 0x2879daded4de372aULL);
      EXPECT_STREQ(e.GetHead()->location.path, "tarnveld/common/strings/token_parser");
    }
    // Only the start was reported.
    EXPECT_EQ(r.events, std::vector<String>{u"<"});
  }
}

}  // namespace
}  // namespace Core
