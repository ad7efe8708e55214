/*
 * Finds the path of the executable that holds this code. The module name comes from dladdr on a
 * function of this file and is cached during static initialisation. GetModulePath makes a name
 * containing a slash absolute with getcwd and ApplyPath, and falls back to /proc/self/exe for a
 * bare name. The UTF-16 form and the program name both derive from that path.
 */
#include "core/common/module_path.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstring>

namespace Common {

namespace {

constexpr std::size_t kPathMax = 4096;

// The module name the dynamic linker reports for this code, cached at start-up.
// Plain storage, so that it is usable before and during static initialisation.
char g_moduleName[kPathMax];
bool g_moduleNameCached = false;

bool AskModuleName(char* out) {
  Dl_info info{};
  out[0] = '\0';
  if (dladdr(reinterpret_cast<void*>(&AskModuleName), &info) == 0 || info.dli_fname == nullptr) return false;
  std::size_t n = std::strlen(info.dli_fname);
  if (n >= kPathMax) n = kPathMax - 1;
  std::memcpy(out, info.dli_fname, n);
  out[n] = '\0';
  return true;
}

// A call from another file's earlier initialiser finds the flag still false and asks dladdr
// itself.
const bool g_cacheAtStart = [] {
  AskModuleName(g_moduleName);
  g_moduleNameCached = true;
  return true;
}();

}  // namespace

void ApplyPath(string& base, const string& path) {
  std::size_t pos = 0;
  if (!path.empty() && path[0] == '/') base = "/";
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == string::npos) end = path.size();
    string component = path.substr(pos, end - pos);
    pos = end + 1;
    if (component.empty() || component == ".") continue;
    if (component == "..") {
      std::size_t slash = base.rfind('/');
      // ".." when the only slash is at position 0 keeps just "/", so "/usr" plus ".." gives "/".
      // An empty base stays empty.
      if (slash == string::npos || slash == 0) base.resize(base.empty() ? 0 : 1);
      else base.resize(slash);
      continue;
    }
    // No separator after a bare "/", so "/" plus "x" gives "/x".
    if (base.size() > 1) base += '/';
    base += component;
  }
}

string GetModulePath() {
  char asked[kPathMax];
  const char* name = g_moduleName;
  if (!g_moduleNameCached) {
    AskModuleName(asked);
    name = asked;
  }
  // A name without a slash is what the search path found and tells nothing about the directory.
  if (std::strchr(name, '/') != nullptr) {
    string result;
    if (name[0] != '/') {
      char cwd[kPathMax];
      if (getcwd(cwd, sizeof cwd) == nullptr) return string();
      result = cwd;
    }
    ApplyPath(result, name);
    return result;
  }
  char link[kPathMax];
  ssize_t n = readlink("/proc/self/exe", link, sizeof link);
  // A result that fills the whole buffer may be cut short, so it is refused.
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof link) return string();
  return string(link, static_cast<std::size_t>(n));
}

String GetModulePathUtf16() {
  string path = GetModulePath();
  String out;
  out.reserve(path.size());
  // For example, byte 0xE9 becomes U+F8E9.
  for (unsigned char c : path) out.push_back(c < 0x80 ? static_cast<char16_t>(c) : static_cast<char16_t>(0xF800 + c));
  return out;
}

string GetProgramName() {
  string path = GetModulePath();
  std::size_t slash = path.rfind('/');
  return slash == string::npos ? path : path.substr(slash + 1);
}

}  // namespace Common
