#pragma once
// The XML document tree and its loader. The text reader takes UTF-8 only, skips the XML
// declaration, processing instructions, comments and a document type declaration without an
// internal subset, decodes the five predefined entities and numeric character references,
// and collapses whitespace unless an element asks for xml:space="preserve". A document that
// starts with "BXML" is read by the binary reader into the same tree.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/common/noncopyable.h"
#include "core/common/strings.h"
#include "core/xml/xml_input.h"

// One element. Text[i] is the text before Children[i]; the last piece is the text after the
// last child, so there is always one more piece than children.
struct xml_node : private Common::NonCopyable {
  explicit xml_node(std::string name) : Name(std::move(name)), Text(1) {}
  // Destroys the whole subtree.
  ~xml_node();

  // The value stored under exactly this name, or the default.
  String GetAttribute(const std::string& name, const String& defaultValue) const;
  // Inserts the child before the text piece at the index (0 counts as 1) and an empty
  // piece at the index; with the index of the end of Text it appends the child. When it
  // fails (out of memory) the node is unchanged and the child stays the caller's.
  void InsertChild(std::size_t textPosition, xml_node* child);

  std::string Name;                           // bytes as they stand in the document
  std::map<std::string, String> Attributes;  // ordered by bytes; values decoded
  std::vector<xml_node*> Children;            // owned, in document order
  std::vector<String> Text;
  xml_node* Parent = nullptr;                 // null for the root
};

// Elements nested deeper than this fail the load.
inline constexpr int kMaxXmlDepth = 1000;

// Reads the whole document into root (whatever root held before is destroyed). Returns false
// for any input that does not fit the grammar, a read failure or a failed binary read; line
// and column then give the 1-based position of the first byte of the last token read (tab
// stops every 8 columns). Never throws for bad input; root may hold a partial tree.
bool LoadXmlDocument(xml_node*& root, xml_input& input, int& line, int& column);

// The error a caller raises for a failed load: code 0x3B0001 "Failed to parse the XML." with
// the number properties "line" and "column".
Common::Error MakeXmlParseError(Common::ErrorLocation location, std::uint32_t line, std::uint32_t column);
