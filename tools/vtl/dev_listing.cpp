// /dev as a directory: a listing of /dev shows the virtual nodes of the current library first
// (sgN, stN, nstN in ascending N), then the real entries, so that a scan that lists /dev finds
// what `open` and `stat` find. The real entries stay: nothing of the machine is hidden.
#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>

#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "tools/vtl/runtime.h"

using namespace vtl;

namespace {

struct Listing {
  std::vector<std::string> names;  // the virtual nodes, listed first
  std::set<std::string> virtual_names;
  std::size_t next = 0;
  dirent entry{};
  dirent64 entry64{};
};

std::mutex listings_mutex;
std::map<DIR*, Listing>& Listings() {
  static auto* listings = new std::map<DIR*, Listing>;  // lives until the process ends
  return *listings;
}

template <typename F>
F Real(const char* name) {
  return reinterpret_cast<F>(RealSymbol(name));
}

bool IsDev(const char* path) {
  if (!path || std::strncmp(path, "/dev", 4) != 0) return false;
  for (const char* p = path + 4; *p; ++p)
    if (*p != '/') return false;
  return true;
}

std::vector<std::string> VirtualNodeNames() {
  EnsureInitialized();
  Runtime& rt = GetRuntime();
  std::lock_guard<std::recursive_mutex> lock(rt.mu);
  if (!rt.model && !rt.state_path.empty()) Transaction t;
  std::vector<std::string> names;
  if (!rt.model) return names;
  for (const auto& [n, node] : rt.model->lib.sg_nodes) names.push_back("sg" + std::to_string(n));
  for (const auto& [n, drive] : rt.model->lib.st_nodes) names.push_back("st" + std::to_string(n));
  for (const auto& [n, drive] : rt.model->lib.st_nodes) names.push_back("nst" + std::to_string(n));
  return names;
}

// Fills `entry` with the next virtual node of the listing; false when they are all listed.
template <typename Entry>
bool NextVirtual(Listing& listing, Entry& entry) {
  if (listing.next >= listing.names.size()) return false;
  const std::string& name = listing.names[listing.next++];
  std::memset(&entry, 0, sizeof entry);
  struct stat st {};
  if (::stat(("/dev/" + name).c_str(), &st) == 0) entry.d_ino = st.st_ino;
  entry.d_type = DT_CHR;
  entry.d_reclen = sizeof entry;
  std::strncpy(entry.d_name, name.c_str(), sizeof entry.d_name - 1);
  return true;
}

template <typename Entry>
Entry* Read(DIR* dir, Entry* (*real)(DIR*), Entry Listing::*slot) {
  {
    std::lock_guard<std::mutex> lock(listings_mutex);
    auto it = Listings().find(dir);
    if (it != Listings().end() && NextVirtual(it->second, it->second.*slot)) return &(it->second.*slot);
  }
  // The real entries, without a name a virtual node already took.
  for (;;) {
    Entry* entry = real(dir);
    if (!entry) return nullptr;
    std::lock_guard<std::mutex> lock(listings_mutex);
    auto it = Listings().find(dir);
    if (it == Listings().end() || !it->second.virtual_names.count(entry->d_name)) return entry;
  }
}

}  // namespace

extern "C" {

DIR* opendir(const char* path) {
  static const auto real = Real<DIR* (*)(const char*)>("opendir");
  DIR* dir = real(path);
  if (!dir || !IsDev(path)) return dir;
  Listing listing;
  listing.names = VirtualNodeNames();
  listing.virtual_names.insert(listing.names.begin(), listing.names.end());
  std::lock_guard<std::mutex> lock(listings_mutex);
  Listings()[dir] = std::move(listing);
  return dir;
}

dirent* readdir(DIR* dir) {
  static const auto real = Real<dirent* (*)(DIR*)>("readdir");
  return Read(dir, real, &Listing::entry);
}

dirent64* readdir64(DIR* dir) {
  static const auto real = Real<dirent64* (*)(DIR*)>("readdir64");
  return Read(dir, real, &Listing::entry64);
}

void rewinddir(DIR* dir) {
  static const auto real = Real<void (*)(DIR*)>("rewinddir");
  {
    std::lock_guard<std::mutex> lock(listings_mutex);
    auto it = Listings().find(dir);
    if (it != Listings().end()) it->second.next = 0;
  }
  real(dir);
}

int closedir(DIR* dir) {
  static const auto real = Real<int (*)(DIR*)>("closedir");
  {
    std::lock_guard<std::mutex> lock(listings_mutex);
    Listings().erase(dir);
  }
  return real(dir);
}

}  // extern "C"
