/*
 * Loads an XML document from an xml_input into an xml_node tree. LoadXmlDocument lets
 * xml_text_tokenizer read the first bytes. On the binary magic it hands the same input to
 * ReadBinaryXml through a binary_reader; otherwise ReadElementBody pulls tokens recursively,
 * filling each node's attributes, text pieces and children. The tokenizer is a mode-driven state
 * machine over a sliding buffer. It decodes strict UTF-8 into UTF-16 text tokens, resolves
 * character and predefined references, and collapses whitespace unless xml:space is "preserve". It
 * also skips comments, processing instructions and the doctype. MakeXmlParseError builds an error
 * node carrying a failure's line and column.
 */
#include "core/xml/simple_reader.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/common/messages.h"
#include "core/xml/binary.h"

namespace {

// End is produced only when a byte is refused at the sentinel after the data; BinaryMagic is
// produced only at document start.
enum class TokenKind { End, Error, StartTag, TagEnd, EmptyElementEnd, EndTag, AttributeName, ValueStart, Text, BinaryMagic };
enum class Mode { DocumentStart, Content, Tag, DoubleQuoted, SingleQuoted, CData, Comment, ProcessingInstruction, Doctype };
// None means text was just emitted and the next whitespace run becomes Pending. Pending means one
// space is inserted before the next text. Suppressed drops whitespace, as after a start tag or an
// opening or closing quote.
enum class Space { None, Pending, Suppressed };

// Names are ASCII only, so bytes of 0x80 and above never start or continue a name.
bool IsNameStart(int c) { return c == ':' || c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsNameChar(int c) { return IsNameStart(c) || c == '-' || c == '.' || (c >= '0' && c <= '9'); }
bool IsSpace(int c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }
// The c >= 0 test keeps the -1 returned past the data from counting as a control; the 0 sentinel
// does count, which ends most modes.
bool IsControl(int c) { return c >= 0 && (c <= 0x08 || c == 0x0B || c == 0x0C || (c >= 0x0E && c <= 0x1F)); }

// Splits the input into tokens. The buffer holds the bytes from the start of the current
// token (the mark) to the end of what was read; the line and column are those of the mark.
class xml_text_tokenizer {
 public:
  explicit xml_text_tokenizer(xml_input& input) : input_(input) {}

  TokenKind NextToken();
  TokenKind Kind() const { return kind_; }
  const std::string& Name() const { return name_; }
  const String& Text() const { return text_; }
  std::uint32_t Line() const { return line_; }
  std::uint32_t Column() const { return column_; }
  // This changes how following whitespace in content is tokenized; ReadElementBody restores the
  // parent's setting after each child.
  void SetPreserve(bool preserve) { preserve_ = preserve; }

 private:
  // The byte at the index, or -1 past the buffered data.
  int At(std::size_t i) const { return i < buffer_.size() ? buffer_[i] : -1; }
  // The byte at the cursor, reading more when the cursor has reached the end of the buffer.
  int Current() {
    // When the data is exhausted this still returns the 0 sentinel once and -1 after it.
    if (cur_ >= buffer_.size()) Refill();
    return At(cur_);
  }
  bool Refill();
  void Ensure(std::size_t lookAhead) {
    // Reads until lookAhead bytes follow the cursor or the data ends; the sentinel counts as a
    // buffered byte.
    while (buffer_.size() - cur_ < lookAhead && Refill()) {
    }
  }
  bool LookingAt(const char* text) const {
    // Only buffered bytes are compared, so callers call Ensure with at least the pattern's length
    // first.
    for (std::size_t i = 0; text[i] != 0; ++i)
      if (At(cur_ + i) != static_cast<unsigned char>(text[i])) return false;
    return true;
  }
  void MoveMark(std::size_t to);
  // The error token, or the end token when the refused byte is the sentinel after the data.
  TokenKind Fail(std::size_t at) {
    // The sentinel is the last buffer byte once endOfData_ is set. For example, after "</a>" the
    // Content mode sees the 0 sentinel as a control, and the result is End rather than Error.
    const bool sentinel = endOfData_ && at + 1 == buffer_.size();
    return kind_ = sentinel ? TokenKind::End : TokenKind::Error;
  }
  TokenKind EmitText() {
    // A pending run of whitespace becomes a single space in front of this text, and None lets the
    // next run be collapsed again.
    if (space_ == Space::Pending) text_.insert(text_.begin(), u' ');
    space_ = Space::None;
    return kind_ = TokenKind::Text;
  }
  // Reads a name starting at the cursor into name_.
  void ReadName() {
    // The position is kept relative to the mark because Current may refill, which erases bytes
    // before the mark and shifts cur_.
    const std::size_t offset = cur_ - mark_;
    while (IsNameChar(Current())) ++cur_;
    name_.assign(reinterpret_cast<const char*>(buffer_.data()) + mark_ + offset, cur_ - mark_ - offset);
  }
  bool TakeText(std::size_t begin, std::size_t end);
  TokenKind Reference();
  TokenKind TextRun(int quote);

  xml_input& input_;
  // This holds the bytes from mark_ to the end of what was read, followed by a 0 sentinel once
  // endOfData_ is set.
  std::vector<std::uint8_t> buffer_;
  std::size_t mark_ = 0;
  std::size_t cur_ = 0;
  bool endOfData_ = false;
  // line_ starts at 1 and column_ at 0; LoadXmlDocument adds 1 to the column it reports.
  std::uint32_t line_ = 1;
  std::uint32_t column_ = 0;
  Mode mode_ = Mode::DocumentStart;
  Space space_ = Space::Suppressed;
  bool preserve_ = false;
  // End is sticky: once it is reached, NextToken returns it without reading.
  TokenKind kind_ = TokenKind::Error;
  std::string name_;
  String text_;
};

bool xml_text_tokenizer::Refill() {
  // This returns true even when nothing was read, because a sentinel was appended; only later
  // calls return false.
  if (endOfData_) return false;
  if (mark_ != 0) {
    // Dropping the bytes before the mark invalidates absolute indexes, so positions inside a token
    // are always taken relative to mark_.
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(mark_));
    cur_ -= mark_;
    mark_ = 0;
  }
  // The first reads stop right after a binary magic, where the binary reader goes on.
  const std::size_t want = mode_ == Mode::DocumentStart ? 4 - std::min<std::size_t>(buffer_.size(), 3) : 32768;
  const std::size_t old = buffer_.size();
  buffer_.resize(old + want);
  std::size_t got = 0;
  input_.Read(buffer_.data() + old, want, got);
  // A count larger than requested is treated as nothing read, which ends the data.
  if (got > want) got = 0;
  buffer_.resize(old + got);
  if (got == 0) {
    endOfData_ = true;
    // A single 0 byte marks the end; Fail and the control checks of each mode recognise it.
    buffer_.push_back(0);
  }
  return true;
}

void xml_text_tokenizer::MoveMark(std::size_t to) {
  for (std::size_t i = mark_; i < to; ++i) {
    const std::uint8_t c = buffer_[i];
    if (c == '\t') {
      // A tab advances to the next multiple of 8: column 0 becomes 8, and column 10 becomes (10 |
      // 7) + 1 = 16.
      column_ = (column_ | 7) + 1;
    } else if (c == '\n') {
      ++line_;
      column_ = 0;
    } else {
      // Columns count bytes, so a two-byte UTF-8 character advances the column by 2.
      ++column_;
    }
  }
  mark_ = to;
}

// Decodes the bytes as strict UTF-8 onto the token text. On a byte or sequence that is not
// accepted, the mark moves to it and the result is false.
bool xml_text_tokenizer::TakeText(std::size_t begin, std::size_t end) {
  const std::uint8_t* p = buffer_.data();
  std::size_t i = begin;
  auto bad = [&](std::size_t at) {
    // Moving the mark to the bad byte makes LoadXmlDocument report that byte's line and column.
    MoveMark(at);
    return false;
  };
  // The check is bounded by end, so a sequence cut off at the end of the run is refused rather
  // than read past it.
  auto cont = [&](std::size_t at, unsigned lo, unsigned hi) { return at < end && p[at] >= lo && p[at] <= hi; };
  while (i < end) {
    const unsigned c = p[i];
    if (c < 0x80) {
      // C0 controls other than tab, LF and CR are refused, including the 0 sentinel.
      if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return bad(i);
      text_.push_back(static_cast<char16_t>(c));
      ++i;
      continue;
    }
    std::uint32_t cp;
    // Lead bytes 0xC0 and 0xC1 are excluded, so two-byte forms cannot be overlong.
    if (c >= 0xC2 && c <= 0xDF) {
      if (!cont(i + 1, 0x80, 0xBF)) return bad(i);
      cp = ((c & 0x1F) << 6) | (p[i + 1] & 0x3F);
      i += 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      // After 0xE0 the second byte must be at least 0xA0, which refuses overlong forms. After 0xED
      // it must be at most 0x9F, which keeps out surrogates D800 to DFFF.
      const unsigned lo = c == 0xE0 ? 0xA0 : 0x80;
      const unsigned hi = c == 0xED ? 0x9F : 0xBF;
      if (!cont(i + 1, lo, hi) || !cont(i + 2, 0x80, 0xBF)) return bad(i);
      cp = ((c & 0x0F) << 12) | ((p[i + 1] & 0x3F) << 6) | (p[i + 2] & 0x3F);
      if (cp == 0xFFFE || cp == 0xFFFF) return bad(i);
      i += 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      // After 0xF0 the second byte must be at least 0x90, which refuses overlong forms. After 0xF4
      // it must be at most 0x8F, which caps the code point at 0x10FFFF.
      const unsigned lo = c == 0xF0 ? 0x90 : 0x80;
      const unsigned hi = c == 0xF4 ? 0x8F : 0xBF;
      if (!cont(i + 1, lo, hi) || !cont(i + 2, 0x80, 0xBF) || !cont(i + 3, 0x80, 0xBF)) return bad(i);
      cp = ((c & 0x07) << 18) | ((p[i + 1] & 0x3F) << 12) | ((p[i + 2] & 0x3F) << 6) | (p[i + 3] & 0x3F);
      i += 4;
    } else {
      return bad(i);
    }
    if (cp >= 0x10000) {
      // For example, U+1F600 minus 0x10000 is 0xF600; 0xF600 >> 10 is 0x3D, giving D83D, and the
      // low ten bits 0x200 give DE00.
      cp -= 0x10000;
      text_.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      text_.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      text_.push_back(static_cast<char16_t>(cp));
    }
  }
  return true;
}

// A reference at the cursor ("&"); its character is a text token.
TokenKind xml_text_tokenizer::Reference() {
  ++cur_;
  std::uint32_t cp = 0;
  // Numeric references are decimal, or hexadecimal after a lowercase 'x'.
  if (Current() == '#') {
    ++cur_;
    std::uint32_t base = 10;
    if (Current() == 'x') {
      base = 16;
      ++cur_;
    }
    std::size_t digits = 0;
    for (;; ++cur_, ++digits) {
      const int c = Current();
      int d = -1;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
      if (d < 0) break;
      cp = cp * base + static_cast<std::uint32_t>(d);
      // Once cp is clamped to 0x110000, the next step is at most 0x110000 * 16 = 0x1100000, so any
      // number of digits fits in 32 bits.
      if (cp > 0x10FFFF) cp = 0x110000;  // stays out of range, never wraps
    }
    // For example, "&#;" or a reference without ';' fails at the byte where the cursor stopped.
    if (digits == 0 || Current() != ';') return Fail(cur_);
    // Code point 0 and surrogates would corrupt the text; XML refuses them too.
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kind_ = TokenKind::Error;
  } else {
    static const struct {
      const char* name;
      char16_t ch;
    } kEntities[] = {{"amp", u'&'}, {"lt", u'<'}, {"gt", u'>'}, {"quot", u'"'}, {"apos", u'\''}};
    // At most 8 name bytes are read, relative to the mark, because Current may refill and shift
    // the buffer.
    const std::size_t offset = cur_ - mark_;
    while (IsNameChar(Current()) && cur_ - mark_ - offset < 8) ++cur_;
    const std::size_t length = cur_ - mark_ - offset;
    const char* name = reinterpret_cast<const char*>(buffer_.data()) + mark_ + offset;
    bool found = false;
    for (const auto& e : kEntities) {
      // Only the five predefined entities are known; any other name fails.
      if (std::strlen(e.name) == length && std::memcmp(e.name, name, length) == 0) {
        cp = e.ch;
        found = true;
      }
    }
    if (!found || Current() != ';') return Fail(cur_);
  }
  // This skips the ';'.
  ++cur_;
  if (cp >= 0x10000) {
    text_.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
    text_.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
  } else {
    text_.push_back(static_cast<char16_t>(cp));
  }
  return EmitText();
}

// A run of character data in content (quote 0) or in a value, decoded into a text token.
TokenKind xml_text_tokenizer::TextRun(int quote) {
  for (;;) {
    const int c = Current();
    // Whitespace stops the run so that the mode's collapsing logic handles it. Stopping at
    // controls and at -1 also ends the run at the sentinel.
    if (c < 0 || IsSpace(c) || IsControl(c) || c == '&' || c == '<' || c == quote) break;
    ++cur_;
  }
  // The bytes are taken from mark_ and cur_ after the loop, so refills during the loop are already
  // accounted for.
  if (!TakeText(mark_, cur_)) return kind_ = TokenKind::Error;
  return EmitText();
}

TokenKind xml_text_tokenizer::NextToken() {
  if (kind_ == TokenKind::End) return kind_;
  name_.clear();
  text_.clear();
  for (;;) {
    // Marking here makes skipped comments and whitespace advance the line and column, so they
    // describe the start of the next token.
    MoveMark(cur_);
    switch (mode_) {
      case Mode::DocumentStart: {
        Ensure(4);
        // The mode changes before anything else, so later refills ask for 32768 bytes, while cur_
        // stays right after the magic.
        mode_ = Mode::Content;
        if (LookingAt("BXML")) {
          cur_ += 4;
          return kind_ = TokenKind::BinaryMagic;
        }
        // A UTF-8 byte order mark is skipped; it is only looked for at document start.
        if (LookingAt("\xEF\xBB\xBF")) cur_ += 3;
        continue;
      }

      case Mode::Content: {
        // The 10 bytes cover the longest lookahead here: "<!DOCTYPE" plus the whitespace byte that
        // must follow it.
        Ensure(10);
        const int c = At(cur_);
        if (IsSpace(c)) {
          while (IsSpace(Current())) ++cur_;
          // With preserve set, each whitespace run is a text token kept verbatim.
          if (preserve_) {
            TakeText(mark_, cur_);
            return EmitText();
          }
          // Under Suppressed the run is dropped, as at the start of an element's content.
          if (space_ == Space::None) space_ = Space::Pending;
          continue;
        }
        if (c == '&') return Reference();
        if (c == '<') {
          const int next = At(cur_ + 1);
          if (LookingAt("<!--")) {
            cur_ += 4;
            mode_ = Mode::Comment;
            continue;
          }
          if (LookingAt("<!DOCTYPE") && IsSpace(At(cur_ + 9))) {
            cur_ += 10;
            mode_ = Mode::Doctype;
            continue;
          }
          if (LookingAt("<![CDATA[")) {
            // A pending space is emitted first as its own token; the next call returns here with
            // space_ None and enters the section.
            if (space_ == Space::Pending) return EmitText();
            cur_ += 9;
            space_ = Space::None;
            mode_ = Mode::CData;
            continue;
          }
          if (next == '/' && IsNameStart(At(cur_ + 2))) {
            cur_ += 2;
            ReadName();
            mode_ = Mode::Tag;
            // A space pending before an end tag is discarded by setting None, while whitespace
            // after the end tag can become pending again.
            space_ = Space::None;
            return kind_ = TokenKind::EndTag;
          }
          if (IsNameStart(next)) {
            if (space_ == Space::Pending) return EmitText();
            ++cur_;
            ReadName();
            mode_ = Mode::Tag;
            // Suppressed drops whitespace at the start of the new element's content.
            space_ = Space::Suppressed;
            return kind_ = TokenKind::StartTag;
          }
          if (next == '?') {
            cur_ += 2;
            mode_ = Mode::ProcessingInstruction;
            continue;
          }
          // Any other "<" sequence, such as "<!" followed by something else, is refused.
          return Fail(cur_);
        }
        if (IsControl(c)) return Fail(cur_);
        return TextRun(0);
      }

      case Mode::Tag: {
        // Two bytes are needed to see "/>".
        Ensure(2);
        const int c = At(cur_);
        if (IsSpace(c)) {
          ++cur_;
          continue;
        }
        if (c == '/') {
          // The failure is placed on the byte after '/', which must be '>'.
          if (At(cur_ + 1) != '>') return Fail(cur_ + 1);
          cur_ += 2;
          mode_ = Mode::Content;
          space_ = Space::None;
          return kind_ = TokenKind::EmptyElementEnd;
        }
        if (IsNameStart(c)) {
          ReadName();
          return kind_ = TokenKind::AttributeName;
        }
        if (c == '=') {
          ++cur_;
          while (IsSpace(Current())) ++cur_;
          const int q = Current();
          if (q != '"' && q != '\'') return Fail(cur_);
          ++cur_;
          mode_ = q == '"' ? Mode::DoubleQuoted : Mode::SingleQuoted;
          // Leading whitespace of the value is dropped.
          space_ = Space::Suppressed;
          return kind_ = TokenKind::ValueStart;
        }
        if (c == '>') {
          ++cur_;
          mode_ = Mode::Content;
          return kind_ = TokenKind::TagEnd;
        }
        return Fail(cur_);
      }

      case Mode::DoubleQuoted:
      case Mode::SingleQuoted: {
        Ensure(6);
        const int quote = mode_ == Mode::DoubleQuoted ? '"' : '\'';
        const int c = At(cur_);
        // Whitespace in values collapses like content: for example, "  a \t b  " yields "a b",
        // because leading whitespace is suppressed and the closing quote drops a pending space.
        if (IsSpace(c)) {
          ++cur_;
          if (space_ == Space::None) space_ = Space::Pending;
          continue;
        }
        if (c == quote) {
          ++cur_;
          mode_ = Mode::Tag;
          space_ = Space::Suppressed;
          continue;
        }
        if (c == '&') return Reference();
        // A raw '<' or a control byte inside a value is refused; the sentinel therefore ends an
        // unterminated value.
        if (c == '<' || IsControl(c)) return Fail(cur_);
        return TextRun(quote);
      }

      case Mode::CData: {
        Ensure(3);
        const int c = At(cur_);
        // Inside CDATA, a tab or LF is a one-character token kept regardless of xml:space, and CR
        // is dropped.
        if (c == '\t' || c == '\n') {
          ++cur_;
          text_.push_back(static_cast<char16_t>(c));
          return EmitText();
        }
        if (c == '\r') {
          ++cur_;
          continue;
        }
        if (c == ']') {
          if (LookingAt("]]>")) {
            cur_ += 3;
            mode_ = Mode::Content;
            // The closing "]]>" yields an empty text token, which adds nothing to the element's
            // text.
            return EmitText();
          }
          ++cur_;
          // A ']' that does not start "]]>" is emitted alone, so the run loop below can stop at
          // every ']'.
          text_.push_back(u']');
          return EmitText();
        }
        if (c < 0x20) return Fail(cur_);
        while (Current() >= 0x20 && At(cur_) != ']') ++cur_;
        if (!TakeText(mark_, cur_)) return kind_ = TokenKind::Error;
        return EmitText();
      }

      case Mode::Comment: {
        Ensure(3);
        if (LookingAt("-->")) {
          cur_ += 3;
          mode_ = Mode::Content;
          continue;
        }
        // Control bytes, including the sentinel, end an unclosed comment.
        if (IsControl(At(cur_))) return Fail(cur_);
        ++cur_;
        continue;
      }

      case Mode::ProcessingInstruction: {
        Ensure(2);
        if (LookingAt("?>")) {
          cur_ += 2;
          mode_ = Mode::Content;
          continue;
        }
        if (IsControl(At(cur_))) return Fail(cur_);
        ++cur_;
        continue;
      }

      case Mode::Doctype: {
        Ensure(1);
        const int c = At(cur_);
        if (c == '>') {
          ++cur_;
          mode_ = Mode::Content;
          continue;
        }
        // An internal subset ("[") is refused; otherwise the doctype is skipped up to the first
        // '>'.
        if (c == '[' || IsControl(c)) return Fail(cur_);
        ++cur_;
        continue;
      }
    }
  }
}

// Reads the rest of an element whose start tag has been read, up to and including the token
// after its end. preserve is the xml:space setting it inherits.
bool ReadElementBody(xml_text_tokenizer& reader, xml_node* node, bool preserve, int depth) {
  // On entry, the reader's current token is the one after the start tag's name.
  for (bool inStartTag = true; inStartTag;) {
    switch (reader.Kind()) {
      case TokenKind::AttributeName: {
        std::string name = reader.Name();
        // A repeated attribute name refuses the whole document.
        if (node->Attributes.count(name) != 0) return false;
        if (reader.NextToken() != TokenKind::ValueStart) return false;
        String value;
        while (reader.NextToken() == TokenKind::Text) value += reader.Text();
        if (name == "xml:space" && value == u"preserve") {
          // The tokenizer switches at once, so this element's content is read with whitespace
          // preserved, and preserve is passed on to its children.
          reader.SetPreserve(true);
          preserve = true;
        }
        node->Attributes.emplace(std::move(name), std::move(value));
        break;
      }
      case TokenKind::EmptyElementEnd:
        // This advances to the parent's next token before returning.
        reader.NextToken();
        return true;
      case TokenKind::TagEnd:
        reader.NextToken();
        inStartTag = false;
        break;
      default:
        return false;
    }
  }
  for (;;) {
    switch (reader.Kind()) {
      case TokenKind::Text:
        // New text always goes to the last piece, which follows the most recent child.
        node->Text.back() += reader.Text();
        reader.NextToken();
        break;
      case TokenKind::StartTag: {
        // The root is read at depth 1, so at most kMaxXmlDepth elements can be nested. This also
        // bounds the recursion.
        if (depth >= kMaxXmlDepth) return false;
        auto child = std::make_unique<xml_node>(reader.Name());
        // With n children there are n + 1 text pieces, so inserting at position n + 1 appends the
        // child and a new empty piece after it. If this throws, the unique_ptr frees the child.
        node->InsertChild(node->Text.size(), child.get());
        // From here the node owns the child, so a failure below leaves the partial child in the
        // tree for the caller to see.
        xml_node* raw = child.release();
        reader.NextToken();
        if (!ReadElementBody(reader, raw, preserve, depth + 1)) return false;
        // The token after the child was read under the child's setting.
        reader.SetPreserve(preserve);
        break;
      }
      case TokenKind::EndTag:
        // The end tag must name this element and be followed by '>'.
        if (reader.Name() != node->Name) return false;
        if (reader.NextToken() != TokenKind::TagEnd) return false;
        reader.NextToken();
        return true;
      default:
        return false;
    }
  }
}

// The parse error: the catalogue text (or a copy of it) and the line and column.
constexpr std::size_t kLineOffset = Common::kErrorNodeTextHeader;
// The line and column are two 32-bit fields after the error node header; any copied text follows
// them.
constexpr std::size_t kColumnOffset = kLineOffset + 4;
constexpr std::size_t kInlineTextOffset = kColumnOffset + 4;

std::uint32_t ReadU32(const Common::ErrorNode* node, std::size_t offset) {
  std::uint32_t v;
  // memcpy reads the field without assuming its alignment.
  std::memcpy(&v, reinterpret_cast<const char*>(node) + offset, sizeof v);
  return v;
}

std::uint64_t ParseNodeNumber(const Common::ErrorNode* node, const char* name) {
  if (name == nullptr) return 0;
  // Only "line" and "column" are numeric fields; any other name gives 0.
  if (std::strcmp(name, "line") == 0) return ReadU32(node, kLineOffset);
  if (std::strcmp(name, "column") == 0) return ReadU32(node, kColumnOffset);
  return 0;
}

const char* ParseNodeAscii(const Common::ErrorNode*, const char* name) {
  // Only "$module" has an ASCII value, taken from Common::ModuleName.
  return name != nullptr && std::strcmp(name, "$module") == 0 ? Common::ModuleName() : nullptr;
}
const char16_t* ParseNodeWide(const Common::ErrorNode*, const char*) { return nullptr; }
// These names list the three fields the accessors above answer.
const char* ParseNodeNames(const Common::ErrorNode*) { return "line,column,$module"; }

constexpr Common::ErrorNodeOps kParseNodeOps{Common::Detail::DestroyErrorNode,  Common::Detail::CloneErrorNode,
                                             Common::Detail::WideErrorNodeText, ParseNodeNumber,
                                             ParseNodeAscii,                    ParseNodeWide,
                                             ParseNodeNames};

}  // namespace

xml_node::~xml_node() {
  // Deleting each child recursively frees the whole subtree.
  for (xml_node* child : Children) delete child;
}

String xml_node::GetAttribute(const std::string& name, const String& defaultValue) const {
  auto it = Attributes.find(name);
  // This returns a copy of the value, or defaultValue when the attribute is absent.
  return it == Attributes.end() ? defaultValue : it->second;
}

void xml_node::InsertChild(std::size_t textPosition, xml_node* child) {
  // A position past the end is clamped, which appends the child.
  if (textPosition > Text.size()) textPosition = Text.size();
  // The new empty piece goes at textPosition and the child just before it. Position 0 is the
  // exception: with text [t0], it gives text ["", t0] and the child between them.
  const std::size_t childIndex = textPosition == 0 ? 0 : textPosition - 1;
  // Both lists grow geometrically; when the second insertion fails the first is undone,
  // so the child belongs to the node only once both are in.
  Text.insert(Text.begin() + static_cast<std::ptrdiff_t>(textPosition), String());
  try {
    Children.insert(Children.begin() + static_cast<std::ptrdiff_t>(childIndex), child);
  } catch (...) {
    Text.erase(Text.begin() + static_cast<std::ptrdiff_t>(textPosition));
    throw;
  }
  // Parent is set only after both lists hold the child.
  child->Parent = this;
}

bool LoadXmlDocument(xml_node*& root, xml_input& input, int& line, int& column) {
  // Any tree already held by root is freed first, so a failed load leaves only the partial tree of
  // this document.
  delete root;
  root = nullptr;
  xml_text_tokenizer reader(input);
  bool ok = false;
  // The first token decides the form. Empty input, leading text or an error gives a failure with a
  // null root.
  switch (reader.NextToken()) {
    case TokenKind::StartTag:
      root = new xml_node(reader.Name());
      reader.NextToken();
      // Success also needs the rest of the input to reach End, so only whitespace, comments,
      // processing instructions or a doctype may follow the root. The input must also report no
      // pending failure.
      ok = ReadElementBody(reader, root, false, 1) && reader.Kind() == TokenKind::End &&
           !input.HasPendingFailure();
      break;
    case TokenKind::BinaryMagic: {
      // binary_reader is given root so that the binary events build the tree there, including a
      // partial tree on failure.
      binary_reader builder(root);
      ok = ReadBinaryXml(builder, input);
      break;
    }
    default:
      break;
  }
  line = static_cast<int>(reader.Line());
  // The tokenizer's column starts at 0, so 1 is added.
  column = static_cast<int>(reader.Column() + 1);
  return ok;
}

Common::Error MakeXmlParseError(Common::ErrorLocation location, std::uint32_t line, std::uint32_t column) {
  const char16_t* text = Common::GetMessageText(Common::MessageId::XmlParseFailed);
  const bool inCatalogue = text != nullptr && Common::IsCatalogueText(text);
  std::size_t textBytes = 0;
  // Catalogue text is referenced, and other text is copied inline with its terminator. For
  // example, 10 characters take (10 + 1) * 2 = 22 bytes.
  if (text != nullptr && !inCatalogue) textBytes = (std::char_traits<char16_t>::length(text) + 1) * sizeof(char16_t);
  const std::size_t total = kInlineTextOffset + textBytes;
  void* mem = Common::Detail::AllocateErrorNode(total);
  if (mem == nullptr) return Common::Detail::OutOfMemoryError();
  // The whole node is zeroed before use, so every byte the fields do not set is 0.
  std::memset(mem, 0, total);
  Common::ErrorNode* node =
      Common::Detail::InitErrorNode(mem, 0x3B0001, &kParseNodeOps, location, static_cast<std::uint32_t>(total));
  // memcpy stores the values without assuming the offsets are aligned.
  std::memcpy(reinterpret_cast<char*>(node) + kLineOffset, &line, sizeof line);
  std::memcpy(reinterpret_cast<char*>(node) + kColumnOffset, &column, sizeof column);
  Common::Detail::SetErrorNodeText(node, text, inCatalogue, kInlineTextOffset, textBytes);
  return Common::Error::FromHead(node);
}
