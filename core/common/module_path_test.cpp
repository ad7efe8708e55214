/*
 * Checks ApplyPath on a table of cases, then runs the module-path helper program in a forked
 * child. The helper is started by a relative path, an absolute path, the search path, and a
 * symlink in a directory with non-ASCII bytes. It prints three lines: the module path, the program
 * name and the UTF-16 form, which are compared with the canonical helper path. The test's own path
 * is checked against /proc/self/exe.
 */
#include "core/common/module_path.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

namespace Common {
namespace {

TEST(ApplyPath, ComponentsApplyToTheBase) {
  struct Case {
    const char* base;
    const char* path;
    const char* expected;
  } cases[] = {
      {"/usr", "bin/../lib//./x", "/usr/lib/x"},
      {"/usr", "..", "/"},
      {"/", "..", "/"},
      {"/usr/lib", "../..", "/"},
      {"/usr", "/etc/./passwd", "/etc/passwd"},
      {"/usr", "/", "/"},
      {"/a/b", "c/", "/a/b/c"},
      {"/a/b", "", "/a/b"},
      {"/", "x", "/x"},
      {"/a", "../../../b", "/b"},
      {"", "/x/y", "/x/y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " + " + c.path);
    string base = c.base;
    ApplyPath(base, c.path);
    EXPECT_EQ(base, c.expected);
  }
}

std::string RealPath(const std::string& path) {
  char buf[PATH_MAX];
  return realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

// Runs the helper as the child sets it up and returns what it printed.
template <typename Start>
std::string RunHelper(Start start) {
  // The child's standard output goes into the pipe. If start returns, the exec failed and the
  // child exits with 127; a failed setup step exits with 126.
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    start();
    _exit(127);
  }
  close(fds[1]);
  std::string out;
  char buf[512];
  // Reads until the write end closes, which happens when the helper exits.
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // An abnormal or nonzero exit is appended so the comparison fails with a visible reason.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out += "(helper failed)";
  return out;
}

class ModulePath : public ::testing::Test {
 protected:
  void SetUp() override {
    // Canonical form of the helper, since the module path comes out normalised and must compare
    // equal to it.
    helper_ = RealPath(BRENVIK_MODULE_PATH_HELPER);
    ASSERT_FALSE(helper_.empty());
    auto slash = helper_.rfind('/');
    dir_ = helper_.substr(0, slash);
    name_ = helper_.substr(slash + 1);
    parent_ = dir_.substr(0, dir_.rfind('/'));
    leaf_ = dir_.substr(dir_.rfind('/') + 1);
    // For an ASCII path, the UTF-16 line equals the path itself.
    expected_ = helper_ + "\n" + name_ + "\n" + helper_ + "\n";
  }
  std::string helper_, dir_, name_, parent_, leaf_, expected_;
};

TEST_F(ModulePath, ByRelativePath) {
  // From the parent directory, with "." and ".." to normalise away.
  std::string relative = "./" + leaf_ + "/../" + leaf_ + "//" + name_;
  EXPECT_EQ(RunHelper([&] {
              if (chdir(parent_.c_str()) != 0) _exit(126);
              execl(relative.c_str(), relative.c_str(), static_cast<char*>(nullptr));
            }),
            expected_)
      << relative;
}

TEST_F(ModulePath, ByAbsolutePath) {
  // The "/./../" pair leaves and re-enters the helper's directory. With the working directory at
  // "/", the path is already absolute.
  std::string absolute = dir_ + "/./../" + leaf_ + "/" + name_;
  EXPECT_EQ(RunHelper([&] {
              if (chdir("/") != 0) _exit(126);
              execl(absolute.c_str(), absolute.c_str(), static_cast<char*>(nullptr));
            }),
            expected_)
      << absolute;
}

TEST_F(ModulePath, ThroughSearchPath) {
  EXPECT_EQ(RunHelper([&] {
              // With PATH holding only the helper's directory, execlp starts a bare name, so only
              // the /proc/self/exe fallback can give the expected path.
              if (chdir("/") != 0 || setenv("PATH", dir_.c_str(), 1) != 0) _exit(126);
              execlp(name_.c_str(), name_.c_str(), static_cast<char*>(nullptr));
            }),
            expected_);
}

TEST_F(ModulePath, OwnProcessAndUtf16Form) {
  std::string path = GetModulePath();
  EXPECT_EQ(path[0], '/');
  EXPECT_EQ(RealPath(path), RealPath("/proc/self/exe"));
  EXPECT_EQ(GetProgramName(), path.substr(path.rfind('/') + 1));
  String wide = GetModulePathUtf16();
  ASSERT_EQ(wide.size(), path.size());
  // Each unit equals its byte, as the test expects of an ASCII path.
  for (std::size_t i = 0; i < path.size(); ++i) EXPECT_EQ(wide[i], static_cast<unsigned char>(path[i]));
}

// Bytes from 0x80 up map into U+F880..U+F8FF, one unit per byte, with no UTF-8 decoding.
TEST_F(ModulePath, NonAsciiBytesMapToPrivateUse) {
  // The process id keeps concurrent runs apart. The directory name ends in three bytes at or above
  // 0x80.
  std::string tag = "brenvik_modpath_" + std::to_string(getpid()) + "_";
  std::string dir = ::testing::TempDir() + tag + "\xE9\xC3\xA9";
  std::string link = dir + "/helper";
  mkdir(dir.c_str(), 0700);
  // Removes a link left by an earlier run before creating it.
  unlink(link.c_str());
  ASSERT_EQ(symlink(helper_.c_str(), link.c_str()), 0);
  std::string out = RunHelper([&] { execl(link.c_str(), link.c_str(), static_cast<char*>(nullptr)); });
  // As the expected output shows, the helper prints units from U+F880 up as "<F8xx>", and the path
  // reported is the link's, not its target's.
  std::string wide = ::testing::TempDir() + tag + "<F8E9><F8C3><F8A9>/helper";
  EXPECT_EQ(out, link + "\nhelper\n" + wide + "\n");
  unlink(link.c_str());
  rmdir(dir.c_str());
}

}  // namespace
}  // namespace Common
