/*
 * Exercises the drive over the SCSI tape driver against a virtual tape library, which each test
 * loads from a JSON description, and also the delegate and the tape callback. The fixture gives
 * every test a closed, writable drive on /dev/st0. Tests shape tape contents, cartridges and
 * injected errno faults through vtl calls before they drive the interface. Failures are checked
 * through the sticky pending error: its code, the origin recorded in its head node and its chained
 * errno reason. A counting double stands in for a drive when checking how the delegate forwards
 * calls and moves errors.
 */
#include "core/backup/tape_device.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "tools/vtl/vtl.h"

namespace backupmedia {
namespace {

// One drive at st and sg index 0 with the first cartridge already loaded, plus a spare cartridge;
// other tests add small cartridges so they reach the end of the tape after a few blocks.
constexpr const char* kLibrary = R"({
  "name": "tape device test",
  "drives": [{"st": 0, "sg": 0, "vendor": "VIRTUAL", "product": "ULTRIUM-6", "revision": "0106",
              "serial": "VDEV000001", "densities": ["LTO-6"]}],
  "cartridges": [{"barcode": "DEV001L6", "drive": 0, "loaded": true},
                 {"barcode": "DEV002L6"}]
})";

// The location in the head node tells which failure path in the drive produced the error; an error
// with no head gives 0, so the expectation fails instead of dereferencing null.
std::uint32_t Line(const Common::Error& error) { return error.GetHead() ? error.GetHead()->location.line : 0; }

TapeDriveRecord Record(const char* path) {
  TapeDriveRecord record;
  record.kind = 135;
  // The record starts zeroed and at most 255 bytes are copied into the 356-byte field, so the path
  // always stays NUL-terminated.
  std::strncpy(record.devicePath, path, 255);
  record.flag = 1;
  return record;
}

class TapeDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fastTime_.emplace();
    vtl::LoadLibraryText(kLibrary, "tape device test");
    // A low byte of 1 asks for read-write access; the drive stays closed until a test calls Open,
    // and some tests leave it closed on purpose.
    CreateOSTapeDrive(Record("/dev/st0"), 1, drive_);
  }
  void TearDown() override {
    // Reset first, so the drive is destroyed while the virtual library it talks to is still
    // loaded.
    drive_.reset();
    vtl::UnloadLibrary();
  }
  std::unique_ptr<TapeDrive> drive_;
  std::optional<vtl::FastTimeScope> fastTime_;
};

TEST_F(TapeDeviceTest, FilemarkAndEndOfData) {
  // One 100-byte data block, then one filemark; the third read below runs past both into blank
  // tape.
  vtl::SetTapeContents("DEV001L6", {{false, std::string(100, 'a')}, {true, ""}});
  drive_->Open();
  ASSERT_FALSE(drive_->HasPendingError());
  EXPECT_TRUE(vtl::DriveOpen(0));
  std::vector<char> buffer(4096);
  bool filemark = true;
  EXPECT_EQ(drive_->Read(buffer.data(), 4096, filemark), 100u);
  EXPECT_FALSE(filemark);
  EXPECT_EQ(drive_->Read(buffer.data(), 4096, filemark), 0u);
  EXPECT_TRUE(filemark);
  EXPECT_FALSE(drive_->HasPendingError());
  EXPECT_EQ(drive_->GetPosition(), 2u);  // the filemark counts as a block
  // Past the last filemark there is no data, so the read gives 0 with filemark false and leaves
  // kErrorFileEnd with no errno reason under it.
  EXPECT_EQ(drive_->Read(buffer.data(), 4096, filemark), 0u);
  EXPECT_FALSE(filemark);
  const Common::Error error = drive_->TakePendingError();
  EXPECT_EQ(error.GetCode(), Common::kErrorFileEnd);
  EXPECT_EQ(Line(error), 708u);
  EXPECT_EQ(error.GetHead()->reason, nullptr);
}

TEST_F(TapeDeviceTest, ClosedDriveFailsOnceAndStaysQuiet) {
  std::vector<char> buffer(16);
  bool filemark = true;
  // The drive was never opened: the read fails with kErrorFileOpen and clears filemark.
  EXPECT_EQ(drive_->Read(buffer.data(), 16, filemark), 0u);
  EXPECT_FALSE(filemark);
  EXPECT_EQ(drive_->GetPendingError().GetCode(), Common::kErrorFileOpen);
  EXPECT_EQ(Line(drive_->GetPendingError()), 693u);
  // Sticky: nothing reaches the device, the failure value comes back.
  EXPECT_EQ(drive_->GetPosition(), 0xFFFFFFFFu);
  EXPECT_EQ(Line(drive_->GetPendingError()), 693u);
  // Once the error is taken, each later call runs its own open check again, and Eject and
  // GetPosition fail at origins distinct from Read's.
  drive_->TakePendingError();
  drive_->Eject();
  EXPECT_EQ(Line(drive_->TakePendingError()), 615u);
  EXPECT_EQ(drive_->GetPosition(), 0xFFFFFFFFu);
  EXPECT_EQ(Line(drive_->TakePendingError()), 674u);
}

TEST_F(TapeDeviceTest, OpenWithoutTapeIsNotReady) {
  // With no cartridge the open fails as not ready, keeps the underlying cause as a reason, and
  // leaves the device closed.
  vtl::RemoveCartridge("DEV001L6");
  drive_->Open();
  const Common::Error error = drive_->TakePendingError();
  EXPECT_EQ(error.GetCode(), Common::kErrorDriveNotReady);
  EXPECT_EQ(Line(error), 585u);
  EXPECT_TRUE(error.GetHead()->reason != nullptr);
  EXPECT_FALSE(vtl::DriveOpen(0));
}

TEST_F(TapeDeviceTest, WriteFailures) {
  drive_->Open();
  // Variable-block mode, so each 64 KiB write is a single block.
  drive_->SetBlockSize(0);
  std::vector<char> data(65536, 'x');
  {
    SCOPED_TRACE("EIO");
    // An injected EIO is a plain write error that keeps EIO as its reason, which IsPosixIoError
    // finds.
    vtl::AddFault(R"({"on": "write", "errno": "EIO"})");
    EXPECT_EQ(drive_->Write(data.data(), 65536), 0u);
    const Common::Error error = drive_->TakePendingError();
    EXPECT_EQ(error.GetCode(), Common::kErrorFileWrite);
    EXPECT_EQ(Line(error), 729u);
    EXPECT_TRUE(IsPosixIoError(error));
  }
  {
    SCOPED_TRACE("ENOSPC");
    // ENOSPC is taken as the end of the tape instead, and its reason is not EIO.
    vtl::AddFault(R"({"on": "write", "errno": "ENOSPC"})");
    EXPECT_EQ(drive_->Write(data.data(), 65536), 0u);
    const Common::Error error = drive_->TakePendingError();
    EXPECT_EQ(error.GetCode(), Common::kErrorDiskFull);
    EXPECT_EQ(Line(error), 727u);
    EXPECT_FALSE(IsPosixIoError(error));
  }
  vtl::ClearFaults();
  EXPECT_EQ(drive_->Write(data.data(), 65536), 65536u);
  EXPECT_FALSE(drive_->HasPendingError());
}

TEST_F(TapeDeviceTest, ShortWriteAtTheEndOfTheTapeReportsTheCount) {
  vtl::AddCartridge(R"({"barcode": "SMALL1L6", "capacity": 1048576, "early_warning": 1024})");
  vtl::LoadCartridge(0, "SMALL1L6");
  drive_->Open();
  drive_->SetBlockSize(1024);
  std::vector<char> data(2 << 20, 'y');
  const std::uint32_t written = drive_->Write(data.data(), 2 << 20);
  // With fixed 1024-byte blocks the 2 MiB write stops at the early warning: 1048576 - 1024 =
  // 1047552 bytes, or 1023 blocks. That count is returned together with kErrorDiskFull, not 0.
  EXPECT_EQ(written, 1048576u - 1024u);
  const Common::Error error = drive_->TakePendingError();
  EXPECT_EQ(error.GetCode(), Common::kErrorDiskFull);
  EXPECT_EQ(Line(error), 733u);
}

// A failed filemark write is the end of the tape only where the driver says so: ENOSPC, or a
// failure after which the drive reports the end of the tape. Anything else is a write error.
// Either way the driver's errno comes along as the only reason, so that callers can tell an
// I/O error (EIO) from the rest.
TEST_F(TapeDeviceTest, FilemarkFailures) {
  // 256 KiB tapes whose early warning starts after three blocks of 64 KiB.
  const struct {
    const char* name;
    int blocks;        // blocks of 64 KiB written before the filemark
    bool toEndOfData;  // spaced to the end of data (the drive reports it) first
    const char* errnoName;
    int err;
    Common::ErrorCode code;
  } cases[] = {
      {"ENOSPC mid-tape", 1, false, "ENOSPC", ENOSPC, Common::kErrorDiskFull},
      {"EIO mid-tape", 1, false, "EIO", EIO, Common::kErrorFileWrite},
      {"EIO at the beginning of the tape", 0, false, "EIO", EIO, Common::kErrorFileWrite},
      {"EIO at the end of data before the early warning", 2, true, "EIO", EIO, Common::kErrorFileWrite},
      {"EACCES mid-tape", 1, false, "EACCES", EACCES, Common::kErrorFileWrite},
      {"EIO in the early-warning zone", 3, false, "EIO", EIO, Common::kErrorDiskFull},
  };
  std::vector<char> block(65536, 'f');
  int number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh cartridge per case, FMK001L6 through FMK006L6, so blocks written by one case never
    // carry into the next.
    const std::string barcode = "FMK00" + std::to_string(++number) + "L6";
    vtl::AddCartridge(R"({"barcode": ")" + barcode + R"(", "capacity": 262144, "early_warning": 65536})");
    vtl::LoadCartridge(0, barcode);
    drive_->Open();
    drive_->SetBlockSize(0);
    for (int i = 0; i < c.blocks; ++i) EXPECT_EQ(drive_->Write(block.data(), 65536), 65536u);
    // Spacing to the end of data makes the drive report it; after two blocks this is still before
    // the early warning, so EIO stays a write error.
    if (c.toEndOfData) drive_->SeekToEndOfData();
    ASSERT_FALSE(drive_->HasPendingError());
    // Arms an errno fault on one MTIOCTOP operation code, the one the filemark write issues, so
    // only WriteFileMarks fails.
    vtl::AddFault(std::string(R"({"on": "mtop", "mt_op": 5, "errno": ")") + c.errnoName + R"("})");
    drive_->WriteFileMarks(1);
    // Cleared at once, so Close and the next case run without the fault.
    vtl::ClearFaults();
    const Common::Error error = drive_->TakePendingError();
    EXPECT_EQ(error.GetCode(), c.code);
    ASSERT_NE(error.GetHead(), nullptr);
    const Common::ErrorNode* reason = error.GetHead()->reason;
    ASSERT_NE(reason, nullptr) << "the errno is kept";
    EXPECT_EQ(reason->code, Common::kErrorErrno);
    EXPECT_EQ(reason->ops->GetNumberProperty(reason, "code"), static_cast<std::uint64_t>(c.err));
    EXPECT_EQ(reason->reason, nullptr) << "the errno is the only reason";
    EXPECT_EQ(IsPosixIoError(error), c.err == EIO);
    // No filemark reached the tape.
    EXPECT_EQ(vtl::TapeContents(barcode).size(), static_cast<std::size_t>(c.blocks));
    drive_->Close();
  }
}

TEST_F(TapeDeviceTest, BlockLimitsFollowTheCurrentBlockSize) {
  drive_->Open();
  const struct {
    std::uint32_t current, preferred;
  } cases[] = {{0, 65536}, {512, 65536}, {262144, 262144}, {2097152, 1048576}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.current);
    drive_->SetBlockSize(c.current);
    std::uint32_t minimum = 0, maximum = 0, preferred = 0;
    drive_->GetBlockLimits(minimum, maximum, preferred);
    EXPECT_EQ(minimum, 32u);
    EXPECT_EQ(maximum, 1048576u);
    EXPECT_EQ(preferred, c.preferred);
    EXPECT_FALSE(drive_->HasPendingError());
  }
}

TEST_F(TapeDeviceTest, DetectBlockSize) {
  std::vector<char> buffer(1 << 20);
  bool filemark = false;
  {
    SCOPED_TRACE("blank tape");
    drive_->Open();
    vtl::ClearCommandLog();
    EXPECT_EQ(drive_->DetectBlockSize(buffer.data(), 1 << 20, filemark), 0u);
    EXPECT_EQ(drive_->TakePendingError().GetCode(), Common::kErrorFileEnd);
    EXPECT_EQ(vtl::DriveBlockSize(0), 0u);  // no fixed sizes were tried
  }
  {
    SCOPED_TRACE("32 KiB blocks");
    vtl::SetTapeContents("DEV001L6", {{false, std::string(32768, 'b')}, {false, std::string(32768, 'c')}});
    // Reading the first 32 KiB block puts the drive into fixed 32768-byte mode, and that size is
    // returned.
    EXPECT_EQ(drive_->DetectBlockSize(buffer.data(), 1 << 20, filemark), 32768u);
    EXPECT_FALSE(drive_->HasPendingError());
    EXPECT_EQ(vtl::DriveBlockSize(0), 32768u);
  }
  {
    SCOPED_TRACE("blocks larger than the buffer: fixed sizes downwards");
    vtl::SetTapeContents("DEV001L6", {{false, std::string(4096, 'd')}});
    // The 4096-byte block can't be read whole into a 2048-byte buffer; detection returns 0 and
    // leaves a failure pending.
    EXPECT_EQ(drive_->DetectBlockSize(buffer.data(), 2048, filemark), 0u);
    EXPECT_TRUE(drive_->TakePendingError().Failed());
  }
}

TEST_F(TapeDeviceTest, PositioningFailuresCarryTheirCodes) {
  drive_->Open();
  vtl::SetTapeContents("DEV001L6", {{false, std::string(512, 'e')}});
  // The only block is data with no filemark after it, so skipping one filemark runs into the end
  // of data: kErrorFileEnd with an EIO reason.
  drive_->ForwardSkipFileMarks(1);
  Common::Error error = drive_->TakePendingError();
  EXPECT_EQ(error.GetCode(), Common::kErrorFileEnd);
  EXPECT_EQ(Line(error), 645u);
  EXPECT_TRUE(IsPosixIoError(error));
  // Block 100 lies past the data and gives kErrorFileSeek; block 1, just past the single data
  // block, is reachable and reads back as 1.
  drive_->SetPosition(100);
  error = drive_->TakePendingError();
  EXPECT_EQ(error.GetCode(), Common::kErrorFileSeek);
  EXPECT_EQ(Line(error), 640u);
  drive_->SetPosition(1);
  EXPECT_EQ(drive_->GetPosition(), 1u);
  EXPECT_FALSE(drive_->HasPendingError());
}

TEST_F(TapeDeviceTest, EjectIgnoresAFailingUnload) {
  drive_->Open();
  // The failing unload is swallowed, and a second Eject without the fault leaves the drive
  // unloaded.
  vtl::AddFault(R"({"on": "mtop", "mt_op": 7, "errno": "EIO"})");
  drive_->Eject();
  EXPECT_FALSE(drive_->HasPendingError());
  vtl::ClearFaults();
  drive_->Eject();
  EXPECT_FALSE(drive_->HasPendingError());
  EXPECT_FALSE(vtl::DriveLoaded(0));
}

TEST_F(TapeDeviceTest, TheBlockSizeInForceIsAControlRequest) {
  tape_drive_request get;
  get.code = kRequestGetBlockSize;
  std::uint32_t size = 7;
  get.pointer = &size;
  // On a closed drive the request fails with kErrorFileOpen and size keeps the 7 it was given.
  drive_->IOCTL(&get);
  EXPECT_EQ(drive_->TakePendingError().GetCode(), Common::kErrorFileOpen) << "a closed drive";
  EXPECT_EQ(size, 7u);

  drive_->Open();
  // Fixed, variable (0) and a middle size: the request answers whatever SetBlockSize last put in
  // force.
  for (std::uint32_t current : {1048576u, 0u, 262144u}) {
    SCOPED_TRACE(current);
    drive_->SetBlockSize(current);
    drive_->IOCTL(&get);
    EXPECT_FALSE(drive_->HasPendingError());
    EXPECT_EQ(size, current);
  }
}

TEST_F(TapeDeviceTest, ControlRequests) {
  tape_drive_request get;
  get.code = kRequestGetTapeRecord;
  drive_->SetPendingError(Common::Error(Common::kErrorFileRead, Common::SourceFile{"t", 0}.At("t", 1)));
  // kRequestGetTapeRecord is not held back by a pending error; the record pointer is still filled
  // in.
  drive_->IOCTL(&get);  // answered while an error is pending
  ASSERT_NE(get.pointer, nullptr);
  EXPECT_STREQ(static_cast<TapeDriveRecord*>(get.pointer)->devicePath, "/dev/st0");
  drive_->TakePendingError();

  tape_drive_request reopen;
  reopen.code = kRequestReopenTapeDrive;
  // A null record leaves the drive as it is; a record reopens the drive on that node, which then
  // stays open without an error.
  drive_->IOCTL(&reopen);  // null: nothing happens
  EXPECT_FALSE(drive_->HasPendingError());
  EXPECT_FALSE(vtl::DriveOpen(0));
  TapeDriveRecord other = Record("/dev/st0");
  reopen.pointer = &other;
  drive_->IOCTL(&reopen);
  EXPECT_FALSE(drive_->HasPendingError());
  EXPECT_TRUE(vtl::DriveOpen(0));

  // An unknown code fails with kErrorNotSupported.
  file_request unknown{FileRequestCode("ABCD")};
  drive_->IOCTL(&unknown);
  EXPECT_EQ(drive_->TakePendingError().GetCode(), Common::kErrorNotSupported);
}

// A drive double that records the calls reaching it.
class CountingDrive : public TapeDrive {
 public:
  void Open() override { ++calls; }
  // Counted apart from the other calls, so a Close that reaches the drive while an error is
  // pending shows up here.
  void Close() override { ++closes; }
  void SetPartition(std::uint32_t) override { ++calls; }
  void Rewind() override { ++calls; }
  void SetBlockSize(std::uint32_t) override { ++calls; }
  std::uint32_t GetPosition() override {
    ++calls;
    return 7;
  }
  void SetPosition(std::uint32_t) override {
    ++calls;
    // The only failing method, so the move of a fresh error from the drive onto the delegate can
    // be observed.
    SetPendingError(Common::Error(Common::kErrorFileSeek, Common::SourceFile{"t", 0}.At("t", 2)));
  }
  void SeekToEndOfData() override { ++calls; }
  void ForwardSkipFileMarks(std::uint32_t) override { ++calls; }
  void BackwardSkipFileMarks(std::uint32_t) override { ++calls; }
  std::uint32_t Read(void*, std::uint32_t size, bool& filemark) override {
    ++calls;
    filemark = true;
    return size;
  }
  std::uint32_t DetectBlockSize(void*, std::uint32_t, bool&) override { return ++calls, 0; }
  void FormatPartitions(std::uint32_t) override { ++calls; }
  std::uint32_t Write(const void*, std::uint32_t size) override { return ++calls, size; }
  void WriteFileMarks(std::uint32_t) override { ++calls; }
  void Eject() override { ++calls; }
  void GetBlockLimits(std::uint32_t&, std::uint32_t&, std::uint32_t&) override { ++calls; }
  int calls = 0;
  int closes = 0;
};

TEST(TapeDriveDelegateTest, ErrorsMoveOntoTheDelegate) {
  auto drive = std::make_shared<CountingDrive>();
  // An error already pending on the held drive is moved to the delegate when the delegate is
  // constructed.
  drive->SetPendingError(Common::Error(Common::kErrorFileRead, Common::SourceFile{"t", 0}.At("t", 1)));
  TapeDriveDelegate delegate(drive);
  EXPECT_EQ(delegate.GetPendingError().GetCode(), Common::kErrorFileRead);
  EXPECT_FALSE(drive->HasPendingError());

  char buffer[8];
  bool filemark = true;
  // While the delegate holds an error nothing is forwarded: Read gives 0 and clears filemark,
  // GetPosition gives the failure value, and calls stays 0.
  EXPECT_EQ(delegate.Read(buffer, 8, filemark), 0u);
  EXPECT_FALSE(filemark);
  EXPECT_EQ(delegate.GetPosition(), 0xFFFFFFFFu);
  EXPECT_EQ(drive->calls, 0);
  delegate.Close();  // also while an error is pending
  EXPECT_EQ(drive->closes, 1);
  EXPECT_EQ(delegate.GetPendingError().GetCode(), Common::kErrorFileRead);

  delegate.TakePendingError();
  // Once the error is taken, calls pass through; the failure of SetPosition lands on the delegate
  // and leaves the drive without an error.
  EXPECT_EQ(delegate.GetPosition(), 7u);
  delegate.SetPosition(3);
  EXPECT_EQ(delegate.GetPendingError().GetCode(), Common::kErrorFileSeek);
  EXPECT_FALSE(drive->HasPendingError());
  drive->Rewind();  // a later success on the drive itself does not clear the delegate
  EXPECT_EQ(delegate.GetPendingError().GetCode(), Common::kErrorFileSeek);
}

TEST(TapeCallbackTest, ResetClearsTheRequest) {
  struct Recorder : TapeCallback {
    void Invoke() override {}
  } callback;
  callback.direction = 1;
  callback.kind = kTapeNextVolume;
  callback.reason = Common::Error(Common::kErrorCanceled, Common::SourceFile{"t", 0}.At("t", 1));
  callback.requestFlag = true;
  callback.answer = 3;
  // Every numeric field, the reserved ones too, is set to a non-zero value, so the sum checked
  // below is 0 only if Reset clears each of them.
  callback.volumeNumber = callback.reserved1 = callback.reserved2 = callback.archiveId = 9;
  callback.volumeId = 9;
  callback.text1 = callback.text2 = callback.text3 = callback.text4 = u"x";
  callback.Reset();
  EXPECT_EQ(callback.direction, 0u);
  EXPECT_EQ(callback.kind, static_cast<std::uint32_t>(kTapeIoError));
  EXPECT_FALSE(callback.reason.Failed());
  EXPECT_FALSE(callback.requestFlag);
  EXPECT_EQ(callback.answer + callback.volumeNumber + callback.reserved1 + callback.reserved2 + callback.archiveId +
                callback.volumeId,
            0u);
  EXPECT_TRUE(callback.text1.empty() && callback.text2.empty() && callback.text3.empty() && callback.text4.empty());
}

}  // namespace
}  // namespace backupmedia
