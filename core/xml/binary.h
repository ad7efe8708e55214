#pragma once
// The binary XML reader: a format reader decodes the bytes after the "BXML" magic and reports
// events to a handler; binary_reader builds the xml_node tree from them.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/common/strings.h"
#include "core/xml/simple_reader.h"
#include "core/xml/xml_input.h"

// Receives what a format reader finds; every event does nothing by default.
class xml_reader_interface {
 public:
  virtual ~xml_reader_interface() = default;
  virtual void StartDocument() {}
  virtual void EndDocument() {}
  virtual void StartElement(const std::string& /*name*/) {}
  virtual void EndElement() {}
  virtual void AddAttribute(const std::string& /*name*/, const String& /*value*/) {}
  virtual void AddText(const String& /*text*/) {}
  virtual void AddRawData(const std::string& /*data*/) {}
};

class xml_reader_core {
 public:
  xml_reader_core(xml_input& file, xml_reader_interface& handler) : file_(file), handler_(handler) {}
  virtual ~xml_reader_core() = default;
  // Reads one element with its subtree; false when there was none or the read failed.
  virtual bool ReadElement() = 0;

  // Start and end of document around the root element; true when the root was read and
  // nothing failed.
  bool Run();

  std::uint32_t ReadVarint();
  // A name reference; false only for the id 0 where the end of a list is allowed.
  bool ReadName(std::string& name, bool allowEnd);
  void ReadText(String& text);
  void ReadTextOfLength(String& text, std::uint32_t length);
  void ReadBytes(std::string& bytes, std::uint32_t length);
  void ReadContentItem();

 protected:
  // Whether reading must stop: a pending read failure or a refused document.
  bool Stopped() const { return refused_ || file_.HasPendingFailure(); }

  xml_input& file_;
  xml_reader_interface& handler_;
  std::map<std::uint32_t, std::string> names_;
  int depth_ = 0;
  bool refused_ = false;  // too deep, an over-long varint, or a text count of 0
};

class xml_reader_binary_old final : public xml_reader_core {
 public:
  using xml_reader_core::xml_reader_core;
  bool ReadElement() override;
};

class xml_reader_binary_new final : public xml_reader_core {
 public:
  using xml_reader_core::xml_reader_core;
  bool ReadElement() override;
};

// Builds the tree into the caller's root pointer.
class binary_reader final : public xml_reader_interface {
 public:
  explicit binary_reader(xml_node*& root) : root_(root) {}
  void StartDocument() override;
  void EndDocument() override;
  void StartElement(const std::string& name) override;
  void EndElement() override;
  void AddAttribute(const std::string& name, const String& value) override;
  void AddText(const String& text) override;

 private:
  xml_node*& root_;
  std::vector<xml_node*> tagStack;
};

// Reads the format byte, the ignored byte and the root element that follow the magic.
bool ReadBinaryXml(xml_reader_interface& handler, xml_input& file);
