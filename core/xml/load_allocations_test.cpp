// The memory a load allocates grows linearly with the number of sibling elements, for the
// text reader and both binary formats. Every allocation of this executable is counted, so
// it is a test executable of its own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "core/testing/binary_xml_builder.h"
#include "core/xml/simple_reader.h"

namespace {

bool g_counting = false;
std::size_t g_allocatedBytes = 0;

void* Allocate(std::size_t size) {
  if (g_counting) g_allocatedBytes += size;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

using Common::Testing::BinaryXmlBuilder;
using Common::Testing::BinaryXmlHeader;

// A root with `count` empty children, in each form.
std::string TextDocument(std::size_t count) {
  std::string d = "<root>";
  for (std::size_t i = 0; i < count; ++i) d += "<c/>";
  return d + "</root>";
}

std::string OldBinaryDocument(std::size_t count) {
  BinaryXmlBuilder d = BinaryXmlHeader(1);
  d.Define(1, "root").Byte(0).Var(static_cast<std::uint32_t>(count + 1)).Text1("");
  for (std::size_t i = 0; i < count; ++i) {
    if (i == 0)
      d.Define(2, "c");
    else
      d.Var(2);
    d.Byte(0).Var(1).Text1("").Text1("");
  }
  return d.b;
}

std::string NewBinaryDocument(std::size_t count) {
  BinaryXmlBuilder d = BinaryXmlHeader(2);
  d.Define(1, "root").Var(0).Content2("");
  for (std::size_t i = 0; i < count; ++i) {
    if (i == 0)
      d.Define(2, "c");
    else
      d.Var(2);
    d.Var(0).Content2("").Var(0).Content2("");
  }
  return d.Var(0).b;
}

// The bytes allocated while the document is loaded and its tree destroyed.
std::size_t BytesAllocatedByLoad(const std::string& document, std::size_t expectedChildren) {
  xml_memory_input input(document.data(), document.size());
  xml_node* root = nullptr;
  int line = 0;
  int column = 0;
  g_allocatedBytes = 0;
  g_counting = true;
  const bool loaded = LoadXmlDocument(root, input, line, column);
  g_counting = false;
  EXPECT_TRUE(loaded);
  EXPECT_NE(root, nullptr);
  if (root != nullptr) {
    EXPECT_EQ(root->Children.size(), expectedChildren);
    EXPECT_EQ(root->Text.size(), expectedChildren + 1);
  }
  delete root;
  return g_allocatedBytes;
}

TEST(XmlLoadAllocations, GrowLinearlyWithTheNumberOfSiblings) {
  struct Case {
    const char* name;
    std::string (*document)(std::size_t);
  };
  const std::vector<Case> cases = {
      {"text", TextDocument}, {"binary, old format", OldBinaryDocument}, {"binary, new format", NewBinaryDocument}};
  constexpr std::size_t kSmall = 1000;
  constexpr std::size_t kFactor = 8;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t small = BytesAllocatedByLoad(c.document(kSmall), kSmall);
    const std::size_t large = BytesAllocatedByLoad(c.document(kSmall * kFactor), kSmall * kFactor);
    ASSERT_GT(small, 0u);
    // Eight times the siblings: about eight times the bytes; a list copied for every new
    // child makes it about sixty times.
    EXPECT_LT(large, small * kFactor * 3 / 2) << small << " bytes for " << kSmall << " siblings, " << large
                                              << " for " << kSmall * kFactor;
  }
}

}  // namespace
