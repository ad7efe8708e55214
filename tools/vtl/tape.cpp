// The Linux SCSI tape driver's behaviour on /dev/stN and /dev/nstN: open rules, read and write of
// records, the MTIOCTOP operations, MTIOCGET and MTIOCPOS, and what happens at release.
#include <sys/mtio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>

#include "tools/vtl/model.h"

#ifndef MTWEOFI
#define MTWEOFI 35  // in <linux/mtio.h> only, which cannot be included with <sys/mtio.h>
#endif

namespace vtl {
namespace {

// The bits that the GMT_* test macros of <sys/mtio.h> read from mt_gstat; TapeGet builds the
// status word from them.
constexpr std::uint32_t kGmtEof = 0x80000000, kGmtBot = 0x40000000, kGmtEot = 0x20000000, kGmtEod = 0x08000000,
                        kGmtWrProt = 0x04000000, kGmtOnline = 0x01000000, kGmtDrOpen = 0x00040000,
                        kGmtImRepEn = 0x00010000;

// A cartridge that sits in the drive but is not loaded (after MTOFFL or MTUNLOAD) counts as no
// tape, so calls on the medium answer ENOMEDIUM until MTLOAD.
bool HasTape(const Drive& d) { return d.cartridge >= 0 && d.loaded; }

// A loaded cleaning cartridge: the drive answers NOT READY, and the driver treats it as such.
bool Cleaning(const Library& lib, const Drive& d) { return HasTape(d) && lib.cartridges[d.cartridge].Cleaning(); }

// The st driver's long time-out, which it gives a LOAD.
constexpr std::uint32_t kLongTimeoutMs = 14000u * 1000u;

// The zone starts at capacity minus early_warning: for capacity 40000 and early_warning 10000, at
// 30000 used bytes.
bool InEarlyWarning(const Cartridge& c, std::uint64_t used) { return used >= c.capacity - c.early_warning; }

}  // namespace

// Opens are counted per drive, so a second open of either node of the drive is refused with EBUSY
// before anything else is checked. O_NONBLOCK skips every medium check, which lets a probe open a
// drive that holds no tape.
long Model::TapeOpen(int drive, int flags) {
  Drive& d = lib.drives[drive];
  if (d.open_count > 0) return -EBUSY;
  const bool nonblock = flags & O_NONBLOCK;
  if (!nonblock) {
    if (!HasTape(d)) return -ENOMEDIUM;
    if (d.ready_commands_left || (d.ready_at_ms && NowMs() < d.ready_at_ms)) {
      // The driver waits for a becoming-ready drive; the wait costs virtual time only.
      d.ready_commands_left = 0;
      d.ready_at_ms = 0;
    }
    d.pending.reset();  // the driver consumes the unit attention of a new medium
    if (Cleaning(lib, d)) return -EIO;  // still not ready when the driver stops waiting
    const int mode = flags & O_ACCMODE;
    // Only O_RDONLY passes on a write-protected cartridge; O_WRONLY and O_RDWR give EROFS.
    if (mode != O_RDONLY && lib.cartridges[d.cartridge].write_protected) return -EROFS;
  }
  // The count rises only on success; TapeRelease lowers it.
  ++d.open_count;
  return 0;
}

// The open count never drops below zero. Without a tape, only the writing state is dropped.
void Model::TapeRelease(int drive, bool rewinding, bool /*wrote_in_handle*/) {
  Drive& d = lib.drives[drive];
  if (d.open_count > 0) --d.open_count;
  if (!HasTape(d)) {
    d.writing = false;
    return;
  }
  Cartridge& c = lib.cartridges[d.cartridge];
  if (d.writing) {
    // One filemark after the last write, as the driver does at close.
    c.Truncate(d.position);
    c.Append(TapeRecord{0, true, {}});
    ++d.position;
    d.writing = false;
  }
  // The rewinding node returns to BOT and clears the end-of-data and end-of-tape markers. The
  // non-rewinding node keeps all of them for the next open.
  if (rewinding) {
    d.position = 0;
    d.eod_read = false;
    d.eod_reads = 0;
    d.eot_reported = false;
  }
}

// Only the caller's buffer is changed, never the stored record. A flip_byte at or past the
// delivered length changes nothing.
void Model::FlipDelivered(const std::string& node, int drive, std::uint64_t position, char* data, std::uint64_t length) {
  if (const Fault* f = CheckFlip(node, drive, position))
    if (f->flip_byte < length) data[f->flip_byte] = static_cast<char>(~data[f->flip_byte]);
}

long Model::TapeRead(int drive, const std::string& node, void* buf, std::size_t size) {
  Drive& d = lib.drives[drive];
  // The fault check comes before the medium checks, so a scripted fault answers even without a
  // tape.
  if (const Fault* f = CheckFault(node, "read", 0, 0, drive)) return -f->error;
  if (!HasTape(d)) return -ENOMEDIUM;
  if (Cleaning(lib, d)) return -EIO;
  Cartridge& c = lib.cartridges[d.cartridge];
  d.writing = false;
  const std::uint64_t end = c.records.size();
  // At end of data, the first read returns 0 and every later read returns EIO. The counter stops
  // at kEodReadsCounted, and a read of a record or any motion resets it.
  if (d.position >= end) {
    d.eod_read = true;
    const bool again = d.eod_reads > 0;
    if (d.eod_reads < kEodReadsCounted) ++d.eod_reads;
    return again ? -EIO : 0;
  }
  d.eod_reads = 0;
  d.eod_read = false;
  char* out = static_cast<char*>(buf);
  // Variable mode delivers one record per read, whatever the size asked for. A filemark returns 0
  // and is passed. A record longer than the buffer gives ENOMEM, and the position has already
  // moved past it.
  if (d.block_size == 0) {
    const TapeRecord& rec = c.records[d.position];
    ++d.position;
    if (rec.filemark) return 0;
    if (rec.length > size) return -ENOMEM;  // the record is skipped, as the driver does
    // A record whose bytes are empty holds zeros of its length.
    if (rec.bytes.empty()) std::memset(out, 0, rec.length);
    else std::memcpy(out, rec.bytes.data(), rec.length);
    // The position has already moved past the record, hence the minus one.
    FlipDelivered(node, drive, d.position - 1, out, rec.length);
    return static_cast<long>(rec.length);
  }
  // Fixed mode takes whole blocks until the size is filled, a filemark comes, or a record of
  // another length comes. With block 512, a 4096-byte read over three records and a filemark
  // returns 1536 and stops before the filemark.
  const std::uint32_t b = d.block_size;
  if (size % b) return -EINVAL;
  std::size_t done = 0;
  while (done < size && d.position < end) {
    const TapeRecord& rec = c.records[d.position];
    if (rec.filemark) {
      if (done == 0) {
        ++d.position;
        return 0;
      }
      break;  // the next read returns 0 and passes the filemark
    }
    if (rec.length != b) {
      if (done == 0) {
        ++d.position;
        return -EIO;
      }
      break;
    }
    if (rec.bytes.empty()) std::memset(out + done, 0, b);
    else std::memcpy(out + done, rec.bytes.data(), b);
    FlipDelivered(node, drive, d.position, out + done, b);
    done += b;
    ++d.position;
  }
  return static_cast<long>(done);
}

long Model::TapeWrite(int drive, const std::string& node, bool writable, const void* buf, std::size_t size) {
  Drive& d = lib.drives[drive];
  // The open mode is checked before faults and the medium, so a read-only descriptor always gets
  // EBADF.
  if (!writable) return -EBADF;
  if (const Fault* f = CheckFault(node, "write", 0, 0, drive)) return -f->error;
  if (!HasTape(d)) return -ENOMEDIUM;
  if (Cleaning(lib, d)) return -EIO;
  Cartridge& c = lib.cartridges[d.cartridge];
  if (c.write_protected) return -EROFS;
  // An empty write changes nothing, even after end of tape was reported.
  if (size == 0) return 0;
  const char* in = static_cast<const char*>(buf);
  const std::uint32_t b = d.block_size;
  if (b == 0 && (size > d.max_block || size < d.min_block)) return -EINVAL;
  if (b != 0 && size % b) return -EINVAL;
  // Once end of tape is reported, every write fails until MTREW, MTOFFL or MTUNLOAD clears it.
  if (d.eot_reported) return -ENOSPC;
  if (c.Worm() && !c.WormWritableAt(d.position)) return -EIO;
  d.eod_read = false;
  d.eod_reads = 0;
  // Writing in the middle of the tape discards everything after the position.
  c.Truncate(d.position);
  std::uint64_t used = c.UsedBytes(d.position);
  const std::uint64_t warning = c.capacity - c.early_warning;
  if (b == 0) {
    // A variable record is refused whole when the tape is already in the zone or the record would
    // pass capacity. A record that crosses into the zone is accepted, and only the next write
    // fails.
    if (used >= warning || used + size > c.capacity) {
      d.eot_reported = true;
      return -ENOSPC;
    }
    c.Append(TapeRecord{static_cast<std::uint32_t>(size), false, std::string(in, size)});
    ++d.position;
    d.writing = true;
    if (used + size >= warning) d.eot_reported = true;  // the next write fails
    return static_cast<long>(size);
  }
  const std::size_t blocks = size / b;
  // For example, with capacity 40000, the zone at 30000, block 4096 and 24576 bytes used,
  // (30000-24576)/4096 = 1. A two-block write then stores one block, returns 4096 and reports end
  // of tape.
  std::size_t fits = used >= warning ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>((warning - used) / b, blocks));
  for (std::size_t k = 0; k < fits; ++k) {
    c.Append(TapeRecord{b, false, std::string(in + k * b, b)});
    ++d.position;
  }
  if (fits) d.writing = true;
  if (fits < blocks) {
    d.eot_reported = true;
    return fits ? static_cast<long>(fits * b) : -ENOSPC;
  }
  return static_cast<long>(size);
}

long Model::TapeOp(int drive, const std::string& node, short op, int count, bool writable) {
  Drive& d = lib.drives[drive];
  if (const Fault* f = CheckFault(node, "mtop", op, 0, drive)) {
    // The driver ends the writing state before it sends WRITE FILEMARKS, so a failed one is
    // not followed by the filemark it adds after a write.
    if (op == MTWEOF || op == MTWEOFI) d.writing = false;
    return -f->error;
  }
  // These operations need no medium.
  switch (op) {
    case MTSETDRVBUFFER:
      if (d.require_root_for_drvbuffer && geteuid() != 0) return -EPERM;
      return 0;
    case MTNOP:
    case MTCOMPRESSION:
    case MTLOCK:
    case MTUNLOCK:
    case MTRETEN:
    case MTRESET:
      return 0;
    case MTSETBLK:
      // Zero selects variable mode; any other size must lie within the drive's block limits.
      if (count < 0) return -EINVAL;
      if (count != 0 && (static_cast<std::uint32_t>(count) < d.min_block || static_cast<std::uint32_t>(count) > d.max_block))
        return -EINVAL;
      d.block_size = static_cast<std::uint32_t>(count);
      return 0;
    case MTSETDENSITY: {
      // Zero or any code in the drive's density list is accepted; nothing is stored.
      for (const auto& den : d.densities)
        if (den.code == count || count == 0) return 0;
      return -EINVAL;
    }
    case MTLOAD:
      // LOAD without IMMED: the call returns when the drive is ready.
      if (d.cartridge < 0) return -ENOMEDIUM;
      return LoadAndWait(d, kLongTimeoutMs) ? 0 : -EIO;
    default:
      break;
  }
  // Everything below needs a loaded, non-cleaning tape.
  if (!HasTape(d)) return -ENOMEDIUM;
  if (Cleaning(lib, d)) return -EIO;
  Cartridge& c = lib.cartridges[d.cartridge];
  // After a write, these operations first write the filemark the driver adds itself.
  if (d.writing && (op == MTREW || op == MTOFFL || op == MTUNLOAD || op == MTSEEK || op == MTBSF || op == MTBSFM)) {
    c.Truncate(d.position);
    c.Append(TapeRecord{0, true, {}});
    ++d.position;
    // The count rises by one so that the spacing also passes back over the filemark just added.
    // After "x" is written at 3, MTBSF 1 adds a filemark at 4 and lands at 2.
    if (op == MTBSF || op == MTBSFM) ++count;
  }
  // MTSETPART keeps the writing state. Every other operation ends it, so no automatic filemark
  // follows.
  if (op != MTSETPART) d.writing = false;
  d.eod_read = false;
  d.eod_reads = 0;
  const std::uint64_t end = c.records.size();
  // filemarks holds the filemark positions in ascending order. On b0 b1 FM b3 FM b5 (filemarks 2
  // and 4) at position 0, n=1 finds 2 and lands at 3.
  auto space_filemarks_forward = [&](int n) -> long {
    // Past the n-th filemark ahead; at end of data the tape stays there and the call fails.
    auto it = std::lower_bound(c.filemarks.begin(), c.filemarks.end(), d.position);
    if (static_cast<std::size_t>(c.filemarks.end() - it) < static_cast<std::size_t>(n)) {
      d.position = end;
      d.eod_read = true;
      return -EIO;
    }
    d.position = *(it + (n - 1)) + 1;
    return 0;
  };
  // From position 6, n=1 steps to the filemark at 4 and stands on it; asking for more filemarks
  // than lie behind ends at BOT.
  auto space_filemarks_backward = [&](int n) -> long {
    // To the BOT side of the n-th filemark behind; at BOT the call fails.
    auto it = std::lower_bound(c.filemarks.begin(), c.filemarks.end(), d.position);
    if (static_cast<std::size_t>(it - c.filemarks.begin()) < static_cast<std::size_t>(n)) {
      d.position = 0;
      return -EIO;
    }
    d.position = *(it - n);
    return 0;
  };
  switch (op) {
    case MTREW:
      d.position = 0;
      d.eot_reported = false;
      return 0;
    // The cartridge stays in the drive, unloaded, until MTLOAD.
    case MTOFFL:
    case MTUNLOAD:
      if (d.prevent_removal) return -EIO;
      d.position = 0;
      d.eot_reported = false;
      d.loaded = false;
      return 0;
    case MTFSF:
      if (count <= 0) return count == 0 ? 0 : -EINVAL;
      return space_filemarks_forward(count);
    // This ends on the BOT side of the filemark: from 0, MTFSFM 1 spaces to 3, then backs up to 2.
    case MTFSFM: {
      if (count <= 0) return count == 0 ? 0 : -EINVAL;
      long r = space_filemarks_forward(count);
      if (r == 0) --d.position;
      return r;
    }
    case MTBSF:
      if (count <= 0) return count == 0 ? 0 : -EINVAL;
      return space_filemarks_backward(count);
    case MTBSFM: {
      if (count <= 0) return count == 0 ? 0 : -EINVAL;
      long r = space_filemarks_backward(count);
      if (r == 0) ++d.position;
      return r;
    }
    // A filemark stops the spacing after it has been passed. From 1, MTFSR 2 ends at 3 with EIO. A
    // negative count moves nothing and returns 0.
    case MTFSR:
      for (int k = 0; k < count; ++k) {
        if (d.position >= end) return d.eod_read = true, -EIO;
        bool fm = c.records[d.position].filemark;
        ++d.position;
        if (fm) return -EIO;
      }
      return 0;
    // Backward record spacing stops before a filemark without crossing it.
    case MTBSR:
      for (int k = 0; k < count; ++k) {
        if (d.position == 0) return -EIO;
        if (c.records[d.position - 1].filemark) return -EIO;
        --d.position;
      }
      return 0;
    case MTWEOF:
    case MTWEOFI:
      if (!writable) return -EBADF;
      if (c.write_protected) return -EROFS;
      if (count < 0) return -EINVAL;
      // Filemarks are still written in the early-warning zone; only a position past capacity
      // refuses them. A count of 0 writes and truncates nothing.
      if (c.UsedBytes(d.position) > c.capacity) return -ENOSPC;
      if (count > 0 && c.Worm() && !c.WormWritableAt(d.position)) return -EIO;
      if (count > 0) c.Truncate(d.position);
      for (int k = 0; k < count; ++k) {
        c.Append(TapeRecord{0, true, {}});
        ++d.position;
      }
      return 0;
    case MTEOM:
      d.position = end;
      d.eod_read = true;
      return 0;
    // Positions count filemarks as objects. The end of data itself is a valid target; past it, the
    // tape stops at the end and the call fails.
    case MTSEEK:
      if (count < 0) return -EINVAL;
      if (static_cast<std::uint64_t>(count) > end) {
        d.position = end;
        d.eod_read = true;
        return -EIO;
      }
      d.position = static_cast<std::uint64_t>(count);
      return 0;
    case MTERASE:
      if (!writable) return -EBADF;
      if (c.write_protected) return -EROFS;
      if (c.Worm()) return -EIO;
      c.Truncate(d.position);
      return 0;
    case MTSETPART:
      return count == 0 ? 0 : -EIO;
    // Only a single partition can be made, and making it empties the whole tape.
    case MTMKPART:
      if (!writable) return -EBADF;
      if (count != 0 || c.Worm()) return -EIO;
      d.position = 0;
      c.Truncate(0);
      return 0;
    default:
      return -EINVAL;
  }
}

long Model::TapeGet(int drive, void* out) {
  Drive& d = lib.drives[drive];
  mtget g{};
  g.mt_type = MT_ISSCSI2;
  // With no tape, the drive shows DR_OPEN. A cleaning cartridge shows neither DR_OPEN nor ONLINE,
  // and both counters are -1.
  if (!HasTape(d) || Cleaning(lib, d)) {
    g.mt_dsreg = d.block_size & MT_ST_BLKSIZE_MASK;
    g.mt_gstat = HasTape(d) ? kGmtImRepEn : kGmtDrOpen | kGmtImRepEn;  // not ready, yet not empty
    g.mt_fileno = -1;
    g.mt_blkno = -1;
    std::memcpy(out, &g, sizeof g);
    return 0;
  }
  const Cartridge& c = lib.cartridges[d.cartridge];
  g.mt_dsreg = (static_cast<long>(c.density) << MT_ST_DENSITY_SHIFT) | (d.block_size & MT_ST_BLKSIZE_MASK);
  std::uint32_t gstat = kGmtOnline | kGmtImRepEn;
  if (d.position == 0) gstat |= kGmtBot;
  // EOF is set when the object just before the position is a filemark.
  if (d.position > 0 && d.position <= c.records.size() && c.records[d.position - 1].filemark) gstat |= kGmtEof;
  if (d.eod_read || (d.writing && d.position == c.records.size())) gstat |= kGmtEod;
  if (d.eot_reported || InEarlyWarning(c, c.UsedBytes(d.position))) gstat |= kGmtEot;
  if (c.write_protected) gstat |= kGmtWrProt;
  g.mt_gstat = static_cast<long>(gstat);
  // mt_fileno counts the filemarks before the position, and mt_blkno counts from the object after
  // the last of them. With filemarks at 2 and 4 and the position at 3, the result is file 1, block
  // 0.
  auto it = std::lower_bound(c.filemarks.begin(), c.filemarks.end(), d.position);
  g.mt_fileno = static_cast<int>(it - c.filemarks.begin());
  std::uint64_t file_start = it == c.filemarks.begin() ? 0 : *(it - 1) + 1;
  g.mt_blkno = static_cast<int>(d.position - file_start);
  std::memcpy(out, &g, sizeof g);
  return 0;
}

// The position is the logical object number, filemarks included.
long Model::TapePos(int drive, long* position) {
  Drive& d = lib.drives[drive];
  if (!HasTape(d)) return -ENOMEDIUM;
  if (Cleaning(lib, d)) return -EIO;
  *position = static_cast<long>(d.position);
  return 0;
}

}  // namespace vtl
