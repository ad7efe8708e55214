#pragma once
// Test helpers: a compact text form of a tree and inputs that misbehave on purpose.

#include <algorithm>
#include <cstring>
#include <string>

#include "core/xml/simple_reader.h"

namespace xml_testing {

// name{attr=value,...}("piece"child"piece"...)
inline std::string Dump(const xml_node* node) {
  if (node == nullptr) return "<null>";
  std::string out = node->Name;
  if (!node->Attributes.empty()) {
    out += '{';
    bool first = true;
    for (const auto& [name, value] : node->Attributes) {
      if (!first) out += ',';
      first = false;
      out += name + "=" + Common::Utf16ToUtf8(value);
    }
    out += '}';
  }
  out += '(';
  for (std::size_t i = 0; i < node->Text.size(); ++i) {
    out += '"' + Common::Utf16ToUtf8(node->Text[i]) + '"';
    if (i < node->Children.size()) out += Dump(node->Children[i]);
  }
  out += ')';
  return out;
}

// Hands out at most a given number of bytes per read, to cut tokens at every place. (A file
// delivers short reads only at its end; the text reader copes with them anywhere.)
class ChunkedInput final : public xml_input {
 public:
  ChunkedInput(const std::string& data, std::size_t chunk) : data_(data), chunk_(chunk) {}
  void Read(void* buffer, std::size_t size, std::size_t& count) override {
    count = std::min({size, chunk_, data_.size() - position_});
    std::memcpy(buffer, data_.data() + position_, count);
    position_ += count;
  }

 private:
  std::string data_;
  std::size_t chunk_;
  std::size_t position_ = 0;
};

}  // namespace xml_testing
