/*
 * Tests the flattening of error chains by SerializeError and their rebuilding by DeserializeError.
 * Flatten copies a form into a vector and Rebuild reads an exact-length copy of it, while Text and
 * PrefixText give the text forms the tests compare. Chains supplies one chain of each node kind
 * and some mixed chains, and most tests run over all of them. The checks cover round trips, the
 * exact bytes of a record, cut and damaged forms, hand-built records with property entries, the
 * sharing of rebuilt names across threads, and node allocation failure through a replaced
 * allocator, which must be put back after use.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/common/error.h"
#include "core/common/messages.h"

namespace Common {
namespace {

constexpr SourceFile kZip{"core/file/zipfile", 0x86137b9d60c17f5cULL};
constexpr SourceFile kFlat{"core/common/error_flatten_test", 0x5000};

using Bytes = std::vector<std::uint8_t>;

// The unique_ptr to an array frees the form with delete[], as SerializeError requires, once its
// bytes are copied into the vector.
Bytes Flatten(const Error& e) {
  std::uint32_t length = 0;
  std::unique_ptr<std::uint8_t[]> data(SerializeError(e, length));
  return Bytes(data.get(), data.get() + length);
}

// A zero length still allocates one byte, so DeserializeError gets a valid pointer with nothing
// readable in it.
Error Rebuild(const Bytes& form, std::size_t length) {
  // A copy of exactly that length, so that reading past it is caught under ASan.
  std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[length ? length : 1]);
  if (length) std::memcpy(copy.get(), form.data(), length);
  return DeserializeError(copy.get(), static_cast<std::uint32_t>(length));
}
Error Rebuild(const Bytes& form) { return Rebuild(form, form.size()); }

// Converts to UTF-8 so that gtest can compare and print the text form.
std::string Text(const Error& e) { return Utf16ToUtf8(FormatErrorText(e)); }

// Counts nodes by following reason links from the head.
std::size_t Count(const Error& e) {
  std::size_t n = 0;
  for (const ErrorNode* node = e.GetHead(); node; node = node->reason) ++n;
  return n;
}

// The text form of the first k nodes of the chain.
std::string PrefixText(const Error& e, std::size_t k) {
  // With no nodes the expected text is that of an error without a head.
  if (k == 0) return Text(Error());
  String out;
  const ErrorNode* node = e.GetHead();
  for (std::size_t i = 0; i < k; ++i, node = node->reason) {
    // Blocks are joined and the head is flagged as FormatErrorText does, so that this output
    // matches the text of a rebuilt prefix. Level 255 leaves out the level line.
    if (i) out += u"\n|";
    out += FormatErrorNode(node, i == 0, 255, nullptr);
  }
  return Utf16ToUtf8(out);
}

struct Chain {
  const char* name;
  Error error;
};

// One chain of every kind, and longer mixed chains.
std::vector<Chain> Chains() {
  // The order matters: two tests pick the three-node chain by its index, 6.
  std::vector<Chain> chains;
  chains.push_back({"no text", Error(0x1234, kFlat.At("NoText", 10))});
  chains.push_back({"narrow", Error(0x40001, "caf\xc3\xa9 bytes\nsecond line", kFlat.At("Narrow", 11))});
  chains.push_back({"utf16", Error(0x40002, u"\u00e9t\u00e9 \U0001F600 \u4e2d\nnext", kFlat.At("Wide", 12))});
  Error withErrno(0x40007, MessageId::FileOpenError, kZip.At("OpenI", 478));
  withErrno.AddPosixError(2);
  chains.push_back({"catalogue with errno reason", withErrno});
  Error errnoOnly;
  errnoOnly.AddPosixErrorAt(13, kFlat.At("Errno", 13));
  chains.push_back({"errno", errnoOnly});
  chains.push_back({"no location", Error(0x99, "plain", ErrorLocation{0, nullptr, nullptr, 0})});
  Error three(0x4000D, MessageId::FileCorrupted, kZip.At("Read", 141));
  Error middle(0x40001, u"middle", kFlat.At("Middle", 20));
  middle.AddPosixError(5);
  three.AddReason(middle);
  chains.push_back({"three nodes", three});
  // A chain that is itself rebuilt, with another node in front.
  Error rebuilt = DeserializeError(Flatten(withErrno).data(), static_cast<std::uint32_t>(Flatten(withErrno).size()));
  Error front(0x40001, "front", kFlat.At("Front", 30));
  // From here the rebuilt chain is shared with front, so Flatten and Rebuild also meet rebuilt
  // nodes that have more than one holder.
  front.AddReason(rebuilt);
  chains.push_back({"rebuilt", rebuilt});
  chains.push_back({"node before rebuilt", front});
  return chains;
}

TEST(ErrorFlatten, RebuildKeepsTheTextFormOfEveryKind) {
  for (const Chain& c : Chains()) {
    SCOPED_TRACE(c.name);
    Bytes form = Flatten(c.error);
    Error rebuilt = Rebuild(form);
    EXPECT_EQ(Text(rebuilt), Text(c.error));
    EXPECT_EQ(Count(rebuilt), Count(c.error));
    for (const ErrorNode *a = c.error.GetHead(), *b = rebuilt.GetHead(); a && b; a = a->reason, b = b->reason) {
      EXPECT_EQ(b->code, a->code);
      EXPECT_EQ(b->location.id, a->location.id);
      EXPECT_EQ(b->location.line, a->location.line);
      // Every rebuilt node is fresh and held only by the rebuilt error.
      EXPECT_EQ(b->refs.load(), 1u);
    }
    // Flattening the rebuilt chain gives the same bytes again.
    EXPECT_EQ(Flatten(rebuilt), form);
  }
}

TEST(ErrorFlatten, CatalogueErrorWithErrnoLineForLine) {
  // The location id is kZip's base plus 478, which is why the expected line value ends in 813a
  // rather than 7f5c.
  Error e(0x40007, MessageId::FileOpenError, kZip.At("OpenI", 478));
  e.AddPosixError(2);
  Error rebuilt = Rebuild(Flatten(e));
  const std::string expected =
      "Error 0x40007: Error occurred while opening the file.\n"
      "| line: 0x86137b9d60c1813a\n"
      "| file: core/file/zipfile:478\n"
      "| function: OpenI\n"
      "| $module: " + std::string(ModuleName()) + "\n"
      "|\n"
      "| error 0xfff1: " + std::string(std::strerror(2)) + "\n"
      "| line: 0xbd28fdbd64edb911\n"
      "| file: core/common/error:339\n"
      "| function: AddPosixError\n"
      "| code: 0x2\n"
      "| $module: " + std::string(ModuleName());
  EXPECT_EQ(Text(rebuilt), expected);
  // The errno node answers the errno value through its "code" number property.
  EXPECT_EQ(rebuilt.GetHead()->reason->ops->GetNumberProperty(rebuilt.GetHead()->reason, "code"), 2u);
}

TEST(ErrorFlatten, ExactRecordLayout) {
  Error e(0x102, "hi", kFlat.At("F", 7));
  // This location has an id but no path, function or line, so the errno record may carry no $file,
  // $func or $line entries.
  e.AddPosixErrorAt(9, ErrorLocation{0x77, nullptr, nullptr, 0});
  Bytes form = Flatten(e);
  std::string module = ModuleName();
  std::string expected("\x01", 1);
  // Appends v as n little-endian bytes, the byte order the form uses for codes, ids and numbers.
  auto le = [&expected](std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) expected.push_back(static_cast<char>(v >> (8 * i)));
  };
  // Each entry is a NUL-terminated name, one type letter and a value: text ends in NUL for 'A',
  // and 'N' is eight bytes.
  auto text = [&expected](const std::string& s) { expected += s; expected.push_back('\0'); };
  le(0x102, 4); le(0x5007, 8); text("hi");
  text("$module"); expected += 'A'; text(module);
  text("$file"); expected += 'A'; text("core/common/error_flatten_test");
  text("$func"); expected += 'A'; text("F");
  text("$line"); expected += 'N'; le(7, 8);
  // An extra NUL closes the entry list of each record.
  expected.push_back('\0');
  // The errno node: no "$file", "$func" or "$line" entries without a location.
  le(0xFFF1, 4); le(0x77, 8); text(std::strerror(9));
  text("code"); expected += 'N'; le(9, 8);
  text("$module"); expected += 'A'; text(module);
  expected.push_back('\0');
  EXPECT_EQ(std::string(form.begin(), form.end()), expected);
  // Rebuilt, the errno node has no file, function or line either.
  Error rebuilt = Rebuild(form);
  const ErrorNode* reason = rebuilt.GetHead()->reason;
  ASSERT_NE(reason, nullptr);
  EXPECT_EQ(reason->location.path, nullptr);
  EXPECT_EQ(reason->location.function, nullptr);
  EXPECT_EQ(reason->location.line, 0u);
  EXPECT_EQ(Utf16ToUtf8(FormatErrorNode(reason, false, 255, nullptr)).find("file:"), std::string::npos);
}

TEST(ErrorFlatten, NoHeadAndUnusableForms) {
  Bytes empty = Flatten(Error());
  // An error without a head flattens to the single format byte 1, and rebuilding that gives no
  // head.
  EXPECT_EQ(empty, Bytes{1});
  EXPECT_EQ(Rebuild(empty).GetHead(), nullptr);
  EXPECT_EQ(Flatten(SuccessError()), Bytes{1});

  Bytes form = Flatten(Error(0x40001, "x", kFlat.At("F", 1)));
  // Thirteen bytes (format byte, 4-byte code, 8-byte id) come before any text, so a cut of 12
  // bytes or fewer can never hold a record.
  for (std::size_t n = 0; n <= 12; ++n) EXPECT_EQ(Rebuild(form, n).GetHead(), nullptr) << n;
  Bytes badFormat = form;
  // Any format byte other than 1 makes the whole form unusable.
  badFormat[0] = 2;
  EXPECT_EQ(Rebuild(badFormat).GetHead(), nullptr);
  Bytes zeroCode = form;
  // A zero code in the first record counts as unusable, and no head comes back.
  std::memset(zeroCode.data() + 1, 0, 4);
  EXPECT_EQ(Rebuild(zeroCode).GetHead(), nullptr);
  EXPECT_EQ(DeserializeError(nullptr, 100).GetHead(), nullptr);
}

// Every cut of a flattened chain rebuilds exactly the records that lie wholly inside it.
TEST(ErrorFlatten, EveryTruncationRebuildsTheCompletePrefix) {
  for (const Chain& c : Chains()) {
    SCOPED_TRACE(c.name);
    Bytes form = Flatten(c.error);
    // Record ends, found by flattening each prefix chain length.
    std::vector<std::size_t> ends;
    {
      // The chain is rebuilt first so that cutting its reason link touches nodes held only here
      // and not nodes of c.error.
      std::size_t k = Count(c.error);
      for (std::size_t i = 1; i <= k; ++i) {
        Error prefix = Rebuild(form);
        // Cut the chain after i nodes: flatten the first i nodes alone.
        ErrorNode* node = prefix.GetHead();
        for (std::size_t j = 1; j < i; ++j) node = node->reason;
        ErrorNode* rest = node->reason;
        node->reason = nullptr;
        ends.push_back(Flatten(prefix).size());
        // The link is put back so that the rest of the chain is released together with prefix.
        node->reason = rest;
      }
    }
    ASSERT_EQ(ends.back(), form.size());
    for (std::size_t cut = 0; cut <= form.size(); ++cut) {
      std::size_t whole = 0;
      while (whole < ends.size() && ends[whole] <= cut) ++whole;
      if (cut <= 12) whole = 0;
      Error rebuilt = Rebuild(form, cut);
      ASSERT_EQ(Count(rebuilt), whole) << "cut at " << cut;
      ASSERT_EQ(Text(rebuilt), PrefixText(c.error, whole)) << "cut at " << cut;
    }
  }
}

// Damaged bytes anywhere never crash or read outside the form (checked under ASan).
TEST(ErrorFlatten, DamagedBytesRebuildSafely) {
  std::vector<Chain> chains = Chains();
  Bytes form = Flatten(chains[6].error);  // three nodes
  // The values include the type letters A, N and W, a comma, zero, and bytes that are not valid
  // alone in UTF-8, placed at every offset in turn.
  for (std::size_t i = 0; i < form.size(); ++i)
    for (std::uint8_t value : {0x00, 0x01, 0x2C, 0x41, 0x4E, 0x57, 0x80, 0xC3, 0xFF}) {
      Bytes damaged = form;
      damaged[i] = value;
      Error rebuilt = Rebuild(damaged);
      // A record needs at least 4 code bytes, 8 id bytes, a text NUL and an entry-list NUL, 14
      // bytes in all, which caps how many nodes a damaged form can yield.
      ASSERT_LE(Count(rebuilt), form.size() / 14);  // a record takes at least 14 bytes
      // The results are discarded; these calls only exercise the rebuilt nodes.
      Text(rebuilt);  // every reference of the rebuilt nodes stays inside their blocks
      Flatten(rebuilt);
    }
}

// Builds a form by hand: one record with the given entries.
Bytes Record(std::uint32_t code, const std::string& text, const std::string& entries) {
  std::string s("\x01", 1);
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(code >> (8 * i)));
  s += std::string(8, '\0');
  s += text;
  s.push_back('\0');
  s += entries;
  s.push_back('\0');
  return Bytes(s.begin(), s.end());
}

TEST(ErrorFlatten, RebuiltPropertyLookup) {
  using namespace std::string_literals;
  std::string entries = "p\0Afirst\0"s + "n\0N\x05\0\0\0\0\0\0\x01"s + "p\0Asecond\0"s + "w\0W\xc3\xa9t\xc3\xa9\0"s +
                        "$line\0N\x2a\0\0\0\0\0\0\0"s;
  Error e = Rebuild(Record(0x10, "t", entries));
  const ErrorNode* node = e.GetHead();
  ASSERT_NE(node, nullptr);
  // Names come in entry order, and a repeated name is listed twice. The $line entry is not listed,
  // because it sets location.line instead (0x2a = 42).
  EXPECT_STREQ(node->ops->GetPropertyNames(node), "p,n,p,w");
  EXPECT_STREQ(node->ops->GetAsciiProperty(node, "p"), "first");  // the first equal name wins
  EXPECT_EQ(node->ops->GetNumberProperty(node, "p"), 0u);         // its letter is not N
  // The eight bytes 05 00 00 00 00 00 00 01, read little-endian, give 0x0100000000000005.
  EXPECT_EQ(node->ops->GetNumberProperty(node, "n"), 0x0100000000000005u);
  EXPECT_EQ(node->ops->GetWideProperty(node, "n"), nullptr);
  const char16_t* w = node->ops->GetWideProperty(node, "w");
  ASSERT_NE(w, nullptr);
  // A W entry holds UTF-8 in the form but is answered as UTF-16, at an address aligned for
  // char16_t.
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(w) % alignof(char16_t), 0u);
  EXPECT_EQ(String(w), u"\u00e9t\u00e9");
  EXPECT_EQ(node->ops->GetAsciiProperty(node, "missing"), nullptr);
  EXPECT_EQ(node->ops->GetAsciiProperty(node, ""), nullptr);
  EXPECT_EQ(node->location.line, 42u);
  EXPECT_EQ(node->location.path, nullptr);

  // A copy made by the clone operation answers the same.
  Error shared = e;
  Error other(0x20, "reason", kFlat.At("R", 1));
  shared.AddReason(other);  // the shared head is cloned byte for byte
  ASSERT_NE(shared.GetHead(), e.GetHead());
  EXPECT_STREQ(shared.GetHead()->ops->GetAsciiProperty(shared.GetHead(), "p"), "first");
  EXPECT_EQ(shared.GetHead()->ops->GetNumberProperty(shared.GetHead(), "n"), 0x0100000000000005u);
  // The clone's text begins with the original's text, and the block of the added reason follows
  // it.
  EXPECT_EQ(Text(shared).substr(0, Text(e).size()), Text(e));
}

TEST(ErrorFlatten, MalformedEntriesStopTheRebuild) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    std::string entries;
  } cases[] = {
      {"unknown letter", "p\0Xvalue\0"s},
      {"number too short", "p\0N\1\2\3"s},
      {"invalid utf-8 in W", "w\0W\xff\xfe\0"s},
      // A name with a comma would not match its place in the offset table.
      {"comma in a name", "a,b\0Avalue\0"s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One malformed entry rejects the only record, so no head comes back.
    EXPECT_EQ(Rebuild(Record(0x10, "t", c.entries)).GetHead(), nullptr);
  }
  // Invalid UTF-8 in a record's text also rejects that record.
  EXPECT_EQ(Rebuild(Record(0x10, "bad \xff text", "")).GetHead(), nullptr);
}

TEST(ErrorFlatten, UnpairedSurrogateInTextSurvives) {
  // 0xD800 is a high surrogate with no low surrogate after it.
  const char16_t text[] = {u'a', 0xD800, u'b', 0};
  Error e(0x5, text, kFlat.At("S", 1));
  Error r = Rebuild(Flatten(e));
  EXPECT_EQ(Text(r), Text(e));
}

TEST(ErrorFlatten, SourcePathsAreInternedOnce) {
  Error a(0x1, "a", kZip.At("OpenI", 478));
  Error b(0x2, "b", kZip.At("Read", 141));
  Error ra = Rebuild(Flatten(a));
  Error rb = Rebuild(Flatten(b));
  Error ra2 = Rebuild(Flatten(a));
  ASSERT_NE(ra.GetHead()->location.path, nullptr);
  // The rebuilt strings come from a shared set. Equal path strings give one pointer, and different
  // function names give different pointers.
  EXPECT_NE(ra.GetHead()->location.path, kZip.path);  // the set's copy
  EXPECT_EQ(ra.GetHead()->location.path, rb.GetHead()->location.path);
  EXPECT_EQ(ra.GetHead()->location.function, ra2.GetHead()->location.function);
  EXPECT_NE(ra.GetHead()->location.function, rb.GetHead()->location.function);
  EXPECT_STREQ(rb.GetHead()->location.function, "Read");
}

// Holds how many more node allocations LimitedAllocator grants. Each call decrements it, and once
// it is used up the allocator returns null.
int g_allowed = 0;
TEST(ErrorFlatten, ConcurrentRebuildsShareInternedNames) {
  Error e(0x40001, "x", ErrorLocation{1, "core/common/concurrent_path", "ConcurrentFunction", 5});
  Bytes form = Flatten(e);
  std::vector<const char*> paths(8);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < paths.size(); ++t)
    threads.emplace_back([&form, &paths, t] {
      for (int i = 0; i < 200; ++i) {
        Error r = Rebuild(form);
        // A thread that gets no head leaves its slot null, which the check below reports.
        if (r.GetHead() == nullptr) return;
        paths[t] = r.GetHead()->location.path;
      }
    });
  for (auto& t : threads) t.join();
  for (const char* p : paths) {
    ASSERT_NE(p, nullptr);
    // Every thread must see the same interned pointer even though the rebuilds ran at the same
    // time.
    EXPECT_EQ(p, paths[0]);
  }
  EXPECT_STREQ(paths[0], "core/common/concurrent_path");
}

void* LimitedAllocator(std::size_t size) { return g_allowed-- > 0 ? std::malloc(size) : nullptr; }

TEST(ErrorFlatten, NodeAllocationFailureKeepsTheRebuiltPrefix) {
  Bytes form = Flatten(Chains()[6].error);
  // One allocation is allowed, so the head of the three-node chain is rebuilt and the second
  // node's allocation fails.
  g_allowed = 1;
  Detail::SetErrorNodeAllocator(&LimitedAllocator);
  Error rebuilt = Rebuild(form);
  // The allocator is swapped back before any assertion can end the test early.
  Detail::SetErrorNodeAllocator(nullptr);
  EXPECT_EQ(Count(rebuilt), 1u);
  EXPECT_EQ(Text(rebuilt), PrefixText(Chains()[6].error, 1));
}

}  // namespace
}  // namespace Common
