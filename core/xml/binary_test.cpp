/*
 * Checks the binary XML reader through LoadXmlDocument and ReadBinaryXml. Documents built byte by
 * byte with the builder must load into the same dumped tree as their text form. Refused documents
 * must report failure and leave the expected partial tree, and nesting stops at kMaxXmlDepth.
 * Format events must arrive in document order. A final randomized test mutates text and binary
 * seeds and checks that each load either fails or yields a tree whose text pieces and children
 * agree.
 */
#include "core/xml/binary.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/testing/binary_xml_builder.h"
#include "core/xml/xml_test_support.h"

namespace {

using xml_testing::ChunkedInput;
using xml_testing::Dump;

using Bytes = Common::Testing::BinaryXmlBuilder;
// Tests pass 2 for the new format, 1 for the old one and 3 for a format that must be refused.
Bytes Header(std::uint8_t format) { return Common::Testing::BinaryXmlHeader(format); }

// ok is the result of LoadXmlDocument; tree is the dump of whatever root was built, taken before
// the root is deleted.
struct Loaded {
  bool ok;
  std::string tree;
};

// chunk is handed to ChunkedInput; the default is 1 << 20, that is 1048576 bytes.
Loaded Load(const std::string& data, std::size_t chunk = 1u << 20) {
  ChunkedInput input(data, chunk);
  xml_node* root = nullptr;
  int line = 0;
  int column = 0;
  // The dump is taken even when the load fails, so refused documents can be checked against their
  // partial tree.
  Loaded r{LoadXmlDocument(root, input, line, column), Dump(root)};
  // Loaded keeps only the dump, so the tree is freed here in every case.
  delete root;
  return r;
}

TEST(XmlBinaryReader, ReadsIntoTheSameTreeAsText) {
  struct Case {
    const char* name;
    std::string binary;
    std::string text;
  };
  // Each binary document is paired with a text document that must give the same dumped tree.
  const std::vector<Case> cases = {
      {"new format: attribute and text",
       Header(2).Define(1, "a").Define(2, "b").Value2("x").Var(0).Content2("hi").Var(0).b, "<a b=\"x\">hi</a>"},
      {"new format: children, names reused by id",
       Header(2)
           .Define(1, "a").Var(0).Content2("t0")
           .Define(3, "c").Define(2, "b").Value2("y").Var(0).Content2("in").Var(0)
           .Content2("t1")
           .Var(3).Var(2).Value2("z").Var(0).Content2("").Var(0)
           .Content2("").Var(0)
           .b,
       "<a>t0<c b=\"y\">in</c>t1<c b=\"z\"/></a>"},
      {"new format: raw data leaves the piece",
       Header(2).Define(1, "a").Var(0).Var(5).Raw("zz").Var(0).b, "<a/>"},
      {"new format: UTF-8 text", Header(2).Define(1, "a").Var(0).Content2("\xC3\xA9").Var(0).b, "<a>\xC3\xA9</a>"},
      {"old format: text, child, text, child, text",
       Header(1)
           .Define(0, "a").Byte(1).Define(5, "k").Text1("v").Var(3).Text1("x")
           .Define(1, "b").Byte(0).Var(1).Text1("")
           .Text1("y")
           .Var(1).Byte(0).Var(1).Text1("in")
           .Text1("z")
           .b,
       "<a k=\"v\">x<b/>y<b>in</b>z</a>"},
      {"duplicate attribute keeps the first value",
       Header(2).Define(1, "a").Define(2, "k").Value2("1").Var(2).Value2("2").Var(0).Content2("").Var(0).b,
       "<a k=\"1\"/>"},
      {"bytes after the root are never read", Header(2).Define(1, "a").Var(0).Content2("").Var(0).Raw("\xFF\xFF garbage").b,
       "<a/>"},
  };
  for (const Case& c : cases) {
    {
      SCOPED_TRACE(c.name);
      Loaded binary = Load(c.binary);
      Loaded text = Load(c.text);
      // ASSERT ends the whole test, so a broken text case is not compared against a failed load.
      ASSERT_TRUE(text.ok);
      EXPECT_TRUE(binary.ok);
      EXPECT_EQ(binary.tree, text.tree);
    }
  }
}

// The trailing "tail" bytes must stay unread, so the input position must equal the size of the
// document alone.
TEST(XmlBinaryReader, StopsRightAfterTheRoot) {
  const std::string data = Header(2).Define(1, "a").Var(0).Content2("x").Var(0).b;
  const std::string withTail = data + "tail";
  // xml_memory_input is used directly so that Position can be queried after the load.
  xml_memory_input input(withTail.data(), withTail.size());
  xml_node* root = nullptr;
  int line = 0;
  int column = 0;
  ASSERT_TRUE(LoadXmlDocument(root, input, line, column));
  EXPECT_EQ(input.Position(), data.size());
  delete root;
}

TEST(XmlBinaryReader, RefusedDocuments) {
  struct Case {
    const char* name;
    std::string data;
    std::string partialTree;
  };
  // kHuge & ~1u stays 4294967280, which is even, and kHuge | 1u gives 4294967281, which is odd;
  // they are used for the text and raw cases.
  const std::uint32_t kHuge = 0xFFFFFFF0u;
  // partialTree is the dump of what was built before the refusal, "<null>" when no root was
  // created.
  const std::vector<Case> cases = {
      {"format 3", Header(3).Define(1, "a").Var(0).Content2("").Var(0).b, "<null>"},
      {"no format byte", "BXML", "<null>"},
      {"new format without root", Header(2).Var(0).b, "<null>"},
      {"ends in an element", Header(2).Define(1, "a").Var(0).Content2("t").Define(2, "b").Var(0).b,
       R"t(a("t"b("")""))t"},
      {"ends in a name", Header(2).Var(1).Var(10).Raw("ab").b, "<null>"},
      {"huge name length", Header(2).Var(1).Var(kHuge).Raw("abc").b, "<null>"},
      {"huge text length", Header(2).Define(1, "a").Var(0).Var(kHuge & ~1u).Raw("abc").b, R"t(a(""))t"},
      {"huge raw length", Header(2).Define(1, "a").Var(0).Var(kHuge | 1u).Raw("abc").b, R"t(a(""))t"},
      {"huge old text count", Header(1).Define(1, "a").Byte(0).Var(kHuge).Text1("x").b, R"t(a("x"))t"},
      {"old attribute count past the end", Header(1).Define(1, "a").Byte(200).Define(2, "k").Text1("v").b,
       R"t(a{k=v}(""))t"},
      {"varint of six bytes", Header(2).Raw("\x81\x80\x80\x80\x80\x01").b, "<null>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Loaded r = Load(c.data);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.tree, c.partialTree);
  }
}

TEST(XmlBinaryReader, AssertionsOnBadCounts) {
  // Both loads run while stderr is captured, so the assertion messages they print can be searched
  // afterwards.
  testing::internal::CaptureStderr();
  // A text count of zero in the old format must be refused and must report "textCount".
  Loaded zeroCount = Load(Header(1).Define(1, "a").Byte(0).Var(0).Text1("never").b);
  Loaded oddLength = Load(Header(2).Define(1, "a").Define(2, "k").Var(3).Raw("v").Var(0).Content2("").Var(0).b);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(zeroCount.ok);
  EXPECT_NE(err.find("textCount"), std::string::npos) << err;
  // An odd value length is reported and then read as if even.
  EXPECT_TRUE(oddLength.ok);
  EXPECT_EQ(oddLength.tree, R"t(a{k=v}(""))t");
  EXPECT_NE(err.find("(textLength & 1) == 0"), std::string::npos) << err;
}

// Each format must accept a chain of exactly kMaxXmlDepth nested elements and refuse any deeper
// one.
TEST(XmlBinaryReader, DeepNestingIsRefused) {
  for (std::uint8_t format : {1, 2}) {
    SCOPED_TRACE(int{format});
    // Every element but the innermost is written with a single child, and the trailing loop closes
    // the outer levels.
    auto nested = [format](int depth) {
      Bytes b = Header(format);
      if (format == 2) {
        b.Define(1, "a").Var(0).Content2("");
        for (int i = 1; i < depth; ++i) b.Var(1).Var(0).Content2("");
        for (int i = 0; i < depth; ++i) b.Var(0).Content2("");
      } else {
        b.Define(1, "a").Byte(0).Var(2).Text1("");
        for (int i = 1; i < depth - 1; ++i) b.Var(1).Byte(0).Var(2).Text1("");
        b.Var(1).Byte(0).Var(1).Text1("");
        for (int i = 1; i < depth; ++i) b.Text1("");
      }
      return b.b;
    };
    EXPECT_TRUE(Load(nested(kMaxXmlDepth)).ok);
    EXPECT_FALSE(Load(nested(kMaxXmlDepth + 1)).ok);
    // A chain of 100000 levels must be refused as well, not only the first level past the limit.
    EXPECT_FALSE(Load(nested(100000)).ok);
  }
}

// Records the events of a format reader.
class EventLog final : public xml_reader_interface {
 public:
  void StartDocument() override { log += "[doc "; }
  void EndDocument() override { log += "doc]"; }
  void StartElement(const std::string& name) override { log += "<" + name + " "; }
  void EndElement() override { log += "> "; }
  void AddAttribute(const std::string& name, const String& value) override {
    log += name + "=" + Common::Utf16ToUtf8(value) + " ";
  }
  void AddText(const String& text) override { log += "'" + Common::Utf16ToUtf8(text) + "' "; }
  void AddRawData(const std::string& data) override { log += "raw:" + data + " "; }
  // Each event is appended in call order, and all but "doc]" end with a space.
  std::string log;
};

TEST(XmlBinaryReader, EventOrder) {
  // ReadBinaryXml is called directly, so the data starts after the magic, which LoadXmlDocument
  // would already have consumed through the tokenizer.
  const std::string data = Bytes{}.Byte(2).Byte(0)
                               .Define(1, "a").Define(2, "k").Value2("v").Var(0).Var(7).Raw("raw")
                               .Define(3, "b").Var(0).Content2("in").Var(0)
                               .Content2("after").Var(0).b;
  xml_memory_input input(data.data(), data.size());
  EventLog events;
  EXPECT_TRUE(ReadBinaryXml(events, input));
  // The raw data is reported between the attributes and the child, in the order it appears in the
  // bytes.
  EXPECT_EQ(events.log, "[doc <a k=v raw:raw <b 'in' > 'after' > doc]");
}

}  // namespace

namespace {

// Every node has one more text piece than children, and each child points back at it.
bool TreeIsConsistent(const xml_node* node, int depth = 0) {
  // The depth bound keeps a tree deeper than any accepted load from passing.
  if (depth > kMaxXmlDepth || node->Text.size() != node->Children.size() + 1) return false;
  for (const xml_node* child : node->Children)
    if (child->Parent != node || !TreeIsConsistent(child, depth + 1)) return false;
  return true;
}

TEST(XmlReaders, MutatedInputIsRefusedOrReadConsistently) {
  const std::vector<std::string> seeds = {
      "<?xml version=\"1.0\"?><!DOCTYPE a><a x='1' y=\"&amp;&#65;\">t <b>&lt;<![CDATA[c]]></b>\n<c/><!-- k --></a>",
      "<a xml:space=\"preserve\"> <b>\xC3\xA9</b>\t</a>",
      Header(2).Define(1, "a").Define(2, "k").Value2("v").Var(0).Content2("t").Define(3, "b").Var(0).Content2("i").Var(0)
          .Content2("u").Var(0).b,
      Header(1).Define(1, "a").Byte(1).Define(2, "k").Text1("v").Var(2).Text1("x").Var(1).Byte(0).Var(1).Text1("y")
          .Text1("z").b,
  };
  // The fixed seed 7 makes every run apply the same mutations.
  std::mt19937 rng(7);
  int loaded = 0;
  int refused = 0;
  for (int round = 0; round < 4000; ++round) {
    // The rounds cycle through the four seeds: two text documents and one of each binary format.
    std::string data = seeds[static_cast<std::size_t>(round) % seeds.size()];
    for (int edits = 1 + static_cast<int>(rng() % 3); edits > 0; --edits) {
      // data is never empty here, because an empty result is replaced by "x" below, so the modulo
      // is defined.
      const std::size_t at = rng() % data.size();
      switch (rng() % 3) {
        case 0: data[at] = static_cast<char>(rng() & 0xFF); break;
        case 1: data.erase(at, 1); break;
        default: data.insert(at, 1, static_cast<char>(rng() & 0xFF)); break;
      }
      if (data.empty()) data = "x";
    }
    // The chunk equals the document size, so each mutated document is offered in one piece.
    ChunkedInput input(data, data.size());
    xml_node* root = nullptr;
    int line = 0;
    int column = 0;
    const bool ok = LoadXmlDocument(root, input, line, column);
    ok ? ++loaded : ++refused;
    EXPECT_GE(line, 1);
    EXPECT_GE(column, 1);
    if (ok) {
      // A successful load must always produce a root.
      EXPECT_NE(root, nullptr);
    }
    if (root != nullptr) {
      // A refused load may leave a partial tree, and that tree must still be consistent.
      EXPECT_TRUE(TreeIsConsistent(root));
    }
    delete root;
  }
  // Both outcomes occur, so the mutations reach past the first bytes.
  EXPECT_GT(loaded, 100);
  // Both counts must exceed 100 of the 4000 rounds.
  EXPECT_GT(refused, 100);
}

}  // namespace
