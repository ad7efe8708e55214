/*
 * Checks that TempDir folders are distinct and lie below a scratch root inside
 * ::testing::TempDir(), that they vanish with all they hold, including a symlink and a mode-0
 * folder, and that after a move only the new owner removes the folder.
 */
#include "core/testing/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "core/testing/run_program.h"

namespace Common::Testing {
namespace {

bool Exists(const std::string& path) {
  struct stat st {};
  // lstat, so a symlink counts as existing even when its target is gone.
  return lstat(path.c_str(), &st) == 0;
}

TEST(TempDirTest, EachIsNewInTheScratchRootAndGoesWithWhatItHolds) {
  std::string first, second;
  {
    const TempDir a("same"), b("same");
    first = a.Path();
    second = b.Path();
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    EXPECT_NE(first, second);
    EXPECT_EQ(first.rfind(ScratchRoot() + "same_", 0), 0u) << first;
    EXPECT_EQ(ScratchRoot().rfind(::testing::TempDir(), 0), 0u) << ScratchRoot();
    // Contents of every kind, a folder closed even to its owner among them.
    ASSERT_TRUE(WriteFile(first + "/file", "text"));
    // The link points at /, so removal must delete the link itself without following it.
    ASSERT_EQ(symlink("/", (first + "/link").c_str()), 0);
    ASSERT_EQ(mkdir((first + "/closed").c_str(), 0755), 0);
    ASSERT_TRUE(WriteFile(first + "/closed/inner", "text"));
    ASSERT_EQ(chmod((first + "/closed").c_str(), 0), 0);
  }
  EXPECT_FALSE(Exists(first));
  EXPECT_FALSE(Exists(second));
}

TEST(TempDirTest, TheFolderGoesWithItsLastOwner) {
  std::string path;
  {
    TempDir kept;
    {
      TempDir made("moved");
      path = made.Path();
      kept = std::move(made);
      // The moved-from object has an empty path, so its destructor at the closing brace removes
      // nothing and the folder must survive.
      EXPECT_TRUE(made.Path().empty());
    }
    EXPECT_TRUE(Exists(path));
    EXPECT_EQ(kept.Path(), path);
  }
  EXPECT_FALSE(Exists(path));
}

}  // namespace
}  // namespace Common::Testing
