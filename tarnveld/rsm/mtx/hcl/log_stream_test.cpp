#include "tarnveld/rsm/mtx/hcl/log_stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstddef>
#include <functional>

#include "core/testing/run_program.h"
#include "core/testing/temp_dir.h"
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
  const std::string path = dir_.Path() + "/cut.txt";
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
  const Common::Testing::TempDir dir("hcl_log_mode");
  const std::string path = dir.Path() + "/brenvik_tape_hcl.txt";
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
    const Common::Testing::TempDir dir("hcl_log_odd");
    const std::string target = dir.Path() + "/precious";
    const std::string path = dir.Path() + "/brenvik_tape_hcl.txt";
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

// Whether a writer has come and gone on the FIFO read through `reader`: a FIFO reader sees
// POLLHUP only after a writer opened it and closed it again.
bool WriterCameAndWent(int reader) {
  pollfd entry{reader, POLLIN, 0};
  return poll(&entry, 1, 0) == 1 && (entry.revents & POLLHUP) != 0;
}

// A reader waiting at the log file's name sees no writer at all: the name is looked at before
// anything opens it, so the FIFO is never opened (which would also wake the reader with EOF).
TEST(LogFileTest, AFifoWithAWaitingReaderNeverSeesAWriter) {
  const Common::Testing::TempDir dir("hcl_log_fifo");
  const std::string path = dir.Path() + "/brenvik_tape_hcl.txt";
  ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
  const int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  {
    std::ostringstream console;
    LogStream tee(console, path.c_str());
    EXPECT_FALSE(tee.HasLogFile());
    tee << "shown" << std::endl;
  }
  EXPECT_FALSE(WriterCameAndWent(reader)) << "the log file's open reached the FIFO";

  // The observation itself: a writer that opens and closes the FIFO is seen.
  const int writer = open(path.c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(writer, 0);
  close(writer);
  EXPECT_TRUE(WriterCameAndWent(reader));
  close(reader);
}

#if defined(__x86_64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#else
constexpr std::uint32_t kAuditArch = 0;
#endif

// Makes every fcntl(fd, command, ...) of this process fail with EIO from now on (a seccomp
// filter: the kernel answers the call). The command is the low half of the second argument.
bool FailFcntl(int command) {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_fcntl, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(command), 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EIO & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// The log file of an earlier run is truncated only once every other step of the open worked:
// a failing fcntl leaves it whole, and the run goes on without a log file.
TEST(LogFileTest, AnEarlierLogIsKeptWhenAStepOfTheOpenFails) {
  if (kAuditArch == 0) GTEST_SKIP() << "no seccomp architecture known for this machine";
  const struct {
    const char* what;
    int command;
  } cases[] = {{"F_GETFL", F_GETFL}, {"F_SETFL", F_SETFL}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Common::Testing::TempDir dir("hcl_log_step");
    const std::string path = dir.Path() + "/brenvik_tape_hcl.txt";
    ASSERT_TRUE(Common::Testing::WriteFile(path, "an earlier run's text\n"));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Exit status: 2 no filter, 1 a log file was opened, 0 none.
      if (!FailFcntl(c.command)) _exit(2);
      std::ostringstream console;
      LogStream tee(console, path.c_str());
      _exit(tee.HasLogFile() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 2) << "the seccomp filter was refused";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "a log file was opened although fcntl failed";
    EXPECT_EQ(Common::Testing::ReadFile(path), "an earlier run's text\n");
  }
}

// A log file that reaches a file-size limit (SIGXFSZ ignored, as the tool does): the file ends at
// the limit, and the console (standard output, a pipe) and the capture get every line after it,
// a signal's line too. A child process runs the tee under the limit; it exits 0 when its capture
// is whole, 1 when not.
TEST(LogFileTest, AFileSizeLimitEndsTheFileAloneAndNeverTheRun) {
  const Common::Testing::TempDir dir("hcl_log_limit");
  const std::string path = dir.Path() + "/brenvik_tape_hcl.txt";
  const std::string text = "0123456789\nsecond line\nthird line\n";
  constexpr rlim_t kLimit = 16;
  int console[2];
  ASSERT_EQ(pipe(console), 0);
  std::fflush(stdout);  // the child's console gets none of the runner's text
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(console[0]);
    rlimit limit{};
    getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = kLimit;
    if (dup2(console[1], STDOUT_FILENO) < 0 || signal(SIGXFSZ, SIG_IGN) == SIG_ERR ||
        setrlimit(RLIMIT_FSIZE, &limit) != 0)
      _exit(2);
    bool whole = false;
    {
      LogStream tee(std::cout, path.c_str());
      tee << "0123456789" << std::endl << std::string("second line") << std::endl;
      tee << ColoredText("third", Red) << " line" << std::endl;
      LogStream::WriteSignalLine("signal line\n", nullptr);
      whole = tee.GetCapturedText() == text;
    }
    _exit(whole ? 0 : 1);
  }
  close(console[1]);
  std::string shown;
  char buffer[256];
  for (ssize_t n; (n = read(console[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    ASSERT_GT(n, 0);
    shown.append(buffer, static_cast<std::size_t>(n));
  }
  close(console[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  ASSERT_NE(WEXITSTATUS(status), 2) << "the limit could not be set";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the capture lost text";
  EXPECT_EQ(shown, "0123456789\nsecond line\n\033[0;31mthird\033[0m line\nsignal line\n");
  EXPECT_EQ(Common::Testing::ReadFile(path), text.substr(0, kLimit));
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
