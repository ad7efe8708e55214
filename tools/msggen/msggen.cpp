// msggen: checks resources/messages.tsv and writes the binary message catalogue
// and the header that gives every message its symbolic id.
//
// Input: one message per line, "index<TAB>Symbol<TAB>English text"; blank lines and
// lines starting with '#' are ignored. In the text, "\n", "\t" and "\\" are escapes.
//
// Catalogue layout (little-endian): u32 total size, u32 748, 747 u32 offsets (each
// relative to its own position), then NUL-terminated UTF-16LE texts.

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kMessageCount = 747;
constexpr uint32_t kFormatWord = 748;

struct Message {
  uint32_t index;
  std::string symbol;
  std::u16string text;
};

[[noreturn]] void Fail(const std::string& where, const std::string& what) {
  std::cerr << where << ": error: " << what << "\n";
  std::exit(1);
}

bool IsIdentifier(const std::string& s) {
  if (s.empty() || !(isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_')) return false;
  for (char c : s)
    if (!(isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  return true;
}

// Strict UTF-8 decoding: over-long forms, surrogates and truncated sequences are refused.
bool DecodeUtf8(const std::string& in, std::u16string& out) {
  out.clear();
  for (size_t i = 0; i < in.size();) {
    unsigned char b = in[i];
    uint32_t cp;
    size_t n;
    if (b < 0x80) { cp = b; n = 1; }
    else if ((b & 0xE0) == 0xC0) { cp = b & 0x1F; n = 2; }
    else if ((b & 0xF0) == 0xE0) { cp = b & 0x0F; n = 3; }
    else if ((b & 0xF8) == 0xF0) { cp = b & 0x07; n = 4; }
    else return false;
    if (i + n > in.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      unsigned char c = in[i + k];
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 | (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 | (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += n;
  }
  return true;
}

std::string Unescape(const std::string& where, const std::string& s) {
  std::string r;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') { r.push_back(s[i]); continue; }
    if (++i == s.size()) Fail(where, "dangling backslash");
    switch (s[i]) {
      case 'n': r.push_back('\n'); break;
      case 't': r.push_back('\t'); break;
      case '\\': r.push_back('\\'); break;
      default: Fail(where, std::string("unknown escape \\") + s[i]);
    }
  }
  return r;
}

// Every "{" followed by a digit must be a complete placeholder "{digits}".
void CheckPlaceholders(const std::string& where, const std::u16string& t) {
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] != u'{' || i + 1 >= t.size() || t[i + 1] < u'0' || t[i + 1] > u'9') continue;
    size_t j = i + 1;
    while (j < t.size() && t[j] >= u'0' && t[j] <= u'9') ++j;
    if (j - (i + 1) > 3 || j >= t.size() || t[j] != u'}') Fail(where, "malformed placeholder");
  }
}

std::vector<Message> ReadDefinitions(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) Fail(path, "cannot open");
  std::vector<Message> msgs;
  std::set<uint32_t> indices;
  std::set<std::string> symbols;
  std::string line;
  for (int lineno = 1; std::getline(in, line); ++lineno) {
    std::string where = path + ":" + std::to_string(lineno);
    if (!line.empty() && line.back() == '\r') Fail(where, "carriage return in line");
    if (line.empty() || line[0] == '#') continue;
    size_t t1 = line.find('\t');
    size_t t2 = t1 == std::string::npos ? t1 : line.find('\t', t1 + 1);
    if (t2 == std::string::npos) Fail(where, "expected index<TAB>symbol<TAB>text");
    std::string idx = line.substr(0, t1), sym = line.substr(t1 + 1, t2 - t1 - 1);
    if (idx.empty() || idx.size() > 3 || idx.find_first_not_of("0123456789") != std::string::npos)
      Fail(where, "bad index '" + idx + "'");
    uint32_t index = static_cast<uint32_t>(std::stoul(idx));
    if (index >= kMessageCount) Fail(where, "index " + idx + " is not below 747");
    if (!IsIdentifier(sym)) Fail(where, "bad symbol '" + sym + "'");
    if (!indices.insert(index).second) Fail(where, "index " + idx + " defined twice");
    if (!symbols.insert(sym).second) Fail(where, "symbol " + sym + " defined twice");
    Message m{index, sym, {}};
    if (!DecodeUtf8(Unescape(where, line.substr(t2 + 1)), m.text)) Fail(where, "text is not valid UTF-8");
    for (char16_t c : m.text)
      if (c == 0) Fail(where, "NUL in text");
    CheckPlaceholders(where, m.text);
    msgs.push_back(std::move(m));
  }
  return msgs;
}

void Put32(std::string& out, size_t at, uint32_t v) {
  for (int k = 0; k < 4; ++k) out[at + k] = static_cast<char>((v >> (8 * k)) & 0xFF);
}

std::string BuildCatalogue(const std::vector<Message>& msgs) {
  const size_t table = 8 + 4 * kMessageCount;
  std::string out(table, '\0');
  std::vector<size_t> pos(kMessageCount, table);  // unused entries share the empty text
  out.append(2, '\0');
  for (const Message& m : msgs) {
    pos[m.index] = out.size();
    for (char16_t c : m.text) {
      out.push_back(static_cast<char>(c & 0xFF));
      out.push_back(static_cast<char>(c >> 8));
    }
    out.append(2, '\0');
  }
  Put32(out, 0, static_cast<uint32_t>(out.size()));
  Put32(out, 4, kFormatWord);
  for (uint32_t i = 0; i < kMessageCount; ++i) {
    size_t entry = 8 + 4 * i;
    Put32(out, entry, static_cast<uint32_t>(pos[i] - entry));
  }
  return out;
}

std::string BuildHeader(const std::vector<Message>& msgs) {
  std::map<uint32_t, const Message*> byIndex;
  for (const Message& m : msgs) byIndex[m.index] = &m;
  std::ostringstream h;
  h << "// Generated by msggen from resources/messages.tsv; do not edit.\n"
       "#pragma once\n#include <cstdint>\n\nnamespace Common {\n\n"
       "// The index of a message in the catalogue.\n"
       "enum class MessageId : std::uint32_t {\n";
  for (auto& [i, m] : byIndex) h << "  " << m->symbol << " = " << i << ",\n";
  h << "};\n\ninline constexpr std::uint32_t kMessageCount = " << kMessageCount
    << ";\ninline constexpr std::uint32_t kMessageFormatWord = " << kFormatWord << ";\n\n}  // namespace Common\n";
  return h.str();
}

// Writes only when the content changed, so that unchanged ids cause no rebuild.
void WriteIfChanged(const std::string& path, const std::string& content) {
  std::ifstream old(path, std::ios::binary);
  if (old) {
    std::stringstream ss;
    ss << old.rdbuf();
    if (ss.str() == content) return;
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) Fail(path, "cannot write");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: msggen <messages.tsv> <catalogue.msg> <message_ids.h>\n";
    return 2;
  }
  std::vector<Message> msgs = ReadDefinitions(argv[1]);
  WriteIfChanged(argv[2], BuildCatalogue(msgs));
  WriteIfChanged(argv[3], BuildHeader(msgs));
  return 0;
}
