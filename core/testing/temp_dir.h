#pragma once
// Scratch folders of the unit tests. Each lies in the executable's scratch root, a folder of
// its own below ::testing::TempDir() (TEST_TMPDIR, else TMPDIR, else /tmp), which the test
// entry makes at the start and removes with all it holds at the end; so nothing is left in
// the temporary folder, not even by a death test's child, which ends without running
// destructors.

#include <string>

namespace Common::Testing {

// The scratch root of this run: the one in BRENVIK_TEST_SCRATCH when it exists (a death
// test's child re-runs the executable and inherits it), else ::testing::TempDir().
std::string ScratchRoot();

// Makes the scratch root when the environment names none that exists, and removes it with
// everything in it at the end of the scope. The test entry holds one around the whole run.
class ScratchRootScope {
 public:
  ScratchRootScope();
  ~ScratchRootScope();
  ScratchRootScope(const ScratchRootScope&) = delete;
  ScratchRootScope& operator=(const ScratchRootScope&) = delete;

 private:
  std::string owned_;
};

// A new empty folder "<name>_XXXXXX" in the scratch root, with a name no other folder there
// has, removed with everything in it when the object goes. Path() is empty when it could
// not be made, and for a default-constructed or moved-from object, which removes nothing.
class TempDir {
 public:
  TempDir() = default;
  explicit TempDir(const std::string& name);
  ~TempDir();
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;

  const std::string& Path() const { return path_; }

 private:
  void Remove();
  std::string path_;
};

}  // namespace Common::Testing
