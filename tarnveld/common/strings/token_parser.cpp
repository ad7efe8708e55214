/*
 * Splits a text at separator strings by running a Scanner that reports each token and separator to
 * a state object. The state either forwards the events unchanged or, when an escape string is set,
 * rebuilds the tokens so that an escaped separator stays inside one token. Analyze builds the
 * state and hands it to a StatefulAnalyzer, which owns it and forwards events to it. Analyze then
 * calls BeginExpression, scans, and calls EndExpression, in that order. The escape state keeps its
 * buffer and flags across calls, so each state serves a single text.
 */
#include "tarnveld/common/strings/token_parser.h"

#include <memory>
#include <utility>

#include "core/common/error.h"

namespace Core {
namespace {

constexpr Common::SourceFile kSource{"tarnveld/common/strings/token_parser", 0x2879daded4de370dULL};

// Forwards every event to its target.
class TokenAnalyzerDelegate : public virtual TokenAnalyzer {
 public:
  explicit TokenAnalyzerDelegate(TokenAnalyzer& target) : target_(target) {}
  void BeginExpression() override { target_.BeginExpression(); }
  void WriteSeparator(const String& separator) override { target_.WriteSeparator(separator); }
  void WriteToken(const String& token) override { target_.WriteToken(token); }
  void EndExpression() override { target_.EndExpression(); }

 protected:
  TokenAnalyzer& target_;
};

// A filter with the separator set it wants the scanner to look for.
class TokenAnalyzerState : public virtual TokenAnalyzer {
 public:
  // TokenAnalyzer is a virtual base here and in TokenAnalyzerDelegate, so a state that derives
  // from both has one set of event methods; the delegate's forwarding handles any event the state
  // does not override.
  explicit TokenAnalyzerState(std::set<String> separators) : separators_(std::move(separators)) {}
  virtual std::set<String> GetScanSet() const = 0;

 protected:
  std::set<String> separators_;
};

// Passes the events through unchanged.
class AnalyzerRawState final : public TokenAnalyzerState, public TokenAnalyzerDelegate {
 public:
  AnalyzerRawState(std::set<String> separators, TokenAnalyzer& target)
      : TokenAnalyzerState(std::move(separators)), TokenAnalyzerDelegate(target) {}
  std::set<String> GetScanSet() const override { return separators_; }
};

// Joins an escaped separator (escape included) into the surrounding token.
class EscapementAwareState final : public TokenAnalyzerState, public TokenAnalyzerDelegate {
 public:
  EscapementAwareState(std::set<String> separators, String escape, TokenAnalyzer& target)
      : TokenAnalyzerState(std::move(separators)), TokenAnalyzerDelegate(target), escape_(std::move(escape)) {}

  // The escape is added to the scan set so the scanner reports it as a separator event, which
  // WriteSeparator intercepts. An escape that is also a separator is held once and never splits:
  // a,b with escape , stays one token.
  std::set<String> GetScanSet() const override {
    std::set<String> scan = separators_;
    scan.insert(escape_);
    return scan;
  }

  void WriteToken(const String& token) override {
    if (token.empty()) return;  // an empty piece leaves the escape pending
    // Pieces accumulate in buffer_ until an unescaped separator arrives, because only such a
    // separator marks a token boundary here.
    buffer_ += token;
    escapePending_ = false;
  }

  void WriteSeparator(const String& separator) override {
    lastSeparator_ = separator;
    seenSeparator_ = true;
    if (separator == escape_) {
      buffer_ += escape_;
      escapePending_ = !escapePending_;
    } else if (escapePending_) {
      buffer_ += separator;
      escapePending_ = false;
    } else {
      // An unescaped separator flushes buffer_ even when it is empty, which keeps the empty middle
      // token of a,,b.
      target_.WriteToken(buffer_);
      buffer_.clear();
      target_.WriteSeparator(separator);
    }
  }

  void EndExpression() override {
    // After a trailing separator the buffer is empty but seenSeparator_ is set, so a, still ends
    // with an empty token. Empty text writes no token, the same as in raw mode.
    if (!buffer_.empty() || seenSeparator_) target_.WriteToken(buffer_);
    target_.EndExpression();
  }

 private:
  String escape_;
  String buffer_;
  String lastSeparator_;
  bool seenSeparator_ = false;
  bool escapePending_ = false;
};

// Owns the current state and passes the events to it.
class StatefulAnalyzer final : public TokenAnalyzerDelegate {
 public:
  // The delegate base is bound to *state before state_ takes the pointer. Moving the pointer keeps
  // the pointee, so the reference stays valid while state_ owns it.
  explicit StatefulAnalyzer(std::unique_ptr<TokenAnalyzerState> state)
      : TokenAnalyzerDelegate(*state), state_(std::move(state)) {}
  TokenAnalyzerState& State() { return *state_; }

 private:
  std::unique_ptr<TokenAnalyzerState> state_;
};

// Finds the separators of the scan set in the text, longest first at each position.
class Scanner {
 public:
  // Both the text and the scan set are held by reference and must outlive the scanner. The checks
  // run here, so an invalid set throws before any token or separator event.
  Scanner(const String& text, const std::set<String>& scanSet, TokenAnalyzer& target)
      : text_(text), scanSet_(scanSet), target_(target) {
    // An empty separator would match at every position without advancing, so Step would never
    // reach the end.
    EnsureThereIsNoEmptyToken();
    EnsureThereIsAnyToken();
  }

  void Run() {
    while (Step()) {
    }
  }

 private:
  void EnsureThereIsNoEmptyToken() const {
    if (scanSet_.count(String()) != 0)
      throw Common::Error(0xE60001, Common::MessageId::EmptyTokensNotAllowed,
                          kSource.At("EnsureThereIsNoEmptyToken", 29));
  }
  void EnsureThereIsAnyToken() const {
    if (scanSet_.empty())
      throw Common::Error(0xE60002, Common::MessageId::EmptyTokenList, kSource.At("EnsureThereIsAnyToken", 35));
  }

  // One position; false once the text is done.
  bool Step() {
    if (position_ >= text_.size()) return false;
    const String* match = nullptr;
    // The set is ascending and is walked from its greatest member. Two separators that both match
    // at one position are a prefix and its extension, and the extension sorts greater, so the
    // first hit is the longest: ,, wins over , in a,,b.
    for (auto it = scanSet_.rbegin(); it != scanSet_.rend(); ++it) {
      // compare takes at most the characters that are left, so a separator running past the end of
      // the text compares unequal.
      if (text_.compare(position_, it->size(), *it) == 0) {
        match = &*it;
        break;
      }
    }
    if (match != nullptr) {
      target_.WriteToken(text_.substr(tokenStart_, position_ - tokenStart_));
      target_.WriteSeparator(*match);
      position_ += match->size();
      tokenStart_ = position_;
    } else {
      ++position_;
    }
    // The rest of the text from tokenStart_ is the last token. After a trailing separator it is
    // empty, so , alone gives an empty token, the separator, and another empty token.
    if (position_ >= text_.size()) target_.WriteToken(text_.substr(tokenStart_));
    return true;
  }

  const String& text_;
  const std::set<String>& scanSet_;
  TokenAnalyzer& target_;
  std::size_t position_ = 0;
  std::size_t tokenStart_ = 0;
};

}  // namespace

void TokenAnalyzer::Analyze(const String& text, const AnalyzerSettings& settings, TokenAnalyzer& receiver) {
  std::unique_ptr<TokenAnalyzerState> state;
  if (!settings.escape.empty())
    state = std::make_unique<EscapementAwareState>(settings.separators, settings.escape, receiver);
  else
    state = std::make_unique<AnalyzerRawState>(settings.separators, receiver);
  StatefulAnalyzer analyzer(std::move(state));
  analyzer.BeginExpression();
  const std::set<String> scanSet = analyzer.State().GetScanSet();
  // With nothing to scan for, the whole text becomes one token, even when empty, whereas the
  // scanner path emits nothing for empty text.
  if (scanSet.empty()) {
    analyzer.WriteToken(text);
  } else {
    Scanner scanner(text, scanSet, analyzer);
    scanner.Run();
  }
  analyzer.EndExpression();
}

}  // namespace Core
