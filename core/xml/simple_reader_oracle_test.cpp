// Differential test: on ordinary well-formed documents our reader and libxml2 must agree on
// the tree once whitespace is collapsed on both sides.
#ifdef BRENVIK_XML_ORACLE

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <map>
#include <random>
#include <set>
#include <string>

#include "core/xml/simple_reader.h"
#include "core/xml/xml_test_support.h"

namespace {

// Squeezes each run of space, tab, LF and CR to one blank and drops the runs at both ends. A run
// only sets the flag when text already precedes it, and the flag is spent only when another byte
// follows, so "  a \n b  " becomes "a b".
std::string Collapse(const std::string& s) {
  std::string out;
  bool space = false;
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

// The tree in a normalised text form, from our reader.
std::string Ours(const xml_node* node) {
  std::string out = "<" + node->Name;
  // Attributes is a std::map, so names come out in byte order, the same order the map in Theirs
  // gives.
  for (const auto& [name, value] : node->Attributes) out += " " + name + "=[" + Collapse(Common::Utf16ToUtf8(value)) + "]";
  out += ">";
  // Text has one more piece than Children, so this emits piece, child, piece, and so on, ending
  // with a piece. The index test skips a child after the last piece.
  for (std::size_t i = 0; i < node->Text.size(); ++i) {
    out += "[" + Collapse(Common::Utf16ToUtf8(node->Text[i])) + "]";
    if (i < node->Children.size()) out += Ours(node->Children[i]);
  }
  return out + "</>";
}

// The same form from libxml2's tree: text and CDATA between two elements form one piece.
std::string Theirs(xmlNodePtr node) {
  std::string out = "<" + std::string(reinterpret_cast<const char*>(node->name));
  std::map<std::string, std::string> attributes;
  for (xmlAttrPtr a = node->properties; a != nullptr; a = a->next) {
    // Joins the attribute's value nodes into one string that must be freed, which happens at once
    // after the copy. A null result is taken as an empty value.
    xmlChar* v = xmlNodeListGetString(node->doc, a->children, 1);
    attributes[reinterpret_cast<const char*>(a->name)] = v ? reinterpret_cast<const char*>(v) : "";
    xmlFree(v);
  }
  for (const auto& [name, value] : attributes) out += " " + name + "=[" + Collapse(value) + "]";
  out += ">";
  std::string piece;
  // Text and CDATA siblings build up one piece. Comments and processing instructions match neither
  // branch and are dropped, as the reader drops them. Each element closes the piece before it.
  for (xmlNodePtr c = node->children; c != nullptr; c = c->next) {
    if (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) {
      piece += reinterpret_cast<const char*>(c->content);
    } else if (c->type == XML_ELEMENT_NODE) {
      out += "[" + Collapse(piece) + "]" + Theirs(c);
      piece.clear();
    }
  }
  // Closes with the piece after the last child, or the only piece when there are no children, so
  // it lines up with the last entry of Text.
  return out + "[" + Collapse(piece) + "]</>";
}

class Generator {
 public:
  explicit Generator(unsigned seed) : rng_(seed) {}
  std::string Document() {
    std::string d = Pick(2) ? "<?xml version=\"1.0\"?>\n" : "";
    if (Pick(2)) d += "<!-- head -->";
    d += Element(0);
    if (Pick(2)) d += "\n<!-- tail -->\n";
    return d;
  }

 private:
  // Uniform over 0 to n-1, so Pick(2) is a coin flip and n must be at least 1.
  unsigned Pick(unsigned n) { return std::uniform_int_distribution<unsigned>(0, n - 1)(rng_); }
  std::string Name() {
    static const char* names[] = {"a", "drive", "x:y", "_lib", "op-1", "n.m"};
    return names[Pick(6)];
  }
  std::string Text() {
    // Pieces mix comments, CDATA, processing instructions, references, UTF-8 and CRLF so that
    // skipping and decoding both get compared. Zero to four pieces are joined, so a text may be
    // empty.
    static const char* pieces[] = {"x", " ", "  \n\t", "&amp;", "&lt;", "&#65;", "&#x20AC;", "\xC3\xA9", "word",
                                   "<!-- c -->", "<![CDATA[ a  ]b ]]>", "&quot;&apos;", "<?pi x?>", "\r\n"};
    std::string t;
    for (unsigned i = Pick(5); i > 0; --i) t += pieces[Pick(14)];
    return t;
  }
  std::string Value() {
    // No value piece holds a double quote, '<' or a bare '&', so values quoted with double quotes
    // stay well-formed.
    static const char* pieces[] = {"v", " ", "  ", "&amp;", "&#66;", "'", "\xE2\x82\xAC", "\t"};
    std::string v;
    for (unsigned i = Pick(5); i > 0; --i) v += pieces[Pick(8)];
    return v;
  }
  std::string Element(int depth) {
    const std::string name = Name();
    std::string e = "<" + name;
    std::set<std::string> used;
    for (unsigned i = Pick(4); i > 0; --i) {
      std::string attr = Name();
      // A repeated name is skipped rather than written, since both parsers refuse duplicates; an
      // element may end up with fewer attributes than were drawn.
      if (!used.insert(attr).second) continue;
      e += " " + attr + "=\"" + Value() + "\"";
    }
    if (Pick(4) == 0) return e + "/>";
    e += ">" + Text();
    // Elements nest at most five levels deep, and every child is followed by its own text.
    if (depth < 5)
      for (unsigned i = Pick(4); i > 0; --i) e += Element(depth + 1) + Text();
    return e + "</" + name + ">";
  }
  std::mt19937 rng_;
};

TEST(XmlTextReaderOracle, AgreesWithLibxml2OnOrdinaryDocuments) {
  // Fixed seeds 1 to 300 make every run produce the same documents.
  for (unsigned seed = 1; seed <= 300; ++seed) {
    const std::string doc = Generator(seed).Document();
    SCOPED_TRACE(doc);
    xmlDocPtr theirs = xmlReadMemory(doc.data(), static_cast<int>(doc.size()), "t.xml", nullptr, XML_PARSE_NONET);
    // Every generated document must be accepted by libxml2; otherwise the comparison would mean
    // nothing.
    ASSERT_NE(theirs, nullptr);
    xml_memory_input input(doc.data(), doc.size());
    xml_node* ours = nullptr;
    int line = 0;
    int column = 0;
    EXPECT_TRUE(LoadXmlDocument(ours, input, line, column)) << line << ":" << column;
    // The expected form is built before xmlFreeDoc, because Theirs reads the libxml2 tree.
    const std::string expected = Theirs(xmlDocGetRootElement(theirs));
    xmlFreeDoc(theirs);
    ASSERT_NE(ours, nullptr);
    EXPECT_EQ(Ours(ours), expected);
    delete ours;
  }
}

}  // namespace

#endif
