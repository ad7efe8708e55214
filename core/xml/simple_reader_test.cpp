/*
 * Tests the text reader, the node helpers and the parse error. Tables of accepted documents
 * compare a Dump of the tree, and tables of refused documents compare the reported line and
 * column. Each table is replayed through ChunkedInput at several chunk sizes, so every token gets
 * cut across reads. Further tests cover the partial tree a failed load leaves, the depth limit,
 * long tokens, a failing input, InsertChild, and the error's properties and its out-of-memory
 * fallback.
 */
#include "core/xml/simple_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/xml/xml_test_support.h"

namespace {

using xml_testing::ChunkedInput;
using xml_testing::Dump;

// What a load left: the result, the reported position and a Dump of the tree, which reads "<null>"
// when there is no tree.
struct LoadResult {
  bool ok;
  int line;
  int column;
  std::string tree;
};

// The default chunk of 1 MiB exceeds every table document, so those are read in one piece. The
// tree is dumped before delete because a failed load may still leave nodes.
LoadResult Load(const std::string& text, std::size_t chunk = 1u << 20) {
  ChunkedInput input(text, chunk);
  xml_node* root = nullptr;
  LoadResult r{};
  r.ok = LoadXmlDocument(root, input, r.line, r.column);
  r.tree = Dump(root);
  delete root;
  return r;
}

TEST(XmlTextReader, AcceptedDocuments) {
  struct Case {
    const char* name;
    std::string doc;
    std::string tree;
  };
  // Expected trees use Dump's form. Whitespace-only runs vanish at the start and end of content,
  // and a run between two children becomes one blank, as in "children on lines of their own".
  const std::vector<Case> cases = {
      {"whitespace collapses", "<a>  x   y  </a>", R"t(a("x y"))t"},
      {"owed blank goes before a child", "<a>x <b/> y</a>", R"t(a("x "b("")" y"))t"},
      {"children on lines of their own", "<a>\n  <b/>\n  <c></c>\n</a>", R"t(a(""b("")" "c("")""))t"},
      {"attribute whitespace", "<a v='  a   b  ' w=\"a&amp;b\" x=\"x &lt; y\"/>", R"t(a{v=a b,w=a&b,x=x < y}(""))t"},
      {"other quote is text", "<a v='say \"hi\"'/>", R"t(a{v=say "hi"}(""))t"},
      {"attributes ordered by name", "<a z=\"1\" b=\"2\" B=\"3\"/>", R"t(a{B=3,b=2,z=1}(""))t"},
      {"space around equals", "<a v = \"1\" ></a >", R"t(a{v=1}(""))t"},
      {"preserve keeps whitespace byte for byte",
       "<a xml:space=\"preserve\">\r\n <b> x </b>\t</a>", "a{xml:space=preserve}(\"\r\n \"b(\" x \")\"\t\")"},
      {"preserve: token after the element read under its setting",
       "<r><a xml:space=\"preserve\"/>  <c/>  x</r>", R"t(r(""a{xml:space=preserve}("")"  "c("")" x"))t"},
      {"preserve: whitespace right after end tag", "<r><a xml:space=\"preserve\">1</a>\t<c/> </r>",
       "r(\"\"a{xml:space=preserve}(\"1\")\"\t\"c(\"\")\"\")"},
      {"character references", "<a>&#65;&#x41;&#x1F600;&#x10FFFF;</a>", "a(\"AA\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF\")"},
      {"references are never collapsed", "<a>x&#32;&#32;y &apos;&quot;&gt;</a>", R"t(a("x  y '">"))t"},
      {"prolog: BOM, declaration, comments, DOCTYPE",
       "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- c -- c -->\n<!DOCTYPE a SYSTEM \"x\">\n<a/>",
       R"t(a(""))t"},
      {"CDATA is kept", "<a><![CDATA[a  b]]></a>", R"t(a("a  b"))t"},
      {"CDATA bracket", "<a><![CDATA[x]y]]]></a>", R"t(a("x]y]"))t"},
      {"CDATA drops CR", "<a><![CDATA[1\r\n\t2]]></a>", "a(\"1\n\t2\")"},
      {"owed blank before CDATA", "<a>x <![CDATA[y]]> z</a>", R"t(a("x y z"))t"},
      {"comments and PI inside content", "<a>x <!-- c --> <?p q?> y</a>", R"t(a("x y"))t"},
      {"whitespace and comments after the root", "<a/> \n<!-- c -->\n<?p?>\n", R"t(a(""))t"},
      {"open comment after the root", "<a/><!-- never closed", R"t(a(""))t"},
      {"multi-byte text", "<a>\xC3\xA9t\xC3\xA9 \xE2\x82\xAC</a>", "a(\"\xC3\xA9t\xC3\xA9 \xE2\x82\xAC\")"},
      {"names", "<_a:b.c-1 x.y-z=\"1\"></_a:b.c-1>", R"t(_a:b.c-1{x.y-z=1}(""))t"},
  };
  for (const Case& c : cases) {
    // A chunk of 1 cuts every token byte by byte, and a chunk of 3 cuts UTF-8 sequences and
    // references at other offsets. All three sizes must give the same tree.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{1} << 20}) {
      SCOPED_TRACE(std::string(c.name) + " / chunk " + std::to_string(chunk));
      LoadResult r = Load(c.doc, chunk);
      EXPECT_TRUE(r.ok) << r.line << ":" << r.column;
      EXPECT_EQ(r.tree, c.tree);
    }
  }
}

TEST(XmlTextReader, RefusedDocumentsWithPosition) {
  struct Case {
    const char* name;
    std::string doc;
    int line;
    int column;
  };
  // Columns use tab stops every 8. In "invalid UTF-8 after a tab", "<a>" fills columns 1 to 3, the
  // tab at 4 moves on to 9 where x stands, and 0xFF is at 10. In "whitespace after a preserving
  // root", the document is 28 bytes, so the refused newline is at column 29.
  const std::vector<Case> cases = {
      {"empty file", "", 1, 1},
      {"only whitespace", "  \n ", 2, 2},
      {"text instead of root", "hello", 1, 1},
      {"upper-case X reference", "<a>&#X41;</a>", 1, 4},
      {"hex reference without digits", "<a>&#x;</a>", 1, 4},
      {"reference above U+10FFFF", "<a>&#1114112;</a>", 1, 4},
      {"reference to 0", "<a>&#0;</a>", 1, 4},
      {"reference to a surrogate", "<a>x&#xD800;</a>", 1, 5},
      {"unknown entity", "<a>&nbsp;</a>", 1, 4},
      {"entity without semicolon", "<a>&amp </a>", 1, 4},
      {"DOCTYPE with internal subset", "<!DOCTYPE a [<!ENTITY x \"y\">]><a/>", 1, 13},
      {"duplicate attribute", "<a b=\"1\" b=\"2\"/>", 1, 10},
      {"mismatched end tag", "<a>\n\n  <b></c></a>", 3, 6},
      {"second element after the root", "<a/><b/>", 1, 5},
      {"text after the root", "<a/>\n x", 2, 2},
      {"whitespace after a preserving root", "<a xml:space=\"preserve\"></a>\n", 1, 29},
      {"unterminated element", "<a>", 1, 4},
      {"unterminated start tag", "<a b=\"1\"", 1, 9},
      {"value without quotes", "<a b=c/>", 1, 5},
      {"less-than in a value", "<a b=\"x<y\"/>", 1, 8},
      {"slash not closing", "<a / >", 1, 4},
      {"stray less-than", "<a>< b</a>", 1, 4},
      {"control byte", "<a>\x01</a>", 1, 4},
      {"NUL byte in the file", std::string("<a>\0</a>", 8), 1, 4},
      {"invalid UTF-8", "<a>ok\xC3(</a>", 1, 6},
      {"invalid UTF-8 after a tab", "<a>\tx\xFF</a>", 1, 10},
      {"overlong UTF-8 on line 2", "<a>\n  <b>\xC0\x80</b></a>", 2, 6},
      {"encoded surrogate", "<a>\xED\xA0\x80</a>", 1, 4},
      {"U+FFFE", "<a>x\xEF\xBF\xBE</a>", 1, 5},
      {"invalid UTF-8 in a value", "<a b=\"\xF5\x80\x80\x80\"/>", 1, 7},
      {"control byte in CDATA", "<a><![CDATA[\x02]]></a>", 1, 13},
      {"binary magic not at the start", " BXML", 1, 2},
  };
  for (const Case& c : cases) {
    for (std::size_t chunk : {std::size_t{1}, std::size_t{1} << 20}) {
      SCOPED_TRACE(std::string(c.name) + " / chunk " + std::to_string(chunk));
      LoadResult r = Load(c.doc, chunk);
      // The partial tree is printed when a refused document is wrongly accepted.
      EXPECT_FALSE(r.ok) << r.tree;
      EXPECT_EQ(r.line, c.line);
      EXPECT_EQ(r.column, c.column);
    }
  }
}

TEST(XmlTextReader, FailedLoadLeavesPartialTree) {
  // The input ends inside the open c and d elements. The chunk of 64 exceeds its length, and the
  // preset "old" root shows that the earlier tree is replaced.
  ChunkedInput input("<a x=\"1\"><b>t</b><c><d>", 64);
  xml_node* root = new xml_node("old");
  int line = 0;
  int column = 0;
  EXPECT_FALSE(LoadXmlDocument(root, input, line, column));
  // The open elements c and d are kept with the pieces they had so far, each still holding one
  // more piece than children.
  EXPECT_EQ(Dump(root), R"t(a{x=1}(""b("t")""c(""d("")"")""))t");
  ASSERT_EQ(root->Children.size(), 2u);
  // Parent links are set on a partial tree too.
  EXPECT_EQ(root->Children[1]->Children[0]->Parent, root->Children[1]);
  EXPECT_EQ(root->Parent, nullptr);
  delete root;
}

TEST(XmlTextReader, DeepNestingIsRefused) {
  auto nested = [](int depth) {
    std::string doc;
    for (int i = 0; i < depth; ++i) doc += "<a>";
    for (int i = 0; i < depth; ++i) doc += "</a>";
    return doc;
  };
  EXPECT_TRUE(Load(nested(kMaxXmlDepth)).ok);
  LoadResult r = Load(nested(kMaxXmlDepth + 1));
  EXPECT_FALSE(r.ok);
  // Each "<a>" takes 3 columns, so the 1001st start tag begins at column 3 × 1000 + 1 = 3001.
  EXPECT_EQ(r.column, 3 * kMaxXmlDepth + 1);  // the start tag one level too deep
  // 200000 levels must be refused as well, not just the first level past the limit.
  EXPECT_FALSE(Load(nested(200000)).ok);
}

TEST(XmlTextReader, LongTokensAndLargeDocuments) {
  // A text far longer than one read, and a long name and value.
  std::string big(200000, 'x');
  std::string name(70000, 'n');
  // The 200000-byte value and text and the 70000-byte name are read in 32768-byte chunks, so each
  // token spans several reads.
  LoadResult r = Load("<" + name + " v=\"" + big + "\">" + big + "</" + name + ">", 32768);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.tree, name + "{v=" + big + "}(\"" + big + "\")");
}

// An input whose read fails halfway: the failure is pending and the load fails.
class FailingInput final : public xml_input {
 public:
  // The first call hands out "<a/>" (at most size bytes). Every later call returns no bytes and
  // makes a file-read error pending, so the end of data arrives with a failure behind it.
  void Read(void* buffer, std::size_t size, std::size_t& count) override {
    if (first_) {
      first_ = false;
      count = std::min<std::size_t>(size, 4);
      std::memcpy(buffer, "<a/>", count);
      return;
    }
    count = 0;
    SetPendingError(Common::Error(Common::kErrorFileRead, Common::MessageId::FileReadError,
                                  Common::SourceFile{"test", 0}.At("Read", 1)));
  }

 private:
  bool first_ = true;
};

TEST(XmlTextReader, ReadFailureFailsTheLoad) {
  FailingInput input;
  xml_node* root = nullptr;
  int line = 0;
  int column = 0;
  // The document arrived whole, yet the pending read failure still fails the load, while the tree
  // a("") stays built.
  EXPECT_FALSE(LoadXmlDocument(root, input, line, column));
  EXPECT_EQ(Dump(root), R"t(a(""))t");
  delete root;
}

TEST(XmlNode, GetAttributeAndInsertChild) {
  xml_node node("n");
  node.Attributes.emplace("Key", u"v");
  EXPECT_EQ(node.GetAttribute("Key", u"d"), u"v");
  // Lookup is an exact byte match on the map key, so case matters.
  EXPECT_EQ(node.GetAttribute("key", u"d"), u"d");  // exact names only

  node.Text[0] = u"t0";
  // An index equal to Text.size() appends: the child goes last, and a new empty trailing piece
  // follows it, which the next line fills.
  node.InsertChild(node.Text.size(), new xml_node("b"));
  node.Text.back() = u"t1";
  node.InsertChild(node.Text.size(), new xml_node("c"));
  EXPECT_EQ(Dump(&node), R"t(n{Key=v}("t0"b("")"t1"c("")""))t");
  EXPECT_EQ(node.Children[1]->Parent, &node);
  // With index 0, z becomes the first child and a new empty piece goes before it, so "t0" now
  // follows z.
  node.InsertChild(0, new xml_node("z"));
  EXPECT_EQ(Dump(&node), R"t(n{Key=v}(""z("")"t0"b("")"t1"c("")""))t");
}

TEST(XmlParseError, CarriesLineAndColumn) {
  const Common::ErrorLocation where = Common::SourceFile{"tarnveld/rsm/configuration/impl/config", 0x100}.At("Load", 7);
  Common::Error e = MakeXmlParseError(where, 12, 34);
  EXPECT_EQ(e.GetCode(), 0x3B0001u);
  EXPECT_EQ(e.GetText(), u"Failed to parse the XML.");
  const Common::ErrorNode* node = e.GetHead();
  // The test expects id 0x107, which is the file's 0x100 plus the 7 given to At.
  EXPECT_EQ(node->location.id, 0x107u);
  EXPECT_EQ(node->ops->GetNumberProperty(node, "line"), 12u);
  EXPECT_EQ(node->ops->GetNumberProperty(node, "column"), 34u);
  // An unknown name reads as 0, and the line has no wide form, so GetWideProperty gives null.
  EXPECT_EQ(node->ops->GetNumberProperty(node, "other"), 0u);
  EXPECT_STREQ(node->ops->GetPropertyNames(node), "line,column,$module");
  EXPECT_STREQ(node->ops->GetAsciiProperty(node, "$module"), Common::ModuleName());
  EXPECT_EQ(node->ops->GetWideProperty(node, "line"), nullptr);
  // A clone keeps the kind and its numbers.
  Common::ErrorNode* copy = node->ops->Clone(node);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->ops->GetNumberProperty(copy, "column"), 34u);
  Common::Error held = Common::Error::FromHead(copy);
  EXPECT_EQ(held.GetText(), u"Failed to parse the XML.");
  const std::string text = Common::Utf16ToUtf8(Common::FormatErrorText(e));
  EXPECT_NE(text.find("0xc"), std::string::npos) << text;
  EXPECT_NE(text.find("0x22"), std::string::npos) << text;
}

TEST(XmlParseError, OutOfMemoryGivesTheSharedError) {
  // An allocator that always returns null makes the node allocation fail. It is reset to nullptr
  // straight after, so later tests allocate normally.
  Common::Detail::SetErrorNodeAllocator([](std::size_t) -> void* { return nullptr; });
  Common::Error e = MakeXmlParseError(Common::SourceFile{"x", 0}.At("f", 1), 1, 1);
  Common::Detail::SetErrorNodeAllocator(nullptr);
  EXPECT_EQ(e.GetHead(), Common::Detail::OutOfMemoryNode());
}

}  // namespace
