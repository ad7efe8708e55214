/*
 * Runs each case in a child process and checks that OpenClosedStandardDescriptors puts /dev/null,
 * opened read-write, on exactly the standard descriptors that were closed, leaves the open ones on
 * their pipe, and opens nothing else. The set of open descriptors is taken from /proc/self/fd
 * before and after the call.
 */
#include "tarnveld/rsm/mtx/hcl/standard_descriptors.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <vector>

#include "core/testing/posix_helpers.h"

namespace Hcl {
namespace {

// Parses each entry name of /proc/self/fd as a number, skipping "." and ".."; an empty set if the
// directory cannot be opened.
std::set<int> OpenDescriptors() {
  std::set<int> fds;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') fds.insert(std::atoi(entry->d_name));
  }
  // The directory's own descriptor is listed too but closes right after, so it is dropped.
  fds.erase(dirfd(dir));
  closedir(dir);
  return fds;
}

// Matches by device and inode only, so the access mode is checked apart.
bool SameFile(int fd, const struct stat& expected) {
  struct stat st {};
  return fstat(fd, &st) == 0 && st.st_dev == expected.st_dev && st.st_ino == expected.st_ino;
}

// The child's exit status: 0, or 10 + a descriptor that was wrongly left, 20 + one that
// was wrongly replaced, 30 for a descriptor opened beyond the three.
TEST(StandardDescriptors, ClosedOnesGetDevNullOpenOnesStay) {
  struct stat devNull {};
  ASSERT_EQ(stat("/dev/null", &devNull), 0);
  struct Case {
    const char* name;
    std::vector<int> closed;
  };
  const std::vector<Case> cases = {{"none", {}},          {"input", {0}},           {"output", {1}},
                                   {"error", {2}},        {"input and error", {0, 2}}, {"output and error", {1, 2}},
                                   {"all three", {0, 1, 2}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int status = Common::Testing::InChild([&] {
      // Every standard descriptor on a pipe first, so that one that stays is told apart.
      int pipeFds[2];
      if (pipe(pipeFds) != 0) return 99;
      for (int fd = 0; fd <= 2; ++fd) dup2(pipeFds[1], fd);
      struct stat pipeStat {};
      // Taken before the pipe's own descriptors close; the copies on 0 to 2 keep the pipe alive.
      fstat(pipeFds[1], &pipeStat);
      ::close(pipeFds[0]);
      ::close(pipeFds[1]);
      for (int fd : c.closed) ::close(fd);
      const std::set<int> before = OpenDescriptors();

      OpenClosedStandardDescriptors();

      for (int fd = 0; fd <= 2; ++fd) {
        const bool wasClosed = std::find(c.closed.begin(), c.closed.end(), fd) != c.closed.end();
        if (wasClosed && !(SameFile(fd, devNull) && (fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDWR)) return 10 + fd;
        if (!wasClosed && !SameFile(fd, pipeStat)) return 20 + fd;
      }
      std::set<int> after = OpenDescriptors();
      // Example: closed {0, 2} gives before {1} and after {0, 1, 2}; dropping {0, 2} leaves {1},
      // equal, so 0.
      for (int fd : c.closed) after.erase(fd);
      return after == before ? 0 : 30;
    });
    EXPECT_EQ(status, 0);
  }
}

}  // namespace
}  // namespace Hcl
