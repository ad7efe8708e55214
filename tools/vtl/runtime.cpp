// The process-wide runtime: initialisation from the environment, the state file, descriptor
// bookkeeping and the virtual clock.
#include "tools/vtl/runtime.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <tuple>
#include <type_traits>
#include <utility>

#include <json/json.h>

namespace vtl {

namespace {

std::atomic<int> g_fast{-1};  // -1 not read yet
std::atomic<std::uint64_t> g_offset_ns{0};
std::mutex g_sleeps_mu;
std::vector<std::uint64_t>* g_sleeps = nullptr;

// Reads `fd` to its end through the real libc and closes it.
bool ReadToEnd(int fd, std::string* out) {
  auto failed = [fd] {
    const int saved = errno;
    syscall(SYS_close, fd);
    errno = saved;
    return false;
  };
  struct stat st {};
  std::string text;
  if (syscall(SYS_fstat, fd, &st) != 0) return failed();
  if (st.st_size > 0) text.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[1 << 16];
  for (;;) {
    long n = syscall(SYS_read, fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed();
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  syscall(SYS_close, fd);
  *out = std::move(text);
  return true;
}

// Reads a file that the user names (a description: any file, a pipe too), following links and
// waiting for a writer as any reader would.
bool ReadWholeFile(const std::string& path, std::string* out) {
  int fd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, path.c_str(), O_RDONLY | O_CLOEXEC));
  return fd >= 0 && ReadToEnd(fd, out);
}

// A state file, journal, tape file or lock that cannot be used: the operation ends the process
// with a message (see Transaction), before anything names what is not on disk.
[[noreturn]] void StateFailure(const std::string& path, const char* what, const std::string& reason) {
  throw std::runtime_error(path + ": " + what + ": " + reason);
}
[[noreturn]] void StateFailure(const std::string& path, const char* what) {
  StateFailure(path, what, std::strerror(errno));
}

// Opens a file of the state (`what` says for what, as its failure message does): without blocking
// (a FIFO in its place would block the open or the first read for ever) and, unless `follow`,
// without following a link in its place (the VTL makes these files, and a write through a link
// would land in its target). -1 with errno when it cannot be opened (ENOENT: there is none); one
// that is there but is not a regular file is a state failure. `st`, when given, receives its status.
int OpenStateFile(const std::string& path, int flags, const char* what, struct stat* st = nullptr,
                  bool follow = false) {
  const int fd = static_cast<int>(
      syscall(SYS_openat, AT_FDCWD, path.c_str(), flags | O_NONBLOCK | (follow ? 0 : O_NOFOLLOW), 0644));
  if (fd < 0) {
    if (errno == ENXIO) StateFailure(path, what, "Not a regular file");  // a FIFO opened to write
    return -1;
  }
  struct stat there {};
  if (syscall(SYS_fstat, fd, &there) != 0) {
    const int saved = errno;
    syscall(SYS_close, fd);
    errno = saved;
    StateFailure(path, what);
  }
  if (!S_ISREG(there.st_mode)) {
    syscall(SYS_close, fd);
    StateFailure(path, what, S_ISDIR(there.st_mode) ? std::strerror(EISDIR) : "Not a regular file");
  }
  if (st) *st = there;
  return fd;
}

// Reads a file of the state: false when there is none; one that is there but cannot be read is a
// state failure (going on without it would lose what it holds). Only the state file, whose name
// is the user's, is read through a link in its place.
bool ReadStateFile(const std::string& path, std::string* out, bool follow = false) {
  const int fd = OpenStateFile(path, O_RDONLY | O_CLOEXEC, "cannot be read", nullptr, follow);
  if (fd >= 0 && ReadToEnd(fd, out)) return true;
  if (fd >= 0 || errno != ENOENT) StateFailure(path, "cannot be read");
  return false;
}

// Runs `fn`; an error ends the process with its message and status 2: a test must not go on
// against a library other than the one it asked for, or one whose changes were lost.
template <typename Fn>
void OrEndProcess(Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vtl: %s\n", e.what());
    std::_Exit(2);
  }
}

// While one lives, the VTL's own files are kept out of a file-size limit of the process it runs in
// (`ulimit -f`, which holds for the program's files): the soft RLIMIT_FSIZE is raised to the hard
// limit, and put back when the last one goes. So a write of the state cannot end the process by
// SIGXFSZ or be cut short where the program's own files would be. errno is kept.
class OwnFileWrite {
 public:
  OwnFileWrite() {
    const std::lock_guard<std::mutex> lock(mu_);
    if (depth_++ > 0) return;
    const int saved = errno;
    rlimit raised{};
    lifted_ = getrlimit(RLIMIT_FSIZE, &kept_) == 0 && kept_.rlim_cur != kept_.rlim_max;
    if (lifted_) {
      raised.rlim_cur = raised.rlim_max = kept_.rlim_max;
      lifted_ = setrlimit(RLIMIT_FSIZE, &raised) == 0;
    }
    errno = saved;
  }
  ~OwnFileWrite() {
    const std::lock_guard<std::mutex> lock(mu_);
    if (--depth_ > 0 || !lifted_) return;
    const int saved = errno;
    setrlimit(RLIMIT_FSIZE, &kept_);
    errno = saved;
  }
  OwnFileWrite(const OwnFileWrite&) = delete;
  OwnFileWrite& operator=(const OwnFileWrite&) = delete;

 private:
  // Shared by the threads that write at once: the first lifts the limit, the last puts it back.
  static inline std::mutex mu_;
  static inline int depth_ = 0;
  static inline bool lifted_ = false;
  static inline rlimit kept_{};
};

// Writes all of `text` at `offset` through the real libc (never through our own entry points).
bool WriteAt(int fd, const std::string& text, std::uint64_t offset) {
  const OwnFileWrite own;
  std::size_t done = 0;
  while (done < text.size()) {
    long n = syscall(SYS_pwrite64, fd, text.data() + done, text.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) errno = ENOSPC;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Writes a file of the state (false with errno when it cannot be opened or written).
bool WriteWholeFile(const std::string& path, const std::string& text) {
  const int fd = OpenStateFile(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, "cannot be written");
  if (fd < 0) return false;
  const bool ok = WriteAt(fd, text, 0);
  syscall(SYS_close, fd);
  return ok;
}

// This process's id without a system call on each use (the C library does not keep it): read
// again in the child after a fork.
std::atomic<pid_t> g_pid{0};
pid_t SelfPid() {
  pid_t p = g_pid.load(std::memory_order_relaxed);
  if (p == 0) {
    static const int registered = pthread_atfork(nullptr, nullptr, [] { g_pid = 0; });
    (void)registered;
    p = static_cast<pid_t>(syscall(SYS_getpid));
    g_pid = p;
  }
  return p;
}

// A descriptor kept open between operations, one per purpose. A forked child opens its own (a
// lock is held by an open file, which parent and child would share); a descriptor the program
// closed behind our back (its number may be another file's now) is left alone. Never destroyed:
// the release of nodes at process exit runs after static objects are gone.
struct KeptDescriptor {
  int fd = -1;
  pid_t owner = 0;
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;

  // Opened as OpenStateFile opens it (`what` for its failure message); `st`, when given, receives
  // the file's status (as fstat gives it) when a descriptor is returned.
  int Get(const std::string& want, int flags, const char* what, struct stat* st = nullptr) {
    struct stat now {};
    const bool same_file = fd >= 0 && syscall(SYS_fstat, fd, &now) == 0 && now.st_ino == ino && now.st_dev == dev;
    // Still a file with a name (a rename over it or an unlink leaves none) and the one wanted?
    struct stat there {};
    const bool current = same_file && now.st_nlink > 0 && path == want;
    if (current && owner == SelfPid()) {
      if (st) *st = now;
      return fd;
    }
    if (same_file && owner == SelfPid()) syscall(SYS_close, fd);
    fd = -1;  // (should the open end the process)
    owner = SelfPid();
    path = want;
    fd = OpenStateFile(want, flags | O_CLOEXEC, what, &there);
    if (fd >= 0) dev = there.st_dev, ino = there.st_ino;
    if (st) *st = there;
    return fd;
  }
};

// Writes a new file and renames it into place: a reader sees the old file or the new one.
void WriteFileAtomically(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".tmp" + std::to_string(getpid());
  if (WriteWholeFile(tmp, text) && std::rename(tmp.c_str(), path.c_str()) == 0) return;
  const int saved = errno;
  unlink(tmp.c_str());
  errno = saved;
  StateFailure(path, "cannot be written");
}

// The journal's descriptor, kept open between operations.
KeptDescriptor& JournalDescriptor() {
  static KeptDescriptor& journal = *new KeptDescriptor;
  return journal;
}

// The journal is folded into the state file once it is longer than this and than four times the
// state file (reading it back then costs about as much as reading the state file).
constexpr std::uint64_t kJournalMinimum = 1 << 20;
// What the library costs to read, in bytes of the state file, when that file is shorter (a
// description that generates its cartridges): about 200 bytes a cartridge.
std::uint64_t LibraryBytes(const Library& lib) { return 200 * static_cast<std::uint64_t>(lib.cartridges.size()); }

std::string TapesDirectory(const std::string& state) { return state + ".tapes/"; }
std::string JournalFile(const std::string& state) { return state + ".journal"; }

// A new tape file's name: the barcode made safe for a file name, and the library generation
// that writes it (a rewrite never touches the file the state on disk still names).
std::string NewTapeFileName(const std::string& barcode, std::uint64_t generation) {
  std::string safe;
  for (char c : barcode) safe += std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' ? c : '_';
  return safe + "." + std::to_string(generation) + ".tape";
}

// Tape files: per record a u32 length and the bytes; 0xFFFFFFFF is a filemark, 0xFFFFFFFE + u32
// length a record of zeros. Encodes the records from `from` on.
std::string EncodeTape(const Cartridge& c, std::size_t from) {
  std::string out;
  auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>(v >> (8 * i));
  };
  for (std::size_t i = from; i < c.records.size(); ++i) {
    const TapeRecord& r = c.records[i];
    if (r.filemark) {
      u32(0xFFFFFFFF);
    } else if (r.bytes.empty()) {
      u32(0xFFFFFFFE);
      u32(r.length);
    } else {
      u32(r.length);
      out += r.bytes;
    }
  }
  return out;
}

bool DecodeTape(const std::string& in, Cartridge& c) {
  std::size_t at = 0;
  auto u32 = [&](std::uint32_t* v) {
    if (in.size() - at < 4) return false;
    *v = 0;
    for (int i = 0; i < 4; ++i) *v |= static_cast<std::uint32_t>(static_cast<unsigned char>(in[at + i])) << (8 * i);
    at += 4;
    return true;
  };
  const std::uint64_t gen = c.content_generation;
  while (at < in.size()) {
    std::uint32_t v = 0;
    if (!u32(&v)) return false;
    TapeRecord r;
    if (v == 0xFFFFFFFF) {
      r.filemark = true;
    } else if (v == 0xFFFFFFFE) {
      if (!u32(&r.length)) return false;
    } else {
      if (in.size() - at < v) return false;
      r.length = v;
      r.bytes = in.substr(at, v);
      at += v;
    }
    c.Append(std::move(r));
  }
  c.content_generation = gen;
  return true;
}

// The state file's and the journal's identities and sizes; false when there is no state file
// (one that is there but cannot be looked up is a state failure).
bool Stamp(const std::string& path, StateStamp* out) {
  struct stat st {};
  if (syscall(SYS_newfstatat, AT_FDCWD, path.c_str(), &st, 0) != 0) {
    if (errno != ENOENT) StateFailure(path, "cannot be read");
    return false;
  }
  out->dev = st.st_dev;
  out->ino = st.st_ino;
  out->size = static_cast<std::uint64_t>(st.st_size);
  out->mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  out->ctime_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  struct stat js {};  // (a link in the journal's place is not followed: its read fails)
  const bool journal =
      syscall(SYS_newfstatat, AT_FDCWD, JournalFile(path).c_str(), &js, AT_SYMLINK_NOFOLLOW) == 0;
  if (!journal && errno != ENOENT) StateFailure(JournalFile(path), "cannot be read");
  out->journal_ino = journal ? js.st_ino : 0;
  out->journal_size = journal ? static_cast<std::uint64_t>(js.st_size) : 0;
  return true;
}

// The tape contents of the cartridges, moved out of the library and back: the change check
// and the snapshot leave them alone (their generation stands for them).
struct ContentsAside {
  ContentsAside(Library& lib, std::size_t first, std::size_t end) : lib_(lib), first_(first), kept_(end - first) {
    for (std::size_t i = 0; i < kept_.size(); ++i) {
      Cartridge& c = lib_.cartridges[first_ + i];
      kept_[i].records = std::move(c.records);
      kept_[i].filemarks = std::move(c.filemarks);
      kept_[i].bytes_before = std::move(c.bytes_before);
      c.records.clear();
      c.filemarks.clear();
      c.bytes_before.clear();
    }
  }
  explicit ContentsAside(Library& lib) : ContentsAside(lib, 0, lib.cartridges.size()) {}
  ~ContentsAside() {
    for (std::size_t i = 0; i < kept_.size() && first_ + i < lib_.cartridges.size(); ++i) {
      Cartridge& c = lib_.cartridges[first_ + i];
      c.records = std::move(kept_[i].records);
      c.filemarks = std::move(kept_[i].filemarks);
      c.bytes_before = std::move(kept_[i].bytes_before);
    }
  }
  ContentsAside(const ContentsAside&) = delete;
  ContentsAside& operator=(const ContentsAside&) = delete;

 private:
  Library& lib_;
  std::size_t first_;
  std::vector<ContentCache> kept_;
};

void TakeSnapshot(Runtime& rt) {
  ContentsAside aside(rt.model->lib);
  rt.snapshot = rt.model->lib;
}

// Equality of what the state keeps: the members that belong to this process only (its open
// count, the last sense it read, the import/export switches) and, for cartridges, the contents
// (they go to the tape file) are left out. `own` lists those members of an object.
// Moves the members out of an object, leaving them empty.
template <typename... A>
std::tuple<A...> Taken(std::tuple<A&...> refs) {
  return std::apply([](A&... m) {
    std::tuple<A...> out(std::move(m)...);
    ((m = A{}), ...);
    return out;
  }, refs);
}
template <typename T, typename Own>
bool SameKept(T& now, const T& kept, Own own) {
  T& k = const_cast<T&>(kept);
  auto a = Taken(own(now));  // both sides without those members ...
  auto b = Taken(own(k));
  const bool same = now == k;
  own(now) = std::move(a);   // ... and with them again
  own(k) = std::move(b);
  return same;
}
bool SameDrive(Drive& now, const Drive& kept) {
  return SameKept(now, kept, [](auto& d) { return std::tie(d.open_count, d.last_sense); });
}
// Whether a drive differs only in what its "state" member holds (and what this process keeps).
bool OnlyStateChanged(Drive& now, const Drive& kept) {
  Drive own;  // the state members of `now`, put aside while it takes the kept ones
  ForEachDriveStateMember([&](const char*, auto member, std::uint64_t) {
    own.*member = std::move(now.*member);
    now.*member = kept.*member;
  });
  const bool same = SameDrive(now, kept);
  ForEachDriveStateMember([&](const char*, auto member, std::uint64_t) { now.*member = std::move(own.*member); });
  return same;
}

// The members of a drive's state that differ from `was`, as DriveStateValue would write them
// ("name":value,...; "pending":null when it is gone): the line of the commonest change, written
// without building JSON values.
std::string StateMembersText(const Drive& was, const Drive& now) {
  std::string out;
  ForEachDriveStateMember([&](const char* name, auto member, std::uint64_t) {
    const auto& v = now.*member;
    if (was.*member == v) return;
    out += out.empty() ? "\"" : ",\"";
    out += name;
    out += "\":";
    using T = std::decay_t<decltype(v)>;
    if constexpr (std::is_same_v<T, std::optional<Sense>>) {
      out += v ? "[" + std::to_string(v->key) + "," + std::to_string(v->asc) + "," + std::to_string(v->ascq) + "]"
               : std::string("null");
    } else if constexpr (std::is_same_v<T, bool>) {
      out += v ? "true" : "false";
    } else {
      out += std::to_string(v);
    }
  });
  return out;
}
// The element tables are compared only when a cartridge went into or out of an element.
bool SameChanger(Changer& now, const Changer& kept, bool elements_changed) {
  if (elements_changed) return SameKept(now, kept, [](auto& c) { return std::tie(c.last_sense, c.ie_disabled); });
  return SameKept(now, kept, [](auto& c) { return std::tie(c.last_sense, c.ie_disabled, c.transport, c.storage, c.ie); });
}
bool SameCartridge(Library& lib, int index, const Cartridge& kept) {
  ContentsAside aside(lib, index, index + 1);
  return SameKept(lib.cartridges[index], kept, [](auto& c) {
    return std::tie(c.content_generation, c.synced_records, c.synced_generation);
  });
}
void KeepCartridge(Runtime& rt, int index) {
  Library& lib = rt.model->lib;
  ContentsAside aside(lib, index, index + 1);
  if (index >= static_cast<int>(rt.snapshot.cartridges.size())) rt.snapshot.cartridges.resize(index + 1);
  rt.snapshot.cartridges[index] = lib.cartridges[index];
}

// Reads the committed part of a cartridge's tape file, when the cartridge is not read yet. A file
// missing or shorter than the state says, or whose committed part is not the records the state
// names, is a state failure: read as it is, it would be another tape.
void EnsureContents(Runtime& rt, Cartridge& c) {
  auto it = rt.unread.find(c.barcode);
  if (it == rt.unread.end()) return;
  rt.unread.erase(it);
  auto t = rt.tapes.find(c.barcode);
  if (t == rt.tapes.end() || t->second.file.empty()) return;
  const TapeFileState& kept = t->second;
  // A failure ends the process here: this is also called outside a transaction.
  OrEndProcess([&] {
    const std::string path = TapesDirectory(rt.state_path) + kept.file;
    std::string data;
    if (!ReadStateFile(path, &data)) {
      if (kept.bytes == 0) return;  // none: an empty tape
      StateFailure(path, "cannot be read", "missing, where the state says " + std::to_string(kept.bytes) + " bytes");
    }
    if (data.size() < kept.bytes)
      StateFailure(path, "cannot be read", "shorter than the state says (" + std::to_string(data.size()) + " of " +
                                               std::to_string(kept.bytes) + " bytes)");
    data.resize(kept.bytes);  // what follows was never committed
    const std::size_t before = c.records.size();
    if (!DecodeTape(data, c)) StateFailure(path, "cannot be read", "does not decode as a tape");
    if (c.records.size() - before != kept.records)
      StateFailure(path, "cannot be read", "holds " + std::to_string(c.records.size() - before) +
                                               " records where the state says " + std::to_string(kept.records));
  });
  c.synced_records = c.records.size();
}

// The contents of the cartridges in drives: what the next operation may read or write.
void EnsureDriveContents(Runtime& rt) {
  if (!rt.model || rt.unread.empty()) return;
  Library& lib = rt.model->lib;
  for (const Drive& d : lib.drives)
    if (d.cartridge >= 0 && d.cartridge < static_cast<int>(lib.cartridges.size()))
      EnsureContents(rt, lib.cartridges[d.cartridge]);
}

Json::Value TapeValue(const TapeFileState& t) {
  Json::Value v(Json::objectValue);
  v["file"] = t.file;
  v["bytes"] = Json::UInt64(t.bytes);
  v["records"] = Json::UInt64(t.records);
  v["generation"] = Json::UInt64(t.generation);
  return v;
}

void ReadTapes(const Json::Value& tapes, std::map<std::string, TapeFileState>& out) {
  if (!tapes.isObject()) return;
  for (const auto& barcode : tapes.getMemberNames()) {
    const Json::Value& v = tapes[barcode];
    TapeFileState& t = out[barcode];
    t.file = v["file"].asString();
    t.bytes = v["bytes"].asUInt64();
    t.records = v["records"].asUInt64();
    t.generation = v["generation"].asUInt64();
  }
}

// The members of `now` that differ from `before`, object members compared member by member;
// null marks a member that is gone.
Json::Value Diff(const Json::Value& before, const Json::Value& now) {
  Json::Value d(Json::objectValue);
  for (const auto& name : now.getMemberNames()) {
    const Json::Value& a = before[name];
    const Json::Value& b = now[name];
    if (a == b) continue;
    d[name] = a.isObject() && b.isObject() ? Diff(a, b) : b;
  }
  for (const auto& name : before.getMemberNames())
    if (!now.isMember(name)) d[name] = Json::Value(Json::nullValue);
  return d;
}

// Applies a Diff; `skip` names a member of `diff` that is not one of `into`'s. A null removes a
// member of a drive or changer; inside one of their objects (a drive's "state") it is the member's
// value, as when that object is new: a unit attention that is gone stays gone, where removing it
// would bring back the description's "unit_attention".
void Merge(Json::Value& into, const Json::Value& diff, const char* skip = nullptr, bool nested = false) {
  for (const auto& name : diff.getMemberNames()) {
    if (skip && name == skip) continue;
    const Json::Value& v = diff[name];
    if (v.isNull() && !nested) into.removeMember(name);
    else if (v.isObject() && into[name].isObject()) Merge(into[name], v, nullptr, true);
    else into[name] = v;
  }
}

// Where a journalled drive or changer stands in its list of the description.
constexpr const char* kIndex = "index";

// Keeps the drives and changers of a full description as the ones on disk.
void RememberWritten(Runtime& rt, const Json::Value& root) {
  auto keep = [](const Json::Value& list, std::vector<Json::Value>& out) {
    out.clear();
    for (const auto& o : list) out.push_back(o);
  };
  keep(root["drives"], rt.written_drives);
  keep(root["changers"], rt.written_changers);
}

// Applies one journalled change to the full description: the members of drives and changers it
// holds (by their index in the list) replace theirs; its cartridges replace theirs (by barcode)
// or are new.
void ApplyChange(Json::Value& root, const Json::Value& change, std::map<std::string, int>& cartridge_at) {
  // (A description may lack a list: none is added where the change has nothing for it.)
  auto merge = [&](const char* list) {
    if (!change.isMember(list)) return;
    Json::Value& all = root[list];
    for (const auto& o : change[list]) {
      const Json::ArrayIndex i = o[kIndex].asUInt();
      if (i < all.size()) Merge(all[i], o, kIndex);
    }
  };
  merge("drives");
  merge("changers");
  if (change.isMember("cartridges") && !root.isMember("cartridges")) root["cartridges"] = Json::Value(Json::arrayValue);
  for (const auto& o : change["cartridges"]) {
    Json::Value& carts = root["cartridges"];
    const std::string barcode = o["barcode"].asString();
    auto it = cartridge_at.find(barcode);
    if (it != cartridge_at.end()) {
      carts[it->second] = o;
    } else {
      cartridge_at[barcode] = static_cast<int>(carts.size());
      carts.append(o);
    }
  }
  if (change.isMember("faults")) root["faults"] = change["faults"];
  root["generation"] = change["generation"];
}

void SaveBeforeSignal();

// Reads the state again when another process changed it since this one last saw it: the full
// state file, then every complete change of the journal after it. Tape contents stay from memory
// when their generation is the same; the others are read when used.
void LoadState(Runtime& rt) {
  if (rt.model && rt.have_stamp && rt.stamp.journal_ino) {
    // Every change grows the journal, and every new state file comes with a new journal (the
    // kept descriptor of one renamed over is opened again by name).
    struct stat js {};
    rt.journal_checked = JournalDescriptor().Get(JournalFile(rt.state_path), O_WRONLY, "cannot be read", &js) >= 0;
    if (rt.journal_checked &&
        js.st_ino == rt.stamp.journal_ino && static_cast<std::uint64_t>(js.st_size) == rt.stamp.journal_size)
      return;
  }
  StateStamp stamp;
  if (!Stamp(rt.state_path, &stamp)) return;
  if (rt.model && rt.have_stamp && stamp == rt.stamp) return;
  std::string text;
  if (!ReadStateFile(rt.state_path, &text, true) || text.empty()) return;
  LogLine("state " + rt.state_path + " read");
  rt.first_line.clear();  // the library is the one on disk, not the description
  rt.first_root = Json::Value();
  // The first line is the library; the second, the tape files.
  const std::size_t eol = text.find('\n');
  Json::Value root = ParseJsonText(text.substr(0, eol), rt.state_path);
  // A first line that is the description may generate cartridges; the journal names them one
  // by one, so they become objects of their own.
  if (root.isMember("cartridge_series")) {
    root["cartridges"] = LibraryValue(ParseLibraryValue(root, rt.state_path), nullptr)["cartridges"];
    root.removeMember("cartridge_series");
  }
  std::map<std::string, TapeFileState> tapes;
  if (eol != std::string::npos && eol + 1 < text.size()) ReadTapes(ParseJsonText(text.substr(eol + 1), rt.state_path)["tapes"], tapes);
  std::string journal;
  std::uint64_t end = 0;
  if (ReadStateFile(JournalFile(rt.state_path), &journal)) {
    std::map<std::string, int> cartridge_at;
    const Json::Value& carts = std::as_const(root)["cartridges"];  // (none added)
    for (Json::ArrayIndex i = 0; i < carts.size(); ++i) cartridge_at[carts[i]["barcode"].asString()] = static_cast<int>(i);
    const std::uint64_t base = root.get("generation", 0).asUInt64();  // a description has none
    for (std::size_t at = 0; at < journal.size();) {
      const std::size_t nl = journal.find('\n', at);
      if (nl == std::string::npos) break;  // an unfinished write: not part of the state
      Json::Value change;
      try {
        change = ParseJsonText(journal.substr(at, nl - at), "journal");
      } catch (const ConfigError&) {
        break;
      }
      if (change["generation"].asUInt64() > base) {
        ApplyChange(root, change, cartridge_at);
        ReadTapes(change["tapes"], tapes);
      }
      at = nl + 1;
      end = at;
    }
  }
  Library lib = ParseLibraryValue(root, rt.state_path);
  RememberWritten(rt, root);
  std::map<std::string, ContentCache> kept;
  if (rt.model) {
    for (auto& c : rt.model->lib.cartridges) {
      if (rt.unread.count(c.barcode)) continue;
      ContentCache& cc = kept[c.barcode];
      cc.generation = c.content_generation;
      cc.records = std::move(c.records);
      cc.filemarks = std::move(c.filemarks);
      cc.bytes_before = std::move(c.bytes_before);
    }
  }
  rt.unread.clear();
  for (auto& c : lib.cartridges) {
    auto t = tapes.find(c.barcode);
    c.content_generation = t != tapes.end() ? t->second.generation : 0;
    auto it = kept.find(c.barcode);
    if (it != kept.end() && it->second.generation == c.content_generation) {
      c.records = std::move(it->second.records);
      c.filemarks = std::move(it->second.filemarks);
      c.bytes_before = std::move(it->second.bytes_before);
      c.synced_records = c.records.size();
    } else if (t != tapes.end() && !t->second.file.empty()) {
      rt.unread.insert(c.barcode);
    }
  }
  if (!rt.model) rt.model = std::make_unique<Model>();
  rt.model->lib = std::move(lib);
  rt.model->log = &rt.log;
  rt.model->before_signal = SaveBeforeSignal;
  // Per-process facts survive the reload: which drives this process holds open.
  for (auto& d : rt.model->lib.drives) d.open_count = 0;
  for (const auto& h : rt.handles)
    if (h.drive >= 0 && h.kind != NodeKind::kSg) ++rt.model->lib.drives[h.drive].open_count;
  rt.tapes = std::move(tapes);
  rt.journal_end = end;
  rt.stamp = stamp;
  rt.have_stamp = true;
  TakeSnapshot(rt);
}

// Writes the tape contents of a cartridge that changed since its file was written: the new
// records are appended after the file's committed part, or, when records it holds were
// overwritten, a new file holds them all. `t` takes the new part once it is on disk. Returns the
// file that no longer belongs to the state once the change is committed ("" none).
std::string SaveTape(Runtime& rt, Cartridge& c, TapeFileState& t) {
  const std::string dir = TapesDirectory(rt.state_path);
  TapeFileState written = t;
  std::string old;
  if (c.records.empty()) {
    old = t.file;
    written = TapeFileState{};
  } else if (t.file.empty() || c.synced_records < t.records) {
    old = t.file;
    written.file = NewTapeFileName(c.barcode, rt.model->lib.generation);
    const std::string data = EncodeTape(c, 0);
    bool ok = WriteWholeFile(dir + written.file, data);
    if (!ok && errno == ENOENT) {
      mkdir(dir.c_str(), 0755);  // the first tape file
      ok = WriteWholeFile(dir + written.file, data);
    }
    if (!ok) StateFailure(dir + written.file, "cannot be written");
    written.bytes = data.size();
  } else {
    // Whatever follows the committed bytes is not part of the state: written over.
    static KeptDescriptor& tape = *new KeptDescriptor;
    const std::string data = EncodeTape(c, t.records);
    const int fd = tape.Get(dir + t.file, O_WRONLY, "cannot be written");
    if (fd < 0 || !WriteAt(fd, data, t.bytes)) StateFailure(dir + t.file, "cannot be written");
    written.bytes += data.size();
  }
  written.records = c.records.size();
  written.generation = c.content_generation;
  t = std::move(written);
  c.synced_records = c.records.size();
  return old;
}

// Writes the whole state: the library, then the tape files it names; the journal starts over.
void WriteFullState(Runtime& rt) {
  Library& lib = rt.model->lib;
  mkdir(TapesDirectory(rt.state_path).c_str(), 0755);
  std::vector<std::string> stale;
  for (auto& c : lib.cartridges) {
    if (rt.unread.count(c.barcode)) continue;
    TapeFileState& t = rt.tapes[c.barcode];
    if (t.generation == c.content_generation && (!t.file.empty() || c.records.empty())) continue;
    std::string old = SaveTape(rt, c, t);
    if (!old.empty()) stale.push_back(old);
  }
  Json::Value tapes(Json::objectValue);
  for (const auto& [barcode, t] : rt.tapes)
    if (!t.file.empty()) tapes[barcode] = TapeValue(t);
  Json::Value extra(Json::objectValue);
  extra["tapes"] = tapes;
  Json::StreamWriterBuilder b;
  b["indentation"] = "";
  if (!rt.first_line.empty()) {
    // The library as described: the description's own text, not serialised again.
    WriteFileAtomically(rt.state_path, rt.first_line + "\n" + Json::writeString(b, extra) + "\n");
    RememberWritten(rt, rt.first_root);
    rt.first_line.clear();
    rt.first_root = Json::Value();
  } else {
    const Json::Value root = LibraryValue(lib, nullptr);
    WriteFileAtomically(rt.state_path, Json::writeString(b, root) + "\n" + Json::writeString(b, extra) + "\n");
    RememberWritten(rt, root);
  }
  // A new, empty journal: a new inode, so that the journal alone tells whether the state changed.
  WriteFileAtomically(JournalFile(rt.state_path), "");
  rt.journal_checked = false;
  rt.journal_end = 0;
  for (const auto& f : stale) unlink((TapesDirectory(rt.state_path) + f).c_str());
}

// What a transaction changed against the snapshot: the objects to write again. Only the
// cartridges a call can reach are compared (those in drives and in elements whose contents
// changed) unless the in-process interface may have changed any of them.
struct Changes {
  LibraryParts parts;
  std::vector<int> cartridges;  // the cartridges in `parts`
  std::vector<int> tapes;       // cartridges whose contents changed
  bool any = false;
};

Changes FindChanges(Runtime& rt) {
  Library& now = rt.model->lib;
  const Library& kept = rt.snapshot;
  Changes ch;
  ch.parts.drives.assign(now.drives.size(), false);
  ch.parts.changers.assign(now.changers.size(), false);
  std::vector<int> reach;
  // Other drives change only when cartridges move.
  const bool all_drives = rt.check_all || rt.drive_hint == Transaction::kAnyDrive ||
                          now.element_changes != kept.element_changes || now.drives.size() != kept.drives.size();
  for (std::size_t i = 0; i < now.drives.size(); ++i) {
    const bool same = !all_drives && static_cast<int>(i) != rt.drive_hint
                          ? true
                          : i < kept.drives.size() && SameDrive(now.drives[i], kept.drives[i]);
    if (!same) ch.parts.drives[i] = ch.any = true;
    // The cartridge in a drive the operation cannot reach stays as it was.
    if (!all_drives && static_cast<int>(i) != rt.drive_hint) continue;
    reach.push_back(now.drives[i].cartridge);
    if (i < kept.drives.size()) reach.push_back(kept.drives[i].cartridge);
  }
  for (std::size_t i = 0; i < now.changers.size(); ++i) {
    Changer& a = now.changers[i];
    if (i < kept.changers.size() && SameChanger(a, kept.changers[i], now.element_changes != kept.element_changes))
      continue;
    ch.parts.changers[i] = ch.any = true;
    if (i >= kept.changers.size()) continue;
    const Changer& b = kept.changers[i];
    for (auto [x, y] : {std::pair{&a.transport, &b.transport}, std::pair{&a.storage, &b.storage}, std::pair{&a.ie, &b.ie}})
      for (std::size_t e = 0; e < x->size() && e < y->size(); ++e)
        if ((*x)[e] != (*y)[e]) reach.push_back((*x)[e]), reach.push_back((*y)[e]);
    for (int cart : a.ie) reach.push_back(cart);  // their import flags are written with them
  }
  if (!(now.faults == kept.faults)) ch.parts.faults = ch.any = true;
  const std::size_t n = now.cartridges.size();
  if (rt.check_all || n != kept.cartridges.size()) {
    for (std::size_t i = 0; i < n; ++i) reach.push_back(static_cast<int>(i));
  }
  std::sort(reach.begin(), reach.end());
  reach.erase(std::unique(reach.begin(), reach.end()), reach.end());
  for (int i : reach) {
    if (i < 0 || i >= static_cast<int>(n)) continue;
    Cartridge& c = now.cartridges[i];
    // Whether the drive holding it is loaded is written with the cartridge.
    const bool load_changed = c.drive >= 0 && c.drive < static_cast<int>(kept.drives.size()) &&
                              now.drives[c.drive].loaded != kept.drives[c.drive].loaded;
    if (load_changed || i >= static_cast<int>(kept.cartridges.size()) || !SameCartridge(now, i, kept.cartridges[i])) {
      if (ch.parts.cartridges.empty()) ch.parts.cartridges.assign(n, false);
      ch.parts.cartridges[i] = ch.any = true;
      ch.cartridges.push_back(i);
    }
    if (rt.unread.count(c.barcode)) continue;
    auto t = rt.tapes.find(c.barcode);
    const std::uint64_t on_disk = t == rt.tapes.end() ? 0 : t->second.generation;
    if (c.content_generation != on_disk) ch.tapes.push_back(i), ch.any = true;
  }
  return ch;
}

// Appends one change to the journal after its last complete one (an unfinished write of a
// process that died is overwritten).
void AppendToJournal(Runtime& rt, const std::string& line) {
  // (Checked when the transaction began, under the same lock.)
  const std::string path = JournalFile(rt.state_path);
  const int fd = rt.journal_checked ? JournalDescriptor().fd : JournalDescriptor().Get(path, O_WRONLY | O_CREAT, "cannot be written");
  if (fd < 0) StateFailure(path, "cannot be written");
  // The rest of an unfinished write goes first: the journal's length tells readers it changed.
  if (rt.stamp.journal_size > rt.journal_end && syscall(SYS_ftruncate, fd, static_cast<off_t>(rt.journal_end)) != 0)
    StateFailure(path, "cannot be written");
  if (!WriteAt(fd, line, rt.journal_end)) StateFailure(path, "cannot be written");
  rt.journal_end += line.size();
  rt.stamp.journal_size = rt.journal_end;
}

// Writes what the transaction changed: new tape records, then one line in the journal with the
// objects that changed; the change counts once that line is complete. A journal grown past the
// size of the library is folded into a new state file.
void SaveState(Runtime& rt) {
  if (!rt.model) return;
  Library& lib = rt.model->lib;
  if (rt.force_save) {
    rt.force_save = rt.check_all = false;
    ++lib.generation;
    WriteFullState(rt);
    rt.have_stamp = Stamp(rt.state_path, &rt.stamp);
    TakeSnapshot(rt);
    return;
  }
  Changes ch = FindChanges(rt);
  rt.check_all = false;
  rt.snapshot.element_changes = lib.element_changes;
  if (!ch.any) return;
  ++lib.generation;
  // A drive whose operation changed only its state: those members, written directly.
  std::vector<std::string> drive_lines;
  for (std::size_t i = 0; i < ch.parts.drives.size(); ++i) {
    Drive& d = lib.drives[i];
    if (!ch.parts.drives[i] || !OnlyStateChanged(d, rt.snapshot.drives[i])) continue;
    ch.parts.drives[i] = false;
    const std::string members = StateMembersText(rt.snapshot.drives[i], d);
    rt.snapshot.drives[i] = d;
    if (!members.empty())
      drive_lines.push_back("{\"" + std::string(kIndex) + "\":" + std::to_string(i) + ",\"state\":{" + members + "}}");
  }
  const bool any_part = ch.parts.faults || !ch.parts.cartridges.empty() ||
                        std::count(ch.parts.drives.begin(), ch.parts.drives.end(), true) ||
                        std::count(ch.parts.changers.begin(), ch.parts.changers.end(), true);
  const Json::Value parts = any_part ? LibraryValue(lib, &ch.parts) : Json::Value(Json::objectValue);
  static Json::StreamWriter* writer = [] {
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    return b.newStreamWriter();
  }();
  auto text = [](const Json::Value& v) {
    std::ostringstream out;
    writer->write(v, &out);
    return out.str();
  };
  // Other drives and the changers: the members that differ from what is on disk (a drive's state
  // on disk is its snapshot's).
  // (`parts` holds the objects `which` marks, in their order.)
  auto changed_members = [&](const char* list, const std::vector<bool>& which, std::vector<Json::Value>& written,
                             std::vector<std::string>& lines) {
    const Json::Value& objects = parts[list];
    Json::ArrayIndex k = 0;
    if (written.size() < which.size()) written.resize(which.size());
    for (std::size_t i = 0; i < which.size(); ++i) {
      if (!which[i]) continue;
      const Json::Value& o = objects[k++];
      Json::Value& was = written[i];
      if (&written == &rt.written_drives) {
        was["state"] = DriveStateValue(rt.snapshot.drives[i]);
        // A described "unit_attention" goes (the library written out keeps a drive's in its
        // state): a unit attention still pending is written in the state instead.
        if (was.isMember("unit_attention")) was["state"].removeMember("pending");
      }
      Json::Value d = Diff(was, o);
      was = o;
      if (d.empty()) continue;
      d[kIndex] = Json::UInt(i);
      lines.push_back(text(d));
    }
  };
  std::vector<std::string> changer_lines;
  changed_members("drives", ch.parts.drives, rt.written_drives, drive_lines);
  changed_members("changers", ch.parts.changers, rt.written_changers, changer_lines);
  std::string line = "{\"generation\":" + std::to_string(lib.generation);
  auto list = [&](const char* name, const std::vector<std::string>& items) {
    if (items.empty()) return;
    line += std::string(",\"") + name + "\":[";
    for (std::size_t i = 0; i < items.size(); ++i) line += (i ? "," : "") + items[i];
    line += "]";
  };
  list("drives", drive_lines);
  list("changers", changer_lines);
  if (parts.isMember("cartridges") && !parts["cartridges"].empty()) line += ",\"cartridges\":" + text(parts["cartridges"]);
  if (parts.isMember("faults")) line += ",\"faults\":" + text(parts["faults"]);
  std::vector<std::string> stale;
  if (!ch.tapes.empty()) {
    line += ",\"tapes\":{";
    for (std::size_t k = 0; k < ch.tapes.size(); ++k) {
      Cartridge& c = lib.cartridges[ch.tapes[k]];
      TapeFileState& t = rt.tapes[c.barcode];
      std::string old = SaveTape(rt, c, t);
      if (!old.empty()) stale.push_back(old);
      line += (k ? "," : "") + Json::valueToQuotedString(c.barcode.c_str()) + ":{\"bytes\":" + std::to_string(t.bytes) +
              ",\"file\":" + Json::valueToQuotedString(t.file.c_str()) + ",\"generation\":" +
              std::to_string(t.generation) + ",\"records\":" + std::to_string(t.records) + "}";
    }
    line += "}";
  }
  line += "}\n";
  AppendToJournal(rt, line);
  for (const auto& f : stale) unlink((TapesDirectory(rt.state_path) + f).c_str());
  // The snapshot follows the objects written.
  for (std::size_t i = 0; i < ch.parts.drives.size(); ++i)
    if (ch.parts.drives[i]) rt.snapshot.drives[i] = lib.drives[i];
  for (std::size_t i = 0; i < ch.parts.changers.size(); ++i)
    if (ch.parts.changers[i]) rt.snapshot.changers[i] = lib.changers[i];
  for (int i : ch.cartridges) KeepCartridge(rt, i);
  if (ch.parts.faults) rt.snapshot.faults = lib.faults;
  if (rt.journal_end > std::max<std::uint64_t>(kJournalMinimum, 4 * std::max(rt.stamp.size, LibraryBytes(lib)))) {
    WriteFullState(rt);
    rt.have_stamp = Stamp(rt.state_path, &rt.stamp);
  }
}

// Before a fault's signal, which may end the process: what the operation changed so far (the
// counts of the faults that fired) is written, so that the next process does not meet the fault
// again as if this call had never been made.
void SaveBeforeSignal() {
  Runtime& rt = GetRuntime();
  if (rt.state_path.empty() || rt.depth == 0) return;
  const bool check_all = rt.check_all;  // (the rest of the operation may still change any cartridge)
  OrEndProcess([&] { SaveState(rt); });
  rt.check_all = check_all;
}

// The description's text on one line (line breaks become spaces), when the state read back from
// it is the library described: no comments (a line break ends one), no line break inside a
// string, a name of its own (else the state file's name would be taken) and no tape contents
// (the state keeps them in tape files).
bool DescriptionLine(const std::string& text, const Library& lib, const std::string& name, std::string* out) {
  if (lib.name == name) return false;
  for (const auto& c : lib.cartridges)
    if (!c.records.empty() || c.content_generation != 0) return false;
  std::string line = text;
  bool in_string = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '\n' || c == '\r') {
      if (in_string) return false;
      line[i] = ' ';
    } else if (in_string) {
      if (c == '\\') ++i;  // an escaped quote or backslash (a line break there fails below)
      else if (c == '"') in_string = false;
      if (i < line.size() && (line[i] == '\n' || line[i] == '\r')) return false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '/') {
      return false;
    }
  }
  *out = std::move(line);
  return true;
}

void LoadDescription(Runtime& rt, const std::string& text, const std::string& name) {
  auto model = std::make_unique<Model>();
  Json::Value root = ParseJsonText(text, name);
  model->lib = ParseLibraryValue(root, name);
  rt.first_line.clear();
  rt.first_root = Json::Value();
  if (!rt.state_path.empty() && DescriptionLine(text, model->lib, name, &rt.first_line)) rt.first_root = std::move(root);
  model->log = &rt.log;
  model->before_signal = SaveBeforeSignal;
  for (Handle& h : rt.handles) DropHold(h.hold);
  rt.handles.clear();
  rt.handle_count = 0;
  rt.tapes.clear();
  rt.unread.clear();
  rt.have_stamp = false;
  rt.force_save = !rt.state_path.empty();
  rt.model = std::move(model);
}

// Leaks nothing that matters: the runtime lives as long as the process.
Runtime* g_runtime = nullptr;

__attribute__((destructor)) void ReleaseAtExit() {
  if (!g_runtime || !g_runtime->initialized) return;
  // The process ends: the kernel closes every descriptor, so every node is released.
  ReapHandles(true);
}

}  // namespace

void* RealSymbol(const char* name) {
  void* p = dlsym(RTLD_NEXT, name);
  if (!p) p = dlsym(RTLD_DEFAULT, name);
  return p;
}

Runtime& GetRuntime() {
  static Runtime* rt = [] {
    g_runtime = new Runtime;
    return g_runtime;
  }();
  return *rt;
}

void EnsureInitialized() {
  Runtime& rt = GetRuntime();
  std::lock_guard<std::recursive_mutex> lock(rt.mu);
  if (rt.initialized) return;
  rt.initialized = true;
  const char* state = std::getenv("VTL_STATE");
  const char* config = std::getenv("VTL_CONFIG");
  OrEndProcess([&] {
    if (state && *state) {
      rt.state_path = state;
      std::string text;
      if (!ReadStateFile(rt.state_path, &text, true) || text.empty()) {
        if (config && *config) {
          if (!ReadWholeFile(config, &text)) throw ConfigError(std::string(config) + ": cannot be read: " + std::strerror(errno));
          LoadDescription(rt, text, config);
          Transaction t;  // writes the first state
        }
      }
    } else if (config && *config) {
      std::string text;
      if (!ReadWholeFile(config, &text)) throw ConfigError(std::string(config) + ": cannot be read: " + std::strerror(errno));
      LoadDescription(rt, text, config);
    }
  });
}

namespace {

// The lock file's descriptor, kept open between transactions.
int LockDescriptor(Runtime& rt) {
  static KeptDescriptor& lock = *new KeptDescriptor;
  return lock.Get(rt.state_path + ".lock", O_RDWR | O_CREAT, "cannot be opened");
}

}  // namespace

Transaction::Transaction(int drive) : rt_(GetRuntime()), lock_(rt_.mu) {
  outer_ = rt_.depth++ == 0;
  if (outer_) rt_.drive_hint = drive, rt_.journal_checked = false;
  else if (rt_.drive_hint != drive) rt_.drive_hint = kAnyDrive;
  if (!outer_ || rt_.state_path.empty()) return;
  const int saved_errno = errno;
  OrEndProcess([&] {
    lock_fd_ = LockDescriptor(rt_);
    if (lock_fd_ < 0) StateFailure(rt_.state_path + ".lock", "cannot be opened");
    while (flock(lock_fd_, LOCK_EX) != 0)
      if (errno != EINTR) StateFailure(rt_.state_path + ".lock", "cannot be locked");
    LoadState(rt_);
    EnsureDriveContents(rt_);
  });
  errno = saved_errno;
}

Transaction::~Transaction() {
  --rt_.depth;
  if (!outer_ || rt_.state_path.empty()) return;
  const int saved_errno = errno;  // the call's own result must survive the bookkeeping
  OrEndProcess([&] { SaveState(rt_); });
  if (lock_fd_ >= 0) flock(lock_fd_, LOCK_UN);
  errno = saved_errno;
}

namespace {

bool RefersTo(int fd, const Handle& h) {
  struct stat st {};
  if (syscall(SYS_fstat, fd, &st) != 0) return false;
  return st.st_ino == h.ino && st.st_dev == h.dev;
}

int FindOtherDescriptor(const Handle& h) {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return -1;
  int found = -1;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    int fd = std::atoi(e->d_name);
    if (fd == dirfd(dir)) continue;
    if (RefersTo(fd, h)) {
      found = fd;
      break;
    }
  }
  closedir(dir);
  return found;
}

}  // namespace

void ReapHandles(bool all) {
  Runtime& rt = GetRuntime();
  std::lock_guard<std::recursive_mutex> lock(rt.mu);
  if (rt.handles.empty()) return;
  std::vector<Handle> released;
  const pid_t self = SelfPid();
  for (std::size_t i = 0; i < rt.handles.size();) {
    Handle& h = rt.handles[i];
    if (h.owner != self) {  // inherited through fork: the parent still holds the node
      DropHold(h.hold);
      rt.handles.erase(rt.handles.begin() + static_cast<long>(i));
      continue;
    }
    bool alive = !all && RefersTo(h.fd, h);
    if (!all && !alive) {
      int other = FindOtherDescriptor(h);  // dup'ed before the close (dd does this)
      if (other >= 0) {
        h.fd = other;
        alive = true;
      }
    }
    if (alive) {
      ++i;
      continue;
    }
    released.push_back(h);
    rt.handles.erase(rt.handles.begin() + static_cast<long>(i));
  }
  rt.handle_count = static_cast<int>(rt.handles.size());
  if (released.empty()) return;
  Transaction t;
  Model* m = t.model();
  if (!m) return;
  for (Handle& h : released) {
    if (h.drive >= 0 && h.kind != NodeKind::kSg && h.drive < static_cast<int>(m->lib.drives.size()))
      m->TapeRelease(h.drive, h.kind == NodeKind::kSt, false);
    DropHold(h.hold);
  }
}

bool HoldDrive(int drive, bool cloexec, int* hold) {
  *hold = -1;
  Runtime& rt = GetRuntime();
  if (rt.state_path.empty()) return true;
  const std::string path = rt.state_path + ".drive" + std::to_string(drive) + ".open";
  bool busy = false;
  OrEndProcess([&] {  // a lock that cannot be taken would let two processes hold the drive
    const int fd = OpenStateFile(path, O_RDWR | O_CREAT | (cloexec ? O_CLOEXEC : 0), "cannot be opened");
    if (fd < 0) StateFailure(path, "cannot be opened");
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) {
        busy = true;
        break;
      }
      if (errno != EINTR) StateFailure(path, "cannot be locked");
    }
    if (busy) syscall(SYS_close, fd);
    else *hold = fd;
  });
  return !busy;
}

void DropHold(int& hold) {
  if (hold >= 0) syscall(SYS_close, hold);
  hold = -1;
}

void LogLine(const std::string& line) {
  static const char* path = std::getenv("VTL_LOG");
  if (!path || !*path) return;
  const int saved = errno;
  int fd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (fd >= 0) {
    const std::string text = "[" + std::to_string(getpid()) + "] " + line + "\n";
    const OwnFileWrite own;
    syscall(SYS_write, fd, text.data(), text.size());
    syscall(SYS_close, fd);
  }
  errno = saved;
}

bool FastTime() {
  int f = g_fast.load(std::memory_order_relaxed);
  if (f < 0) {
    const char* v = std::getenv("VTL_FAST_TIME");
    f = v && std::strcmp(v, "1") == 0 ? 1 : 0;
    g_fast = f;
  }
  return f == 1;
}

void AddVirtualNanoseconds(std::uint64_t ns, bool record) {
  g_offset_ns += ns;
  if (record) {
    LogLine("sleep " + std::to_string(ns / 1000000) + " ms (virtual)");
    std::lock_guard<std::mutex> lock(g_sleeps_mu);
    if (!g_sleeps) g_sleeps = new std::vector<std::uint64_t>;
    g_sleeps->push_back(ns);
  }
}

std::uint64_t NowMs() {
  timespec ts{};
  syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &ts);
  std::uint64_t ns = static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(ts.tv_nsec);
  return (ns + g_offset_ns.load()) / 1000000ull;
}

void PassMs(std::uint64_t ms) {
  if (ms == 0) return;
  if (FastTime()) {
    LogLine("wait " + std::to_string(ms) + " ms (virtual)");
    AddVirtualNanoseconds(ms * 1000000ull, false);
    return;
  }
  timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (syscall(SYS_nanosleep, &ts, &ts) != 0 && errno == EINTR) {
  }
}

// ---- the in-process interface ----------------------------------------------------------------

namespace {

Model& Require(Transaction& t) {
  if (!t.model()) throw std::logic_error("vtl: no library is loaded");
  return *t.model();
}
Drive& RequireDrive(Model& m, int drive) {
  if (drive < 0 || drive >= static_cast<int>(m.lib.drives.size())) throw std::out_of_range("vtl: no such drive");
  return m.lib.drives[drive];
}
int RequireCartridge(Model& m, const std::string& barcode) {
  int c = m.lib.FindCartridge(barcode);
  if (c < 0) throw std::out_of_range("vtl: no cartridge " + barcode);
  return c;
}

}  // namespace

Fault ParseFaultText(const std::string& text);
Cartridge ParseCartridgeText(const std::string& text, Library& lib);

void LoadLibraryText(const std::string& json, const std::string& name) {
  EnsureInitialized();
  Runtime& rt = GetRuntime();
  std::lock_guard<std::recursive_mutex> lock(rt.mu);
  LoadDescription(rt, json, name);
  if (!rt.state_path.empty()) {
    Transaction t;
  }
}

void LoadLibrary(const std::string& path) {
  std::string text;
  if (!ReadWholeFile(path, &text)) throw ConfigError(path + ": cannot be read: " + std::strerror(errno));
  LoadLibraryText(text, path);
}

void UnloadLibrary() {
  EnsureInitialized();
  ReapHandles(false);  // descriptors closed behind our back release their nodes first
  Runtime& rt = GetRuntime();
  std::lock_guard<std::recursive_mutex> lock(rt.mu);
  rt.model.reset();
  for (Handle& h : rt.handles) DropHold(h.hold);
  rt.handles.clear();
  rt.handle_count = 0;
  rt.unread.clear();
  rt.tapes.clear();
  rt.have_stamp = false;
  rt.force_save = false;
  rt.state_path.clear();
}

void SetStateFile(const std::string& path) {
  EnsureInitialized();
  Runtime& rt = GetRuntime();
  std::lock_guard<std::recursive_mutex> lock(rt.mu);
  rt.state_path = path;
  rt.unread.clear();
  rt.tapes.clear();
  rt.have_stamp = false;
  rt.force_save = false;
  if (path.empty()) return;
  std::string text;
  bool started = false;
  OrEndProcess([&] { started = ReadStateFile(path, &text, true) && !text.empty(); });
  if (!started) {
    rt.force_save = true;  // the first write
    Transaction t;
  }
}

std::string LibrariesDirectory() {
#ifdef VTL_LIBRARIES_DIR
  return VTL_LIBRARIES_DIR;
#else
  return "tools/vtl/libraries";
#endif
}

void SetFastTime(bool on) { g_fast = on ? 1 : 0; }

std::vector<std::uint64_t> SleepsNanoseconds() {
  std::lock_guard<std::mutex> lock(g_sleeps_mu);
  return g_sleeps ? *g_sleeps : std::vector<std::uint64_t>{};
}

void ClearSleeps() {
  std::lock_guard<std::mutex> lock(g_sleeps_mu);
  if (g_sleeps) g_sleeps->clear();
}

std::uint64_t VirtualOffsetNanoseconds() { return g_offset_ns.load(); }

std::vector<CommandRecord> CommandLog() {
  Runtime& rt = GetRuntime();
  std::lock_guard<std::recursive_mutex> lock(rt.mu);
  return rt.log;
}

void ClearCommandLog() {
  Runtime& rt = GetRuntime();
  std::lock_guard<std::recursive_mutex> lock(rt.mu);
  rt.log.clear();
}

std::string ElementBarcode(int changer, unsigned address) {
  ReapHandles(false);
  Transaction t;
  Model& m = Require(t);
  int type = 0;
  int* cell = m.lib.Element(changer, address, &type);
  if (!cell) throw std::out_of_range("vtl: no such element");
  return *cell >= 0 ? m.lib.cartridges[*cell].barcode : std::string();
}

bool ElementFull(int changer, unsigned address) { return !ElementBarcode(changer, address).empty(); }

int HiddenInTransport(const std::string& barcode) {
  Transaction t;
  Model& m = Require(t);
  const Cartridge& c = m.lib.cartridges[RequireCartridge(m, barcode)];
  return c.Hidden() ? c.changer : -1;
}

std::string DriveCartridge(int drive) {
  ReapHandles(false);
  Transaction t;
  Model& m = Require(t);
  Drive& d = RequireDrive(m, drive);
  return d.cartridge >= 0 ? m.lib.cartridges[d.cartridge].barcode : std::string();
}

bool DriveLoaded(int drive) {
  ReapHandles(false);
  Transaction t;
  Model& m = Require(t);
  Drive& d = RequireDrive(m, drive);
  return d.cartridge >= 0 && d.loaded;
}

std::uint64_t DrivePosition(int drive) {
  ReapHandles(false);
  Transaction t;
  return RequireDrive(Require(t), drive).position;
}

std::uint32_t DriveBlockSize(int drive) {
  Transaction t;
  return RequireDrive(Require(t), drive).block_size;
}

bool DriveOpen(int drive) {
  ReapHandles(false);
  Runtime& rt = GetRuntime();
  std::lock_guard<std::recursive_mutex> lock(rt.mu);
  for (const auto& h : rt.handles)
    if (h.drive == drive && h.kind != NodeKind::kSg) return true;
  return false;
}

void LoadCartridge(int drive, const std::string& barcode) {
  Transaction t;
  GetRuntime().check_all = true;  // may change a cartridge no call reaches
  Model& m = Require(t);
  Drive& d = RequireDrive(m, drive);
  int c = RequireCartridge(m, barcode);
  if (d.cartridge >= 0 && d.cartridge != c) {
    // The cartridge in the drive goes back to where it came from, or out of the library.
    const int old = d.cartridge;
    const Cartridge& oc = m.lib.cartridges[old];
    int type = 0;
    int* home = oc.source_changer >= 0 ? m.lib.Element(oc.source_changer, oc.source_address, &type) : nullptr;
    if (home && type != 4 && *home < 0) m.lib.PlaceInElement(old, oc.source_changer, oc.source_address);
    else m.lib.TakeOut(old);
  }
  m.LoadIntoDrive(drive, c);
}

void PlaceCartridge(int changer, unsigned address, const std::string& barcode) {
  Transaction t;
  GetRuntime().check_all = true;  // may change a cartridge no call reaches
  Model& m = Require(t);
  int c = RequireCartridge(m, barcode);
  int type = 0;
  int* cell = m.lib.Element(changer, address, &type);
  if (!cell) throw std::out_of_range("vtl: no such element");
  if (*cell >= 0 && *cell != c) throw std::logic_error("vtl: the element is full");
  if (type == 4) {
    Changer& ch = m.lib.changers[changer];
    m.LoadIntoDrive(ch.drives[address - ch.drive_first], c);
    return;
  }
  m.lib.PlaceInElement(c, changer, address);
  if (type == 3) {
    Changer& ch = m.lib.changers[changer];
    ch.ie_imported[address - ch.ie_first] = true;
    ch.pending = MakeSense(6, 0x28, 0x01);
  }
}

void SetImportExportEnabled(int changer, unsigned address, bool exportEnabled, bool importEnabled) {
  Transaction t;
  Model& m = Require(t);
  int type = 0;
  if (!m.lib.Element(changer, address, &type) || type != 3) throw std::out_of_range("vtl: no such import/export element");
  Changer& ch = m.lib.changers[changer];
  ch.ie_disabled[address - ch.ie_first] =
      static_cast<std::uint8_t>((exportEnabled ? 0 : 0x10) | (importEnabled ? 0 : 0x20));
}

void RemoveCartridge(const std::string& barcode) {
  Transaction t;
  GetRuntime().check_all = true;  // may change a cartridge no call reaches
  Model& m = Require(t);
  int c = RequireCartridge(m, barcode);
  Cartridge& cc = m.lib.cartridges[c];
  if (cc.changer >= 0) {
    Changer& ch = m.lib.changers[cc.changer];
    if (cc.address >= ch.ie_first && cc.address < ch.ie_first + ch.ie_count) ch.pending = MakeSense(6, 0x28, 0x01);
  }
  m.lib.TakeOut(c);
}

void AddCartridge(const std::string& json) {
  Transaction t;
  GetRuntime().check_all = true;  // may change a cartridge no call reaches
  Model& m = Require(t);
  Cartridge c = ParseCartridgeText(json, m.lib);
  m.lib.by_barcode[c.barcode] = static_cast<int>(m.lib.cartridges.size());
  m.lib.cartridges.push_back(std::move(c));
}

void SetWriteProtected(const std::string& barcode, bool on) {
  Transaction t;
  GetRuntime().check_all = true;  // may change a cartridge no call reaches
  Model& m = Require(t);
  m.lib.cartridges[RequireCartridge(m, barcode)].write_protected = on;
}

std::vector<TapeObject> TapeContents(const std::string& barcode) {
  ReapHandles(false);
  Transaction t;
  Model& m = Require(t);
  Cartridge& c = m.lib.cartridges[RequireCartridge(m, barcode)];
  EnsureContents(GetRuntime(), c);
  std::vector<TapeObject> out;
  out.reserve(c.records.size());
  for (const auto& r : c.records) {
    TapeObject o;
    o.filemark = r.filemark;
    if (!r.filemark) o.data = r.bytes.empty() ? std::string(r.length, '\0') : r.bytes;
    out.push_back(std::move(o));
  }
  return out;
}

void SetTapeContents(const std::string& barcode, const std::vector<TapeObject>& objects) {
  Transaction t;
  GetRuntime().check_all = true;  // may change a cartridge no call reaches
  Model& m = Require(t);
  Cartridge& c = m.lib.cartridges[RequireCartridge(m, barcode)];
  EnsureContents(GetRuntime(), c);
  c.Truncate(0);
  for (const auto& o : objects) c.Append(TapeRecord{static_cast<std::uint32_t>(o.data.size()), o.filemark, o.data});
}

void AddFault(const std::string& json) {
  Transaction t;
  Model& m = Require(t);
  m.lib.faults.push_back(ParseFaultText(json));
}

void ClearFaults() {
  Transaction t;
  Require(t).lib.faults.clear();
}

void SetUnitAttention(const std::string& node, std::uint8_t key, std::uint8_t asc, std::uint8_t ascq) {
  Transaction t;
  Model& m = Require(t);
  Sense s = MakeSense(key, asc, ascq);
  auto number = [&](const char* prefix) { return std::atoi(node.c_str() + std::strlen(prefix)); };
  if (node.rfind("/dev/sg", 0) == 0) {
    auto it = m.lib.sg_nodes.find(number("/dev/sg"));
    if (it == m.lib.sg_nodes.end()) throw std::out_of_range("vtl: no node " + node);
    if (it->second.changer >= 0) m.lib.changers[it->second.changer].pending = s;
    else if (it->second.drive >= 0) m.lib.drives[it->second.drive].pending = s;
    return;
  }
  const char* prefix = node.rfind("/dev/nst", 0) == 0 ? "/dev/nst" : "/dev/st";
  auto it = m.lib.st_nodes.find(number(prefix));
  if (it == m.lib.st_nodes.end()) throw std::out_of_range("vtl: no node " + node);
  m.lib.drives[it->second].pending = s;
}

}  // namespace vtl

extern "C" int vtl_reload(const char* description_path) {
  try {
    if (description_path) {
      vtl::LoadLibrary(description_path);
    } else {
      const char* config = std::getenv("VTL_CONFIG");
      if (config && *config) vtl::LoadLibrary(config);
      else vtl::UnloadLibrary();
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vtl: %s\n", e.what());
    return -1;
  }
}

extern "C" int vtl_test_state(void) {
  vtl::Runtime& rt = vtl::GetRuntime();
  std::lock_guard<std::recursive_mutex> lock(rt.mu);
  return (vtl::FastTime() ? 1 : 0) | (rt.model || !rt.state_path.empty() ? 2 : 0);
}

extern "C" void vtl_set_test_state(int state) {
  vtl::SetFastTime((state & 1) != 0);
  if ((state & 2) == 0) vtl::UnloadLibrary();
}
