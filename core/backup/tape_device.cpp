// The drive over the Linux SCSI tape driver, the forwarding delegate and the callback.
#include "core/backup/tape_device.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mtio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/common/stop_request.h"

namespace backupmedia {
namespace {

constexpr Common::SourceFile kSource{"core/backup/tape_device", 0xc41defba28f4cfbdULL};

// The driver options set at every open: MT_ST_BOOLEANS with exactly fast end-of-media
// spacing, partition support and SCSI logical block addresses switched on.
constexpr int kDriverOptions = 0x10000c20;
// MTIOCGET general status: end of tape or end of recorded data.
constexpr unsigned long kStatusEndOfTapeOrData = 0x28000000;
// MTIOCGET general status: end of tape (early warning or end of medium) alone.
constexpr unsigned long kStatusEndOfTape = 0x20000000;
constexpr std::uint32_t kMinimumBlock = 32;
constexpr std::uint32_t kMaximumBlock = 0x100000;
constexpr std::uint32_t kPreferredBlock = 0x10000;

Common::Error MakeError(Common::ErrorCode code, const char* function, std::uint32_t line) {
  return Common::Error(code, Common::FileErrorMessage(code), kSource.At(function, line));
}

Common::Error MakeErrnoError(Common::ErrorCode code, const char* function, std::uint32_t line, int err) {
  Common::Error error = MakeError(code, function, line);
  error.AddPosixError(err);
  return error;
}

class OSTapeDrive final : public TapeDrive {
 public:
  OSTapeDrive(const TapeDriveRecord& record, bool writable) : record_(record), writable_(writable) {}
  ~OSTapeDrive() override { Close(); }

  void Open() override;
  void Close() override;
  void SetPartition(std::uint32_t partition) override {
    CallMTIOCTOP(MTSETPART, partition, MakeErrnoTemplate(Common::kErrorFileSeek, "SetPartition", 625));
  }
  void Rewind() override { CallMTIOCTOP(MTREW, 0, MakeErrnoTemplate(Common::kErrorFileSeek, "Rewind", 630)); }
  void SetBlockSize(std::uint32_t size) override {
    CallMTIOCTOP(MTSETBLK, size, MakeErrnoTemplate(Common::kErrorFileSeek, "SetBlockSize", 635));
  }
  std::uint32_t GetPosition() override;
  void SetPosition(std::uint32_t block) override {
    CallMTIOCTOP(MTSEEK, block, MakeErrnoTemplate(Common::kErrorFileSeek, "SetPosition", 640));
  }
  void ForwardSkipFileMarks(std::uint32_t count) override {
    CallMTIOCTOP(MTFSF, count, MakeErrnoTemplate(Common::kErrorFileEnd, "ForwardSkipFileMarks", 645));
  }
  void BackwardSkipFileMarks(std::uint32_t count) override {
    CallMTIOCTOP(MTBSF, count, MakeErrnoTemplate(Common::kErrorFileEnd, "BackwardSkipFileMarks", 650));
  }
  void SeekToEndOfData() override {
    CallMTIOCTOP(MTEOM, 0, MakeErrnoTemplate(Common::kErrorFileSeek, "SeekToEndOfData", 655));
  }
  void FormatPartitions(std::uint32_t count) override {
    CallMTIOCTOP(MTMKPART, count, MakeErrnoTemplate(Common::kErrorFileWrite, "FormatPartitions", 660));
  }
  void WriteFileMarks(std::uint32_t count) override;
  void Eject() override { CallMTIOCTOP(MTOFFL, 0, Common::SuccessError()); }
  std::uint32_t Read(void* buffer, std::uint32_t size, bool& filemark) override;
  std::uint32_t DetectBlockSize(void* buffer, std::uint32_t size, bool& filemark) override;
  std::uint32_t Write(const void* buffer, std::uint32_t size) override;
  void GetBlockLimits(std::uint32_t& minimum, std::uint32_t& maximum, std::uint32_t& preferred) override;
  void IOCTL(file_request* request) override;

 private:
  void GetBlockSize(std::uint32_t& size);
  // The template names the failure; errno is added when the request fails. A success
  // template ignores the failure.
  struct ErrnoTemplate {
    Common::ErrorCode code;
    const char* function;
    std::uint32_t line;
  };
  static ErrnoTemplate MakeErrnoTemplate(Common::ErrorCode code, const char* function, std::uint32_t line) {
    return ErrnoTemplate{code, function, line};
  }
  void CallMTIOCTOP(short operation, std::uint32_t count, const ErrnoTemplate& failure);
  void CallMTIOCTOP(short operation, std::uint32_t count, const Common::Error& ignored);
  // Runs the request; false with errno set when the driver refused it. Sets the not-open
  // failure itself.
  bool RunMTIOCTOP(short operation, std::uint32_t count, bool& ran);
  void Fail(const Common::Error& error) { SetPendingError(error); }

  int descriptor_ = -1;
  TapeDriveRecord record_;
  bool writable_;
};

// Does nothing while an error is pending or the device is already open, so a second Open keeps the
// existing descriptor. The device opens read-write only when the drive was created writable.
void OSTapeDrive::Open() {
  if (HasPendingError() || descriptor_ != -1) return;
  descriptor_ = ::open(record_.devicePath, writable_ ? O_RDWR : O_RDONLY);
  if (descriptor_ == -1) {
    const int err = errno;
    // A missing medium is reported as drive-not-ready; every other open failure is a generic open
    // error. Both keep errno.
    if (err == ENOMEDIUM) Fail(MakeErrnoError(Common::kErrorDriveNotReady, "Open", 585, err));
    else Fail(MakeErrnoError(Common::kErrorFileOpen, "Open", 589, err));
    return;
  }
  // A failure to set the driver options is recorded as an open error. Turning compression off uses
  // the ignoring overload, so a drive that refuses it still opens.
  CallMTIOCTOP(MTSETDRVBUFFER, kDriverOptions, MakeErrnoTemplate(Common::kErrorFileOpen, "Open", 594));
  CallMTIOCTOP(MTCOMPRESSION, 0, Common::SuccessError());
  // Any error from the two settings closes the descriptor again, so a failed Open never leaves the
  // device half-configured.
  if (HasPendingError()) Close();
}

// Close only releases the descriptor. It leaves any pending error in place, so the next call still
// returns early.
void OSTapeDrive::Close() {
  if (descriptor_ == -1) return;
  ::close(descriptor_);
  descriptor_ = -1;
}

// Returns true both on success and when nothing was run: either an error was already pending, or
// the device is closed and this sets the open error itself. Callers therefore test ran before
// reading errno; false means the ioctl ran and failed with errno still set.
bool OSTapeDrive::RunMTIOCTOP(short operation, std::uint32_t count, bool& ran) {
  ran = false;
  if (HasPendingError()) return true;
  if (descriptor_ == -1) {
    Fail(MakeError(Common::kErrorFileOpen, "CallMTIOCTOP", 615));
    return true;
  }
  ran = true;
  mtop request{};
  request.mt_op = operation;
  // The unsigned count is cast to the driver's int field, so a count above INT_MAX arrives
  // negative.
  request.mt_count = static_cast<int>(count);
  Common::StopAtCommandBoundary();
  return ::ioctl(descriptor_, MTIOCTOP, &request) != -1;
}

void OSTapeDrive::CallMTIOCTOP(short operation, std::uint32_t count, const ErrnoTemplate& failure) {
  bool ran = false;
  // Returns on success, and also when the request never ran, because the reason is then already
  // pending or the not-open error was just set.
  if (RunMTIOCTOP(operation, count, ran) || !ran) return;
  Fail(MakeErrnoError(failure.code, failure.function, failure.line, errno));
}

void OSTapeDrive::CallMTIOCTOP(short operation, std::uint32_t count, const Common::Error&) {
  bool ran = false;
  // The result is dropped, so a refused request leaves no error. A closed device still records the
  // not-open failure inside RunMTIOCTOP.
  RunMTIOCTOP(operation, count, ran);
}

void OSTapeDrive::WriteFileMarks(std::uint32_t count) {
  bool ran = false;
  if (RunMTIOCTOP(MTWEOF, count, ran) || !ran) return;
  // errno is saved first because the MTIOCGET below may overwrite it.
  const int err = errno;
  // Only the driver tells the end of the tape from a failed write: ENOSPC, or a failure after
  // which the drive reports the end of the tape. Any other failure is a write error.
  if (err == ENOSPC) {
    Fail(MakeErrnoError(Common::kErrorDiskFull, "WriteFileMarks", 665, err));
    return;
  }
  mtget status{};
  // If the status query itself fails, the case is treated as not end of tape and falls through to
  // a plain write error.
  const bool endOfTape = ::ioctl(descriptor_, MTIOCGET, &status) != -1 &&
                         (static_cast<unsigned long>(status.mt_gstat) & kStatusEndOfTape) != 0;
  if (endOfTape) Fail(MakeErrnoError(Common::kErrorDiskFull, "WriteFileMarks", 666, err));
  else Fail(MakeErrnoError(Common::kErrorFileWrite, "WriteFileMarks", 667, err));
}

// Returns 0xFFFFFFFF for every failure, whether an error was pending, the device is closed or
// MTIOCPOS failed. Only the last case adds errno.
std::uint32_t OSTapeDrive::GetPosition() {
  if (HasPendingError()) return 0xFFFFFFFF;
  if (descriptor_ == -1) {
    Fail(MakeError(Common::kErrorFileOpen, "GetPosition", 674));
    return 0xFFFFFFFF;
  }
  mtpos position{};
  Common::StopAtCommandBoundary();
  if (::ioctl(descriptor_, MTIOCPOS, &position) == -1) {
    Fail(MakeErrnoError(Common::kErrorFileSeek, "GetPosition", 680, errno));
    return 0xFFFFFFFF;
  }
  return static_cast<std::uint32_t>(position.mt_blkno);
}

// filemark is cleared first, so it is false on every path except a zero-length read away from the
// end of the tape or data.
std::uint32_t OSTapeDrive::Read(void* buffer, std::uint32_t size, bool& filemark) {
  filemark = false;
  if (HasPendingError()) return 0;
  if (descriptor_ == -1) {
    Fail(MakeError(Common::kErrorFileOpen, "Read", 693));
    return 0;
  }
  Common::StopAtCommandBoundary();
  const ssize_t count = ::read(descriptor_, buffer, size);
  if (count == -1) {
    Fail(MakeErrnoError(Common::kErrorFileRead, "Read", 699, errno));
    return 0;
  }
  // A zero-byte read is ambiguous. The status bits tell the end of tape or recorded data, reported
  // as a file-end error, from a filemark, which is reported without an error.
  if (count > 0) return static_cast<std::uint32_t>(count);
  mtget status{};
  if (::ioctl(descriptor_, MTIOCGET, &status) == -1) {
    Fail(MakeErrnoError(Common::kErrorFileRead, "Read", 706, errno));
  } else if (static_cast<unsigned long>(status.mt_gstat) & kStatusEndOfTapeOrData) {
    Fail(MakeError(Common::kErrorFileEnd, "Read", 708));
  } else {
    filemark = true;
  }
  return 0;
}

// A failed write returns 0. A short write returns the bytes written but also records disk-full, so
// later calls stop until the error is taken.
std::uint32_t OSTapeDrive::Write(const void* buffer, std::uint32_t size) {
  if (HasPendingError()) return 0;
  if (descriptor_ == -1) {
    Fail(MakeError(Common::kErrorFileOpen, "Write", 720));
    return 0;
  }
  Common::StopAtCommandBoundary();
  const ssize_t count = ::write(descriptor_, buffer, size);
  if (count == -1) {
    const int err = errno;
    // ENOSPC becomes disk-full without errno attached, unlike the other write failures.
    if (err == ENOSPC) Fail(MakeError(Common::kErrorDiskFull, "Write", 727));
    else Fail(MakeErrnoError(Common::kErrorFileWrite, "Write", 729, err));
    return 0;
  }
  if (static_cast<std::uint32_t>(count) < size) Fail(MakeError(Common::kErrorDiskFull, "Write", 733));
  return static_cast<std::uint32_t>(count);
}

// Fills in fixed defaults first. If the device is closed or the status query fails, those defaults
// stand and no error is set.
void OSTapeDrive::GetBlockLimits(std::uint32_t& minimum, std::uint32_t& maximum, std::uint32_t& preferred) {
  if (HasPendingError()) return;
  minimum = kMinimumBlock;
  maximum = kMaximumBlock;
  preferred = kPreferredBlock;
  mtget status{};
  if (descriptor_ == -1 || ::ioctl(descriptor_, MTIOCGET, &status) == -1) return;
  const std::uint32_t current = static_cast<std::uint32_t>(status.mt_dsreg) & 0xFFFFFF;
  // A nonzero current size is clamped into the preferred range. For example, 4096 gives 65536,
  // 131072 stays 131072, and 2097152 gives 1048576. A zero current size keeps 65536.
  if (current != 0) preferred = current < kPreferredBlock ? kPreferredBlock : current > kMaximumBlock ? kMaximumBlock : current;
}

// Leaves size unchanged on every failure path, so callers see their own initial value.
void OSTapeDrive::GetBlockSize(std::uint32_t& size) {
  if (HasPendingError()) return;
  if (descriptor_ == -1) {
    Fail(MakeError(Common::kErrorFileOpen, "GetBlockSize", 760));
    return;
  }
  mtget status{};
  if (::ioctl(descriptor_, MTIOCGET, &status) == -1) {
    Fail(MakeErrnoError(Common::kErrorFileRead, "GetBlockSize", 764, errno));
    return;
  }
  size = static_cast<std::uint32_t>(status.mt_dsreg) & MT_ST_BLKSIZE_MASK;
}

// Switches to variable blocks, rewinds and reads one block. If that read fails, it retries with
// fixed sizes. The block size found is then set on the drive and returned.
std::uint32_t OSTapeDrive::DetectBlockSize(void* buffer, std::uint32_t size, bool& filemark) {
  if (HasPendingError()) return 0;
  SetBlockSize(0);
  Rewind();
  std::uint32_t length = Read(buffer, size, filemark);
  if (HasPendingError()) {
    // A file-end error with nothing read means the tape holds no data, so 0 is returned and the
    // error is kept.
    if (GetPendingError().GetCode() == Common::kErrorFileEnd && length == 0) return 0;
    // Not a variable-block tape, or blocks larger than asked: try fixed sizes downwards.
    for (std::uint32_t s = size; s != 0; s /= 2) {
      // Each attempt clears the previous failure; otherwise SetBlockSize, Rewind and Read would
      // all return at once.
      SetPendingError(Common::SuccessError());
      SetBlockSize(s);
      Rewind();
      length = Read(buffer, s, filemark);
      if (!HasPendingError()) break;
    }
  }
  // A filemark read without an error leaves length 0, which sets variable-block mode again.
  SetBlockSize(length);
  return length;
}

// The request code chooses how the pointer field is used: it receives the record, points at a
// uint32 to fill, or supplies a new record for reopening. Unknown codes go to the base
// file_object.
void OSTapeDrive::IOCTL(file_request* request) {
  auto* drive = static_cast<tape_drive_request*>(request);
  if (request->code == kRequestGetTapeRecord) {
    drive->pointer = &record_;
  } else if (request->code == kRequestEject) {
    Eject();
  } else if (request->code == kRequestGetBlockSize) {
    GetBlockSize(*static_cast<std::uint32_t*>(drive->pointer));
  } else if (request->code == kRequestReopenTapeDrive) {
    // A null record is ignored, so the current descriptor stays open.
    if (drive->pointer == nullptr) return;
    Close();
    // The new record is copied byte for byte, and then Open runs with the writable flag chosen at
    // creation.
    std::memcpy(&record_, drive->pointer, sizeof record_);
    Open();
  } else {
    file_object::IOCTL(request);
  }
}

}  // namespace

TapeDrive::~TapeDrive() = default;

void CreateOSTapeDrive(const TapeDriveRecord& record, std::uint32_t writable, std::unique_ptr<TapeDrive>& drive) {
  // Only the low byte of writable counts. For example, 0x100 creates a read-only drive.
  drive = std::make_unique<OSTapeDrive>(record, (writable & 0xFF) != 0);
}

// Walks the reason chain from the head. The first errno node decides the result: true only if its
// code is EIO. Later errno nodes are not examined.
bool IsPosixIoError(const Common::Error& error) noexcept {
  for (const Common::ErrorNode* node = error.GetHead(); node != nullptr; node = node->reason) {
    if (node->code != Common::kErrorErrno) continue;
    return node->ops->GetNumberProperty(node, "code") == EIO;
  }
  return false;
}

// ---- delegate --------------------------------------------------------------------

TapeDriveDelegate::TapeDriveDelegate(std::shared_ptr<TapeDrive> drive) : drive_(std::move(drive)) { MoveDriveError(); }

TapeDriveDelegate::~TapeDriveDelegate() = default;

// Moves the drive's pending error into the delegate. Called after every forwarded call, and by the
// constructor to pick up an error the drive already holds.
void TapeDriveDelegate::MoveDriveError() noexcept {
  if (!drive_) return;
  SetPendingError(drive_->TakePendingError());
}

// Skips the call while the delegate holds an error, then pulls any new drive error into the
// delegate.
#define BACKUP_FORWARD(call)         \
  do {                               \
    if (HasPendingError()) return;   \
    drive_->call;                    \
    MoveDriveError();                \
  } while (0)

// Like BACKUP_FORWARD, but returns the given failure value when skipped and the drive's result
// otherwise.
#define BACKUP_FORWARD_VALUE(failure, call) \
  do {                                      \
    if (HasPendingError()) return failure;  \
    auto result = drive_->call;             \
    MoveDriveError();                       \
    return result;                          \
  } while (0)

void TapeDriveDelegate::Open() { BACKUP_FORWARD(Open()); }
// Forwards directly, without the pending-error check and without moving any drive error.
void TapeDriveDelegate::Close() { drive_->Close(); }
void TapeDriveDelegate::SetPartition(std::uint32_t partition) { BACKUP_FORWARD(SetPartition(partition)); }
void TapeDriveDelegate::Rewind() { BACKUP_FORWARD(Rewind()); }
void TapeDriveDelegate::SetBlockSize(std::uint32_t size) { BACKUP_FORWARD(SetBlockSize(size)); }
std::uint32_t TapeDriveDelegate::GetPosition() { BACKUP_FORWARD_VALUE(0xFFFFFFFFu, GetPosition()); }
void TapeDriveDelegate::SetPosition(std::uint32_t block) { BACKUP_FORWARD(SetPosition(block)); }
void TapeDriveDelegate::SeekToEndOfData() { BACKUP_FORWARD(SeekToEndOfData()); }
void TapeDriveDelegate::ForwardSkipFileMarks(std::uint32_t count) { BACKUP_FORWARD(ForwardSkipFileMarks(count)); }
void TapeDriveDelegate::BackwardSkipFileMarks(std::uint32_t count) { BACKUP_FORWARD(BackwardSkipFileMarks(count)); }
std::uint32_t TapeDriveDelegate::Read(void* buffer, std::uint32_t size, bool& filemark) {
  filemark = false;
  // filemark is cleared before the macro, so a call skipped for a pending error still reports
  // false.
  BACKUP_FORWARD_VALUE(0u, Read(buffer, size, filemark));
}
std::uint32_t TapeDriveDelegate::DetectBlockSize(void* buffer, std::uint32_t size, bool& filemark) {
  filemark = false;
  BACKUP_FORWARD_VALUE(0u, DetectBlockSize(buffer, size, filemark));
}
void TapeDriveDelegate::FormatPartitions(std::uint32_t count) { BACKUP_FORWARD(FormatPartitions(count)); }
std::uint32_t TapeDriveDelegate::Write(const void* buffer, std::uint32_t size) {
  BACKUP_FORWARD_VALUE(0u, Write(buffer, size));
}
void TapeDriveDelegate::WriteFileMarks(std::uint32_t count) { BACKUP_FORWARD(WriteFileMarks(count)); }
void TapeDriveDelegate::Eject() { BACKUP_FORWARD(Eject()); }
void TapeDriveDelegate::GetBlockLimits(std::uint32_t& minimum, std::uint32_t& maximum, std::uint32_t& preferred) {
  BACKUP_FORWARD(GetBlockLimits(minimum, maximum, preferred));
}
void TapeDriveDelegate::IOCTL(file_request* request) { BACKUP_FORWARD(IOCTL(request)); }

#undef BACKUP_FORWARD
#undef BACKUP_FORWARD_VALUE

// ---- callback --------------------------------------------------------------------

TapeCallback::~TapeCallback() = default;

// Restores every field to its idle value: no direction, the I/O-error kind, a success reason, no
// request, zero numbers and empty texts.
void TapeCallback::Reset() {
  direction = 0;
  kind = kTapeIoError;
  reason.Assign(Common::SuccessError());
  requestFlag = false;
  answer = 0;
  volumeNumber = 0;
  reserved1 = 0;
  reserved2 = 0;
  volumeId = 0;
  archiveId = 0;
  text1.clear();
  text2.clear();
  text3.clear();
  text4.clear();
}

}  // namespace backupmedia
