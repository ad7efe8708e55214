/*
 * Tests posix_file, OpenPosixFile and MapErrnoError against real files, pipes, devices and child
 * processes. Each PosixFile test works in a fresh unique directory and opens files through
 * OpenPosixFile, with an Owner taking the pending error that an opening leaves. The tests check
 * the system-level effect (contents, modes, locks) and the error left pending: its code, message
 * text, location identifier and the errno attached as reason. Conflicting locks are held by a
 * forked process through LockHolder, because fcntl record locks of one process never conflict with
 * each other. Tests that change a resource limit or the user run in a child through InChild and
 * report by exit status, each number marking the step that failed.
 */
#include "core/file/unix/posixsp.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/include/file/requests.h"
#include "core/testing/posix_helpers.h"

namespace {

using Common::Error;
using Common::Testing::InChild;
using Common::Testing::LockSeenByOther;
using Common::Testing::PathOf;
using Common::Testing::ReasonErrno;

// Expected location identifiers are written either as this base plus an offset or in full.
constexpr std::uint64_t kPosixBase = 0x3d9ea26f1bfdee7eULL;

// Stands in for the directory whose pending error an opening sets.
struct Owner : file_object {};

// The whole formatted report in UTF-8, so that OpenModes can compare its opening lines.
std::string Text(const Error& e) { return Common::Utf16ToUtf8(Common::FormatErrorText(e)); }
// Only the head node's message text, without location or properties.
std::string Message(const Error& e) { return Common::Utf16ToUtf8(e.GetText()); }

// The node chained under the head, or null when there is no head or no reason. The opening errors
// in RefusedLockAtOpenKeepsTheContents and DeferredTruncationThatFails are checked through it.
const Common::ErrorNode* Reason(const Error& e) { return e.GetHead() ? e.GetHead()->reason : nullptr; }

// Another process holding a lock on a file until Release.
class LockHolder {
 public:
  // The child opens the file itself and tries a non-waiting lock of the given type on [start,
  // start + length), where length 0 reaches the end of the file. It sends one byte saying whether
  // the lock was taken. The parent blocks until that byte arrives, so once the constructor returns
  // the lock is held, or the check on 'y' has already failed.
  LockHolder(const std::string& path, short type, off_t start = 0, off_t length = 0) {
    // ready carries the child's 'y' or 'n' to the parent. release carries one byte from the parent
    // that lets the child go.
    int ready[2], release[2];
    EXPECT_EQ(pipe(ready), 0);
    EXPECT_EQ(pipe(release), 0);
    pid_ = fork();
    if (pid_ == 0) {
      int fd = open(path.c_str(), O_RDWR);
      struct flock fl {};
      fl.l_type = type;
      fl.l_whence = SEEK_SET;
      fl.l_start = start;
      fl.l_len = length;
      // F_SETLK does not wait, so a conflicting lock gives 'n' at once instead of hanging the
      // test.
      char c = fcntl(fd, F_SETLK, &fl) == 0 ? 'y' : 'n';
      (void)!write(ready[1], &c, 1);
      (void)!read(release[0], &c, 1);
      // _exit skips atexit handlers and the rest of the test's code, which the forked copy of the
      // test process must not run.
      _exit(0);
    }
    char c = 0;
    EXPECT_EQ(read(ready[0], &c, 1), 1);
    EXPECT_EQ(c, 'y');
    // The parent keeps only the write end of release, which Release uses.
    close(ready[0]);
    close(ready[1]);
    close(release[0]);
    release_ = release[1];
  }
  // The byte ends the child's blocking read, and the child exits, taking its lock with it. waitpid
  // makes sure the lock is gone before Release returns. Setting pid_ to -1 makes later calls,
  // including the one from the destructor, do nothing.
  void Release() {
    if (pid_ <= 0) return;
    (void)!write(release_, "x", 1);
    close(release_);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // Releasing here means an early test failure never leaves a child blocked on the pipe.
  ~LockHolder() { Release(); }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
};

class PosixFile : public testing::Test {
 protected:
  // The mode lets other users search the directory, which the child in PermissionErrorsWithoutRoot
  // needs after it becomes another user.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(Common::Testing::MakeUniqueDir("posixsp_test", dir_));
    chmod(dir_.c_str(), 0755);
  }
  // Files the tests make under /dev/shm lie outside this directory, so those tests unlink them
  // themselves.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Path(const char* name) const { return dir_ + "/" + name; }
  // Plain system calls prepare the data, so the code under test plays no part in setting up what
  // it is checked against.
  void Put(const char* name, const std::string& data) {
    int fd = open(Path(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    close(fd);
  }
  // When the file cannot be opened, read on -1 fails at once and the result is empty.
  std::string Get(const char* name) {
    std::string data;
    int fd = open(Path(name).c_str(), O_RDONLY);
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) data.append(buf, n);
    close(fd);
    return data;
  }
  // The unique_ptr closes the descriptor, and with it any lock, when the test drops it. The
  // default lock mode 1 takes no lock at open, as the last block of WholeFileLockTakenAtOpen
  // shows.
  std::unique_ptr<posix_file> Open(const std::string& path, int flags, std::uint8_t lockMode = 1,
                                   mode_t mode = 0) {
    return std::unique_ptr<posix_file>(OpenPosixFile(owner_, path.c_str(), flags, lockMode, mode));
  }

  // Shared by every opening in a test. A success resets it and a failure replaces it, so each
  // check sees only the most recent opening.
  Owner owner_;
  std::string dir_;
};

// The error set before opening shows that a successful opening resets the owner's pending error.
TEST_F(PosixFile, CreateWriteReadBack) {
  owner_.SetPendingError(Error(0x1234, "earlier", {0, "t", "t", 0}));
  auto file = Open(Path("a"), O_RDWR | O_CREAT | O_TRUNC, 1, 0600);
  ASSERT_NE(file, nullptr);
  EXPECT_FALSE(owner_.HasPendingError());  // success resets the owner's error
  struct stat st {};
  ASSERT_EQ(stat(Path("a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Close-on-exec keeps the descriptor, and so its lock, out of programs that the process starts.
  EXPECT_EQ(fcntl(file->Descriptor(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

  // The form without a count takes no result; any failure stays pending on the file.
  file->Write("hello, world", 12);
  EXPECT_EQ(file->Size(), 12u);
  EXPECT_EQ(file->SeekRel(0), 12u);  // Size left the position where it was
  EXPECT_EQ(file->Seek(7), 7u);
  char buffer[64] = {};
  std::uint64_t count = 0;
  // Read from position 7 of the 12-byte file: the counted form returns the 5 bytes left without an
  // error, then 0 at the end.
  file->Read(buffer, sizeof buffer, count);  // more than there is: what there is, no error
  EXPECT_EQ(count, 5u);
  EXPECT_EQ(std::string(buffer, 5), "world");
  file->Read(buffer, sizeof buffer, count);
  EXPECT_EQ(count, 0u);
  // SeekEnd counts from the size, 12 - 5 = 7. SeekRel then moves back 2, to 5.
  EXPECT_EQ(file->SeekEnd(-5), 7u);
  EXPECT_EQ(file->SeekRel(-2), 5u);
  EXPECT_EQ(file->Rewind(), 0u);
  // The form without a count must fill the whole buffer. From position 5 of 12 this gets "hello".
  file->Read(buffer, 5);
  EXPECT_EQ(std::string(buffer, 5), "hello");
  file->Read(buffer, 50);  // read exactly: past the end
  // Only 7 of the 50 bytes were there, so the exact Read left 0x40002. Taking it clears the error,
  // so Flush's own outcome can be checked next.
  EXPECT_EQ(file->TakePendingError().GetCode(), 0x40002u);
  file->Flush();
  EXPECT_FALSE(file->HasPendingError());
  file.reset();
  EXPECT_EQ(Get("a"), "hello, world");
}

// The opening flags decide which calls the descriptor allows, and the failing calls keep their
// errno as the reason.
TEST_F(PosixFile, OpenModes) {
  Put("data", "0123456789");
  {
    SCOPED_TRACE("read only");
    auto file = Open(Path("data"), O_RDONLY);
    ASSERT_NE(file, nullptr);
    std::uint64_t count = 0;
    // write fails on the read-only descriptor with EBADF. The mapping has no special case for it,
    // so the caller's generic writing error 0x40003 is kept.
    file->Write("x", 1, count);
    const Error& e = file->GetPendingError();
    EXPECT_EQ(e.GetCode(), 0x40003u);
    EXPECT_EQ(Message(e), "Error occurred while writing to the file.");
    EXPECT_EQ(e.GetHead()->location.id, kPosixBase + 365);
    EXPECT_EQ(ReasonErrno(e), static_cast<std::uint64_t>(EBADF));
  }
  {
    SCOPED_TRACE("write only");
    auto file = Open(Path("data"), O_WRONLY);
    ASSERT_NE(file, nullptr);
    // The two bytes overwrite "89". The read that follows fails with EBADF and gives the reading
    // error 0x40001.
    file->Seek(8);
    file->Write("ab", 2);
    char c;
    std::uint64_t count = 0;
    file->Seek(0);
    file->Read(&c, 1, count);
    EXPECT_EQ(file->GetPendingError().GetCode(), 0x40001u);
    EXPECT_EQ(file->GetPendingError().GetHead()->location.id, kPosixBase + 334);
    EXPECT_EQ(ReasonErrno(file->GetPendingError()), static_cast<std::uint64_t>(EBADF));
  }
  EXPECT_EQ(Get("data"), "01234567ab");
  {
    SCOPED_TRACE("create truncates an existing file");
    // With lock mode 0 the truncation happens only after the exclusive lock is held, and it still
    // empties the file.
    auto file = Open(Path("data"), O_RDWR | O_CREAT | O_TRUNC, 0, 0644);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->Size(), 0u);
  }
  {
    SCOPED_TRACE("missing file");
    // Earlier openings succeeded, but this clears the owner anyway, so the check below sees only
    // this failure.
    owner_.TakePendingError();
    EXPECT_EQ(Open(Path("missing"), O_RDONLY), nullptr);
    const Error& e = owner_.GetPendingError();
    EXPECT_EQ(e.GetCode(), 0x40011u);
    EXPECT_EQ(Message(e), "The specified file does not exist.");
    EXPECT_EQ(PathOf(e), Path("missing"));
    EXPECT_EQ(e.GetHead()->location.id, 0x3d9ea26f1bfdf11cu);
    EXPECT_EQ(ReasonErrno(e), static_cast<std::uint64_t>(ENOENT));
    // The report starts with the code and message, then the location, the path property and the
    // module. Only this prefix is compared, up to where the reason begins.
    const std::string head = "Error 0x40011: The specified file does not exist.\n"
                             "| line: 0x3d9ea26f1bfdf11c\n"
                             "| file: core/file/unix/posixsp:670\n"
                             "| function: Open\n"
                             "| path: " + Path("missing") + "\n"
                             "| $module: " + Common::ModuleName() + "\n|\n| ";
    EXPECT_EQ(Text(e).substr(0, head.size()), head);
  }
  {
    SCOPED_TRACE("exclusive creation of an existing file");
    // O_EXCL on an existing file gives EEXIST, which is mapped to 0x40013.
    EXPECT_EQ(Open(Path("data"), O_RDWR | O_CREAT | O_EXCL, 1, 0644), nullptr);
    EXPECT_EQ(owner_.GetPendingError().GetCode(), 0x40013u);
    EXPECT_EQ(Message(owner_.GetPendingError()), "The file (folder) already exists.");
  }
}

// Opening a directory read-only succeeds on POSIX. Only the read fails, with EISDIR.
TEST_F(PosixFile, ReadFailureOnADirectory) {
  auto file = Open(dir_, O_RDONLY);
  ASSERT_NE(file, nullptr);
  char buffer[8];
  // Starts non-zero so the test can see that a failed Read resets the count.
  std::uint64_t count = 5;
  file->Read(buffer, sizeof buffer, count);
  EXPECT_EQ(count, 0u);
  const Error& e = file->GetPendingError();
  EXPECT_EQ(e.GetCode(), 0x40001u);
  EXPECT_EQ(Message(e), "Error occurred while reading the file.");
  EXPECT_EQ(e.GetHead()->location.id, 0x3d9ea26f1bfdefccu);
  EXPECT_EQ(ReasonErrno(e), static_cast<std::uint64_t>(EISDIR));
  // posix_file keeps only its descriptor and lock mode, so its own errors cannot name a path.
  EXPECT_STREQ(e.GetHead()->ops->GetPropertyNames(e.GetHead()), "$module");  // no path
}

// Every write to /dev/full fails with ENOSPC.
TEST_F(PosixFile, DiskFullIsAShortWriteWithoutError) {
  auto file = Open("/dev/full", O_WRONLY);
  ASSERT_NE(file, nullptr);
  std::uint64_t count = 9;
  // The counted form stops at ENOSPC with count 0 and no error; the short count is the only sign.
  file->Write("abc", 3, count);
  EXPECT_EQ(count, 0u);
  EXPECT_FALSE(file->HasPendingError());
  // Without a count, the shortfall becomes the disk-full error 0x40004.
  file->Write("abc", 3);
  const Error& e = file->GetPendingError();
  EXPECT_EQ(e.GetCode(), 0x40004u);
  EXPECT_EQ(Message(e), "The disk is full.");
  EXPECT_EQ(e.GetHead()->location.id, 0xd18a9c757ef132feu);
}

// Runs in a child because a lowered hard limit cannot be raised again without privilege. Also,
// going past the limit raises SIGXFSZ, whose default action ends the process. Exit status 0 means
// the child survived, wrote exactly 10 bytes and has no error pending. Statuses 90 to 92 name the
// step that failed.
TEST_F(PosixFile, FileSizeLimitIsAShortWriteAndDoesNotKillTheProcess) {
  std::string path = Path("limited");
  int status = InChild([&] {
    rlimit limit{10, 10};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 90;
    Owner owner;
    posix_file* file = OpenPosixFile(owner, path.c_str(), O_RDWR | O_CREAT, 1, 0644);
    if (file == nullptr) return 91;
    std::uint64_t count = 0;
    file->Write("0123456789abcdefghij", 20, count);
    int result = count == 10 && !file->HasPendingError() ? 0 : 92;
    delete file;
    return result;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(Get("limited"), "0123456789");
}

TEST_F(PosixFile, SeekActsDespitePendingErrorAndFailsCleanly) {
  Put("data", "0123456789");
  auto file = Open(Path("data"), O_RDONLY);
  ASSERT_NE(file, nullptr);
  Error earlier(0x1234, "earlier", {0, "t", "t", 0});
  file->SetPendingError(earlier);
  // With an unrelated error pending, the seeks and Size still act and return real positions. The
  // earlier head stays as it was.
  EXPECT_EQ(file->Seek(4), 4u);
  EXPECT_EQ(file->SeekRel(2), 6u);
  EXPECT_EQ(file->SeekEnd(-1), 9u);
  EXPECT_EQ(file->Size(), 10u);
  EXPECT_EQ(file->GetPendingError().GetHead(), earlier.GetHead());
  file->TakePendingError();

  // lseek refuses a negative offset.
  EXPECT_EQ(file->Seek(~0ull), 0u);
  // Seek(~0ull) is -1 as a signed offset. lseek refuses it with EINVAL, and the call returns 0.
  const Error& e = file->GetPendingError();
  EXPECT_EQ(e.GetCode(), 0x40005u);
  EXPECT_EQ(Message(e), "Error occurred while searching in the file.");
  EXPECT_EQ(e.GetHead()->location.id, 0x3d9ea26f1bfdf006u);
  EXPECT_EQ(ReasonErrno(e), static_cast<std::uint64_t>(EINVAL));
  file->TakePendingError();
  // The position is still 9 after the refused seek, so 9 - 100 = -91 is refused too. SeekRel and
  // SeekEnd (next test) report their lseek failure from the same location line.
  EXPECT_EQ(file->SeekRel(-100), 0u);
  EXPECT_EQ(file->TakePendingError().GetHead()->location.line, 392u);
}

// A pipe cannot seek: lseek fails with ESPIPE, SeekEnd returns 0 and the searching error 0x40005
// is left.
TEST_F(PosixFile, SeekEndOnAPipeAndOnALostDescriptor) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[1]);
  {
    // Built straight from the descriptor, so no path or opening is involved. The object closes the
    // read end when the scope ends.
    posix_file file(fds[0], 1);
    EXPECT_EQ(file.SeekEnd(0), 0u);
    EXPECT_EQ(file.GetPendingError().GetCode(), 0x40005u);
    EXPECT_EQ(file.GetPendingError().GetHead()->location.line, 392u);
    EXPECT_EQ(ReasonErrno(file.GetPendingError()), static_cast<std::uint64_t>(ESPIPE));
  }
  // A descriptor that is no longer open: lseek says EBADF and fstat fails too.
  Put("data", "abc");
  // keep holds the file open while fd, a duplicate, is closed behind the object's back.
  int keep = open(Path("data").c_str(), O_RDONLY);
  int fd = dup(keep);
  posix_file file(fd, 1);
  close(fd);
  Error earlier(0x1234, "earlier", {0, "t", "t", 0});
  EXPECT_EQ(file.SeekEnd(0), 0u);
  EXPECT_EQ(file.GetPendingError().GetCode(), 0x40005u);
  EXPECT_EQ(file.GetPendingError().GetHead()->location.id, 0x3d9ea26f1bfdf026u);
  dup2(keep, fd);  // the object closes a valid descriptor again
  close(keep);
  // With the descriptor back, an earlier error survives a successful SeekEnd, even with
  // a stale EBADF in errno: the fstat fallback is only for this call's own failure.
  file.SetPendingError(earlier);
  errno = EBADF;
  // 3 is the size of "abc" read through the restored descriptor.
  EXPECT_EQ(file.SeekEnd(0), 3u);
  EXPECT_EQ(file.GetPendingError().GetHead(), earlier.GetHead());
}

// Truncate shortens and lengthens. On a read-only descriptor or a pipe, the failure comes out as a
// writing error.
TEST_F(PosixFile, TruncateAndFlushFailures) {
  Put("data", "0123456789");
  {
    auto file = Open(Path("data"), O_RDWR);
    ASSERT_NE(file, nullptr);
    file->Truncate(4);
    EXPECT_EQ(file->Size(), 4u);
    // Growing from 4 to 6 bytes fills the new bytes with zeros.
    file->Truncate(6);
    EXPECT_FALSE(file->HasPendingError());
  }
  // The length argument keeps the two embedded zero bytes in the expected string.
  EXPECT_EQ(Get("data"), std::string("0123\0\0", 6));
  {
    auto file = Open(Path("data"), O_RDONLY);
    // ftruncate needs a descriptor open for writing.
    file->Truncate(1);
    const Error& e = file->GetPendingError();
    EXPECT_EQ(e.GetCode(), 0x40003u);
    EXPECT_EQ(e.GetHead()->location.id, 0x3d9ea26f1bfdf02fu);
    // Only checks that some errno is attached. ftruncate on a read-only descriptor may report
    // EINVAL or EBADF.
    EXPECT_NE(ReasonErrno(e), ~0ull);
    // With the error pending, nothing more happens.
    file->TakePendingError();
  }
  // fsync on a pipe fails with EINVAL, and Flush reports it as the writing error 0x40003.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  posix_file pipeEnd(fds[1], 1);
  pipeEnd.Flush();
  EXPECT_EQ(pipeEnd.GetPendingError().GetCode(), 0x40003u);
  EXPECT_EQ(pipeEnd.GetPendingError().GetHead()->location.id, 0x3d9ea26f1bfdeffeu);
  EXPECT_EQ(ReasonErrno(pipeEnd.GetPendingError()), static_cast<std::uint64_t>(EINVAL));
}

// Lock mode 0 locks the whole file at open: shared for a read-only opening, exclusive for one that
// writes.
TEST_F(PosixFile, WholeFileLockTakenAtOpen) {
  Put("data", "0123456789");
  {
    auto reader = Open(Path("data"), O_RDONLY, 0);
    ASSERT_NE(reader, nullptr);
    // Two shared whole-file locks coexist, and another process sees the file read-locked.
    auto second = Open(Path("data"), O_RDONLY, 0);  // two shared locks
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(LockSeenByOther(Path("data"), 0, 0), F_RDLCK);
    // Locks of their own do nothing on an object that holds the whole file.
    reader->LockShared(0, 1, false);
    reader->LockExclusive(0, 1, false);
    reader->Unlock(0, 1);
    EXPECT_FALSE(reader->HasPendingError());
    EXPECT_EQ(LockSeenByOther(Path("data"), 0, 0), F_RDLCK);
  }
  EXPECT_EQ(LockSeenByOther(Path("data"), 0, 0), F_UNLCK);
  {
    // An opening that writes takes an exclusive lock, which another process sees at any byte.
    auto writer = Open(Path("data"), O_RDWR, 0);
    ASSERT_NE(writer, nullptr);
    EXPECT_EQ(LockSeenByOther(Path("data"), 5, 1), F_WRLCK);
  }
  {
    // Lock mode 1 takes no lock at open.
    auto unlocked = Open(Path("data"), O_RDWR, 1);
    ASSERT_NE(unlocked, nullptr);
    EXPECT_EQ(LockSeenByOther(Path("data"), 0, 0), F_UNLCK);
  }
}

// The other process's read lock conflicts with the exclusive lock that an opening for writing with
// lock mode 0 asks for.
TEST_F(PosixFile, RefusedLockAtOpenKeepsTheContents) {
  Put("data", "0123456789");
  LockHolder holder(Path("data"), F_RDLCK);
  // The lock is tried without waiting, so the opening fails at once instead of blocking.
  EXPECT_EQ(Open(Path("data"), O_RDWR | O_CREAT | O_TRUNC, 0, 0644), nullptr);
  const Error& e = owner_.GetPendingError();
  EXPECT_EQ(e.GetCode(), 0x40014u);
  EXPECT_EQ(Message(e), "Access to the file is denied.");
  EXPECT_EQ(e.GetHead()->location.id, 0x3d9ea26f1bfdf141u);
  ASSERT_NE(Reason(e), nullptr);
  // The opening's access-denied error wraps the lock failure 0x40017, which wraps the errno.
  EXPECT_EQ(Reason(e)->code, 0x40017u);
  EXPECT_EQ(Reason(e)->location.id, 0x3d9ea26f1bfdef42u);
  ASSERT_NE(Reason(e)->reason, nullptr);
  EXPECT_EQ(Reason(e)->reason->code, Common::kErrorErrno);
  EXPECT_EQ(Get("data"), "0123456789");  // not truncated: the lock came first
  // A shared lock is compatible.
  EXPECT_NE(Open(Path("data"), O_RDONLY, 0), nullptr);
  holder.Release();
  EXPECT_NE(Open(Path("data"), O_RDWR | O_CREAT | O_TRUNC, 0, 0644), nullptr);
  EXPECT_EQ(Get("data"), "");
}

// Byte-range locks with lock mode 1, seen from another process, including a conflict with and
// without waiting.
TEST_F(PosixFile, ByteRangeLocks) {
  Put("data", std::string(100, 'x'));
  auto file = Open(Path("data"), O_RDWR, 1);
  ASSERT_NE(file, nullptr);
  // Locks bytes 10 to 29: byte 15 is inside the range and byte 30 is outside it.
  file->LockExclusive(10, 20, false);
  EXPECT_FALSE(file->HasPendingError());
  EXPECT_EQ(LockSeenByOther(Path("data"), 15, 1), F_WRLCK);
  EXPECT_EQ(LockSeenByOther(Path("data"), 30, 1), F_UNLCK);
  file->Unlock(10, 20);
  EXPECT_EQ(LockSeenByOther(Path("data"), 15, 1), F_UNLCK);
  // Length 0 reaches the end of the file, so even byte 99 is covered.
  file->LockShared(0, 0, false);
  EXPECT_EQ(LockSeenByOther(Path("data"), 99, 1), F_RDLCK);
  file->Unlock(0, 0);

  // The other process holds bytes 50 to 59 exclusively.
  LockHolder holder(Path("data"), F_WRLCK, 50, 10);
  // A non-waiting shared lock on byte 55 conflicts and fails at once with 0x40017.
  file->LockShared(55, 1, false);
  const Error& e = file->GetPendingError();
  EXPECT_EQ(e.GetCode(), 0x40017u);
  EXPECT_EQ(Message(e), "Failed to lock the file.");
  EXPECT_EQ(e.GetHead()->location.line, 196u);
  EXPECT_STREQ(e.GetHead()->location.function, "DoLockFileHandle");
  EXPECT_NE(ReasonErrno(e), ~0ull);
  // With the error pending the lock calls do nothing.
  file->Unlock(55, 1);
  EXPECT_EQ(file->GetPendingError().GetHead(), e.GetHead());
  file->TakePendingError();
  // Waiting: the lock comes once the other process lets go.
  std::thread release([&] {
    usleep(100000);
    holder.Release();
  });
  // Blocks until the thread above releases the other process's lock after about 100 ms, then takes
  // the lock with no error.
  file->LockExclusive(50, 10, true);
  release.join();
  EXPECT_FALSE(file->HasPendingError());
  EXPECT_EQ(LockSeenByOther(Path("data"), 55, 1), F_WRLCK);
}

// Each row sets errno and maps it under a caller code, checking which errno values replace the
// code and message.
TEST(MapErrnoError, TableOfErrnoValues) {
  // The location identifier is the source's base plus the value given to At: 0x5000 + 3 = 0x5003.
  constexpr Common::SourceFile kTest{"core/file/unix/posixsp_test", 0x5000};
  struct Case {
    int err;
    Common::ErrorCode callerCode;
    Common::ErrorCode code;
    const char* message;
  } cases[] = {
      {EPERM, 0x40003, 0x40014, "Access to the file is denied."},
      {EACCES, 0x40003, 0x40014, "Access to the file is denied."},
      {ETXTBSY, 0x40007, 0x40014, "Access to the file is denied."},
      {EACCES, 0x40017, 0x40017, "Failed to lock the file."},
      {EPERM, 0x40017, 0x40017, "Failed to lock the file."},
      {ENOENT, 0x40007, 0x40011, "The specified file does not exist."},
      {ENOMEM, 0x40001, 0x40006, "Not enough memory to complete the operation."},
      {EBUSY, 0x40001, 0x4000B, "The drive is not ready."},
      {ENODEV, 0x40001, 0x4000B, "The drive is not ready."},
      {ENOMEDIUM, 0x40001, 0x4000B, "The drive is not ready."},
      {EEXIST, 0x40007, 0x40013, "The file (folder) already exists."},
      {ENOSPC, 0x40003, 0x40004, "The disk is full."},
      {EROFS, 0x40003, 0x4000C, "The file is read-only."},
      {EOPNOTSUPP, 0x40003, 0x4000E, "The operation is not supported."},
      {EIO, 0x40003, 0x40003, "Error occurred while writing to the file."},
      {0, 0x40005, 0x40005, "Error occurred while searching in the file."},
  };
  // EACCES and EPERM become access denied, except under the lock code, which stays as it is. EIO,
  // and errno 0, keep the caller's code and message.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.err) + " " + std::to_string(c.callerCode));
    Error e;
    errno = c.err;
    Common::MessageId callerMessage =
        c.callerCode == 0x40017 ? Common::MessageId::FileLockFailed : Common::FileErrorMessage(c.callerCode);
    // The lock code gets its own message id instead of the one FileErrorMessage would give.
    MapErrnoError(e, c.callerCode, callerMessage, nullptr, nullptr, kTest.At("F", 3));
    // The mapping leaves errno as it found it, so a caller can still read it afterwards.
    EXPECT_EQ(errno, c.err);
    EXPECT_EQ(e.GetCode(), c.code);
    EXPECT_EQ(Message(e), c.message);
    EXPECT_EQ(e.GetHead()->location.id, 0x5003u);
    EXPECT_EQ(ReasonErrno(e), static_cast<std::uint64_t>(c.err));
  }
}

// Path properties, copying, an unknown message id, and a node allocation that fails.
TEST(MapErrnoError, PathPropertiesAndCopies) {
  constexpr Common::SourceFile kTest{"core/file/unix/posixsp_test", 0x5000};
  Error one;
  errno = ENOENT;
  // One path becomes the property "path". The UTF-8 bytes of e with acute accent appear unchanged
  // in the report.
  MapErrnoError(one, 0x40007, Common::MessageId::FileOpenError, "/etc/caf\xC3\xA9", nullptr, kTest.At("F", 1));
  EXPECT_STREQ(one.GetHead()->ops->GetPropertyNames(one.GetHead()), "path,$module");
  EXPECT_NE(Text(one).find("| path: /etc/caf\u00e9\n"), std::string::npos);

  Error two;
  errno = EXDEV;
  // Two paths become "path1" and "path2". EXDEV has no special case, so the rename code is kept.
  MapErrnoError(two, 0x40009, Common::MessageId::FileRenameError, "/a/old", "/b/new", kTest.At("F", 2));
  EXPECT_EQ(two.GetCode(), 0x40009u);
  EXPECT_STREQ(two.GetHead()->ops->GetPropertyNames(two.GetHead()), "path1,path2,$module");
  EXPECT_EQ(PathOf(two, "path1"), "/a/old");
  EXPECT_EQ(PathOf(two, "path2"), "/b/new");
  EXPECT_EQ(PathOf(two, "path"), "<none>");
  EXPECT_NE(Text(two).find("| path1: /a/old\n| path2: /b/new\n"), std::string::npos);

  // A shared head is cloned when a reason is attached; the clone keeps text and paths.
  Error copy(two);
  // The copy shares its head with two. Adding a reason clones the head, so two keeps EXDEV as its
  // reason.
  copy.AddPosixError(EIO);
  EXPECT_NE(copy.GetHead(), two.GetHead());
  EXPECT_EQ(PathOf(copy, "path2"), "/b/new");
  EXPECT_EQ(copy.GetText(), two.GetText());
  EXPECT_EQ(ReasonErrno(copy), static_cast<std::uint64_t>(EIO));
  EXPECT_EQ(ReasonErrno(two), static_cast<std::uint64_t>(EXDEV));

  // A message the catalogue lacks leaves the node without text, paths intact.
  Error literal;
  errno = EIO;
  // A message id the catalogue lacks still produces a node with code and path, but no text.
  MapErrnoError(literal, 0x40003, static_cast<Common::MessageId>(0x7FFFFFF), "/p", nullptr, kTest.At("F", 3));
  EXPECT_EQ(literal.GetCode(), 0x40003u);
  EXPECT_EQ(PathOf(literal), "/p");
  EXPECT_EQ(literal.GetText(), u"");

  // No memory for the node: the static out-of-memory error.
  Common::Detail::SetErrorNodeAllocator([](std::size_t) -> void* { return nullptr; });
  // Every node allocation fails. The allocator is put back before the checks, so a failed
  // assertion leaves later errors able to allocate.
  Error none;
  errno = ENOENT;
  MapErrnoError(none, 0x40007, Common::MessageId::FileOpenError, "/p", nullptr, kTest.At("F", 4));
  Common::Detail::SetErrorNodeAllocator(nullptr);
  EXPECT_EQ(none.GetCode(), Common::kErrorOutOfMemory);
}

// Runs in a child to which file modes apply: it becomes the user nobody where it may (root
// does), any other user is bound by them already. The files deny their owner as well as
// everyone else.
TEST_F(PosixFile, PermissionErrorsWithoutRoot) {
  // Root turns into nobody in the child, which then needs to reach the test directory through
  // every parent directory.
  if (getuid() == 0 && !Common::Testing::ReachableByAnyone(dir_))
    GTEST_SKIP() << "the user nobody cannot reach " << dir_ << ": the temporary folder is closed to others";
  Put("private", "secret");
  // Mode 0 denies reading even to the owner. Mode 0444 denies writing to everyone.
  ASSERT_EQ(chmod(Path("private").c_str(), 0), 0);
  Put("readable", "text");
  ASSERT_EQ(chmod(Path("readable").c_str(), 0444), 0);
  std::string priv = Path("private"), readable = Path("readable");
  int status = InChild([&] {
    // setgid must come before setuid, since after giving up root the group can no longer be
    // changed. For a user who is not root, setgid fails and the child goes on as itself.
    if (setgid(65534) == 0 && setuid(65534) != 0) return 80;
    // A user who overrides file modes and cannot give that up.
    if (faccessat(AT_FDCWD, priv.c_str(), R_OK, AT_EACCESS) == 0) return 70;
    Owner owner;
    // A mode-0 file cannot be opened for reading. The result is access denied with EACCES as
    // reason and the path as property.
    if (OpenPosixFile(owner, priv.c_str(), O_RDONLY, 1, 0) != nullptr) return 81;
    const Error& e = owner.GetPendingError();
    if (e.GetCode() != 0x40014 || ReasonErrno(e) != EACCES || PathOf(e) != priv) return 82;
    if (e.GetText() != u"Access to the file is denied.") return 83;
    // Opening the 0444 file for writing is refused the same way.
    if (OpenPosixFile(owner, readable.c_str(), O_WRONLY, 1, 0) != nullptr) return 84;
    if (owner.GetPendingError().GetCode() != 0x40014) return 85;
    // A read-only opening of the 0444 file succeeds and leaves no error on the owner.
    posix_file* file = OpenPosixFile(owner, readable.c_str(), O_RDONLY, 1, 0);
    if (file == nullptr || owner.HasPendingError()) return 86;
    // Setting the immutable flag needs a capability: EPERM is a denied access.
    file_flags_request set;
    set.code = kRequestSetFlags;
    set.flags = FS_IMMUTABLE_FL;
    file->IOCTL(&set);
    // Statuses 80 to 87 name the step that failed. 70 means the child can still read a mode-0 file
    // and is reported as a skip.
    int result = file->GetPendingError().GetCode() == 0x40014 && ReasonErrno(file->GetPendingError()) == EPERM &&
                         file->GetPendingError().GetHead()->location.line == 507
                     ? 0
                     : 87;
    delete file;
    return result;
  });
  if (status == 70) GTEST_SKIP() << "needs to run as root, or as a user without CAP_DAC_OVERRIDE";
  EXPECT_EQ(status, 0);
}

// Runs on the test directory's file system and on /dev/shm (tmpfs), since file flags and times
// pass through each file system's own code.
TEST_F(PosixFile, FileSystemFlagsAndTimes) {
  for (const std::string& base : {dir_, std::string("/dev/shm")}) {
    SCOPED_TRACE(base);
    std::string path = base + "/posixsp_flags_" + std::to_string(getpid());
    auto file = Open(path, O_RDWR | O_CREAT | O_TRUNC, 1, 0644);
    ASSERT_NE(file, nullptr);
    file_flags_request set;
    set.code = kRequestSetFlags;
    set.flags = FS_NODUMP_FL;
    file->IOCTL(&set);
    file_flags_request get;
    get.code = kRequestGetFlags;
    file->IOCTL(&get);
    EXPECT_FALSE(file->HasPendingError());
    EXPECT_TRUE(get.flags & FS_NODUMP_FL);

    // Milliseconds, also before 1970, become whole seconds and microseconds rounded down.
    file_times_request times;
    times.code = kRequestSetTimes;
    // -1500 ms rounds down to -2 s plus 500 ms, not to -1 s minus 500 ms. 1700000000123 ms splits
    // into 1700000000 s and 123 ms.
    times.modifyTime = -1500;
    times.accessTime = 1700000000123;
    file->IOCTL(&times);
    EXPECT_FALSE(file->HasPendingError());
    struct stat st {};
    ASSERT_EQ(fstat(file->Descriptor(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, -2);
    EXPECT_EQ(st.st_mtim.tv_nsec, 500000000);
    EXPECT_EQ(st.st_atim.tv_sec, 1700000000);
    EXPECT_EQ(st.st_atim.tv_nsec, 123000000);
    file.reset();
    unlink(path.c_str());
  }
  // The flags ioctl fails on a pipe, and the failure is reported as the writing error 0x40003.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[1]);
  posix_file pipeEnd(fds[0], 1);
  file_flags_request get;
  get.code = kRequestGetFlags;
  pipeEnd.IOCTL(&get);
  EXPECT_EQ(pipeEnd.GetPendingError().GetCode(), 0x40003u);
  EXPECT_EQ(pipeEnd.GetPendingError().GetHead()->location.id, 0x3d9ea26f1bfdf06fu);
}

// A block map (FIBMAP) needs CAP_SYS_RAWIO: without it the sector request fails as not
// supported, and the sectors it would give are not checked.
TEST_F(PosixFile, ReleaseRangeAndSectors) {
  // Three blocks' worth of data gives a file with blocks to map and one to free.
  auto file = Open(Path("sparse"), O_RDWR | O_CREAT, 1, 0644);
  ASSERT_NE(file, nullptr);
  std::string data(3 * 4096, 'a');
  file->Write(data.data(), data.size());
  file->Flush();
  // FIGETBSZ gives the file system block size. perBlock is the number of 512-byte sectors in a
  // block, for example 4096 / 512 = 8.
  int blockSize = 0;
  ASSERT_EQ(ioctl(file->Descriptor(), FIGETBSZ, &blockSize), 0);
  const std::uint64_t perBlock = blockSize / 512;
  int probe = 0;
  // A FIBMAP probe of block 0 that fails with anything but EPERM still shows that the process may
  // use the block map.
  const bool blockMap = ioctl(file->Descriptor(), FIBMAP, &probe) == 0 || errno != EPERM;

  file_sector_request sector;
  sector.code = kRequestGetSector;
  sector.reserved = 7;
  // The position lies in the second block, 100 bytes into its third sector. With 4096-byte blocks,
  // sector 2 of that block leaves 8 - 2 = 6 sectors.
  file->Seek(blockSize + 2 * 512 + 100);
  file->IOCTL(&sector);
  if (blockMap) {
    ASSERT_FALSE(file->HasPendingError());
    EXPECT_NE(sector.physicalSector, ~0ull);
    // The check modulo perBlock relies on blocks starting at a multiple of perBlock sectors. The
    // request sets reserved back to 0.
    EXPECT_EQ(sector.physicalSector % perBlock, 2u);
    EXPECT_EQ(sector.sectorsLeft, perBlock - 2);
    EXPECT_EQ(sector.reserved, 0);
  } else {
    // The refusal is a denied access.
    const Error refused = file->TakePendingError();
    EXPECT_EQ(refused.GetCode(), 0x40014u);
    EXPECT_EQ(ReasonErrno(refused), static_cast<std::uint64_t>(EPERM));
  }

  file_release_request release;
  // Frees the first block. The size stays the same, and the range reads back as zeros.
  release.code = kRequestReleaseRange;
  release.offset = 0;
  release.length = blockSize;
  file->IOCTL(&release);
  EXPECT_FALSE(file->HasPendingError());
  EXPECT_EQ(file->Size(), data.size());
  char first = 'x';
  file->Seek(0);
  file->Read(&first, 1);
  EXPECT_EQ(first, 0);
  if (blockMap) {
    file->Seek(0);
    file->IOCTL(&sector);
    // The freed block is a hole: it has no physical sector, and the whole block is left.
    EXPECT_EQ(sector.physicalSector, ~0ull);  // a hole
    EXPECT_EQ(sector.sectorsLeft, perBlock);
  }

  // tmpfs has no block map (which only a privileged process learns).
  if (blockMap) {
    // tmpfs has no block map, so the sector request there gives not supported, 0x4000E.
    std::string shm = "/dev/shm/posixsp_sector_" + std::to_string(getpid());
    auto onTmpfs = Open(shm, O_RDWR | O_CREAT, 1, 0644);
    ASSERT_NE(onTmpfs, nullptr);
    onTmpfs->Write("abc", 3);
    onTmpfs->IOCTL(&sector);
    EXPECT_EQ(onTmpfs->GetPendingError().GetCode(), 0x4000Eu);
    EXPECT_EQ(onTmpfs->GetPendingError().GetHead()->location.id, 0x3d9ea26f1bfdf0b9u);
    onTmpfs.reset();
    unlink(shm.c_str());
  }

  // Freeing a range needs a descriptor open for writing, so this request gives the writing error
  // 0x40003.
  auto readOnly = Open(Path("sparse"), O_RDONLY);
  readOnly->IOCTL(&release);
  EXPECT_EQ(readOnly->GetPendingError().GetCode(), 0x40003u);
  EXPECT_EQ(readOnly->GetPendingError().GetHead()->location.id, 0x3d9ea26f1bfdf082u);
  // Skips only after every check that needs no block map has run.
  if (!blockMap) GTEST_SKIP() << "needs CAP_SYS_RAWIO to read a block map (FIBMAP)";
}

TEST_F(PosixFile, AppendRawAndUnknownRequests) {
  Put("data", "abc");
  auto file = Open(Path("data"), O_RDWR);
  ASSERT_NE(file, nullptr);
  // After this request every write goes to the end of the file, whatever the position.
  file_request append{kRequestSetAppend};
  file->IOCTL(&append);
  file->Seek(0);
  file->Write("de", 2);
  EXPECT_FALSE(file->HasPendingError());
  EXPECT_EQ(Get("data"), "abcde");

  // FIONREAD counts the bytes between the position and the end of the file: 5 - 1 = 4.
  int available = -1;
  file_raw_ioctl_request raw;
  raw.code = kRequestRawIoctl;
  raw.request = FIONREAD;
  raw.argument = &available;
  file->Seek(1);
  file->IOCTL(&raw);
  EXPECT_EQ(raw.result, 0);
  EXPECT_EQ(available, 4);
  // A failing raw request reports through the request only.
  Error earlier(0x1234, "earlier", {0, "t", "t", 0});
  // An ioctl number no file answers fails with ENOTTY. The error is reported only in the request's
  // result and error fields, never as a pending error.
  raw.request = 0x7FFF1234;
  file->IOCTL(&raw);
  EXPECT_EQ(raw.result, -1);
  EXPECT_EQ(raw.error, ENOTTY);
  EXPECT_FALSE(file->HasPendingError());

  // Unknown codes, and known ones with bits in the high half, are not supported.
  for (std::uint64_t code : {FileRequestCode("XXXX"), kRequestGetFlags | std::uint64_t{1} << 32}) {
    SCOPED_TRACE(code);
    file_flags_request request;
    request.code = code;
    file->IOCTL(&request);
    // Codes that are unknown, or known codes with bits set in their upper 32 bits, are both
    // refused as not supported.
    EXPECT_EQ(file->GetPendingError().GetCode(), 0x4000Eu);
    EXPECT_EQ(file->GetPendingError().GetHead()->location.id, 0xa9be4c92b08c83b5u);
    file->TakePendingError();
  }
  // With an error pending, a request does nothing.
  file->SetPendingError(earlier);
  // flags starts at 77, so the test can see that the refused request wrote nothing.
  file_flags_request get;
  get.code = kRequestGetFlags;
  get.flags = 77;
  file->IOCTL(&get);
  EXPECT_EQ(get.flags, 77u);
  EXPECT_EQ(file->GetPendingError().GetHead(), earlier.GetHead());
}

// Lock mode 0 with O_TRUNC locks first and truncates afterwards. /dev/full accepts the lock but
// refuses ftruncate, so only the later step fails.
TEST_F(PosixFile, DeferredTruncationThatFails) {
  // /dev/full can be locked but not truncated.
  EXPECT_EQ(Open("/dev/full", O_RDWR | O_TRUNC, 0), nullptr);
  // The opening fails with the generic open error, naming the device path.
  const Error& e = owner_.GetPendingError();
  EXPECT_EQ(e.GetCode(), 0x40007u);
  EXPECT_EQ(e.GetHead()->location.id, 0x3d9ea26f1bfdf14fu);
  EXPECT_EQ(PathOf(e), "/dev/full");
  // The reason carries the same code and location as the Truncate failure in
  // TruncateAndFlushFailures.
  ASSERT_NE(Reason(e), nullptr);
  EXPECT_EQ(Reason(e)->code, 0x40003u);
  EXPECT_EQ(Reason(e)->location.id, 0x3d9ea26f1bfdf02fu);
}

}  // namespace
