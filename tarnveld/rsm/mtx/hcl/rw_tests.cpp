#include "tarnveld/rsm/mtx/hcl/rw_tests.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <ostream>
#include <vector>

#include "core/backup/tape_device.h"
#include "core/backup/tape_reader.h"
#include "core/backup/tape_writer.h"
#include "core/common/random.h"
#include "core/common/stop_request.h"
#include "tarnveld/rsm/mtx/hcl/cartridge_kind.h"
#include "tarnveld/rsm/mtx/hcl/options.h"
#include "tarnveld/rsm/mtx/hcl/section_steps.h"
#include "tarnveld/rsm/scsi/include/commands/erase.h"
#include "tarnveld/rsm/scsi/include/commands_factory.h"
#include "tarnveld/rsm/scsi/include/computer.h"

namespace Hcl {
namespace {

constexpr std::uint32_t kTransferChunk = 131072;
constexpr std::uint32_t kBasicBlockCount = 1024;
constexpr std::uint64_t kFirstBlockSize = 16384;
constexpr std::uint64_t kFirstMaximumBlockSize = 131072;
constexpr std::uint64_t kLaterMaximumBlockSize = 1048576;
constexpr std::uint32_t kFastEraseTimeoutSeconds = 300;
constexpr Common::ErrorCode kEndOfTape = 0x40004;

// A pending error of the drive fails the test with the error's text alone.
void CheckDrive(backupmedia::TapeDrive& drive) {
  if (!drive.HasPendingError()) return;
  const Common::Error error = drive.TakePendingError();
  FatalError fatal;
  fatal << error;
  throw fatal;
}

[[noreturn]] void FailWithText(const Common::Error& error) {
  FatalError fatal;
  fatal << error;
  throw fatal;
}

[[noreturn]] void FailEmpty() { throw FatalError(); }

// The pass writes the pattern again and again, so archive offset o holds pattern[o % size].
// Returns the archive offset of the first differing byte, or `offset + count` when all match.
std::uint64_t FirstDifference(const std::vector<std::uint8_t>& pattern, std::uint64_t offset,
                              const std::uint8_t* data, std::uint64_t count) {
  std::uint64_t done = 0;
  while (done < count) {
    const std::uint64_t at = (offset + done) % pattern.size();
    const std::uint64_t run = std::min<std::uint64_t>(count - done, pattern.size() - at);
    if (std::memcmp(data + done, pattern.data() + at, run) != 0) {
      for (std::uint64_t i = 0; i < run; ++i)
        if (data[done + i] != pattern[at + i]) return offset + done + i;
    }
    done += run;
  }
  return offset + count;
}

// Leaves the drive in the block size a data test found it in: the size in force when the
// test first opens the drive (0: variable-block mode) is set again by the section's last step,
// or when the keeper goes on a path that left the section early. Later runs and the backup
// software that uses the drive next take their block size from that mode.
class BlockSizeKeeper {
 public:
  // `unrestored`: the run's sizes left behind by refusals (TestRunner::unrestoredBlockSizes).
  BlockSizeKeeper(const Scsi::DeviceIdentifier& id, std::map<Scsi::DeviceIdentifier, std::uint32_t>& unrestored)
      : id_(id), unrestored_(unrestored) {}
  BlockSizeKeeper(const BlockSizeKeeper&) = delete;
  BlockSizeKeeper& operator=(const BlockSizeKeeper&) = delete;

  // Takes the size from the open drive the first time it is asked; a failed question leaves
  // the drive's pending error as it was and nothing to restore.
  void Remember(backupmedia::TapeDrive& drive) {
    if (known_ || drive.HasPendingError()) return;
    const auto unrestored = unrestored_.find(id_);
    if (unrestored != unrestored_.end()) {
      size_ = unrestored->second;
      known_ = true;
      return;
    }
    backupmedia::tape_drive_request request;
    request.code = backupmedia::kRequestGetBlockSize;
    request.pointer = &size_;
    drive.IOCTL(&request);
    if (drive.HasPendingError()) {
      drive.TakePendingError();
      return;
    }
    known_ = true;
  }

  // The section's last step, once its drive objects are closed: a drive that refuses the size
  // fails the section with its error (the drive is left changed).
  void Restore() {
    if (!known_) return;
    known_ = false;
    const Common::Error error = SetBack();
    if (error.Failed()) FailWithText(error);
  }

  // A section that failed before its last step: the test's drive objects are gone by now (a
  // tape drive opens once at a time), and the section has already failed. Also when the run was
  // stopped: the stop passes on once the size is back.
  ~BlockSizeKeeper() {
    if (known_) SetBack();
  }

 private:
  // Its commands go through after a stop request: the size is put back before the run stops,
  // and nothing throws out of the destructor.
  Common::Error SetBack() {
    const Common::CleanupCommands cleanup;
    const std::shared_ptr<backupmedia::TapeDrive> drive = OpenTapeDrive(id_);
    drive->Open();
    drive->SetBlockSize(size_);
    const Common::Error error = drive->HasPendingError() ? drive->TakePendingError() : Common::SuccessError();
    drive->Close();
    if (error.Failed())
      unrestored_[id_] = size_;
    else
      unrestored_.erase(id_);
    return error;
  }

  const Scsi::DeviceIdentifier& id_;
  std::map<Scsi::DeviceIdentifier, std::uint32_t>& unrestored_;
  bool known_ = false;
  std::uint32_t size_ = 0;
};

}  // namespace

std::uint64_t BytesPerSecond(std::uint64_t bytes, std::chrono::steady_clock::time_point start,
                             std::chrono::steady_clock::time_point end) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count();
  const float milliseconds = elapsed < 1 ? 1.0f : static_cast<float>(static_cast<std::uint64_t>(elapsed));
  const float speed = static_cast<float>(bytes) / milliseconds * 1000.0f;
  if (!(speed < 18446744073709551616.0f)) return UINT64_MAX;
  return static_cast<std::uint64_t>(speed);
}

std::vector<ReadWritePass> ReadWritePasses(std::uint32_t preferred, std::uint32_t maximum) {
  std::vector<ReadWritePass> passes{{kFirstBlockSize, kFirstMaximumBlockSize}};
  if (preferred != kFirstBlockSize) {
    passes.push_back({preferred, kLaterMaximumBlockSize});
    if (maximum != preferred) passes.push_back({maximum, kLaterMaximumBlockSize});
  } else if (maximum != kFirstBlockSize) {
    passes.push_back({maximum, kLaterMaximumBlockSize});
  }
  return passes;
}

std::shared_ptr<backupmedia::TapeDrive> OpenTapeDrive(const Scsi::DeviceIdentifier& drive) {
  backupmedia::TapeDriveRecord record;
  record.kind = 135;
  const std::string path = Common::Utf16ToUtf8(drive.path);
  std::memcpy(record.devicePath, path.data(), std::min<std::size_t>(path.size(), 255));
  record.flag = 1;
  std::unique_ptr<backupmedia::TapeDrive> created;
  backupmedia::CreateOSTapeDrive(record, 1, created);
  return std::shared_ptr<backupmedia::TapeDrive>(std::move(created));
}

void FastErase(const Scsi::DeviceIdentifier& drive) {
  std::shared_ptr<Scsi::Device> device;
  {
    const std::unique_ptr<Scsi::Computer> computer = Scsi::CreateComputer();
    device = computer->GetDevice(drive);
  }
  const std::unique_ptr<Scsi::Commands::Erase> erase = Scsi::GetCommandsFactory().CreateErase();
  erase->SetLong(false);
  erase->SetImmediate(false);
  erase->SetMethod(0);
  // Whether the drive performed the erase is not looked at.
  erase->Execute(*device, kFastEraseTimeoutSeconds).reset();
}

void TestBasicOperations(const TestRunner& runner, const std::string& name, const Scsi::DeviceIdentifier& id,
                         const std::string& whySpared) {
  BlockSizeKeeper blockSize(id, runner.unrestoredBlockSizes);
  RunSection(name, "Basic operations with tape.", false, [&] {
    if (SkipForSparedTape(whySpared)) return;
    const std::shared_ptr<backupmedia::TapeDrive> drive = OpenTapeDrive(id);
    Info(CurrentSection) << "Rewinding tape." << std::endl;
    drive->Open();
    blockSize.Remember(*drive);
    drive->SetPartition(0);
    drive->Rewind();
    CheckDrive(*drive);
    drive->Close();

    Info(CurrentSection) << "Trying to perform fast erase of tape." << std::endl;
    FastErase(id);
    drive->Open();

    Info(CurrentSection) << "Rewinding tape." << std::endl;
    drive->SetPartition(0);
    drive->Rewind();
    CheckDrive(*drive);

    Info(CurrentSection) << "Detecting block bounds." << std::endl;
    std::uint32_t minimum = 0, maximum = 0, preferred = 0;
    drive->GetBlockLimits(minimum, maximum, preferred);
    CheckDrive(*drive);
    drive->SetBlockSize(preferred);
    CheckDrive(*drive);

    Info(CurrentSection) << "Writing some data." << std::endl;
    const std::vector<std::uint8_t> zeros(preferred);
    std::uint32_t blocks = 0;
    bool endOfTape = false;
    while (blocks < kBasicBlockCount) {
      const std::uint32_t written = drive->Write(zeros.data(), preferred);
      if (drive->HasPendingError()) {
        const Common::Error error = drive->TakePendingError();
        if (error.GetCode() != kEndOfTape) FailWithText(error);
        endOfTape = true;
        break;
      }
      if (written != preferred) FailEmpty();
      ++blocks;
    }
    if (!endOfTape) {
      Info(CurrentSection) << "Writing filemark." << std::endl;
      drive->WriteFileMarks(1);
      if (drive->HasPendingError()) {
        const Common::Error error = drive->TakePendingError();
        if (error.GetCode() != kEndOfTape) FailWithText(error);
      }
    }

    Info(CurrentSection) << "Rewinding tape." << std::endl;
    drive->Rewind();
    CheckDrive(*drive);

    Info(CurrentSection) << "Moving forward to next filemark." << std::endl;
    drive->ForwardSkipFileMarks(1);
    CheckDrive(*drive);
    if (drive->GetPosition() != blocks + 1) FailEmpty();

    Info(CurrentSection) << "Moving backward to previous filemark." << std::endl;
    drive->BackwardSkipFileMarks(1);
    CheckDrive(*drive);
    if (drive->GetPosition() != blocks) FailEmpty();
    drive->Close();
    blockSize.Restore();
  });
}

void TestReadWrite(const Scsi::DeviceIdentifier& id, std::uint64_t dataSize, std::uint64_t blockSize,
                   std::uint64_t maximumBlockSize) {
  const std::shared_ptr<backupmedia::TapeDrive> drive = OpenTapeDrive(id);
  Info(CurrentSection) << "Rewinding tape." << std::endl;
  drive->Open();
  drive->Rewind();
  drive->Close();
  CheckDrive(*drive);

  Info(CurrentSection) << "Trying to perform fast erase of tape." << std::endl;
  FastErase(id);
  drive->Open();
  CheckDrive(*drive);

  Info(CurrentSection) << "Rewinding tape." << std::endl;
  drive->Rewind();  // a failure stays pending and surfaces through the writer

  Info(CurrentSection) << "Writing data with block size " << FormatSize(blockSize) << std::endl;
  const std::uint32_t limits[2] = {static_cast<std::uint32_t>(maximumBlockSize), static_cast<std::uint32_t>(blockSize)};
  Common::Error error;
  std::unique_ptr<backupmedia::TapeArchiveWriter> writer =
      backupmedia::CreateTapeArchiveWriter(drive, nullptr, 1, error, limits);
  if (!writer) FailWithText(error);

  std::vector<std::uint8_t> pattern(kTransferChunk);
  Common::GenerateRandom(pattern.data(), kTransferChunk, false);
  auto start = std::chrono::steady_clock::now();
  // Each write continues the pattern where the last one stopped, so the archive is the
  // pattern repeated whatever counts the writer reports.
  std::uint64_t handed = 0;  // taken by the writer
  while (handed < dataSize) {
    const std::uint64_t at = handed % kTransferChunk;
    std::uint64_t count = 0;
    writer->Write(pattern.data() + at, std::min<std::uint64_t>(dataSize - handed, kTransferChunk - at), count);
    handed += count;
    if (writer->HasPendingError() || count == 0) break;
  }
  bool endOfTape = false;
  error = writer->TakePendingError();
  if (error.GetCode() == kEndOfTape) {
    endOfTape = true;
  } else if (error.Failed()) {
    FailWithText(error);
  } else {
    if (handed != dataSize) FailEmpty();
    writer->Flush();
    error = writer->TakePendingError();
    if (error.GetCode() == kEndOfTape) endOfTape = true;
    else if (error.Failed()) FailWithText(error);
  }
  auto end = std::chrono::steady_clock::now();
  // At the end of the tape, what the writer still holds never reached it.
  const std::uint64_t written = endOfTape ? handed - std::min<std::uint64_t>(handed, writer->GetCachedBytes()) : handed;
  const std::uint64_t average = BytesPerSecond(written, start, end);
  Info(CurrentSection) << "Bytes written: " << FormatSize(written) << std::endl;
  // A drive or adapter that refuses the pass's block size gets smaller blocks from the
  // writer; the pass then does not show that the asked size works.
  const std::uint32_t used = writer->GetLastBlockSize();
  if (used != 0 && used < blockSize) {
    Warn(CurrentSection) << "The drive did not accept blocks of " << FormatSize(blockSize)
                         << "; the data was written in blocks of " << FormatSize(used) << "." << std::endl;
  }
  Info(CurrentSection) << "Average speed: " << FormatSize(average) << "/sec" << std::endl;
  writer.reset();
  if (endOfTape) {
    Warn(CurrentSection) << "End of tape reached. Please specify size of data less than size of tape and repeat tests."
                         << std::endl;
    return;
  }

  Info(CurrentSection) << "Rewinding tape." << std::endl;
  drive->Rewind();
  Info(CurrentSection) << "Reading data." << std::endl;
  std::unique_ptr<backupmedia::TapeArchiveReader> reader =
      backupmedia::CreateTapeArchiveReader(drive, nullptr, error, nullptr);
  if (!reader) FailWithText(error);

  start = std::chrono::steady_clock::now();
  std::vector<std::uint8_t> buffer(kTransferChunk);
  std::uint64_t read = 0;
  while (read < dataSize) {
    std::uint64_t count = 0;
    reader->Read(buffer.data(), std::min<std::uint64_t>(dataSize - read, kTransferChunk), count);
    if (reader->HasPendingError() || count == 0) break;
    const std::uint64_t differs = FirstDifference(pattern, read, buffer.data(), count);
    if (differs != read + count) {
      FatalError fatal;
      fatal << "The data read back differs from the data written at byte "
            << std::to_string(differs).c_str() << ".";
      throw fatal;
    }
    read += count;
  }
  end = std::chrono::steady_clock::now();
  if (reader->HasPendingError()) FailWithText(reader->TakePendingError());
  if (read != dataSize) FailEmpty();
  const std::uint64_t speed = BytesPerSecond(dataSize, start, end);
  reader.reset();
  Info(CurrentSection) << "Read speed: " << FormatSize(speed) << "/sec" << std::endl;
  drive->Close();
}

void TestReadingWriting(const TestRunner& runner, const std::string& name, const Scsi::DeviceIdentifier& id,
                        std::uint64_t dataSize, const std::string& whySpared) {
  BlockSizeKeeper blockSize(id, runner.unrestoredBlockSizes);
  RunSection(name, "Reading/writing.", false, [&] {
    if (SkipForSparedTape(whySpared)) return;
    std::uint32_t minimum = 0, maximum = 0, preferred = 0;
    {
      const std::shared_ptr<backupmedia::TapeDrive> drive = OpenTapeDrive(id);
      drive->Open();
      CheckDrive(*drive);
      blockSize.Remember(*drive);
      drive->GetBlockLimits(minimum, maximum, preferred);
    }
    for (const ReadWritePass& pass : ReadWritePasses(preferred, maximum))
      TestReadWrite(id, dataSize, pass.blockSize, pass.maximumBlockSize);
    blockSize.Restore();
  });
}

}  // namespace Hcl
