#pragma once
// The data tests of a tape drive, run through the Linux tape driver: positioning, fixed
// blocks and filemarks on a short tape, and writing and reading back an archive in several
// block sizes with the speeds achieved.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/backup/tape_device.h"
#include "tarnveld/rsm/mtx/hcl/test_runner.h"
#include "tarnveld/rsm/scsi/include/command_buffer.h"

namespace Hcl {

// Block size and maximum block size of one read/write pass.
struct ReadWritePass {
  std::uint64_t blockSize;
  std::uint64_t maximumBlockSize;
};
// The passes for a drive's preferred and maximum block sizes: 16k first, then the preferred
// and the maximum size where they differ from what already ran.
std::vector<ReadWritePass> ReadWritePasses(std::uint32_t preferred, std::uint32_t maximum);

// Bytes per second over the time between two readings of the monotonic clock, in whole
// milliseconds of at least 1, in single precision, truncated; the largest value when too large.
std::uint64_t BytesPerSecond(std::uint64_t bytes, std::chrono::steady_clock::time_point start,
                             std::chrono::steady_clock::time_point end);

// A closed, writable tape drive over the identifier's device node. Never fails.
std::shared_ptr<backupmedia::TapeDrive> OpenTapeDrive(const Scsi::DeviceIdentifier& drive);

// A short ERASE through the SCSI layer; whether the drive performed it is not looked at.
void FastErase(const Scsi::DeviceIdentifier& drive);

// One pass: writes `dataSize` bytes as an archive in `blockSize` blocks, reads them back and
// compares them, printing the speeds. Runs inside its caller's section and fails by throwing.
void TestReadWrite(const Scsi::DeviceIdentifier& drive, std::uint64_t dataSize, std::uint64_t blockSize,
                   std::uint64_t maximumBlockSize);

// Both sections are skipped with a warning that gives `whySpared` when it is not empty (see
// SkipForSparedTape), before any command reaches the drive.

// Section "Basic operations with tape." (critical): fixed blocks, a filemark and spacing.
void TestBasicOperations(const TestRunner& runner, const std::string& name, const Scsi::DeviceIdentifier& drive,
                         const std::string& whySpared);

// Section "Reading/writing." (critical): one pass per block size the drive offers.
void TestReadingWriting(const TestRunner& runner, const std::string& name, const Scsi::DeviceIdentifier& drive,
                        std::uint64_t dataSize, const std::string& whySpared);

}  // namespace Hcl
