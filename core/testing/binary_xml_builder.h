#pragma once
// A small encoder of the binary XML forms, for tests and seed inputs.
#include <cstdint>
#include <string>

namespace Common::Testing {

struct BinaryXmlBuilder {
  std::string b;
  BinaryXmlBuilder& Var(std::uint32_t v) {
    do {
      std::uint8_t byte = v & 0x7F;
      v >>= 7;
      if (v != 0) byte |= 0x80;
      b.push_back(static_cast<char>(byte));
    } while (v != 0);
    return *this;
  }
  BinaryXmlBuilder& Raw(const std::string& s) {
    b += s;
    return *this;
  }
  BinaryXmlBuilder& Byte(std::uint8_t v) {
    b.push_back(static_cast<char>(v));
    return *this;
  }
  // A name reference that defines its id.
  BinaryXmlBuilder& Define(std::uint32_t id, const std::string& name) {
    return Var(id).Var(static_cast<std::uint32_t>(name.size())).Raw(name);
  }
  // Old format: a varint length and UTF-8.
  BinaryXmlBuilder& Text1(const std::string& s) { return Var(static_cast<std::uint32_t>(s.size())).Raw(s); }
  // New format: an attribute value and a text content item.
  BinaryXmlBuilder& Value2(const std::string& s) { return Var(static_cast<std::uint32_t>(s.size() * 2)).Raw(s); }
  BinaryXmlBuilder& Content2(const std::string& s) { return Var(static_cast<std::uint32_t>(s.size() * 2)).Raw(s); }
};

// The start of a document of the given format.
inline BinaryXmlBuilder BinaryXmlHeader(std::uint8_t format) {
  return BinaryXmlBuilder{}.Raw("BXML").Byte(format).Byte(0x5A);
}

}  // namespace Common::Testing
