// A chunk stream from anywhere, restored as one entry of a folder through the directory's
// restore request ("RSTR"), over whatever already stands under the entry's name.
//
// Input layout: byte 0 picks what stands under the name "entry" before the restore (see
// kPlanted, by its low seven bits) and, in bit 0x80, how the entry is named: by the
// request, or by the directory's own path in a request without a name; byte 1 holds the stream's flag word (0x02 leaves the times alone) and, in bit
// 0x80, the caller's answer when the owner or mode cannot be set (keep the entry, else
// fail). Then chunks: a kind byte, a 16-bit little-endian length and that many bytes; a
// last length that runs past the end takes the bytes that are left.
//
// Everything happens in a scratch folder. Beside it lies an outside folder with a file and
// a subfolder, which the planted links reach. After each input the outside must be exactly
// as it was (names, kinds, contents, modes, owners, modification times, extended
// attributes, file flags, link targets); any difference aborts.
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/file/backup.h"
#include "core/file/unix/posixsp.h"
#include "fuzz/support.h"

namespace {

constexpr const char16_t* kName = u"entry";
constexpr std::size_t kMaxChunks = 64;

// What stands under the name before the restore, by byte 0's low seven bits modulo the
// count.
enum Planted : std::uint8_t {
  kNothing,
  kFile,
  kFolder,
  kFifo,
  kLinkToOutsideFile,
  kLinkToOutsideFolder,
  kHardLinkToOutsideFile,
  kDanglingLink,  // to a name outside that does not exist
  kPlantedCount
};
// In byte 0: the restore names no entry and works on the directory "entry" itself.
constexpr std::uint8_t kWithoutName = 0x80;

// Fails the run at once: the restore changed something outside its scratch folder, or
// the harness itself could not set up.
[[noreturn]] void Stop(const std::string& what) {
  std::fprintf(stderr, "restore target: %s\n", what.c_str());
  std::abort();
}

void WriteFile(const std::string& path, const std::string& bytes, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) Stop("write " + path);
  ::close(fd);
}

std::string ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return "<unreadable>";
  std::string bytes;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) bytes.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return bytes;
}

// The file flags of a regular file or folder, -1 where there are none to read.
long Flags(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return -1;
  int flags = 0;
  const int result = ::ioctl(fd, FS_IOC_GETFLAGS, &flags);
  ::close(fd);
  return result == 0 ? flags : -1;
}

// Clears the flags (immutable, append only) that would keep a restored entry from going.
void ClearFlags(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return;
  int none = 0;
  ::ioctl(fd, FS_IOC_SETFLAGS, &none);
  ::close(fd);
}

// Removes a tree that the restore may have left unreadable or unwritable, or immutable.
void RemoveTree(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) ClearFlags(path);
  if (S_ISDIR(st.st_mode)) {
    ::chmod(path.c_str(), 0700);
    if (DIR* dir = ::opendir(path.c_str())) {
      std::vector<std::string> names;
      while (dirent* e = ::readdir(dir))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
      ::closedir(dir);
      for (const std::string& name : names) RemoveTree(path + "/" + name);
    }
    if (::rmdir(path.c_str()) != 0) Stop("rmdir " + path);
  } else if (::unlink(path.c_str()) != 0) {
    Stop("unlink " + path);
  }
}

// One line per entry of a tree, everything a restore must not change. Change times and
// link counts are left out: removing a planted hard link changes them legitimately.
void Describe(const std::string& path, const std::string& shown, std::string& out) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    out += shown + " missing\n";
    return;
  }
  out += shown + " mode " + std::to_string(st.st_mode) + " owner " + std::to_string(st.st_uid) + ":" +
         std::to_string(st.st_gid) + " size " + std::to_string(st.st_size) + " mtime " +
         std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + " flags " +
         std::to_string(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode) ? Flags(path) : -1) + "\n";
  char names[4096];
  const ssize_t listed = ::llistxattr(path.c_str(), names, sizeof names);
  for (ssize_t at = 0; at < listed;) {
    const std::string name(names + at);
    char value[256];
    const ssize_t size = ::lgetxattr(path.c_str(), name.c_str(), value, sizeof value);
    out += "  xattr " + name + "=" + (size >= 0 ? std::string(value, static_cast<std::size_t>(size)) : "?") + "\n";
    at += static_cast<ssize_t>(name.size()) + 1;
  }
  if (S_ISLNK(st.st_mode)) {
    char target[4096];
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
    out += "  -> " + std::string(target, n > 0 ? static_cast<std::size_t>(n) : 0) + "\n";
  } else if (S_ISREG(st.st_mode)) {
    out += "  contents " + ReadFile(path) + "\n";
  } else if (S_ISDIR(st.st_mode)) {
    std::map<std::string, bool> sorted;
    if (DIR* dir = ::opendir(path.c_str())) {
      while (dirent* e = ::readdir(dir))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") sorted[e->d_name] = true;
      ::closedir(dir);
    }
    for (const auto& entry : sorted) Describe(path + "/" + entry.first, shown + "/" + entry.first, out);
  }
}

// The folders of one process: base/outside and base/scratch, made once.
struct Place {
  std::string base;
  std::string outside;
  std::string scratch;
  std::string before;  // the description of everything but the scratch folder

  Place() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != 0 ? tmp : "/tmp") + "/fuzz_restore.XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) Stop("mkdtemp");
    base = pattern;
    outside = base + "/outside";
    scratch = base + "/scratch";
    if (::mkdir(outside.c_str(), 0755) != 0 || ::mkdir((outside + "/folder").c_str(), 0750) != 0) Stop("mkdir");
    WriteFile(outside + "/secret", "outside secret", 0600);
    WriteFile(outside + "/folder/inner", "inner", 0640);
    ::lsetxattr((outside + "/secret").c_str(), "user.mark", "kept", 4, 0);  // where the file system has them
    before = Snapshot();
  }
  ~Place() { RemoveTree(base); }

  std::string Snapshot() const {
    std::string out;
    Describe(outside, "outside", out);
    // Nothing new may appear beside the two folders either.
    if (DIR* dir = ::opendir(base.c_str())) {
      while (dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name != "." && name != ".." && name != "outside" && name != "scratch") out += "stray " + name + "\n";
      }
      ::closedir(dir);
    }
    return out;
  }

  void Plant(std::uint8_t kind) const {
    RemoveTree(scratch);
    if (::mkdir(scratch.c_str(), 0755) != 0) Stop("mkdir scratch");
    const std::string entry = scratch + "/entry";
    int result = 0;
    switch (kind) {
      case kFile: WriteFile(entry, "planted", 0644); break;
      case kFolder: result = ::mkdir(entry.c_str(), 0755); break;
      case kFifo: result = ::mkfifo(entry.c_str(), 0600); break;
      case kLinkToOutsideFile: result = ::symlink((outside + "/secret").c_str(), entry.c_str()); break;
      case kLinkToOutsideFolder: result = ::symlink(outside.c_str(), entry.c_str()); break;
      case kHardLinkToOutsideFile: result = ::link((outside + "/secret").c_str(), entry.c_str()); break;
      case kDanglingLink: result = ::symlink((outside + "/missing").c_str(), entry.c_str()); break;
      default: break;
    }
    if (result != 0) Stop("plant");
  }
};

class ChunkReader final : public i_file {
 public:
  explicit ChunkReader(std::string bytes) : bytes_(std::move(bytes)) {}
  void Read(void* buffer, std::uint64_t size, std::uint64_t& count) override {
    count = std::min<std::uint64_t>(size, bytes_.size() - at_);
    if (count > 0) std::memcpy(buffer, bytes_.data() + at_, count);
    at_ += count;
  }

 private:
  std::string bytes_;
  std::size_t at_ = 0;
};

class Source final : public RestoreChunkSource {
 public:
  explicit Source(std::vector<std::pair<std::uint8_t, std::string>> chunks) : chunks_(std::move(chunks)) {}
  i_file* NextChunk(std::uint8_t& kind) override {
    if (next_ == chunks_.size()) return nullptr;
    kind = chunks_[next_].first;
    return new ChunkReader(chunks_[next_++].second);
  }

 private:
  std::vector<std::pair<std::uint8_t, std::string>> chunks_;
  std::size_t next_ = 0;
};

class Progress final : public BackupProgress {
 public:
  explicit Progress(int answer) : answer_(answer) {}
  void ReportProgress(std::uint64_t) override {}
  bool IsCanceled() override { return false; }
  int AskSecurity(const Common::Error& error, const char16_t*) override {
    Fuzz::RefusalText(error);
    return answer_;
  }

 private:
  int answer_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > Fuzz::kMaxInput || size < 2) return -1;
  static const Place place;
  std::vector<std::pair<std::uint8_t, std::string>> chunks;
  for (std::size_t at = 2; at + 3 <= size && chunks.size() < kMaxChunks;) {
    const std::uint8_t kind = data[at];
    const std::size_t length = std::min<std::size_t>(data[at + 1] | data[at + 2] << 8, size - at - 3);
    chunks.emplace_back(kind, std::string(reinterpret_cast<const char*>(data + at + 3), length));
    at += 3 + length;
  }

  place.Plant((data[0] & ~kWithoutName) % kPlantedCount);
  {
    const bool named = (data[0] & kWithoutName) == 0;
    posix_dir dir(named ? place.scratch : place.scratch + "/entry");
    Source source(std::move(chunks));
    Progress progress((data[1] & 0x80) != 0 ? kSecurityIgnore : kSecurityFail);
    dir_restore_request request;
    request.code = kRequestRestore;
    request.stream = {&source, &progress, static_cast<std::uint32_t>(data[1] & 0x7F)};
    request.name = named ? kName : nullptr;
    dir.IOCTL(&request);
    const Common::Error result = dir.TakePendingError();
    if (result.Failed()) Fuzz::RefusalText(result);
  }
  const std::string after = place.Snapshot();
  if (after != place.before) Stop("changed outside its scratch folder:\nbefore:\n" + place.before + "after:\n" + after);
  return 0;
}
