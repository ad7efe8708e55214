/*
 * Tests the reference-counted error value, where each Error holds a head ErrorNode whose reason
 * pointer links further nodes, and copies share nodes through an atomic refs count. The cases
 * check several things: code zero means success with no head, catalogue text is kept by pointer
 * while other text is copied, and FormatErrorText builds the expected text. They also check that a
 * shared head is cloned before it gains a reason, and that counts balance after copies and
 * releases, including across many threads. Tests that swap the node allocator restore it through
 * AllocatorGuard, and the out-of-memory tests balance the static node's count by hand.
 */
#include "core/common/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "core/common/messages.h"

namespace Common {
namespace {

constexpr SourceFile kZip{"core/file/zipfile", 0x86137b9d60c1813aULL - 478};
constexpr SourceFile kTest{"core/common/error_test", 0x1000};

// Formats through the library, then converts to UTF-8 so expectations can be plain string
// literals.
std::string Text(const Error& e) { return Utf16ToUtf8(FormatErrorText(e)); }
std::string Module() { return ModuleName(); }

TEST(ErrorValue, CodeZeroBuildsNoHead) {
  // Every constructor given code zero leaves the head null, whatever text or message it is passed.
  EXPECT_EQ(Error(0, kTest.At("f", 1)).GetHead(), nullptr);
  EXPECT_EQ(Error(0, "text", kTest.At("f", 1)).GetHead(), nullptr);
  EXPECT_EQ(Error(0, u"text", kTest.At("f", 1)).GetHead(), nullptr);
  Error success(0, MessageId::FileOpenError, kTest.At("f", 1));
  EXPECT_FALSE(success.Failed());
  // A success error formats as the catalogue's success word instead of an error block.
  EXPECT_EQ(Text(success), "Success");
  EXPECT_EQ(Text(SuccessError()), "Success");
}

// The shared success error stays usable by what runs while the process ends (exit handlers,
// a thread not yet stopped), whenever it was first handed out.
TEST(ErrorValueDeathTest, SuccessErrorOutlivesTheExitHandlers) {
  // Runs in a child process. The code is 0 only if the handler still reads the shared success
  // error during exit, 2 if it sees a failed code, and 1 if the handler never ran.
  EXPECT_EXIT(
      {
        std::atexit([] {
          // Starts from a failed code so a working Assign shows as Failed() turning false.
          Error copy(0x40007, kTest.At("f", 2));
          copy.Assign(SuccessError());
          // _Exit leaves at once, skipping other handlers and destructors, so the child's exit
          // code is decided here.
          std::_Exit(copy.Failed() ? 2 : 0);
        });
        Error first;
        first.Assign(SuccessError());
        std::exit(1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(ErrorValue, CatalogueTextIsReferencedOtherTextsAreCopied) {
  const char16_t* msg = GetMessageText(MessageId::FileOpenError);
  ASSERT_NE(msg, nullptr);
  Error fromCatalogue(0x40007, msg, kTest.At("f", 1));
  // The text field holds the catalogue pointer itself as an integer, so no copy was made.
  EXPECT_EQ(fromCatalogue.GetHead()->text, reinterpret_cast<std::uintptr_t>(msg));

  String local = u"a local text";
  Error copied(0x40007, local.c_str(), kTest.At("f", 1));
  // The test takes text below size as the mark of a node-owned copy, as opposed to the referenced
  // pointer above.
  ASSERT_LT(copied.GetHead()->text, copied.GetHead()->size);
  local[0] = u'X';  // the node keeps its own copy
  EXPECT_EQ(copied.GetText(), u"a local text");

  Error narrow(0x40007, "caf\xc3\xa9", kTest.At("f", 1));
  // Narrow text is widened byte by byte, not decoded.
  EXPECT_EQ(narrow.GetText(), (String{u'c', u'a', u'f', 0xC3, 0xA9}));
}

TEST(ErrorValue, AbsentTextHasNoColonPart) {
  // A null text pointer gives the same layout as empty text: there is no colon after the code.
  Error e(0x1234, static_cast<const char16_t*>(nullptr), kTest.At("Func", 10));
  // The file line joins the path with the decimal line, while the line entry shows the id in hex.
  EXPECT_EQ(Text(e), "Error 0x1234\n| line: 0x100a\n| file: core/common/error_test:10\n| function: Func\n| $module: " +
                         Module());
}

TEST(ErrorText, ZipOpenFailureWithErrnoReason) {
  Error e(0x40007, MessageId::FileOpenError, kZip.At("OpenI", 478));
  // Errno 2 becomes a reason node with code 0xfff1 and the strerror text, located inside the error
  // library itself.
  e.AddPosixError(2);
  // A reason block follows a lone "|" line and starts with lowercase "error", unlike the head's
  // "Error". Its code and $module properties come after its location.
  const std::string expected =
      "Error 0x40007: Error occurred while opening the file.\n"
      "| line: 0x86137b9d60c1813a\n"
      "| file: core/file/zipfile:478\n"
      "| function: OpenI\n"
      "| $module: " + Module() + "\n"
      "|\n"
      "| error 0xfff1: " + std::string(strerror(2)) + "\n"
      "| line: 0xbd28fdbd64edb911\n"
      "| file: core/common/error:339\n"
      "| function: AddPosixError\n"
      "| code: 0x2\n"
      "| $module: " + Module();
  EXPECT_EQ(Text(e), expected);
}

TEST(ErrorText, LineFeedsInTextContinueWithBar) {
  // Each embedded line feed starts a new "| " line, so a multi-line message stays inside the
  // block.
  Error e(0x5, u"first line\nsecond line\nthird", kTest.At("F", 2));
  EXPECT_EQ(Text(e), "Error 0x5: first line\n| second line\n| third\n| line: 0x1002\n| file: core/common/error_test:2\n"
                     "| function: F\n| $module: " + Module());
}

TEST(ErrorText, NodeBlockWithLevelAndChannel) {
  Error e(0xABC, u"x", kTest.At("F", 3));
  // Levels 1 to 5 map to words; any other value, such as 9, prints as its decimal number.
  const std::vector<std::pair<std::uint32_t, std::string>> levels = {
      {1, "debug"}, {2, "information"}, {3, "warning"}, {4, "error"}, {5, "critical error"}, {9, "9"}};
  for (const auto& [level, word] : levels) {
    SCOPED_TRACE(level);
    // In reason form (head false) the block starts with a line feed, and the trace level and
    // channel come before the location.
    String block = FormatErrorNode(e.GetHead(), false, level, "tape_scsi");
    EXPECT_EQ(Utf16ToUtf8(block), "\n| error 0xabc: x\n| trace level: " + word + "\n| channel: tape_scsi\n| line: 0x1003\n"
                                  "| file: core/common/error_test:3\n| function: F\n| $module: " + Module());
  }
  // In head form with level 255 and an empty channel there is no leading line feed and no level or
  // channel line, so the location follows the text at once.
  EXPECT_EQ(Utf16ToUtf8(FormatErrorNode(e.GetHead(), true, 255, "")).rfind("Error 0xabc: x\n| line:", 0), 0u);
}

TEST(ErrorText, ChainStopsAtReasonWithCodeZero) {
  Error head(0x10, u"head", kTest.At("F", 1));
  Error middle(0x20, u"middle", kTest.At("G", 2));
  Error tail(0x30, u"tail", kTest.At("H", 3));
  middle.AddReason(tail);
  head.AddReason(middle);
  // With every code nonzero, the whole chain down to the tail is printed.
  EXPECT_NE(Text(head).find("error 0x30: tail"), std::string::npos);
  // Zero the middle node's code in place (it is unique to this chain after a copy).
  Error lone(0x10, u"head", kTest.At("F", 1));
  Error zero(0x20, u"zero", kTest.At("G", 2));
  zero.AddReason(tail);
  lone.AddReason(zero);
  // A reason with code zero ends the printout, so neither that node nor anything after it appears.
  lone.GetHead()->reason->code = 0;
  std::string t = Text(lone);
  EXPECT_EQ(t.find("zero"), std::string::npos);
  EXPECT_EQ(t.find("tail"), std::string::npos);
  // Puts the code back before the errors holding these nodes are destroyed.
  lone.GetHead()->reason->code = 0x20;
}

TEST(ErrorValue, AddPosixErrorReplacesReasons) {
  Error r1(0x20, u"r1", kTest.At("G", 2));
  r1.AddReason(Error(0x21, u"r2", kTest.At("G", 3)));
  Error e(0x10, u"head", kTest.At("F", 1));
  e.AddReason(r1);
  // Emptying r1 leaves the old reasons held only through e.
  r1 = Error();
  // AddPosixError drops both old reasons, so the new errno node is the only reason and has none of
  // its own.
  e.AddPosixError(EACCES);
  ASSERT_NE(e.GetHead()->reason, nullptr);
  EXPECT_EQ(e.GetHead()->reason->code, kErrorErrno);
  EXPECT_EQ(e.GetHead()->reason->reason, nullptr);
  const ErrorNode* n = e.GetHead()->reason;
  // The errno node answers property queries through its ops table: code as a number, $module as
  // ASCII, and the names as a comma-separated list.
  EXPECT_EQ(n->ops->GetNumberProperty(n, "code"), static_cast<std::uint64_t>(EACCES));
  EXPECT_STREQ(n->ops->GetPropertyNames(n), "code,$module");
  EXPECT_STREQ(n->ops->GetAsciiProperty(n, "$module"), ModuleName());
  String text;
  n->ops->GetText(text, n);
  EXPECT_EQ(Utf16ToUtf8(text), strerror(EACCES));
}

TEST(ErrorValue, SharedHeadIsClonedCopyUnchanged) {
  Error original(0x10, u"head", kTest.At("F", 1));
  original.AddReason(Error(0x20, u"old reason", kTest.At("G", 2)));
  // Copying shares the head and raises its count to 2.
  Error copy = original;
  ASSERT_EQ(copy.GetHead(), original.GetHead());
  EXPECT_EQ(original.GetHead()->refs.load(), 2u);

  // Because the head is shared, it is cloned before the reason is added, so only copy changes and
  // original's count drops back to 1.
  copy.AddPosixError(5);
  EXPECT_NE(copy.GetHead(), original.GetHead());
  EXPECT_EQ(copy.GetHead()->reason->code, kErrorErrno);
  EXPECT_EQ(copy.GetText(), u"head");
  // The other copy still shows the old head with its old reason.
  EXPECT_EQ(original.GetHead()->reason->code, 0x20u);
  EXPECT_NE(Text(original).find("old reason"), std::string::npos);
  EXPECT_EQ(original.GetHead()->refs.load(), 1u);
}

TEST(ErrorValue, AddReasonOnSuccessCopiesOther) {
  Error other(0x77, u"other", kTest.At("F", 1));
  Error e;
  // On a success error, AddReason takes other whole, sharing its head instead of adding a reason
  // below it.
  e.AddReason(other);
  EXPECT_EQ(e.GetHead(), other.GetHead());
  EXPECT_EQ(Text(e), Text(other));
  Error p;
  // On success, the errno node becomes the head, so the code is kErrorErrno.
  p.AddPosixError(2);
  EXPECT_EQ(p.GetCode(), kErrorErrno);
}

TEST(ErrorValue, AssignSelfAndCopiesShareChain) {
  Error e(0x10, u"head", kTest.At("F", 1));
  Error& alias = e;
  // Self-assignment must keep the count at 1, neither releasing nor double-counting the head.
  e = alias;
  EXPECT_EQ(e.GetHead()->refs.load(), 1u);
  {
    Error a = e, b = e;
    EXPECT_EQ(e.GetHead()->refs.load(), 3u);
    // Assigning a success error releases b's share.
    b = Error();
    EXPECT_EQ(e.GetHead()->refs.load(), 2u);
  }
  EXPECT_EQ(e.GetHead()->refs.load(), 1u);
}

TEST(ErrorValue, ReleaseOfChainSharedFromMiddle) {
  Error tail(0x30, u"tail", kTest.At("H", 3));
  {
    Error head(0x10, u"head", kTest.At("F", 1));
    // The head's reason shares tail's node. Destroying head releases only that share, leaving tail
    // intact with count 1.
    head.AddReason(tail);
    EXPECT_EQ(tail.GetHead()->refs.load(), 2u);
  }
  EXPECT_EQ(tail.GetHead()->refs.load(), 1u);
  EXPECT_EQ(tail.GetText(), u"tail");
}

// Returns null for every request to simulate exhausted memory.
void* FailingAllocator(std::size_t) { return nullptr; }

// Installs an allocator for one scope and resets it to null on exit, after which the following
// cases allocate normally.
struct AllocatorGuard {
  explicit AllocatorGuard(Detail::NodeAllocator a) { Detail::SetErrorNodeAllocator(a); }
  ~AllocatorGuard() { Detail::SetErrorNodeAllocator(nullptr); }
};

// Sizes seen by RecordingAllocator; the test that reads them clears it first.
std::vector<std::size_t> g_requested;
void* RecordingAllocator(std::size_t size) {
  g_requested.push_back(size);
  return std::malloc(size);
}

// Every node, of the small kinds too and their clones, is a whole object of the node type.
TEST(ErrorValue, SmallKindsAreWholeNodeObjects) {
  g_requested.clear();
  {
    AllocatorGuard guard(&RecordingAllocator);
    Error plain(0x40007, kTest.At("F", 1));
    plain.AddPosixError(2);
    Error copy = plain;
    copy.AddReason(Error(0x1, "x", kTest.At("F", 2)));  // clones the shared head
    // FromHead adopts the static node without taking a reference, so the count is raised by hand
    // to balance the release when oom is destroyed.
    Error oom = Error::FromHead(Detail::OutOfMemoryNode());
    Detail::OutOfMemoryNode()->refs.fetch_add(1);
    oom.AddPosixError(5);  // clones the static node
    EXPECT_EQ(copy.GetCode(), 0x40007u);
    ASSERT_NE(copy.GetHead()->reason, nullptr);
    EXPECT_EQ(copy.GetHead()->reason->code, 1u);
    ASSERT_NE(plain.GetHead()->reason, nullptr);
    EXPECT_EQ(plain.GetHead()->reason->ops->GetNumberProperty(plain.GetHead()->reason, "code"), 2u);
    ASSERT_NE(oom.GetHead()->reason, nullptr);
    EXPECT_EQ(oom.GetHead()->reason->ops->GetNumberProperty(oom.GetHead()->reason, "code"), 5u);
  }
  ASSERT_GE(g_requested.size(), 5u);
  // Every request must be at least a whole ErrorNode, even for node kinds that carry little data
  // and for clones.
  for (std::size_t size : g_requested) EXPECT_GE(size, sizeof(ErrorNode));
}

TEST(ErrorValue, OutOfMemoryNodeStandsInAndIsNeverFreed) {
  const std::uint64_t before = Detail::OutOfMemoryNode()->refs.load();
  {
    AllocatorGuard guard(&FailingAllocator);
    // When allocation fails, construction yields the shared out-of-memory node, and the given
    // code, text and location are lost.
    Error e(0x40007, u"lost text", kTest.At("F", 1));
    EXPECT_EQ(e.GetCode(), kErrorOutOfMemory);
    EXPECT_EQ(e.GetHead(), Detail::OutOfMemoryNode());
    EXPECT_EQ(Text(e), "Error 0xfff2\n| line: 0x0\n| $module: " + Module());
    // Copies and failed constructions must leave the static node's count balanced; this is checked
    // after the scope.
    for (int i = 0; i < 5; ++i) {
      Error copy = e;
      Error narrow(0x1, "x", kTest.At("F", 1));
    }
    // Without memory the errno reason is the out-of-memory node; the clone of the
    // (always shared) head fails, so the error stays as it was.
    e.AddPosixError(2);
    EXPECT_EQ(e.GetHead()->reason, nullptr);
  }
  // Every share taken inside the scope has been released.
  EXPECT_EQ(Detail::OutOfMemoryNode()->refs.load(), before);
  // With memory back, adding a reason to the out-of-memory error clones it.
  Error e = Error::FromHead(Detail::OutOfMemoryNode());
  Detail::OutOfMemoryNode()->refs.fetch_add(1);
  // With allocation working, the static head is cloned and the clone gets the errno reason, while
  // the static node's count is unchanged.
  e.AddPosixError(2);
  EXPECT_NE(e.GetHead(), Detail::OutOfMemoryNode());
  EXPECT_EQ(e.GetCode(), kErrorOutOfMemory);
  EXPECT_EQ(e.GetHead()->reason->code, kErrorErrno);
  EXPECT_EQ(Detail::OutOfMemoryNode()->refs.load(), before);
}

TEST(ErrorValue, CopiesReleasedOnManyThreads) {
  Error e(0x10, u"shared", kTest.At("F", 1));
  e.AddPosixError(3);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&e] {
      for (int i = 0; i < 20000; ++i) {
        Error copy = e;
        Error again(copy);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(e.GetHead()->refs.load(), 1u);
  EXPECT_EQ(e.GetHead()->reason->refs.load(), 1u);
}

TEST(ErrorValue, FileCodesCarryTheirMessages) {
  const std::vector<std::pair<ErrorCode, const char*>> table = {
      {0x40001, "Error occurred while reading the file."}, {0x40002, "The end of the file has been reached."},
      {0x40004, "The disk is full."}, {0x40007, "Error occurred while opening the file."},
      {0x4000E, "The operation is not supported."}, {0x40014, "Access to the file is denied."},
      {0x40023, "Security error occurred while opening the file for writing."}};
  for (const auto& [code, text] : table) {
    SCOPED_TRACE(code);
    // FileErrorMessage supplies the catalogue text for each file code in the table.
    Error e(code, FileErrorMessage(code), kTest.At("F", 1));
    EXPECT_EQ(Utf16ToUtf8(e.GetText()), text);
  }
}

}  // namespace
}  // namespace Common
