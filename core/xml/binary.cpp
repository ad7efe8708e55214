/*
 * Decodes two binary XML layouts, chosen by ReadBinaryXml from the first byte, and reports events
 * to a handler, from which binary_reader builds an xml_node tree. Both layouts share varints,
 * names cached by id after their first use and reads in chunks; each step checks Stopped() and
 * stops at kMaxXmlDepth. The old layout gives a count byte for attributes and a count of text runs
 * with children between them; the new one ends lists with name id 0 and marks each content item's
 * kind in the low bit of its length.
 */
#include "core/xml/binary.h"

#include <algorithm>
#include <memory>

#include "core/common/assert.h"

namespace {
// Long items are read in pieces of this size, so that a length field cannot make the reader
// allocate more than the input actually holds.
constexpr std::uint32_t kChunk = 65536;
}  // namespace

std::uint32_t xml_reader_core::ReadVarint() {
  // Seven bits per byte, lowest group first, top bit set while more follows: 0xAC 0x02 gives 0x2C
  // | 2<<7 = 300.
  std::uint32_t value = 0;
  for (int i = 0; i < 5; ++i) {
    std::uint8_t byte = 0;
    if (!file_.ReadExactly(&byte, 1)) return value;
    value |= static_cast<std::uint32_t>(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) return value;
  }
  refused_ = true;  // more than five bytes cannot be a 32-bit number
  return value;
}

bool xml_reader_core::ReadName(std::string& name, bool allowEnd) {
  const std::uint32_t id = ReadVarint();
  // A known id reuses its cached name; a new one is followed by the name's length and bytes.
  if (id == 0 && allowEnd) return false;
  auto it = names_.find(id);
  if (it != names_.end()) {
    name = it->second;
    return true;
  }
  const std::uint32_t length = ReadVarint();
  ReadBytes(name, length);
  // A name that was not fully read is not cached.
  if (!Stopped()) names_.emplace(id, name);
  return true;
}

void xml_reader_core::ReadBytes(std::string& bytes, std::uint32_t length) {
  bytes.clear();
  while (length != 0 && !Stopped()) {
    // Growing by at most kChunk per read keeps a huge length in a short input from allocating much
    // beyond the bytes actually read.
    const std::uint32_t piece = std::min(length, kChunk);
    const std::size_t old = bytes.size();
    bytes.resize(old + piece);
    if (!file_.ReadExactly(bytes.data() + old, piece)) {
      bytes.resize(old);
      return;
    }
    length -= piece;
  }
}

void xml_reader_core::ReadTextOfLength(String& text, std::uint32_t length) {
  std::string bytes;
  ReadBytes(bytes, length);
  text.clear();
  Common::Utf8ToUtf16(text, bytes.data(), bytes.size());
}

void xml_reader_core::ReadText(String& text) { ReadTextOfLength(text, ReadVarint()); }

void xml_reader_core::ReadContentItem() {
  const std::uint32_t a = ReadVarint();
  if (Stopped()) return;
  // Even value: text of a/2 bytes; odd: raw data of (a-1)/2 bytes, so 7 gives three raw bytes.
  if ((a & 1) == 0) {
    String text;
    ReadTextOfLength(text, a / 2);
    if (!Stopped()) handler_.AddText(text);
  } else {
    std::string data;
    ReadBytes(data, (a - 1) / 2);
    handler_.AddRawData(data);
  }
}

bool xml_reader_core::Run() {
  handler_.StartDocument();
  const bool read = ReadElement();
  handler_.EndDocument();
  return read && !Stopped();
}

bool xml_reader_binary_old::ReadElement() {
  // Depth is checked before the name here; the new layout reads the name first, so an end marker
  // is still accepted at the limit.
  if (depth_ >= kMaxXmlDepth) {
    refused_ = true;
    return false;
  }
  std::string name;
  ReadName(name, false);
  if (Stopped()) return false;
  ++depth_;
  handler_.StartElement(name);
  std::uint8_t count = 0;
  // At most 255 attributes; a failed read leaves the count at 0.
  file_.ReadExactly(&count, 1);
  for (unsigned i = 0; i < count && !Stopped(); ++i) {
    std::string attribute;
    String value;
    ReadName(attribute, false);
    ReadText(value);
    if (Stopped()) break;
    handler_.AddAttribute(attribute, value);
  }
  const std::uint32_t textCount = ReadVarint();
  if (!Stopped()) {
    // A count of n means n text runs with n-1 child elements between them, so 0 cannot be valid.
    if (textCount == 0) {
      Common::OnAssertionFailed("textCount", "core/xml/simple_reader", 135);
      refused_ = true;
    } else {
      String text;
      ReadText(text);
      if (!Stopped()) handler_.AddText(text);
      // Each round reads at least one byte or stops, so a huge count ends with the data.
      for (std::uint32_t i = 1; i < textCount && !Stopped(); ++i) {
        if (!ReadElement()) break;
        ReadText(text);
        if (!Stopped()) handler_.AddText(text);
      }
    }
  }
  handler_.EndElement();
  --depth_;
  return !Stopped();
}

bool xml_reader_binary_new::ReadElement() {
  std::string name;
  if (!ReadName(name, true) || Stopped()) return false;
  if (depth_ >= kMaxXmlDepth) {
    refused_ = true;
    return false;
  }
  ++depth_;
  handler_.StartElement(name);
  std::string attribute;
  while (!Stopped() && ReadName(attribute, true)) {
    std::uint32_t textLength = ReadVarint();
    // An odd length is reported and still read as textLength/2 bytes.
    if ((textLength & 1) != 0) Common::OnAssertionFailed("(textLength & 1) == 0", "core/xml/simple_reader", 194);
    String value;
    ReadTextOfLength(value, textLength / 2);
    if (Stopped()) break;
    handler_.AddAttribute(attribute, value);
  }
  do {
    // Content items and child elements alternate, starting with an item; the loop ends when
    // ReadElement meets the end id or reading stops.
    ReadContentItem();
  } while (!Stopped() && ReadElement());
  handler_.EndElement();
  --depth_;
  return !Stopped();
}

void binary_reader::StartDocument() { tagStack.clear(); }

void binary_reader::EndDocument() { BRENVIK_ASSERT(!tagStack.size(), "core/xml/binary", 296); }

void binary_reader::StartElement(const std::string& name) {
  auto node = std::make_unique<xml_node>(name);
  if (tagStack.empty()) {
    // A new root frees and replaces any tree the caller's pointer held.
    delete root_;
    root_ = node.release();
    tagStack.push_back(root_);
    return;
  }
  xml_node* parent = tagStack.back();
  parent->InsertChild(parent->Text.size(), node.get());
  tagStack.push_back(node.release());
}

void binary_reader::EndElement() {
  if (!tagStack.empty()) tagStack.pop_back();
}

void binary_reader::AddAttribute(const std::string& name, const String& value) {
  if (!tagStack.size()) {
    Common::OnAssertionFailed("tagStack.size()", "core/xml/binary", 315);
    return;
  }
  tagStack.back()->Attributes.emplace(name, value);  // the first value of a name stays
}

void binary_reader::AddText(const String& text) {
  if (!tagStack.size()) {
    Common::OnAssertionFailed("tagStack.size()", "core/xml/binary", 321);
    return;
  }
  if (!tagStack.back()->Text.size()) {
    Common::OnAssertionFailed("tagStack.back()->Text.size()", "core/xml/binary", 322);
    return;
  }
  // Text overwrites the element's last Text slot instead of appending, so a slot must already
  // exist.
  tagStack.back()->Text.back() = text;
}

bool ReadBinaryXml(xml_reader_interface& handler, xml_input& file) {
  std::uint8_t header[2] = {0, 0};
  if (!file.ReadExactly(&header[0], 1)) return false;
  // The second byte is read but its value never checked.
  file.ReadExactly(&header[1], 1);
  std::unique_ptr<xml_reader_core> reader;
  if (header[0] == 1)
    reader = std::make_unique<xml_reader_binary_old>(file, handler);
  else if (header[0] == 2)
    reader = std::make_unique<xml_reader_binary_new>(file, handler);
  else
    return false;
  return reader->Run();
}
