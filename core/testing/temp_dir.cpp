/*
 * Manages the scratch root and the per-test folders below it. ScratchRootScope makes a root with
 * mkdtemp only when the environment variable names no existing folder, and publishes it through
 * that variable so that children and ScratchRoot() find it. TempDir makes uniquely named folders
 * below ScratchRoot() and removes them recursively, reopening closed subfolders when a first
 * removal fails.
 */
#include "core/testing/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>

namespace Common::Testing {
namespace {

constexpr const char* kRootVariable = "BRENVIK_TEST_SCRATCH";

bool IsFolder(const char* path) {
  struct stat st {};
  // Null, empty, missing and non-folder paths all count as no folder.
  return path && *path && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Gives every folder below path (and path) its owner's permissions back, so that one a test
// closed can be emptied.
void OpenFolders(const std::filesystem::path& path) {
  chmod(path.c_str(), 0700);
  std::error_code e;
  for (std::filesystem::directory_iterator it(path, e), end; !e && it != end; it.increment(e)) {
    // Symlinks to folders are skipped, so chmod never reaches outside the tree.
    if (it->is_directory(e) && !it->is_symlink(e)) OpenFolders(it->path());
  }
}

void RemoveAll(const std::string& path) {
  std::error_code e;
  // remove_all gives uintmax_t(-1) on error; only then are permissions restored and removal tried
  // once more.
  if (std::filesystem::remove_all(path, e) != static_cast<std::uintmax_t>(-1)) return;
  OpenFolders(path);
  std::filesystem::remove_all(path, e);
}

}  // namespace

std::string ScratchRoot() {
  const char* root = std::getenv(kRootVariable);
  return IsFolder(root) ? std::string(root) + "/" : ::testing::TempDir();
}

ScratchRootScope::ScratchRootScope() {
  if (IsFolder(std::getenv(kRootVariable))) return;
  std::string pattern = ::testing::TempDir() + "brenvik_tests_XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) return;
  // Children that give up root for another user still reach the folders a test opens to them.
  chmod(pattern.c_str(), 0711);
  owned_ = pattern;
  setenv(kRootVariable, owned_.c_str(), 1);
}

ScratchRootScope::~ScratchRootScope() {
  // Only a root this scope made is removed; an inherited one is left to the process that made it.
  if (owned_.empty()) return;
  RemoveAll(owned_);
  unsetenv(kRootVariable);
}

TempDir::TempDir(const std::string& name) {
  std::string pattern = ScratchRoot() + name + "_XXXXXX";
  if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

TempDir::~TempDir() { Remove(); }

TempDir::TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, std::string())) {}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    Remove();
    path_ = std::exchange(other.path_, std::string());
  }
  return *this;
}

void TempDir::Remove() {
  if (path_.empty()) return;
  RemoveAll(path_);
  path_.clear();
}

}  // namespace Common::Testing
