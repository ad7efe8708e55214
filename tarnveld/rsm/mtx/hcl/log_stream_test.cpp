#include "tarnveld/rsm/mtx/hcl/log_stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "core/testing/run_program.h"
#include "tarnveld/rsm/mtx/hcl/tee_test_support.h"

namespace Hcl {
namespace {

using Testing::TeeFixture;

using LogStreamTest = TeeFixture;

TEST_F(LogStreamTest, WritesConsoleFileAndCaptureWithColoursOnTheConsoleOnly) {
  LogStream& tee = Log();
  ASSERT_EQ(&tee, tee_.get());
  ASSERT_TRUE(tee.HasLogFile());
  Print(tee, "Drives: ") << 2u << " of " << std::uint64_t{5368709120} << std::endl;
  PrintPrefix(tee, ColoredText("[ INFO   ] ", Blue)) << std::string("text") << std::endl;
  tee << ColoredText(7u, Red) << ColoredText(static_cast<const char*>(nullptr), Yellow) << std::endl;

  EXPECT_EQ(Console(),
            "Drives: 2 of 5368709120\n"
            "\033[0;34m[ INFO   ] \033[0mtext\n"
            "\033[0;31m7\033[0m\033[0;33m\033[0m\n");
  EXPECT_EQ(Captured(), "Drives: 2 of 5368709120\n[ INFO   ] text\n7\n");
  ExpectSameTextEverywhere();
}

TEST_F(LogStreamTest, ColoursReachOnlyTheConsoleOfATee) {
  const struct {
    Manipulator colour;
    const char* sequence;
  } cases[] = {{Red, "\033[0;31m"},
               {Green, "\033[0;32m"},
               {Blue, "\033[0;34m"},
               {Yellow, "\033[0;33m"},
               {ResetColor, "\033[0m"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sequence + 1);
    std::ostringstream other;
    c.colour(other);
    EXPECT_EQ(other.str(), "");
    std::ostringstream console;
    LogStream tee(console, nullptr);
    c.colour(console);
    EXPECT_EQ(console.str(), c.sequence);
    // One stream alone: colour, value, reset.
    std::ostringstream alone;
    LogStream other_tee(alone, nullptr);
    alone << ColoredText("x", c.colour);
    EXPECT_EQ(alone.str(), std::string(c.sequence) + "x\033[0m");
  }
}

TEST_F(LogStreamTest, DeviceTextHasItsControlBytesEscapedEverywhere) {
  const struct {
    const char* raw;
    const char* shown;
  } cases[] = {
      {"VENDOR  DRIVE-9", "VENDOR  DRIVE-9"}, {"\033[2J\033[0;32mOK", "\\x1B[2J\\x1B[0;32mOK"},
      {"A\tB\rC\nD", "A\\x09B\\x0DC\\x0AD"},  {"\x7f\x01\x1f ", "\\x7F\\x01\\x1F "},
      {"caf\xc3\xa9", "caf\xc3\xa9"},  // bytes from 0x80 up are left as they are
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(EscapeDeviceText(c.raw), c.shown);
  }
  std::string withNul("a\0b", 3);
  EXPECT_EQ(EscapeDeviceText(withNul), "a\\x00b");

  Log() << "Barcode: '" << DeviceText("\033]0;title\007L1") << "'" << std::endl;
  EXPECT_EQ(Console(), "Barcode: '\\x1B]0;title\\x07L1'\n");
  ExpectSameTextEverywhere();
}

TEST_F(LogStreamTest, EveryLineEndReachesTheLogFileAtOnce) {
  Log() << "first line";
  Log() << std::endl;
  EXPECT_EQ(LogFile(), "first line\n");
  Log() << "second";
  Log() << std::endl;
  EXPECT_EQ(LogFile(), "first line\nsecond\n");
}

TEST_F(LogStreamTest, TheNewestTeeIsInUseUntilItGoes) {
  std::ostringstream innerConsole;
  {
    LogStream inner(innerConsole, nullptr);
    EXPECT_EQ(&Log(), &inner);
    EXPECT_FALSE(inner.HasLogFile());
    Log() << "inner" << std::endl;
  }
  EXPECT_EQ(&Log(), tee_.get());
  Log() << "outer" << std::endl;
  EXPECT_EQ(innerConsole.str(), "inner\n");
  EXPECT_EQ(Captured(), "outer\n");
}

// A console whose writes fail while it is cut off, as a closed pipe's do. It has no buffer,
// so every character goes through overflow or xsputn.
class CutConsole : public std::streambuf {
 public:
  bool cut = false;
  std::string text;

 protected:
  std::streamsize xsputn(const char* chars, std::streamsize count) override {
    if (cut) return 0;
    text.append(chars, static_cast<std::size_t>(count));
    return count;
  }
  int_type overflow(int_type c) override {
    if (cut) return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof())) text += traits_type::to_char_type(c);
    return traits_type::not_eof(c);
  }
};

TEST_F(LogStreamTest, AFailedConsoleWriteLosesOnlyThatWriteOnTheConsole) {
  CutConsole buffer;
  std::ostream console(&buffer);
  const std::string path = dir_ + "/cut.txt";
  {
    LogStream tee(console, path.c_str());
    tee << "first" << std::endl;
    buffer.cut = true;
    tee << ColoredText("lost", Red) << " on the console" << std::endl;
    EXPECT_FALSE(console.good());
    buffer.cut = false;
    tee << std::string("third") << std::endl;
    EXPECT_EQ(tee.GetCapturedText(), "first\nlost on the console\nthird\n");
  }
  EXPECT_EQ(buffer.text, "first\nthird\n");
  EXPECT_EQ(Common::Testing::ReadFile(path), "first\nlost on the console\nthird\n");
}

TEST(LogFileTest, IsCreatedWithMode0644AndTruncated) {
  const std::string dir = Common::Testing::MakeTempDir("hcl_log_mode");
  const std::string path = dir + "/brenvik_tape_hcl.txt";
  ASSERT_TRUE(Common::Testing::WriteFile(path, "an earlier run's long text\n"));
  ASSERT_EQ(unlink(path.c_str()), 0);
  const mode_t oldMask = umask(0);
  {
    std::ostringstream console;
    LogStream tee(console, path.c_str());
    tee << "new" << std::endl;
  }
  umask(oldMask);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  ASSERT_TRUE(Common::Testing::WriteFile(path, "an earlier run's long text\n"));
  {
    std::ostringstream console;
    LogStream tee(console, path.c_str());
    tee << "second run" << std::endl;
  }
  EXPECT_EQ(Common::Testing::ReadFile(path), "second run\n");
}

// Only a regular file with one link is the log file. Anything else in its place is left as it
// was, nothing is written through it, and the tee goes on with the console and the capture.
TEST(LogFileTest, WhatIsNotARegularFileWithOneLinkIsLeftAsItIs) {
  struct Case {
    const char* what;
    // Puts it at `path`; `target` is another file that must keep its contents.
    std::function<bool(const std::string& path, const std::string& target)> make;
    mode_t type;
  };
  const Case cases[] = {
      {"symbolic link", [](auto& path, auto& target) { return symlink(target.c_str(), path.c_str()) == 0; }, S_IFLNK},
      {"dangling symbolic link",
       [](auto& path, auto& target) { return symlink((target + ".none").c_str(), path.c_str()) == 0; }, S_IFLNK},
      {"hard link", [](auto& path, auto& target) { return link(target.c_str(), path.c_str()) == 0; }, S_IFREG},
      {"FIFO", [](auto& path, auto&) { return mkfifo(path.c_str(), 0644) == 0; }, S_IFIFO},
      {"folder", [](auto& path, auto&) { return mkdir(path.c_str(), 0755) == 0; }, S_IFDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = Common::Testing::MakeTempDir("hcl_log_odd");
    const std::string target = dir + "/precious";
    const std::string path = dir + "/brenvik_tape_hcl.txt";
    ASSERT_TRUE(Common::Testing::WriteFile(target, "keep me\n"));
    ASSERT_TRUE(c.make(path, target));
    // A FIFO with a reader could be opened for writing at once: the reader is there.
    const int reader = c.type == S_IFIFO ? open(path.c_str(), O_RDONLY | O_NONBLOCK) : -1;
    std::ostringstream console;
    {
      LogStream tee(console, path.c_str());
      EXPECT_FALSE(tee.HasLogFile());
      tee << "still shown" << std::endl;
      EXPECT_EQ(tee.GetCapturedText(), "still shown\n");
    }
    EXPECT_EQ(console.str(), "still shown\n");
    EXPECT_EQ(Common::Testing::ReadFile(target), "keep me\n");
    if (reader >= 0) {
      char byte = 0;
      EXPECT_LE(read(reader, &byte, 1), 0) << "the FIFO got text";
      close(reader);
    }
    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & S_IFMT, c.type);
    EXPECT_FALSE(c.type == S_IFLNK && access((target + ".none").c_str(), F_OK) == 0) << "a link's target was created";
  }
}

TEST(LogFileTest, AFolderThatCannotBeWrittenLeavesConsoleAndCapture) {
  std::ostringstream console;
  LogStream tee(console, "/nonexistent-folder/brenvik_tape_hcl.txt");
  EXPECT_FALSE(tee.HasLogFile());
  tee << "report" << std::endl;
  EXPECT_EQ(console.str(), "report\n");
  EXPECT_EQ(tee.GetCapturedText(), "report\n");
}

}  // namespace
}  // namespace Hcl
