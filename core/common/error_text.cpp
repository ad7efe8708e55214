// The text form of an error: a block of lines for the head and one for each reason,
// every continuation line starting with "| ".
#include <cstring>

#include "core/common/error.h"
#include "core/common/messages.h"

namespace Common {

namespace {

// Starts every line of a block after its first.
const String kContinue = u"\n| ";

void AppendMessage(String& out, MessageId id) {
  // A message missing from the catalogue appends nothing.
  if (const char16_t* t = GetMessageText(id)) out += t;
}

// Appends the text with every line feed continued on a "| " line.
void AppendContinued(String& out, const String& text) {
  for (char16_t c : text) {
    if (c == u'\n') out += kContinue;
    else out.push_back(c);
  }
}

// Used to append numbers that were formatted as narrow strings.
void AppendNarrow(String& out, const string& text) { out += Widen(text.c_str()); }

void AppendLevel(String& out, std::uint32_t level) {
  switch (level) {
    case 1: AppendMessage(out, MessageId::LevelDebug); break;
    case 2: AppendMessage(out, MessageId::LevelInformation); break;
    case 3: AppendMessage(out, MessageId::LevelWarning); break;
    case 4: AppendMessage(out, MessageId::LevelError); break;
    case 5: AppendMessage(out, MessageId::LevelCritical); break;
    // Values outside 1 to 5 print in decimal, so 9 gives "9".
    default: AppendNarrow(out, FormatDecimal(level)); break;
  }
}

}  // namespace

// Builds one block. Head form starts with the head word, while reason form starts with a line feed
// and the reason word. Then come the hex code, ": text" when the text is non-empty, the optional
// trace level and channel, the hex location id, file:line and function when present, and one line
// per property.
String FormatErrorNode(const ErrorNode* node, bool head, std::uint32_t traceLevel, const char* channel) {
  String out;
  if (head) {
    AppendMessage(out, MessageId::WordErrorHead);
  } else {
    out += kContinue;
    AppendMessage(out, MessageId::WordErrorReason);
  }
  out += u' ';
  AppendNarrow(out, FormatHexPrefixed(node->code));

  String text;
  node->ops->GetText(text, node);
  if (!text.empty()) {
    out += u": ";
    AppendContinued(out, text);
  }
  // A level of 255 means no trace level line.
  if (traceLevel != 255) {
    out += kContinue;
    AppendMessage(out, MessageId::WordTraceLevel);
    out += u": ";
    AppendLevel(out, traceLevel);
  }
  if (channel != nullptr && *channel != '\0') {
    out += kContinue;
    AppendMessage(out, MessageId::WordChannel);
    out += u": ";
    out += Widen(channel);
  }
  out += kContinue;
  AppendMessage(out, MessageId::WordLine);
  out += u": ";
  AppendNarrow(out, FormatHexPrefixed(node->location.id));
  if (node->location.path != nullptr) {
    out += kContinue;
    AppendMessage(out, MessageId::WordFile);
    out += u": ";
    out += Widen(node->location.path);
    out += u':';
    AppendNarrow(out, FormatDecimal(node->location.line));
  }
  if (node->location.function != nullptr) {
    out += kContinue;
    AppendMessage(out, MessageId::WordFunction);
    out += u": ";
    out += Widen(node->location.function);
  }

  // Names are comma-separated; for example, "code,$module" yields a code line and a $module line.
  const char* names = node->ops->GetPropertyNames(node);
  if (names != nullptr && *names != '\0') {
    const char* p = names;
    for (;;) {
      const char* comma = std::strchr(p, ',');
      string name = comma ? string(p, comma) : string(p);
      out += kContinue;
      out += Widen(name.c_str());
      out += u": ";
      // Each value is tried as wide text, then as ASCII read as UTF-8, and only when both are null
      // is it printed as a hex number.
      if (const char16_t* w = node->ops->GetWideProperty(node, name.c_str())) {
        AppendContinued(out, String(w));
      } else if (const char* a = node->ops->GetAsciiProperty(node, name.c_str())) {
        String wide;
        Utf8ToUtf16(wide, a);
        AppendContinued(out, wide);
      } else {
        AppendNarrow(out, FormatHexPrefixed(node->ops->GetNumberProperty(node, name.c_str())));
      }
      if (comma == nullptr) break;
      p = comma + 1;
    }
  }
  return out;
}

String FormatErrorText(const Error& error) {
  const ErrorNode* head = error.GetHead();
  // A null head or code zero formats as the success word alone.
  if (head == nullptr || head->code == 0) {
    String out;
    AppendMessage(out, MessageId::Success);
    return out;
  }
  String out = FormatErrorNode(head, true, 255, nullptr);
  // Stops at the end of the chain or at the first node with code zero; nodes past that one are not
  // printed.
  for (const ErrorNode* n = head->reason; n != nullptr && n->code != 0; n = n->reason) {
    // Combined with each reason block's leading line feed, this leaves a lone "|" line between
    // blocks.
    out += u"\n|";
    out += FormatErrorNode(n, false, 255, nullptr);
  }
  return out;
}

}  // namespace Common
