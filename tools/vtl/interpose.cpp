// The libc entry points: whatever names clients import (plain, 64-bit, fortified, pre-2.33 stat),
// answered for the virtual nodes and passed to libc for everything else.
//
// Built without _FILE_OFFSET_BITS=64 (the headers would rename our `open` to `open64`) and with
// -fno-delete-null-pointer-checks (the headers declare path arguments nonnull).
#include <dlfcn.h>
#include <fcntl.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mtio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "tools/vtl/runtime.h"

using namespace vtl;

extern "C" {
// These names are declared here with C linkage so that the definitions further down export them;
// each one only forwards to the plain entry point of the same family.
int __xstat(int, const char*, struct stat*);
int __xstat64(int, const char*, struct stat64*);
int __lxstat(int, const char*, struct stat*);
int __lxstat64(int, const char*, struct stat64*);
int __fxstat(int, int, struct stat*);
int __fxstat64(int, int, struct stat64*);
int __fxstatat(int, int, const char*, struct stat*, int);
int __fxstatat64(int, int, const char*, struct stat64*, int);
int __open_2(const char*, int);
int __open64_2(const char*, int);
int __openat_2(int, const char*, int);
int __openat64_2(int, const char*, int);
ssize_t __read_chk(int, void*, size_t, size_t);
}

namespace {

// Casts the address that RealSymbol returns for `name` to the function-pointer type F, which the
// caller chooses to match the libc signature of that name.
template <typename F>
F Real(const char* name) {
  return reinterpret_cast<F>(RealSymbol(name));
}
// Looked up once per entry point: these sit on every read, write and clock call of the process.
#define REAL(name)                                                     \
  ([] {                                                                \
    static const auto real_function = Real<decltype(&::name)>(#name); \
    return real_function;                                              \
  }())

// A parsed node path: the prefix gives the kind, and the decimal digits after it give the number.
struct NodeName {
  NodeKind kind;
  int number;
};

// "/dev/sgN", "/dev/stN", "/dev/nstN" with N in decimal, no leading zero.
bool ParseNodePath(const char* path, NodeName* out) {
  // A null path is rejected here instead of being read, and only paths that begin with "/dev/" are
  // considered, so a relative path never names a node.
  if (!path || std::strncmp(path, "/dev/", 5) != 0) return false;
  const char* p = path + 5;
  // Each matched prefix sets the kind and moves p past it; "nst" does not begin with "st", so the
  // order of the two tests does not change the result.
  if (std::strncmp(p, "sg", 2) == 0) out->kind = NodeKind::kSg, p += 2;
  else if (std::strncmp(p, "nst", 3) == 0) out->kind = NodeKind::kNst, p += 3;
  else if (std::strncmp(p, "st", 2) == 0) out->kind = NodeKind::kSt, p += 2;
  else return false;
  // The number must start with a digit, and a zero is allowed only as the whole number: "/dev/sg0"
  // parses, but "/dev/sg01" and "/dev/sg" do not.
  if (*p < '0' || *p > '9' || (p[0] == '0' && p[1] != 0)) return false;
  long n = 0;
  for (; *p; ++p) {
    // Any non-digit rejects the path, including a trailing slash. The bound is checked before each
    // multiply, so "sg1000000" is accepted and an eighth digit is rejected; the largest value that
    // passes is 1000009.
    if (*p < '0' || *p > '9' || n > 100000) return false;
    n = n * 10 + (*p - '0');
  }
  // The bound above keeps n within int range, so this cast cannot overflow.
  out->number = static_cast<int>(n);
  return true;
}

// The model behind a node, or -1 when the current library has no such node. Sets *drive.
bool NodeExists(const NodeName& node, int* drive) {
  // Path calls can be the first calls the runtime sees in a process, so it is initialised here
  // before the model is read.
  EnsureInitialized();
  Runtime& rt = GetRuntime();
  std::lock_guard<std::recursive_mutex> lock(rt.mu);
  if (!rt.model && !rt.state_path.empty()) Transaction t;
  // Without a model no path is a node, and every caller falls back to the real libc function.
  if (!rt.model) return false;
  const Library& lib = rt.model->lib;
  *drive = -1;
  // sg nodes take the drive field of their sg_nodes entry. st and nst nodes share st_nodes, whose
  // value is the drive index, so /dev/st2 and /dev/nst2 reach the same drive.
  if (node.kind == NodeKind::kSg) {
    auto it = lib.sg_nodes.find(node.number);
    if (it == lib.sg_nodes.end()) return false;
    *drive = it->second.drive;
    return true;
  }
  auto it = lib.st_nodes.find(node.number);
  if (it == lib.st_nodes.end()) return false;
  *drive = it->second;
  return true;
}

// Builds the stat data of a node: a character device with mode 0660, owned by root, one link and a
// 4096-byte block size. The inode follows from the device number: sg3 gives major 21, minor 3 and
// st_ino 0x7654000 + 0x15000 + 3 = 0x7669003, while nst5 gets minor 5 + 128 = 133.
void FillStat(const NodeName& node, struct stat* st) {
  std::memset(st, 0, sizeof *st);
  st->st_mode = S_IFCHR | 0660;
  st->st_nlink = 1;
  st->st_uid = 0;
  st->st_gid = node.kind == NodeKind::kSg ? 6 : 26;
  const unsigned major_number = node.kind == NodeKind::kSg ? 21 : 9;
  const unsigned minor_number = static_cast<unsigned>(node.number) + (node.kind == NodeKind::kNst ? 128 : 0);
  st->st_rdev = makedev(major_number, minor_number);
  st->st_dev = makedev(0, 5);
  st->st_ino = 0x7654000 + (major_number << 12) + minor_number;
  st->st_blksize = 4096;
  timespec now{};
  // The time is read through the raw system call, which bypasses this file's clock_gettime, so the
  // three timestamps are real time and not virtual time.
  syscall(SYS_clock_gettime, CLOCK_REALTIME, &now);
  st->st_atim = st->st_mtim = st->st_ctim = now;
}

// The handle of a descriptor that is one of ours, or null.
Handle* FindHandle(int fd) {
  Runtime& rt = GetRuntime();
  // The relaxed counter lets a process with no node open skip the fstat system call on every
  // descriptor.
  if (rt.handle_count.load(std::memory_order_relaxed) == 0 || fd < 0) return nullptr;
  struct stat st {};
  // Descriptors are matched by the inode and device of the memfd, not by number, so a descriptor
  // duplicated from a node descriptor finds the same handle. fstat goes through syscall so that
  // the fstat defined below is not entered again.
  if (syscall(SYS_fstat, fd, &st) != 0) return nullptr;
  // This is a linear scan of the table; every caller shown in this file holds rt.mu while it runs.
  for (auto& h : rt.handles) {
    if (h.ino == st.st_ino && h.dev == st.st_dev) return &h;
  }
  return nullptr;
}

NodeName NameOf(const Handle& h) { return NodeName{h.kind, h.number}; }

// Returns true with *st filled when `path` names a node of the current library. Otherwise it
// returns false and leaves *st untouched, so the caller can hand the path to libc.
bool StatPath(const char* path, struct stat* st) {
  NodeName node;
  int drive = -1;
  if (!ParseNodePath(path, &node) || !NodeExists(node, &drive)) return false;
  FillStat(node, st);
  return true;
}

bool StatFd(int fd, struct stat* st) {
  Runtime& rt = GetRuntime();
  std::lock_guard<std::recursive_mutex> lock(rt.mu);
  Handle* h = FindHandle(fd);
  if (!h) return false;
  FillStat(NameOf(*h), st);
  return true;
}

// Opens a node: -1 with errno on failure, the descriptor otherwise; returns -2 when the path is
// not a node of the library.
int OpenNode(const char* path, int flags) {
  NodeName node;
  int drive = -1;
  if (!ParseNodePath(path, &node) || !NodeExists(node, &drive)) return -2;
  // The reap runs before the drive is held, so a node whose descriptor was closed unseen can be
  // opened again.
  ReapHandles(false);  // closes we did not see release their nodes now
  Transaction t(drive);
  Model* m = t.model();
  // If the model is gone once the transaction is open, the path is treated as no node and passed
  // to libc.
  if (!m) return -2;
  const std::string name = path;
  // A configured "open" fault fails the call with its errno before any drive state changes. The
  // open flags are passed as the code, so a fault can match on O_NONBLOCK.
  if (const Fault* f = m->CheckFault(name, "open", flags, 0, drive)) {
    LogLine("open " + name + " -> " + std::strerror(f->error));
    errno = f->error;
    return -1;
  }
  int hold = -1;
  // Tape nodes must first take the drive with HoldDrive and then pass the model's TapeOpen; if
  // either fails, any hold that was taken is dropped and the negative errno is returned. sg nodes
  // open without a hold.
  if (node.kind != NodeKind::kSg) {
    long r = HoldDrive(drive, flags & O_CLOEXEC, &hold) ? m->TapeOpen(drive, flags) : -EBUSY;
    if (r < 0) {
      DropHold(hold);
      LogLine("open " + name + " -> " + std::strerror(static_cast<int>(-r)));
      errno = static_cast<int>(-r);
      return -1;
    }
  }
  // The flags are logged in hex; on Linux, O_RDWR|O_NONBLOCK logs as "flags 0x802".
  LogLine("open " + name + " flags 0x" + [&] {
    char b[16];
    std::snprintf(b, sizeof b, "%x", flags);
    return std::string(b);
  }());
  // The caller receives an anonymous memfd named "vtl:" plus the node path. close, dup and fstat
  // work on it, and reads, writes, ioctls and stats on it are recognised later through FindHandle.
  // MFD_CLOEXEC mirrors O_CLOEXEC.
  int fd = static_cast<int>(syscall(SYS_memfd_create, ("vtl:" + name).c_str(), (flags & O_CLOEXEC) ? MFD_CLOEXEC : 0));
  if (fd < 0) {
    // When no descriptor can be made, the tape open is released and the hold dropped, and errno is
    // left as memfd_create set it.
    if (node.kind != NodeKind::kSg) m->TapeRelease(drive, false, false);
    DropHold(hold);
    return -1;
  }
  struct stat st {};
  // The memfd's inode and device are recorded here; they are the key that FindHandle matches on.
  syscall(SYS_fstat, fd, &st);
  Handle h;
  h.fd = fd;
  h.ino = st.st_ino;
  h.dev = st.st_dev;
  h.kind = node.kind;
  h.number = node.number;
  h.drive = drive;
  // Creation flags and O_CLOEXEC are removed, leaving the access mode and status flags that
  // F_GETFL later returns.
  h.flags = flags & ~(O_CREAT | O_TRUNC | O_EXCL | O_CLOEXEC);
  h.path = name;
  h.owner = getpid();
  h.hold = hold;
  Runtime& rt = GetRuntime();
  rt.handles.push_back(h);
  // handle_count mirrors the table size, so the lock-free checks in the entry points see the new
  // handle.
  rt.handle_count = static_cast<int>(rt.handles.size());
  return fd;
}

// Checks the header, runs the CDB on the model inside a transaction on the handle's drive, logs
// the exchange, and then fills the reply fields of the header.
int ScsiIo(Handle& h, sg_io_hdr_t* hdr) {
  if (!hdr) return errno = EFAULT, -1;
  // Only interface id 'S' is accepted; any other id gives ENOSYS on sg nodes and EINVAL on tape
  // nodes.
  if (hdr->interface_id != 'S') return errno = (h.kind == NodeKind::kSg ? ENOSYS : EINVAL), -1;
  if (hdr->cmd_len < 6 || hdr->cmd_len > 16 || !hdr->cmdp) return errno = EINVAL, -1;
  // Scatter-gather lists are refused, so dxferp is always a single flat buffer.
  if (hdr->iovec_count != 0) return errno = EINVAL, -1;
  if (hdr->dxfer_len > 0 && !hdr->dxferp) return errno = EFAULT, -1;
  Transaction t(h.drive);
  Model* m = t.model();
  if (!m) return errno = ENXIO, -1;
  // Only SG_DXFER_TO_DEV counts as data-out; every other direction, including none, is passed to
  // Execute as data-in.
  const bool data_out = hdr->dxfer_direction == SG_DXFER_TO_DEV;
  ScsiReply r = m->Execute(h.kind, h.number, hdr->cmdp, hdr->cmd_len, static_cast<std::uint8_t*>(hdr->dxferp),
                           hdr->dxfer_len, data_out, hdr->timeout);
  {
    // The CDB is logged as lowercase hex pairs: the bytes {0x12, 0, 0, 0, 0x60, 0} log as "12 00
    // 00 00 60 00".
    static const char* kHex = "0123456789abcdef";
    std::string line = h.path + " SG_IO cdb";
    for (unsigned i = 0; i < hdr->cmd_len; ++i) {
      line += ' ';
      line += kHex[hdr->cmdp[i] >> 4];
      line += kHex[hdr->cmdp[i] & 15];
    }
    line += " dxfer_len " + std::to_string(hdr->dxfer_len) + " timeout " + std::to_string(hdr->timeout) + " ms";
    if (r.error) line += std::string(" -> errno ") + std::strerror(r.error);
    else line += " -> status " + std::to_string(r.status) + " host " + std::to_string(r.host_status) + " driver " +
                 std::to_string(r.driver_status) + " data " + std::to_string(r.written);
    // The sense is decoded for the log only when it is fixed format (a response code of at most
    // 0x71, ignoring the valid bit) and at least 14 bytes long; this gives text such as " sense
    // 5/24/00".
    if (r.sense.size() >= 14 && (r.sense[0] & 0x7F) <= 0x71) {
      char s[32];
      std::snprintf(s, sizeof s, " sense %X/%02X/%02X", r.sense[2] & 15, r.sense[12], r.sense[13]);
      line += s;
    }
    LogLine(line);
  }
  // An error from the model leaves every header field untouched and fails the ioctl with that
  // errno.
  if (r.error) return errno = r.error, -1;
  hdr->status = r.status;
  // masked_status is the status shifted right by one bit, so status 2 gives 1.
  hdr->masked_status = static_cast<unsigned char>((r.status >> 1) & 0x7F);
  hdr->msg_status = 0;
  hdr->host_status = r.host_status;
  hdr->driver_status = r.driver_status;
  // The sense copied is capped by mx_sb_len and skipped without a buffer; sb_len_wr reports
  // exactly what was copied.
  const std::size_t sense = std::min<std::size_t>(r.sense.size(), hdr->mx_sb_len);
  if (sense && hdr->sbp) std::memcpy(hdr->sbp, r.sense.data(), sense);
  hdr->sb_len_wr = static_cast<unsigned char>(hdr->sbp ? sense : 0);
  // For data-in, resid is the part of the buffer that was not filled: a dxfer_len of 96 with 36
  // bytes written gives 60. For data-out it is 0.
  hdr->resid = data_out ? 0 : static_cast<int>(hdr->dxfer_len - std::min(r.written, hdr->dxfer_len));
  hdr->duration = 1;
  // Any non-zero status, host status or driver status marks the reply with SG_INFO_CHECK.
  hdr->info = (r.status || r.host_status || r.driver_status) ? SG_INFO_CHECK : SG_INFO_OK;
  return 0;
}

// sg requests are answered first, with fixed values or through ScsiIo. Any other request reaches
// the tape model only on st and nst nodes, and sg nodes get ENOTTY for it.
int Ioctl(Handle& h, std::uint32_t request, void* arg) {
  const bool tape = h.kind != NodeKind::kSg;
  switch (request) {
    case SG_IO:
      return ScsiIo(h, static_cast<sg_io_hdr_t*>(arg));
    case SG_GET_VERSION_NUM:
      *static_cast<int*>(arg) = 30536;
      return 0;
    // These setters are accepted and ignored, so the matching getter still returns its fixed
    // value; SG_GET_TIMEOUT stays 6000 after SG_SET_TIMEOUT.
    case SG_SET_TIMEOUT:
    case SG_SET_RESERVED_SIZE:
    case SG_SET_COMMAND_Q:
    case SG_SET_FORCE_LOW_DMA:
    case SG_SET_FORCE_PACK_ID:
    case SG_SET_KEEP_ORPHAN:
    case SG_SET_DEBUG:
      return 0;
    case SG_GET_TIMEOUT:
      // This value is the return value of the call, not written through arg: 60 * 100 = 6000.
      return 60 * 100;
    case SG_GET_RESERVED_SIZE:
      *static_cast<int*>(arg) = 32768;
      return 0;
    case SG_EMULATED_HOST:
    case SG_GET_COMMAND_Q:
    case SG_GET_LOW_DMA:
    case SG_GET_KEEP_ORPHAN:
    case SG_GET_NUM_WAITING:
      *static_cast<int*>(arg) = 0;
      return 0;
    case SG_GET_PACK_ID:
      *static_cast<int*>(arg) = -1;
      return 0;
    case SG_GET_SG_TABLESIZE:
      *static_cast<int*>(arg) = 128;
      return 0;
    case SG_GET_SCSI_ID: {
      sg_scsi_id id{};
      id.host_no = 0;
      // Tape nodes report id 64 + number, so st1 reports 65, while sg nodes report their own
      // number.
      id.scsi_id = h.kind == NodeKind::kSg ? h.number : 64 + h.number;
      // Tape nodes and sg nodes with a drive report type 1, and others report type 8; the block
      // below then sets type 0 for an sg node backed by a disk.
      id.scsi_type = (tape || h.drive >= 0) ? 1 : 8;
      {
        Transaction t;
        if (Model* m = t.model(); m && h.kind == NodeKind::kSg) {
          auto it = m->lib.sg_nodes.find(h.number);
          if (it != m->lib.sg_nodes.end() && it->second.disk >= 0) id.scsi_type = 0;
        }
      }
      id.h_cmd_per_lun = 1;
      id.d_queue_depth = 1;
      std::memcpy(arg, &id, sizeof id);
      return 0;
    }
    case 0x5382: {  // SCSI_IOCTL_GET_IDLUN
      int* v = static_cast<int*>(arg);
      // Only the low byte of the target is reported, so nst3 gives 67.
      const int target = h.kind == NodeKind::kSg ? h.number : 64 + h.number;
      v[0] = target & 0xFF;
      v[1] = 0;
      return 0;
    }
    case 0x5386:  // SCSI_IOCTL_GET_BUS_NUMBER
      *static_cast<int*>(arg) = 0;
      return 0;
    default:
      break;
  }
  if (!tape) return errno = ENOTTY, -1;
  Transaction t(h.drive);
  Model* m = t.model();
  if (!m) return errno = ENXIO, -1;
  // Whether the handle may write depends only on the access mode chosen at open, which F_SETFL
  // cannot change.
  const bool writable = (h.flags & O_ACCMODE) != O_RDONLY;
  long r;
  switch (request) {
    case MTIOCTOP: {
      const mtop* op = static_cast<const mtop*>(arg);
      // The op code and count from the mtop go to the model together with the node path and
      // whether the handle may write.
      r = m->TapeOp(h.drive, h.path, op->mt_op, op->mt_count, writable);
      break;
    }
    case MTIOCGET:
      r = m->TapeGet(h.drive, arg);
      break;
    case MTIOCPOS:
      r = m->TapePos(h.drive, &static_cast<mtpos*>(arg)->mt_blkno);
      break;
    default:
      return errno = ENOTTY, -1;
  }
  // Model calls return 0 or a negative errno, which becomes -1 with errno set.
  if (r < 0) return errno = static_cast<int>(-r), -1;
  return 0;
}

// sg nodes refuse plain reads with EINVAL, and write-only tape handles get EBADF before the model
// is asked.
ssize_t ReadNode(Handle& h, void* buf, size_t n) {
  if (h.kind == NodeKind::kSg) return errno = EINVAL, -1;
  if ((h.flags & O_ACCMODE) == O_WRONLY) return errno = EBADF, -1;
  Transaction t(h.drive);
  Model* m = t.model();
  if (!m) return errno = ENXIO, -1;
  long r = m->TapeRead(h.drive, h.path, buf, n);
  if (r < 0) return errno = static_cast<int>(-r), -1;
  return r;
}

ssize_t WriteNode(Handle& h, const void* buf, size_t n) {
  if (h.kind == NodeKind::kSg) return errno = EINVAL, -1;
  Transaction t(h.drive);
  Model* m = t.model();
  if (!m) return errno = ENXIO, -1;
  // Unlike ReadNode, a read-only handle is not refused here; whether it may write is passed to
  // TapeWrite, which decides the result.
  long r = m->TapeWrite(h.drive, h.path, (h.flags & O_ACCMODE) != O_RDONLY, buf, n);
  if (r < 0) return errno = static_cast<int>(-r), -1;
  return r;
}

// A return of -2 from OpenNode means the path is not a node; the real function then gets the same
// path, flags and mode.
int OpenCommon(const char* path, int flags, mode_t mode, int (*real)(const char*, int, ...)) {
  int fd = OpenNode(path, flags);
  if (fd != -2) return fd;
  return real(path, flags, mode);
}

mode_t ModeArg(int flags, va_list ap) {
  // The mode argument exists only with O_CREAT or with O_TMPFILE. O_TMPFILE includes the
  // O_DIRECTORY bit, so the full mask is compared and a plain O_DIRECTORY open reads no mode.
  return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? static_cast<mode_t>(va_arg(ap, int)) : 0;
}

// Only the basic fields are converted; timestamps keep whole seconds, and nanoseconds and birth
// time stay zero.
void ToStatx(const struct stat& st, struct statx* sx) {
  std::memset(sx, 0, sizeof *sx);
  sx->stx_mask = STATX_BASIC_STATS;
  sx->stx_blksize = static_cast<std::uint32_t>(st.st_blksize);
  sx->stx_nlink = static_cast<std::uint32_t>(st.st_nlink);
  sx->stx_uid = st.st_uid;
  sx->stx_gid = st.st_gid;
  sx->stx_mode = static_cast<std::uint16_t>(st.st_mode);
  sx->stx_ino = st.st_ino;
  sx->stx_rdev_major = major(st.st_rdev);
  sx->stx_rdev_minor = minor(st.st_rdev);
  sx->stx_dev_major = major(st.st_dev);
  sx->stx_dev_minor = minor(st.st_dev);
  sx->stx_atime.tv_sec = st.st_atim.tv_sec;
  sx->stx_mtime.tv_sec = st.st_mtim.tv_sec;
  sx->stx_ctime.tv_sec = st.st_ctim.tv_sec;
}

// ---- the virtual clock ----

std::uint64_t ToNs(const timespec& t) {
  // Converts a timespec to nanoseconds: {2, 500000000} gives 2500000000.
  return static_cast<std::uint64_t>(t.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(t.tv_nsec);
}

// These are the clocks that the virtual offset moves; any other clock id, such as a CPU-time
// clock, keeps its real value.
bool VirtualClock(clockid_t clk) {
  return clk == CLOCK_REALTIME || clk == CLOCK_MONOTONIC || clk == CLOCK_BOOTTIME || clk == CLOCK_REALTIME_COARSE ||
         clk == CLOCK_MONOTONIC_COARSE || clk == CLOCK_MONOTONIC_RAW;
}

int Now(clockid_t clk, timespec* ts) {
  // The raw system call avoids entering this file's clock_gettime again.
  long r = syscall(SYS_clock_gettime, clk, ts);
  if (r != 0) return -1;
  if (FastTime() && VirtualClock(clk)) {
    // The offset is added and then split again: a real 10.9 s plus an offset of 0.3 s gives tv_sec
    // 11 and tv_nsec 200000000. All six clocks move by the same offset.
    std::uint64_t ns = ToNs(*ts) + VirtualOffsetNanoseconds();
    ts->tv_sec = static_cast<time_t>(ns / 1000000000ull);
    ts->tv_nsec = static_cast<long>(ns % 1000000000ull);
  }
  return 0;
}

}  // namespace

extern "C" {

// ---- open ----
int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = ModeArg(flags, ap);
  va_end(ap);
  // REAL(open) gives the libc `open` that RealSymbol resolves, looked up once per process.
  return OpenCommon(path, flags, mode, REAL(open));
}
int open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = ModeArg(flags, ap);
  va_end(ap);
  return OpenCommon(path, flags, mode, REAL(open64));
}
// The fortified forms take no mode argument and go to the real open or open64 with mode 0.
int __open_2(const char* path, int flags) { return OpenCommon(path, flags, 0, REAL(open)); }
int __open64_2(const char* path, int flags) { return OpenCommon(path, flags, 0, REAL(open64)); }
int openat(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = ModeArg(flags, ap);
  va_end(ap);
  // The node check ignores dirfd, so only an absolute "/dev/..." path is caught here; relative
  // paths go to libc with the dirfd.
  int fd = OpenNode(path, flags);
  if (fd != -2) return fd;
  return REAL(openat)(dirfd, path, flags, mode);
}
int openat64(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = ModeArg(flags, ap);
  va_end(ap);
  int fd = OpenNode(path, flags);
  if (fd != -2) return fd;
  return REAL(openat64)(dirfd, path, flags, mode);
}
// The fortified openat forms go through this file's openat, so node paths are caught for them as
// well.
int __openat_2(int dirfd, const char* path, int flags) { return openat(dirfd, path, flags); }
int __openat64_2(int dirfd, const char* path, int flags) { return openat64(dirfd, path, flags); }

// ---- stat ----
int stat(const char* path, struct stat* st) {
  // Node paths get synthetic stat data; every other path goes to libc unchanged.
  if (StatPath(path, st)) return 0;
  return REAL(stat)(path, st);
}
int stat64(const char* path, struct stat64* st) {
  if (StatPath(path, reinterpret_cast<struct stat*>(st))) return 0;
  return REAL(stat64)(path, st);
}
// lstat answers nodes the same way as stat, because nodes are never symbolic links.
int lstat(const char* path, struct stat* st) {
  if (StatPath(path, st)) return 0;
  return REAL(lstat)(path, st);
}
int lstat64(const char* path, struct stat64* st) {
  if (StatPath(path, reinterpret_cast<struct stat*>(st))) return 0;
  return REAL(lstat64)(path, st);
}
// A node descriptor reports the node's data, not that of the memfd behind it.
int fstat(int fd, struct stat* st) {
  if (StatFd(fd, st)) return 0;
  return REAL(fstat)(fd, st);
}
int fstat64(int fd, struct stat64* st) {
  if (StatFd(fd, reinterpret_cast<struct stat*>(st))) return 0;
  return REAL(fstat64)(fd, st);
}
int fstatat(int dirfd, const char* path, struct stat* st, int flags) {
  // An empty path with AT_EMPTY_PATH asks about dirfd itself, which may be a node descriptor. Any
  // other path is checked as an absolute node path, regardless of dirfd.
  if (path && path[0] == 0 && (flags & AT_EMPTY_PATH) && StatFd(dirfd, st)) return 0;
  if (StatPath(path, st)) return 0;
  return REAL(fstatat)(dirfd, path, st, flags);
}
int fstatat64(int dirfd, const char* path, struct stat64* st, int flags) {
  return fstatat(dirfd, path, reinterpret_cast<struct stat*>(st), flags);
}
int statx(int dirfd, const char* path, int flags, unsigned int mask, struct statx* sx) {
  struct stat st;
  // statx uses the same two cases as fstatat and converts the result; mask is ignored for nodes.
  if ((path && path[0] == 0 && (flags & AT_EMPTY_PATH) && StatFd(dirfd, &st)) || StatPath(path, &st)) {
    ToStatx(st, sx);
    return 0;
  }
  return REAL(statx)(dirfd, path, flags, mask, sx);
}
// The version argument of these legacy stat entry points is dropped before forwarding.
int __xstat(int, const char* path, struct stat* st) { return stat(path, st); }
int __xstat64(int, const char* path, struct stat64* st) { return stat64(path, st); }
int __lxstat(int, const char* path, struct stat* st) { return lstat(path, st); }
int __lxstat64(int, const char* path, struct stat64* st) { return lstat64(path, st); }
int __fxstat(int, int fd, struct stat* st) { return fstat(fd, st); }
int __fxstat64(int, int fd, struct stat64* st) { return fstat64(fd, st); }
int __fxstatat(int, int dirfd, const char* path, struct stat* st, int flags) { return fstatat(dirfd, path, st, flags); }
int __fxstatat64(int, int dirfd, const char* path, struct stat64* st, int flags) {
  return fstatat64(dirfd, path, st, flags);
}
int access(const char* path, int how) {
  struct stat st;
  // An existing node passes every access check, whatever bits `how` holds.
  if (StatPath(path, &st)) return 0;
  return REAL(access)(path, how);
}
int faccessat(int dirfd, const char* path, int how, int flags) {
  struct stat st;
  if (StatPath(path, &st)) return 0;
  return REAL(faccessat)(dirfd, path, how, flags);
}

// ---- descriptors ----
int ioctl(int fd, unsigned long request, ...) {
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  // The counter keeps the lock and the fstat out of every ioctl made by a process that has no node
  // open.
  if (GetRuntime().handle_count.load(std::memory_order_relaxed) != 0) {
    Runtime& rt = GetRuntime();
    std::unique_lock<std::recursive_mutex> lock(rt.mu);
    if (Handle* h = FindHandle(fd)) {
      Handle copy = *h;  // the table may change during the call
      return Ioctl(copy, static_cast<std::uint32_t>(request), arg);
    }
  }
  return REAL(ioctl)(fd, request, arg);
}

// read is routed through ReadNode on a copy of the handle, for the same reason as in ioctl.
ssize_t read(int fd, void* buf, size_t n) {
  if (GetRuntime().handle_count.load(std::memory_order_relaxed) != 0) {
    Runtime& rt = GetRuntime();
    std::unique_lock<std::recursive_mutex> lock(rt.mu);
    if (Handle* h = FindHandle(fd)) {
      Handle copy = *h;
      return ReadNode(copy, buf, n);
    }
  }
  return REAL(read)(fd, buf, n);
}
ssize_t __read_chk(int fd, void* buf, size_t n, size_t) { return read(fd, buf, n); }

ssize_t write(int fd, const void* buf, size_t n) {
  if (GetRuntime().handle_count.load(std::memory_order_relaxed) != 0) {
    Runtime& rt = GetRuntime();
    std::unique_lock<std::recursive_mutex> lock(rt.mu);
    if (Handle* h = FindHandle(fd)) {
      Handle copy = *h;
      return WriteNode(copy, buf, n);
    }
  }
  return REAL(write)(fd, buf, n);
}

static int FcntlCommon(int fd, int cmd, void* arg, int (*real)(int, int, ...)) {
  // Only F_GETFL and F_SETFL are emulated for node descriptors. Other commands, such as F_GETFD or
  // F_DUPFD, act on the memfd itself.
  if ((cmd == F_GETFL || cmd == F_SETFL) && GetRuntime().handle_count.load(std::memory_order_relaxed) != 0) {
    Runtime& rt = GetRuntime();
    std::lock_guard<std::recursive_mutex> lock(rt.mu);
    if (Handle* h = FindHandle(fd)) {
      // F_GETFL returns the stored flags, that is, the access mode plus the status flags kept from
      // open.
      if (cmd == F_GETFL) return h->flags;
      // F_SETFL changes only these status bits, so the access mode survives: setting O_NONBLOCK on
      // an O_RDWR handle stores O_RDWR|O_NONBLOCK.
      const int settable = O_NONBLOCK | O_APPEND | O_ASYNC | O_DIRECT | O_NOATIME;
      h->flags = (h->flags & ~settable) | (static_cast<int>(reinterpret_cast<long>(arg)) & settable);
      return 0;
    }
  }
  return real(fd, cmd, arg);
}
int fcntl(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  // The third argument is always read as a pointer-sized value; for F_SETFL it carries the int
  // flags.
  void* arg = va_arg(ap, void*);
  va_end(ap);
  return FcntlCommon(fd, cmd, arg, REAL(fcntl));
}
int fcntl64(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  static const auto real = Real<int (*)(int, int, ...)>("fcntl64");
  return FcntlCommon(fd, cmd, arg, real);
}

// ---- sleeps and clocks ----
int nanosleep(const timespec* req, timespec* rem) {
  // With FastTime on, the virtual clock moves forward instead of the thread sleeping. Out-of-range
  // fields give EINVAL, and rem is zeroed because the sleep cannot be interrupted.
  if (FastTime() && req) {
    if (req->tv_sec < 0 || req->tv_nsec < 0 || req->tv_nsec >= 1000000000L) return errno = EINVAL, -1;
    AddVirtualNanoseconds(ToNs(*req), true);
    if (rem) *rem = timespec{};
    return 0;
  }
  return REAL(nanosleep)(req, rem);
}
int clock_nanosleep(clockid_t clk, int flags, const timespec* req, timespec* rem) {
  if (FastTime() && req && VirtualClock(clk)) {
    // Following clock_nanosleep's contract, the error number is the return value and errno is not
    // set.
    if (req->tv_nsec < 0 || req->tv_nsec >= 1000000000L) return EINVAL;
    std::uint64_t want = ToNs(*req);
    if (flags & TIMER_ABSTIME) {
      timespec now{};
      Now(clk, &now);
      // An absolute deadline becomes the time left on the virtual clock, with 0 once it has
      // passed: a deadline of 100 s at a current time of 98.5 s advances 1.5 s.
      want = want > ToNs(now) ? want - ToNs(now) : 0;
    }
    AddVirtualNanoseconds(want, true);
    // rem is written only for relative sleeps.
    if (rem && !(flags & TIMER_ABSTIME)) *rem = timespec{};
    return 0;
  }
  return REAL(clock_nanosleep)(clk, flags, req, rem);
}
int usleep(useconds_t us) {
  if (FastTime()) {
    // Microseconds become nanoseconds, so usleep(250) advances 250000 ns.
    AddVirtualNanoseconds(static_cast<std::uint64_t>(us) * 1000ull, true);
    return 0;
  }
  return REAL(usleep)(us);
}
unsigned int sleep(unsigned int s) {
  if (FastTime()) {
    AddVirtualNanoseconds(static_cast<std::uint64_t>(s) * 1000000000ull, true);
    return 0;
  }
  return REAL(sleep)(s);
}
int clock_gettime(clockid_t clk, timespec* ts) {
  // With FastTime off, every clock is real, including the six virtual ones.
  if (!FastTime()) return REAL(clock_gettime)(clk, ts);
  return Now(clk, ts);
}
int gettimeofday(struct timeval* tv, void* tz) {
  if (!FastTime()) {
    static const auto real = Real<int (*)(struct timeval*, void*)>("gettimeofday");
    return real(tv, tz);
  }
  timespec ts{};
  Now(CLOCK_REALTIME, &ts);
  if (tv) {
    tv->tv_sec = ts.tv_sec;
    // The conversion to microseconds truncates: 123456789 ns gives 123456 µs. tz is ignored in
    // fast mode.
    tv->tv_usec = ts.tv_nsec / 1000;
  }
  return 0;
}
time_t time(time_t* out) {
  if (!FastTime()) return REAL(time)(out);
  timespec ts{};
  Now(CLOCK_REALTIME, &ts);
  if (out) *out = ts.tv_sec;
  return ts.tv_sec;
}

}  // extern "C"
