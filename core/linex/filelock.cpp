/*
 * Replaces libc's close and fclose with functions of the same names. On first use each one looks
 * up the libc function of that name in libc.so.6, calls it, and reacts to a failure according to a
 * close mode. The mode is parsed once from BRENVIK_SAFE_CLOSE and cached in a function-local
 * static, which is forced during this unit's static initialisation. close reacts only when it
 * fails with EBADF, while fclose reacts to any failure. A separate table lookup maps statfs f_type
 * numbers to file-system names.
 */
#include "core/linex/filelock.h"

#include <dlfcn.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/common/debug_trap.h"

namespace Common {

// "break" is tested before "abort", so a value containing both selects break. Matching is a
// case-sensitive substring search: "xabortx" selects abort, while "Abort" and "" select ignore. A
// null pointer, meaning the variable is unset, selects abort.
int ParseCloseMode(const char* value) noexcept {
  if (value == nullptr) return kCloseAbort;
  if (std::strstr(value, "break") != nullptr) return kCloseBreak;
  if (std::strstr(value, "abort") != nullptr) return kCloseAbort;
  return kCloseIgnore;
}

namespace {

// Read once: at start-up, or at an earlier close made by another unit's static initialisation.
int CurrentCloseMode() {
  // The function-local static is initialised once, safely across threads, so later changes to the
  // environment have no effect on the mode.
  static const int mode = ParseCloseMode(std::getenv("BRENVIK_SAFE_CLOSE"));
  return mode;
}
// Forces the read during static initialisation, so the mode is fixed before main runs.
const int g_closeModeAtStart = CurrentCloseMode();

using CloseFunction = int (*)(int);
using FcloseFunction = int (*)(FILE*);

// Filled on first use; racing threads store the same value.
CloseFunction g_libcClose = nullptr;
FcloseFunction g_libcFclose = nullptr;

// Without libc's function the descriptor cannot be closed at all, so the process ends. In break
// mode a debug trap comes first.
[[noreturn]] void NoLibcFunction() {
  if (CurrentCloseMode() == kCloseBreak) Common::DebugTrap();
  std::abort();
}

// Returns null when the library cannot be loaded or it lacks the symbol.
void* FindLibcFunction(const char* name) {
  void* lib = dlopen("libc.so.6", RTLD_NOW);
  if (lib == nullptr) return nullptr;
  void* fn = dlsym(lib, name);
  if (fn == nullptr) dlclose(lib);  // a found function keeps its library loaded
  return fn;
}

// The reaction to a close of a descriptor or stream that failed; errno stays as it is.
void ReactToFailedClose() {
  int saved = errno;
  int mode = CurrentCloseMode();
  // In ignore mode nothing happens and the failing result is simply returned. abort never returns.
  if (mode == kCloseBreak) Common::DebugTrap();
  else if (mode == kCloseAbort) std::abort();
  errno = saved;
}

}  // namespace

int GetCloseMode() noexcept { return CurrentCloseMode(); }

}  // namespace Common

extern "C" int close(int fd) {
  using namespace Common;
  // The acquire load pairs with the release store below, so a thread that sees a non-null pointer
  // also sees it fully stored.
  CloseFunction fn = __atomic_load_n(&g_libcClose, __ATOMIC_ACQUIRE);
  if (fn == nullptr) {
    fn = reinterpret_cast<CloseFunction>(FindLibcFunction("close"));
    if (fn == nullptr) NoLibcFunction();
    __atomic_store_n(&g_libcClose, fn, __ATOMIC_RELEASE);
  }
  int result = fn(fd);
  // Only EBADF, a descriptor that is not open, triggers a reaction. Any other failure reaches the
  // caller with its result and errno untouched.
  if (result != 0 && errno == EBADF) ReactToFailedClose();
  return result;
}

extern "C" int fclose(FILE* stream) {
  using namespace Common;
  FcloseFunction fn = __atomic_load_n(&g_libcFclose, __ATOMIC_ACQUIRE);
  if (fn == nullptr) {
    fn = reinterpret_cast<FcloseFunction>(FindLibcFunction("fclose"));
    if (fn == nullptr) NoLibcFunction();
    __atomic_store_n(&g_libcFclose, fn, __ATOMIC_RELEASE);
  }
  int result = fn(stream);
  // Any non-zero result reacts, including a failure to write buffered data (ENOSPC on /dev/full).
  if (result != 0) ReactToFailedClose();
  return result;
}

namespace {

struct FileSystemType {
  std::int64_t magic;
  const char* name;
};

// Several numbers may map to the same name. The lookup stops at the first entry that matches.
constexpr FileSystemType kFileSystemTypes[] = {
    {0x2F, "qnx4fs"},         {0x1373, "devfs"},      {0x137D, "ext2"},       {0xEF51, "ext2"},
    {0xEF53, "ext2"},         {0x137F, "minix"},      {0x138F, "minix"},      {0x2468, "minix"},
    {0x2478, "minix"},        {0x4244, "hfs"},        {0x4D44, "vfat"},       {0x517B, "smbfs"},
    {0x564C, "ncpfs"},        {0x6969, "nfs"},        {0x7275, "romfs"},      {0x72B6, "jffs2"},
    {0x9660, "isofs"},        {0x9FA0, "procfs"},     {0x9FA1, "openprom"},   {0x9FA2, "usbfs"},
    {0xADF5, "adfs"},         {0xADFF, "affs"},       {0x11954, "ufs"},       {0x414A53, "efs"},
    {0x1021994, "tmpfs"},     {0x12FD16D, "xiafs"},   {0x12FF7B4, "xenix"},   {0x12FF7B5, "sysvfs"},
    {0x12FF7B6, "sysvfs"},    {0x12FF7B7, "coh"},     {0x15013346, "udf"},    {0x1BADFACE, "bfs"},
    {0x28CD3D45, "cramfs"},   {0x3153464A, "jfs"},    {0x42465331, "befs"},   {0x52654973, "reiserfs"},
    {0x5346544E, "ntfs"},     {0x58465342, "xfs"},    {0x73757245, "coda"},   {0x9123683E, "btrfs"},
    {0x958458F6, "hugetlbfs"}, {0xA501FCF5, "vxfs"},  {0xF995E849, "hpfs"},   {0xFF534D42, "cifs"},
};

}  // namespace

// Linear scan over the table; the returned pointer is always a string literal. Because the
// comparison is on int64, a 32-bit f_type that was sign-extended instead of zero-extended does not
// match.
const char* FileSystemTypeName(std::int64_t type) noexcept {
  for (const FileSystemType& t : kFileSystemTypes)
    if (t.magic == type) return t.name;
  return "unknown";
}
