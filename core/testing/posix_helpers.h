#pragma once
// Helpers of the tests of the POSIX file layer and the lock emulation: scratch
// directories, what the file system keeps, checks made from another process, and the
// parts of path errors.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>

#include "core/common/error.h"
#include "core/testing/temp_dir.h"

namespace Common::Testing {

// Makes a new directory "<prefix>.XXXXXX" in the scratch root and stores its path in out;
// use it under ASSERT_NO_FATAL_FAILURE. The root goes at the end of the run, with what a
// death test's child made there.
inline void MakeUniqueDir(const char* prefix, std::string& out) {
  std::string pattern = ScratchRoot() + prefix + ".XXXXXX";
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  out = pattern;
}

// Whether every folder from the root down to path lets anyone pass (a temporary folder of
// mode 0700 does not): a test whose child gives up root for another user needs it.
inline bool ReachableByAnyone(const std::string& path) {
  for (std::string folder = path; !folder.empty(); folder.resize(folder.find_last_of('/'))) {
    struct stat st {};
    if (stat(folder.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) return false;
    if (folder.find('/') == std::string::npos) break;
  }
  return true;
}

// Runs fn in a child process and returns its exit status (or 1000 + signal).
inline int InChild(const std::function<int()>& fn) {
  pid_t pid = fork();
  if (pid == 0) _exit(fn());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
}

// Whether extended attributes like name (as "user.probe") cannot be kept in dir: setting one
// on a new file there is refused, as where the file system keeps none (ENOTSUP) or, for a
// trusted one, where the process lacks the privilege (EPERM). A test of them skips itself
// then, and otherwise checks them without condition.
inline bool XattrsRefused(const std::string& dir, const char* name) {
  const std::string path = dir + "/.xattr-probe";
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd < 0) return false;
  const bool refused = fsetxattr(fd, name, "1", 1, 0) != 0 && (errno == ENOTSUP || errno == EPERM);
  close(fd);
  unlink(path.c_str());
  return refused;
}

// Whether giving a new file in dir to another owner (1234:4321) is refused, as it is to a
// process without CAP_CHOWN. A test of owners checks them only where it is not.
inline bool OwnerChangeRefused(const std::string& dir) {
  const std::string path = dir + "/.owner-probe";
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd < 0) return false;
  const bool refused = fchown(fd, 1234, 4321) != 0 && errno == EPERM;
  close(fd);
  unlink(path.c_str());
  return refused;
}

// The record lock another process sees on the range when it asks for a write lock:
// F_UNLCK when the range is free, 99 when it cannot ask.
inline int LockSeenByOther(const std::string& path, off_t start, off_t length) {
  return InChild([&] {
    int fd = open(path.c_str(), O_RDONLY);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = length;
    if (fd < 0 || fcntl(fd, F_GETLK, &fl) != 0) return 99;
    return static_cast<int>(fl.l_type);
  });
}

// The errno of the head's errno reason, ~0 when there is none.
inline std::uint64_t ReasonErrno(const Error& e) {
  const ErrorNode* r = e.GetHead() ? e.GetHead()->reason : nullptr;
  return r && r->code == kErrorErrno ? r->ops->GetNumberProperty(r, "code") : ~0ull;
}

// A path property of the head, "<none>" when it has none.
inline std::string PathOf(const Error& e, const char* name = "path") {
  const char* p = e.GetHead()->ops->GetAsciiProperty(e.GetHead(), name);
  return p ? p : "<none>";
}

}  // namespace Common::Testing
