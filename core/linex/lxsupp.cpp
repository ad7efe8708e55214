// Byte-range locks per descriptor, and the registry of descriptors and parked descriptors.
#include "core/linex/lxsupp.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <list>
#include <map>
#include <new>
#include <vector>

#include "core/common/assert.h"
#include "core/common/strings.h"

namespace {

// Every LX_ASSERT in this file reports this name together with the number given as its second
// argument.
constexpr const char* kAssertFile = "core/linex/filelock";
// A region starting at 0 with this length stands for the whole file. LinuxExRangeLock turns a
// length of 0 into kMaxOffset minus start.
constexpr std::int64_t kMaxOffset = INT64_MAX;
// Compared in NewFileObject with the f_type that GetDescriptor has zero-extended to 32 bits.
constexpr std::int64_t kCifsMagic = 0xFF534D42;

#define LX_ASSERT(cond, line) BRENVIK_ASSERT(cond, kAssertFile, line)

// LinuxExRangeLock maps F_RDLCK and F_WRLCK to these values. SysLockOp maps them back to fcntl or
// flock operations.
enum LockType : int { LOCK_NONE = 0, LOCK_SHARED = 1, LOCK_EXCLUSIVE = 2 };

// ---- trace ---------------------------------------------------------------------------

std::atomic<int> g_traceLevel{-1};

// A level of -1 means not read yet. Racing first callers all compute the same value from
// LX_SUPP_LOG. Level 1 traces errors; level 2 also traces calls and flock dumps.
int TraceLevel() {
  int level = g_traceLevel.load(std::memory_order_relaxed);
  if (level < 0) {
    String value = Common::GetEnvironmentVariable(u"LX_SUPP_LOG");
    std::string bytes = Common::Utf16ToUtf8(value);
    level = LinuxEx::Detail::ParseTraceLevel(value.empty() ? nullptr : bytes.c_str());
    g_traceLevel.store(level, std::memory_order_relaxed);
  }
  return level;
}

// The file name of a descriptor, as the system shows it.
void DescriptorName(int fd, char (&name)[4096]) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  // readlink does not terminate its result, so one byte is kept for the terminator written below.
  // A longer name is cut to 4095 bytes.
  ssize_t n = ::readlink(link, name, sizeof name - 1);
  if (n < 0) {
    std::strcpy(name, "(invalid fd)");
    return;
  }
  name[n] = 0;
}

// One trace line: time, process, kernel thread, function, then the formatted rest.
__attribute__((format(printf, 2, 3))) void TraceLine(const char* function, const char* format, ...) {
  // Tracing runs between a failing call and the caller's reading of errno, so errno must survive
  // the output calls.
  int saved = errno;
  char thread[32];
  // The kernel thread id is fetched through a raw syscall.
  std::snprintf(thread, sizeof thread, "%llu", static_cast<unsigned long long>(::syscall(SYS_gettid)));
  char rest[8192];
  va_list args;
  va_start(args, format);
  // Output longer than 8191 bytes is truncated.
  std::vsnprintf(rest, sizeof rest, format, args);
  va_end(args);
  std::fprintf(stderr, "%llu:[%d:%s] %s:%s", static_cast<unsigned long long>(std::time(nullptr)),
               static_cast<int>(::getpid()), thread, function, rest);
  errno = saved;
}

void TraceCall(const char* function, int fd) {
  if (TraceLevel() < 2) return;
  char name[4096];
  DescriptorName(fd, name);
  TraceLine(function, "called with fd = %d, name = %s\n", fd, name);
}

void TraceError(const char* function, int line, int error, int fd) {
  if (TraceLevel() < 1) return;
  int saved = errno;
  char name[4096];
  DescriptorName(fd, name);
  TraceLine(function, "Line = %d, Error = %d, name = %s\n", line, error, name);
  errno = saved;
}

const char* FlockTypeName(short type) {
  switch (type) {
    case F_UNLCK: return "F_UNLCK";
    case F_RDLCK: return "F_RDLCK";
    case F_WRLCK: return "F_WRLCK";
    default: return "Unknown";
  }
}
const char* WhenceName(short whence) {
  switch (whence) {
    case SEEK_SET: return "SEEK_SET";
    case SEEK_CUR: return "SEEK_CUR";
    case SEEK_END: return "SEEK_END";
    default: return "Unknown";
  }
}
const char* LockTypeName(int type) {
  switch (type) {
    case LOCK_NONE: return "LOCK_NONE";
    case LOCK_SHARED: return "LOCK_SHARED";
    case LOCK_EXCLUSIVE: return "LOCK_EXCLUSIVE";
    default: return "Unknown";
  }
}

void DumpFlockStruct(const char* text, const struct flock& fl) {
  if (TraceLevel() < 2) return;
  TraceLine("DumpFlockStruct", "%s: LockType %s, whence %s, start %llu, len %llu\n", text, FlockTypeName(fl.l_type),
            WhenceName(fl.l_whence), static_cast<unsigned long long>(fl.l_start),
            static_cast<unsigned long long>(fl.l_len));
}

void DumpFlockStructPid(const char* text, const struct flock& fl) {
  if (TraceLevel() < 2) return;
  TraceLine("DumpFlockStructPid", "%s: LockType %s, whence %s, start %llu, len %llu, pid %llu\n", text,
            FlockTypeName(fl.l_type), WhenceName(fl.l_whence), static_cast<unsigned long long>(fl.l_start),
            static_cast<unsigned long long>(fl.l_len), static_cast<unsigned long long>(fl.l_pid));
}

// ---- regions ---------------------------------------------------------------------------

struct FileRegion {
  // Start and Len describe the half-open range [Start, Start+Len). OwnerFd -1 marks a search key
  // or a plain range that no descriptor owns.
  std::int64_t Start;
  std::int64_t Len;
  int OwnerFd;

  FileRegion(std::int64_t start, std::int64_t len, int ownerFd = -1) : Start(start), Len(len), OwnerFd(ownerFd) {
    LX_ASSERT(start >= 0, 306);
    LX_ASSERT(len >= 0, 307);
    LX_ASSERT(ownerFd >= -1, 308);
  }
  std::int64_t End() const { return Start + Len; }
  // Half-open ranges: [0,10) and [10,20) only touch and do not overlap.
  bool Overlaps(const FileRegion& other) const { return Start < other.End() && other.Start < End(); }
  // The same range locked through two descriptors gives two keys. Locking it again through the
  // same descriptor finds the same key, which AddRegion counts.
  bool operator<(const FileRegion& o) const {
    if (Start != o.Start) return Start < o.Start;
    if (Len != o.Len) return Len < o.Len;
    return OwnerFd < o.OwnerFd;
  }
};

struct RegionState {
  int Type = LOCK_NONE;
  // How many times the owning descriptor holds this same shared range. A value of 2 or more means
  // the system lock is already held.
  std::int32_t LockCount = 0;
};

// Each Waiter lives in the frame of the thread blocked in LockRegion. Cond and Granted point into
// that frame, so a waiter must leave Waiters before that thread returns.
struct Waiter {
  FileRegion Region;
  int Type;
  pthread_cond_t* Cond;
  unsigned char* Granted;
};

// Access mode of a set of open flags: the parked queue it selects.
int AccessMode(int flags) {
  // The value is the index into FileObject::Parked: 0 read-only, 1 write-only, 2 read-write.
  if ((flags & O_ACCMODE) == O_RDWR) return 2;
  if ((flags & O_ACCMODE) == O_WRONLY) return 1;
  return 0;
}

// The lock state of one file.
class FileObject {
 public:
  FileObject() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    // The mutex is recursive because LinuxExClose holds it while calling UnlockRegion, which locks
    // it again.
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&Mutex, &attr);
    pthread_mutexattr_destroy(&attr);
  }
  virtual ~FileObject() {
    LX_ASSERT(RefCount == 0, 441);
    // Closing the object also closes any descriptors still parked on it.
    CloseFds();
    pthread_mutex_destroy(&Mutex);
  }
  virtual int SysLockOp(int fd, std::int64_t start, std::int64_t len, int type, bool wait);
  virtual void DoUnlockRegion(int ownerFd, std::int64_t start, std::int64_t len) = 0;
  virtual const char* Kind() const = 0;

  void Lock() {
    int res = pthread_mutex_lock(&Mutex);
    LX_ASSERT(res == 0, 199);
  }
  void Unlock() {
    int res = pthread_mutex_unlock(&Mutex);
    LX_ASSERT(res == 0, 205);
  }

  // Every held region that overlaps the range, in map order.
  std::vector<std::map<FileRegion, RegionState>::iterator> Overlapping(std::int64_t start, std::int64_t len);
  bool CanLock(const FileRegion& reg, int type);
  void AddRegion(const FileRegion& reg, int type);
  void RemoveRegion(const FileRegion& reg);
  int LockRegion(int ownerFd, std::int64_t start, std::int64_t len, int type, bool wait);
  int UnlockRegion(int ownerFd, std::int64_t start, std::int64_t len);
  void CloseFds();
  // Grants the waiters that may lock now; under the object's mutex.
  void GrantWaiters();

  // Guards Parked, Regions, Waiters and RefCount.
  pthread_mutex_t Mutex;
  // These descriptors were given back by LinuxExClose but kept open, because closing them would
  // drop record locks held through other descriptors. ReuseParked hands them out again, one queue
  // per access mode.
  std::deque<int> Parked[3];
  // Every region currently held by a descriptor of this file, including those granted to waiters
  // that have not yet taken their system lock.
  std::map<FileRegion, RegionState> Regions;
  // Blocked lock requests in arrival order, granted by GrantWaiters.
  std::list<Waiter*> Waiters;
  // The number of registered descriptors that refer to this object. Parked descriptors are not
  // counted.
  std::int64_t RefCount = 0;

};

class PosixFileObject : public FileObject {
 public:
  void DoUnlockRegion(int ownerFd, std::int64_t start, std::int64_t len) override;
  const char* Kind() const override { return "posix"; }
};

class WindowsFileObject : public FileObject {
 public:
  void DoUnlockRegion(int ownerFd, std::int64_t start, std::int64_t len) override {
    TraceCall("DoUnlockRegion", ownerFd);
    // Releases exactly the given range at system level.
    int res = SysLockOp(ownerFd, start, len, LOCK_NONE, false);
    LX_ASSERT(res == 0, 785);
  }
  const char* Kind() const override { return "windows"; }
};

class WindowsFileObjectNoRanges : public WindowsFileObject {
 public:
  int SysLockOp(int fd, std::int64_t start, std::int64_t len, int type, bool wait) override;
  const char* Kind() const override { return "windows-noranges"; }
};

int FileObject::SysLockOp(int fd, std::int64_t start, std::int64_t len, int type, bool wait) {
  TraceCall("SysLockOp", fd);
  struct flock fl {};
  // Maps the lock type to an fcntl lock type: LOCK_NONE to F_UNLCK, LOCK_SHARED to F_RDLCK,
  // anything else to F_WRLCK.
  fl.l_type = static_cast<short>(type == LOCK_NONE ? F_UNLCK : type == LOCK_SHARED ? F_RDLCK : F_WRLCK);
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(start);
  // The whole file is "to the end", which also covers what is appended later.
  fl.l_len = (start == 0 && len == kMaxOffset) ? 0 : static_cast<off_t>(len);
  DumpFlockStruct("calling fcntl for ", fl);
  // F_SETLKW blocks until the lock is free. On failure F_GETLK only fetches the conflicting lock
  // for the trace, and errno is restored afterwards.
  int res = ::fcntl(fd, wait ? F_SETLKW : F_SETLK, &fl);
  if (res != 0) {
    int saved = errno;
    struct flock busy = fl;
    if (::fcntl(fd, F_GETLK, &busy) == 0) DumpFlockStructPid("Lock err, busy lock ", busy);
    errno = saved;
  }
  return res;
}

int WindowsFileObjectNoRanges::SysLockOp(int fd, std::int64_t start, std::int64_t len, int type, bool wait) {
  TraceCall("SysLockOp", fd);
  // Only the whole file, start 0 with length kMaxOffset, can be locked here. Any other range fails
  // with EOPNOTSUPP.
  if (start != 0 || len != kMaxOffset) {
    if (TraceLevel() >= 2) {
      char name[4096];
      DescriptorName(fd, name);
      TraceLine("SysLockOp", "Lock %s not supp name='%s', fd=%d, start=%llu, len=%llu, wait=%d\n", LockTypeName(type),
                name, fd, static_cast<unsigned long long>(start), static_cast<unsigned long long>(len),
                static_cast<int>(wait));
    }
    errno = EOPNOTSUPP;
    return -1;
  }
  // flock locks the whole file. LOCK_NB makes it fail instead of block when the file is busy.
  int op = type == LOCK_NONE ? LOCK_UN : type == LOCK_SHARED ? LOCK_SH : LOCK_EX;
  if (!wait) op |= LOCK_NB;
  return ::flock(fd, op);
}

std::vector<std::map<FileRegion, RegionState>::iterator> FileObject::Overlapping(std::int64_t start, std::int64_t len) {
  // Every region that begins before the range's end; a region beginning earlier may reach
  // into the range whatever regions lie between, so none is skipped.
  std::vector<std::map<FileRegion, RegionState>::iterator> found;
  const FileRegion range(start, len);
  // For the range [10,20) the scan stops at the first region that starts at 20 or later. A key
  // with length 0 and owner -1 sorts before every real region with that start.
  const auto end = Regions.lower_bound(FileRegion(start + len, 0, -1));
  for (auto it = Regions.begin(); it != end; ++it)
    if (it->first.Overlaps(range)) found.push_back(it);
  return found;
}

bool FileObject::CanLock(const FileRegion& reg, int type) {
  LX_ASSERT(reg.Start >= 0, 657);
  LX_ASSERT(reg.Len > 0, 658);
  LX_ASSERT(reg.OwnerFd >= 0, 659);
  LX_ASSERT(type != LOCK_NONE, 660);
  // Without allocating: a failed allocation must not look like a free range.
  const auto end = Regions.lower_bound(FileRegion(reg.End(), 0, -1));
  for (auto it = Regions.begin(); it != end; ++it) {
    if (!it->first.Overlaps(reg)) continue;
    LX_ASSERT(it->first.Start >= 0, 666);
    LX_ASSERT(it->first.Len > 0, 667);
    LX_ASSERT(it->first.OwnerFd > -1, 668);
    LX_ASSERT(it->second.Type != LOCK_NONE, 669);
    // An exclusive request conflicts with any overlapping region. A shared request conflicts only
    // with a region that is not shared. Regions of the same descriptor count as well, so one
    // descriptor cannot lock overlapping ranges exclusively.
    if (type == LOCK_EXCLUSIVE || it->second.Type != LOCK_SHARED) return false;
  }
  return true;
}

void FileObject::AddRegion(const FileRegion& reg, int type) {
  // An existing key can only be a shared range taken again by the same descriptor.
  auto it = Regions.find(reg);
  if (it != Regions.end()) {
    LX_ASSERT(it->second.Type == LOCK_SHARED && type == LOCK_SHARED, 688);
    ++it->second.LockCount;
    return;
  }
  RegionState& st = Regions[reg];  // may throw std::bad_alloc
  LX_ASSERT(st.LockCount == 0, 683);
  st.Type = type;
  st.LockCount = 1;
}

void FileObject::GrantWaiters() {
  // Every waiter that may lock now is granted, in queue order, each checked against the
  // regions of those granted before it.
  for (auto w = Waiters.begin(); w != Waiters.end();) {
    Waiter* waiter = *w;
    if (!CanLock(waiter->Region, waiter->Type)) {
      ++w;
      continue;
    }
    try {
      AddRegion(waiter->Region, waiter->Type);
    } catch (const std::bad_alloc&) {
      ++w;  // stays queued for the next removal
      continue;
    }
    *waiter->Granted = 1;
    pthread_cond_signal(waiter->Cond);
    w = Waiters.erase(w);
  }
}

// Erasing a region may let queued waiters proceed, so every removal ends by granting them.
void FileObject::RemoveRegion(const FileRegion& reg) {
  auto it = Regions.find(reg);
  LX_ASSERT(it != Regions.end(), 696);
  if (it == Regions.end()) return;
  LX_ASSERT(it->second.Type != LOCK_NONE, 697);
  LX_ASSERT(it->second.LockCount == 1, 698);
  if (it->second.LockCount > 1) {
    --it->second.LockCount;
    return;
  }
  Regions.erase(it);
  GrantWaiters();
}

// First records the region in the map, or queues until GrantWaiters records it. Only then does it
// take the system lock. If the system call fails the record is removed again and errno is kept. So
// conflicts inside the process are decided by the map, and conflicts with other processes by the
// system.
int FileObject::LockRegion(int ownerFd, std::int64_t start, std::int64_t len, int type, bool wait) {
  TraceCall("LockRegion", ownerFd);
  Lock();
  const FileRegion reg(start, len, ownerFd);
  try {
    if (CanLock(reg, type)) {
      AddRegion(reg, type);
    } else if (!wait) {
      Unlock();
      errno = EAGAIN;
      TraceError("LockRegion", 472, EAGAIN, ownerFd);
      return -1;
    } else {
      pthread_cond_t cond;
      // Each waiter uses its own condition variable, destroyed once the waiter has been granted.
      int res = pthread_cond_init(&cond, nullptr);
      if (res != 0) {
        Unlock();
        errno = res;
        return -1;
      }
      unsigned char granted = 0;
      Waiter waiter{reg, type, &cond, &granted};
      LX_ASSERT(waiter.Region.Len > 0, 391);
      LX_ASSERT(type != LOCK_NONE, 392);
      try {
        Waiters.push_back(&waiter);
      } catch (const std::bad_alloc&) {
        pthread_cond_destroy(&cond);
        throw;
      }
      // The granting thread adds the region before it sets the flag.
      while (!granted) pthread_cond_wait(&cond, &Mutex);
      pthread_cond_destroy(&cond);
    }
  } catch (const std::bad_alloc&) {
    Unlock();
    errno = ENOMEM;
    return -1;
  }

  auto it = Regions.find(reg);
  LX_ASSERT(it != Regions.end() && it->second.Type != LOCK_NONE, 498);
  if (it != Regions.end() && it->second.LockCount >= 2) {
    Unlock();  // the owner holds it at system level already
    return 0;
  }
  if (wait) {
    // On this path the object's mutex is not held during the blocking system call, so other
    // threads may change the regions meanwhile. On failure the mutex is taken again to remove the
    // record.
    Unlock();  // the system call may block
    if (SysLockOp(ownerFd, start, len, type, true) == 0) return 0;
    int saved = errno;
    Lock();
    RemoveRegion(reg);
    Unlock();
    errno = saved;
    TraceError("LockRegion", 522, saved, ownerFd);
    return -1;
  }
  // Without waiting, the mutex stays held across the system call, so the record and the system
  // lock change together.
  if (SysLockOp(ownerFd, start, len, type, false) != 0) {
    int saved = errno;
    RemoveRegion(reg);
    Unlock();
    errno = saved;
    TraceError("LockRegion", 509, saved, ownerFd);
    return -1;
  }
  Unlock();
  return 0;
}

// Only an exact region can be unlocked: the same start, length and descriptor. After locking
// [0,100), unlocking [0,50) fails with EINVAL.
int FileObject::UnlockRegion(int ownerFd, std::int64_t start, std::int64_t len) {
  TraceCall("UnlockRegion", ownerFd);
  Lock();
  const FileRegion reg(start, len, ownerFd);
  auto it = Regions.find(reg);
  if (it == Regions.end()) {
    Unlock();
    errno = EINVAL;
    TraceError("UnlockRegion", 536, EINVAL, ownerFd);
    return -1;
  }
  LX_ASSERT(it->second.LockCount > 0, 539);
  LX_ASSERT(it->second.Type != LOCK_NONE, 540);
  // A shared range taken several times only loses one count; the system lock stays.
  if (it->second.LockCount >= 2) {
    --it->second.LockCount;
    Unlock();
    return 0;
  }
  // The system lock is released while the region is still in the map. DoUnlockRegion skips that
  // region by its exact key, then RemoveRegion erases it and grants waiters.
  DoUnlockRegion(ownerFd, start, len);
  RemoveRegion(reg);
  Unlock();
  return 0;
}

// Releases only the parts of the range that no other held region covers. This relies on
// Overlapping returning regions in ascending Start order. Example: unlocking [0,100) while [20,30)
// and [50,120) are held releases [0,20), moves the pending start to 30, cuts the pending end back
// to 50, and finally releases [30,50).
void PosixFileObject::DoUnlockRegion(int ownerFd, std::int64_t start, std::int64_t len) {
  TraceCall("DoUnlockRegion", ownerFd);
  // The system lock belongs to the process: parts that other regions still cover stay.
  struct Piece {
    std::int64_t start, end;
  };
  std::vector<Piece> release;
  std::int64_t pendingStart = start, pendingEnd = start + len;
  const FileRegion range(start, len);
  try {
    for (auto i : Overlapping(start, len)) {
      if (i->first.Start == start && i->first.Len == len && i->first.OwnerFd == ownerFd) continue;
      LX_ASSERT(i->first.Overlaps(range), 728);
      LX_ASSERT(i->second.Type == LOCK_SHARED, 729);
      LX_ASSERT(i->second.LockCount >= 1, 730);
      // Once the pending range is empty nothing more can be released.
      if (pendingStart >= pendingEnd) break;
      const std::int64_t s = i->first.Start, e = i->first.End();
      if (e <= pendingStart || s >= pendingEnd) continue;
      if (s <= pendingStart && e >= pendingEnd) {
        pendingStart = pendingEnd;
      } else if (s <= pendingStart) {
        pendingStart = e;
      } else if (e >= pendingEnd) {
        pendingEnd = s;
      } else {
        release.push_back({pendingStart, s});
        pendingStart = e;
      }
    }
    if (pendingStart < pendingEnd) release.push_back({pendingStart, pendingEnd});
  } catch (const std::bad_alloc&) {
    // Without room to work out the pieces the system lock is kept: a lock held too long
    // is safer than one of another descriptor dropped.
    return;
  }
  for (const Piece& p : release) {
    int res = SysLockOp(ownerFd, p.start, p.end - p.start, LOCK_NONE, false);
    LX_ASSERT(res == 0, 740);
  }
}

// Empties all three queues. Used when no regions remain and when the object is destroyed.
void FileObject::CloseFds() {
  for (std::deque<int>& queue : Parked) {
    while (!queue.empty()) {
      int fd = queue.front();
      queue.pop_front();
      TraceCall("CloseFds", fd);
      int res = ::close(fd);
      LX_ASSERT(res == 0, 456);
    }
  }
}

// ---- registry --------------------------------------------------------------------------

struct FileIdentity {
  // Together with dev and ino this identifies the file for the registry. MakeIdentity fills it,
  // and it stays zeroed when statfs failed.
  unsigned char fsid[8];
  dev_t dev;
  ino_t ino;
  bool operator<(const FileIdentity& o) const {
    // memcmp gives a total order over the raw fsid bytes.
    if (int c = std::memcmp(fsid, o.fsid, sizeof fsid); c != 0) return c < 0;
    if (dev != o.dev) return dev < o.dev;
    return ino < o.ino;
  }
};

struct DescriptorEntry {
  // The open flags. Their access mode picks the Parked queue when the descriptor is given back.
  int flags;
  // Map iterators stay valid while other elements are inserted or erased, so the entry keeps
  // pointing at its file.
  std::map<FileIdentity, FileObject*>::iterator file;
};

struct Registry {
  std::map<FileIdentity, FileObject*> files;
  std::map<int, DescriptorEntry> descriptors;
};

pthread_mutex_t g_registryMutex = PTHREAD_MUTEX_INITIALIZER;
Registry* g_registry = nullptr;  // made on first use, never destroyed
// When set, it may change the file-system type before NewFileObject chooses the object's class.
std::atomic<LinuxEx::Detail::FileSystemTypeHook> g_typeHook{nullptr};

// Under the registry mutex; null when out of memory.
Registry* GetRegistry() {
  if (g_registry == nullptr) g_registry = new (std::nothrow) Registry;
  return g_registry;
}

// Scoped holder of the registry mutex. Unlock releases it early, before a call that may block, and
// the destructor then does nothing.
class RegistryLock {
 public:
  RegistryLock() { pthread_mutex_lock(&g_registryMutex); }
  ~RegistryLock() { Unlock(); }
  void Unlock() {
    if (locked_) pthread_mutex_unlock(&g_registryMutex);
    locked_ = false;
  }

 private:
  bool locked_ = true;
};

FileIdentity MakeIdentity(const struct stat& st, const struct statfs* fs) {
  FileIdentity id{};
  // Copies at most eight bytes of f_fsid.
  if (fs != nullptr) std::memcpy(id.fsid, &fs->f_fsid, std::min(sizeof id.fsid, sizeof fs->f_fsid));
  id.dev = st.st_dev;
  id.ino = st.st_ino;
  return id;
}

// Inside a share mounted at /tmp/.mnt_net_ followed by six characters.
bool IsRangeCapableShare(const char* path) {
  static constexpr char kPrefix[] = "/tmp/.mnt_net_";
  std::size_t length = std::strlen(path);
  // Example: "/tmp/.mnt_net_abcdef/x" passes because its length is at least 20 and path[20] is
  // '/'. Only the prefix and the length are checked, not the six characters.
  return length >= 20 && std::strncmp(path, kPrefix, sizeof kPrefix - 1) == 0 && (path[20] == 0 || path[20] == '/');
}

FileObject* NewFileObject(const char* path, std::int64_t type) {
  if (LinuxEx::Detail::FileSystemTypeHook hook = g_typeHook.load()) type = hook(path, type);
  // The class is chosen once, when the first descriptor of a file registers it, and the file keeps
  // it until its object is deleted.
  if (type == kCifsMagic) {
    LX_ASSERT(path[0] == '/', 859);
    if (IsRangeCapableShare(path)) return new WindowsFileObject;
    return new WindowsFileObjectNoRanges;
  }
  return new PosixFileObject;
}

// Enters a descriptor of a file; under the registry mutex. Throws std::bad_alloc.
void RegisterDescriptor(Registry& reg, int fd, int flags, const FileIdentity& id, const char* path, std::int64_t type) {
  // Reuses the object already registered for the identity, or creates one.
  auto file = reg.files.find(id);
  if (file == reg.files.end()) {
    FileObject* object = NewFileObject(path, type);
    try {
      file = reg.files.emplace(id, object).first;
    } catch (...) {
      delete object;
      throw;
    }
  }
  LX_ASSERT(file->second != nullptr, 1056);
  try {
    // operator[] replaces an existing entry; GetDescriptor forgets any stale entry first.
    reg.descriptors[fd] = DescriptorEntry{flags, file};
  } catch (...) {
    // A failed insertion deletes only an object that no descriptor counts yet, that is, one
    // created just above.
    if (file->second->RefCount == 0) {
      delete file->second;
      reg.files.erase(file);
    }
    throw;
  }
  file->second->Lock();
  // The count is raised last, after every step that could throw.
  ++file->second->RefCount;
  file->second->Unlock();
}

// A descriptor number still registered when the kernel hands it out again was closed
// without LinuxExClose: its entry goes, with its regions (the close dropped their system
// locks) and its count on the old file. Under the registry mutex.
void ForgetStaleDescriptor(Registry& reg, int fd) {
  auto entry = reg.descriptors.find(fd);
  if (entry == reg.descriptors.end()) return;
  auto file = entry->second.file;
  FileObject* object = file->second;
  object->Lock();
  for (auto it = object->Regions.begin(); it != object->Regions.end();) {
    if (it->first.OwnerFd == fd) it = object->Regions.erase(it);
    else ++it;
  }
  // Regions removed here may unblock queued waiters.
  object->GrantWaiters();
  const std::int64_t left = --object->RefCount;
  object->Unlock();
  reg.descriptors.erase(entry);
  // The last descriptor is gone, so the object is deleted, which closes its parked descriptors.
  if (left == 0) {
    reg.files.erase(file);
    delete object;
  }
}

// A parked descriptor of the file at the path for the access mode, registered again; -1
// when there is none.
int ReuseParked(const char* path, int flags) {
  struct stat st {};
  // -2 tells GetDescriptor that stat failed, with errno left as stat set it.
  if (::stat(path, &st) != 0) return -2;
  struct statfs fs {};
  const bool haveFs = ::statfs(path, &fs) == 0;
  // The identity built from the path with stat and statfs matches the one GetDescriptor built from
  // the open descriptor with fstat and fstatfs.
  FileIdentity id = MakeIdentity(st, haveFs ? &fs : nullptr);
  RegistryLock lock;
  Registry* reg = GetRegistry();
  if (reg == nullptr) return -1;
  auto file = reg->files.find(id);
  if (file == reg->files.end()) return -1;
  FileObject* object = file->second;
  object->Lock();
  // Only the access mode of flags chooses the queue. The new entry records the caller's flags.
  std::deque<int>& queue = object->Parked[AccessMode(flags)];
  if (queue.empty()) {
    object->Unlock();
    return -1;
  }
  int fd = queue.front();
  queue.pop_front();
  LX_ASSERT(fd >= 0, 561);
  // Rewinds the reused descriptor so it starts at offset 0, as a fresh open would.
  off_t res = ::lseek(fd, 0, SEEK_SET);
  LX_ASSERT(res == 0, 563);
  object->Unlock();
  try {
    reg->descriptors[fd] = DescriptorEntry{flags, file};
  } catch (const std::bad_alloc&) {
    object->Lock();
    queue.push_front(fd);  // closing it would drop the locks of the other descriptors
    object->Unlock();
    throw;
  }
  object->Lock();
  ++object->RefCount;
  object->Unlock();
  return fd;
}

// The file of a registered descriptor; under the registry mutex.
FileObject* GetFileObject(int fd) {
  TraceCall("GetFileObject", fd);
  if (g_registry == nullptr) return nullptr;
  auto it = g_registry->descriptors.find(fd);
  return it == g_registry->descriptors.end() ? nullptr : it->second.file->second;
}

// Unlocks and non-waiting locks run with the registry mutex held, so the descriptor cannot be
// given back during them.
int DoLockOp(int fd, int command, std::int64_t start, std::int64_t len, int type) {
  TraceCall("DoLockOp", fd);
  RegistryLock lock;
  FileObject* file = GetFileObject(fd);
  if (file == nullptr) {
    lock.Unlock();
    errno = EBADF;
    TraceError("DoLockOp", 1000, EBADF, fd);
    return -1;
  }
  // Every lock type other than shared or exclusive is an unlock.
  if (type == LOCK_NONE) return file->UnlockRegion(fd, start, len);
  if (command == F_SETLKW) {
    // The descriptor stays registered while its owner waits, so the file stays too.
    lock.Unlock();
    return file->LockRegion(fd, start, len, type, true);
  }
  return file->LockRegion(fd, start, len, type, false);
}

}  // namespace

// ---- entry points ----------------------------------------------------------------------

int GetDescriptor(const char* path, int flags, mode_t mode) {
  try {
    // A parked descriptor is reused only when no creating, exclusive or truncating flag asks for a
    // real open.
    if ((flags & (O_CREAT | O_EXCL | O_TRUNC)) == 0) {
      int fd = ReuseParked(path, flags);
      if (fd == -2) return -1;  // stat's errno
      if (fd >= 0) return fd;
    }
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return -1;
  }
  int fd = ::open(path, flags, mode);
  if (fd == -1) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int saved = errno;
    Common::OnAssertionFailed("false", kAssertFile, 920);
    TraceError("GetDescriptor", 921, saved, fd);
    ::close(fd);
    errno = saved;
    return -1;
  }
  struct statfs fs {};
  const bool haveFs = ::fstatfs(fd, &fs) == 0;
  const FileIdentity id = MakeIdentity(st, haveFs ? &fs : nullptr);
  // The type is zero-extended from 32 bits, so an f_type with its top bit set compares equal to
  // numbers such as kCifsMagic.
  const std::int64_t type = haveFs ? static_cast<std::int64_t>(static_cast<std::uint64_t>(fs.f_type) & 0xFFFFFFFFu) : 0;
  try {
    RegistryLock lock;
    Registry* reg = GetRegistry();
    if (reg == nullptr) throw std::bad_alloc();
    // The kernel may hand out a number that was closed without LinuxExClose. Its old entry must go
    // before the new one is entered.
    ForgetStaleDescriptor(*reg, fd);
    RegisterDescriptor(*reg, fd, flags, id, path, type);
  } catch (const std::bad_alloc&) {
    ::close(fd);
    errno = ENOMEM;
    return -1;
  }
  return fd;
}

// An unregistered descriptor fails with EBADF. Otherwise every region of the descriptor is
// released. If other descriptors still hold regions, the descriptor is parked instead of closed;
// if none do, the parked descriptors and this one are closed. The reference is dropped in both
// cases, and the last one deletes the object.
int LinuxExClose(int fd) {
  TraceCall("LinuxExClose", fd);
  RegistryLock lock;
  if (g_registry == nullptr || g_registry->descriptors.count(fd) == 0) {
    lock.Unlock();
    errno = EBADF;
    TraceError("ReleaseDescriptor", 976, EBADF, fd);
    return -1;
  }
  auto entry = g_registry->descriptors.find(fd);
  auto file = entry->second.file;
  FileObject* object = file->second;
  object->Lock();
  LX_ASSERT(object->RefCount > 0, 577);
  try {
    // A descriptor given back keeps none of its locks, however often it took them.
    std::vector<FileRegion> own;
    // The owned regions are copied first, because UnlockRegion erases map entries during the loop.
    for (const auto& [region, state] : object->Regions)
      if (region.OwnerFd == fd) own.push_back(region);
    for (const FileRegion& region : own) {
      auto it = object->Regions.find(region);
      if (it == object->Regions.end()) continue;
      // Forcing the count to 1 makes UnlockRegion take its release path instead of only
      // decrementing.
      it->second.LockCount = 1;
      int res = object->UnlockRegion(fd, region.Start, region.Len);
      LX_ASSERT(res == 0, 585);
    }
    if (!object->Regions.empty()) {
      // Closing would drop the process's record locks held through the other descriptors.
      LX_ASSERT(object->RefCount > 1, 599);
      object->Parked[AccessMode(entry->second.flags)].push_back(fd);
    } else {
      object->CloseFds();
      TraceCall("ReleaseDescriptor", fd);
      int res = ::close(fd);
      LX_ASSERT(res == 0, 594);
    }
  } catch (const std::bad_alloc&) {
    object->Unlock();
    errno = ENOMEM;
    TraceError("LinuxExClose", 1093, ENOMEM, fd);
    return -1;
  }
  const std::int64_t left = --object->RefCount;
  object->Unlock();
  if (left == 0) {
    g_registry->files.erase(file);
    delete object;
  }
  // The entry is erased last; its file iterator was read earlier.
  g_registry->descriptors.erase(entry);
  return 0;
}

int LinuxExRangeLock(int fd, int command, struct flock* lock) {
  TraceCall("LinuxExRangeLock", fd);
  if (lock == nullptr) {
    errno = EFAULT;
    TraceError("LinuxExRangeLock", 1106, EFAULT, fd);
    return -1;
  }
  // Only absolute ranges (SEEK_SET) and the commands F_SETLK and F_SETLKW are handled; everything
  // else fails with EOPNOTSUPP.
  if (lock->l_whence != SEEK_SET || (command != F_SETLK && command != F_SETLKW)) {
    errno = EOPNOTSUPP;
    TraceError("LinuxExRangeLock", 1114, EOPNOTSUPP, fd);
    return -1;
  }
  const std::int64_t start = lock->l_start;
  std::int64_t len = lock->l_len;
  // A negative length, or a range past the largest offset, names no range.
  if (start < 0 || len < 0 || len > kMaxOffset - start) {
    errno = EINVAL;
    TraceError("LinuxExRangeLock", 1122, EINVAL, fd);
    return -1;
  }
  // A length of 0 means up to the end. From start 0 it becomes kMaxOffset, the whole-file form
  // that SysLockOp recognises. A start of kMaxOffset leaves nothing to lock and fails with EINVAL.
  if (len == 0) {
    len = kMaxOffset - start;
    if (len == 0) {
      errno = EINVAL;
      TraceError("LinuxExRangeLock", 1130, EINVAL, fd);
      return -1;
    }
  }
  const int type = lock->l_type == F_RDLCK ? LOCK_SHARED : lock->l_type == F_WRLCK ? LOCK_EXCLUSIVE : LOCK_NONE;
  try {
    return DoLockOp(fd, command, start, len, type);
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    TraceError("LinuxExRangeLock", 1147, ENOMEM, fd);
    return -1;
  }
}

namespace LinuxEx::Detail {

void SetFileSystemTypeHook(FileSystemTypeHook hook) noexcept { g_typeHook.store(hook); }

// Returns the Kind of the file object of a registered descriptor, or null when the descriptor is
// not registered.
const char* LockKindOf(int fd) noexcept {
  RegistryLock lock;
  if (g_registry == nullptr) return nullptr;
  auto it = g_registry->descriptors.find(fd);
  return it == g_registry->descriptors.end() ? nullptr : it->second.file->second->Kind();
}

// Counts in the file object of a registered descriptor, under the registry's and the
// object's lock; -1 for a descriptor not registered.
template <typename Count>
int CountInObject(int fd, Count count) noexcept {
  RegistryLock lock;
  if (g_registry == nullptr) return -1;
  auto it = g_registry->descriptors.find(fd);
  if (it == g_registry->descriptors.end()) return -1;
  FileObject* object = it->second.file->second;
  object->Lock();
  int result = count(*object);
  object->Unlock();
  return result;
}

// Counts the parked descriptors in all three access-mode queues of the descriptor's file.
int ParkedCount(int fd) noexcept {
  return CountInObject(fd, [](const FileObject& object) {
    std::size_t count = 0;
    for (const auto& queue : object.Parked) count += queue.size();
    return static_cast<int>(count);
  });
}

// The number of requests still queued on the descriptor's file.
int WaiterCount(int fd) noexcept {
  return CountInObject(fd, [](const FileObject& object) { return static_cast<int>(object.Waiters.size()); });
}

// Unset or empty gives 0. A value starting with 'F' or 'f' gives 2, and any other value gives 1.
int ParseTraceLevel(const char* value) noexcept {
  if (value == nullptr || value[0] == 0) return 0;
  return (value[0] == 'F' || value[0] == 'f') ? 2 : 1;
}

}  // namespace LinuxEx::Detail
