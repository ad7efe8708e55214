// The data tests of a tape drive on the virtual library: passes per block size, the end of
// the tape, basic operations on a short tape, data that comes back different, and a stop of
// the run in the middle of a section.
#include "tarnveld/rsm/mtx/hcl/rw_tests.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/common/random.h"
#include "core/common/stop_request.h"
#include "tarnveld/rsm/mtx/hcl/options.h"
#include "tarnveld/rsm/mtx/hcl/section_steps.h"
#include "tarnveld/rsm/mtx/hcl/tee_test_support.h"
#include "tools/vtl/vtl.h"

namespace Hcl {
namespace {

constexpr std::uint64_t kMiB = 1048576;

// One drive /dev/st0 with a loaded tape of `capacity` bytes (0: the default).
std::string Library(std::uint64_t capacity, const std::string& faults = "") {
  return R"({"drives": [{"st": 0, "sg": 1, "serial": "VRW0000001"}],
             "cartridges": [{"barcode": "RW0001L6", "drive": 0, "loaded": true)" +
         (capacity ? ", \"capacity\": " + std::to_string(capacity) : std::string()) + R"(}],
             "faults": [)" + faults + "]}";
}

class RwTestsTest : public Testing::TeeFixture {
 protected:
  void Load(const std::string& library) {
    vtl::LoadLibraryText(library);
    fastTime_.emplace();
    id_.path = u"/dev/st0";
  }
  void TearDown() override {
    vtl::ClearFaults();
    vtl::UnloadLibrary();
    TeeFixture::TearDown();
  }

  // The section's lines after its title, verdict included; speeds and the detail lines of an
  // error's text are masked.
  template <typename Test>
  std::string Run(const char* title, Test&& test) {
    const std::size_t start = Captured().size();
    test();
    std::string text = Captured().substr(start);
    const std::string heading = std::string("[ TEST   ] ") + title + "\n";
    const std::size_t at = text.find(heading);
    if (at == std::string::npos) return "no section: " + text;
    text = text.substr(at + heading.size());
    static const std::regex kSpeed("speed: [^\n]*/sec");
    static const std::regex kDetail("\n\\|[^\n]*");
    return std::regex_replace(std::regex_replace(text, kSpeed, "speed: #/sec"), kDetail, "");
  }
  std::string ReadingWriting(std::uint64_t dataSize) {
    return Run("Reading/writing.", [&] { TestReadingWriting(runner_, "DRIVE", id_, dataSize, ""); });
  }
  std::string BasicOperations() {
    return Run("Basic operations with tape.", [&] { TestBasicOperations(runner_, "DRIVE", id_, ""); });
  }

  // The lines of one pass that wrote and read `written` bytes (as FormatSize shows them).
  static std::string Pass(const char* blockSize, const char* written) {
    return std::string(
               "[ INFO   ] Rewinding tape.\n"
               "[ INFO   ] Trying to perform fast erase of tape.\n"
               "[ INFO   ] Rewinding tape.\n"
               "[ INFO   ] Writing data with block size ") +
           blockSize + "\n[ INFO   ] Bytes written: " + written +
           "\n"
           "[ INFO   ] Average speed: #/sec\n"
           "[ INFO   ] Rewinding tape.\n"
           "[ INFO   ] Reading data.\n"
           "[ INFO   ] Read speed: #/sec\n";
  }

  TestRunner runner_;
  Scsi::DeviceIdentifier id_;
  std::optional<vtl::FastTimeScope> fastTime_;
};

TEST(ReadWritePassesTest, SixteenKFirstThenThePreferredAndTheMaximumSizeWhereTheyDiffer) {
  struct Case {
    std::uint32_t preferred, maximum;
    std::vector<std::uint64_t> blockSizes;
  } cases[] = {
      {65536, 1048576, {16384, 65536, 1048576}},
      {16384, 1048576, {16384, 1048576}},
      {16384, 16384, {16384}},
      {1048576, 1048576, {16384, 1048576}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.preferred) + "/" + std::to_string(c.maximum));
    const std::vector<ReadWritePass> passes = ReadWritePasses(c.preferred, c.maximum);
    ASSERT_EQ(passes.size(), c.blockSizes.size());
    for (std::size_t i = 0; i < passes.size(); ++i) {
      EXPECT_EQ(passes[i].blockSize, c.blockSizes[i]);
      EXPECT_EQ(passes[i].maximumBlockSize, i == 0 ? 131072u : 1048576u);
    }
  }
}

TEST(ReadWriteSpeedTest, ComesFromAtLeastOneMillisecondAndSaturates) {
  using std::chrono::milliseconds;
  const std::chrono::steady_clock::time_point start{std::chrono::seconds(100)};
  struct Case {
    std::uint64_t bytes;
    std::chrono::steady_clock::time_point end;
    std::uint64_t speed;
  } cases[] = {
      {1000, start + milliseconds(500), 2000},
      {65536, start + milliseconds(1), 65536000},
      {65536, start, 65536000},                        // no time passed: counted as 1 ms
      {65536, start + std::chrono::microseconds(999), 65536000},
      {65536, start - milliseconds(5), 65536000},      // never negative
      {UINT64_MAX, start, UINT64_MAX},                 // too large for 64 bits: the largest value
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.bytes) + " in " +
                 std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(c.end - start).count()) + " us");
    EXPECT_EQ(BytesPerSecond(c.bytes, start, c.end), c.speed);
  }
}

TEST_F(RwTestsTest, ThreePassesInVariableModeReadTheArchiveBackWhole) {
  Load(Library(0));
  EXPECT_EQ(ReadingWriting(2 * kMiB + 1000),
            Pass("16k", "2.00095M") + Pass("64k", "2.00095M") + Pass("1M", "2.00095M") + "[ PASSED ] \n");
  EXPECT_FALSE(HasErrors);
  EXPECT_FALSE(vtl::DriveOpen(0));
  // The last pass's archive is on the tape in 1 MiB blocks.
  const std::vector<vtl::TapeObject> tape = vtl::TapeContents("RW0001L6");
  ASSERT_GE(tape.size(), 4u);
  EXPECT_EQ(tape[0].data.size(), kMiB);
  EXPECT_TRUE(tape.back().filemark);
  ExpectSameTextEverywhere();
}

TEST_F(RwTestsTest, ADriveInFixedOneMebibyteBlocksRunsTwoPasses) {
  Load(Library(0));
  {
    const std::shared_ptr<backupmedia::TapeDrive> drive = OpenTapeDrive(id_);
    drive->Open();
    drive->SetBlockSize(1048576);
    ASSERT_FALSE(drive->HasPendingError());
  }
  EXPECT_EQ(ReadingWriting(kMiB), Pass("16k", "1M") + Pass("1M", "1M") + "[ PASSED ] \n");
}

TEST_F(RwTestsTest, TheDataTestsLeaveTheDriveInTheBlockSizeTheyFoundItIn) {
  struct Case {
    const char* what;
    std::string faults;
    bool basic;          // basic operations, else reading/writing
    const char* ending;  // how the section ends
  };
  const std::string writeFails = R"({"node": "/dev/st0", "on": "write", "nth": 3, "errno": "EIO"})";
  const Case cases[] = {
      {"reading/writing", "", false, "[ PASSED ] \n"},
      {"reading/writing fails", writeFails, false, "[ FAILED ] \n"},
      {"basic operations", "", true, "[ PASSED ] \n"},
      {"basic operations fail", writeFails, true, "[ FAILED ] \n"},
  };
  for (const Case& c : cases) {
    for (const std::uint32_t before : {0u, 262144u, 1048576u}) {
      SCOPED_TRACE(std::string(c.what) + ", block size " + std::to_string(before));
      Load(Library(0));
      {
        const std::shared_ptr<backupmedia::TapeDrive> drive = OpenTapeDrive(id_);
        drive->Open();
        drive->SetBlockSize(before);
        ASSERT_FALSE(drive->HasPendingError());
      }
      if (!c.faults.empty()) vtl::AddFault(c.faults);
      const std::string text = c.basic ? BasicOperations() : ReadingWriting(kMiB);
      EXPECT_TRUE(text.ends_with(c.ending)) << text;
      EXPECT_EQ(vtl::DriveBlockSize(0), before);
      EXPECT_FALSE(vtl::DriveOpen(0));
      vtl::ClearFaults();
    }
  }
}

// A size the drive refused to take back is kept for the rest of that run only: a new run (a new
// runner in the same process) takes the size it finds the drive in, and leaves it so.
TEST_F(RwTestsTest, ASizeLeftUnrestoredBelongsToItsRun) {
  // MTSETBLK: the basic test's own size, then its restore of variable mode (refused).
  Load(Library(0, R"({"on": "mtop", "mt_op": 20, "nth": 2, "times": 1, "errno": "EIO"})"));
  EXPECT_TRUE(BasicOperations().ends_with("[ FAILED ] \n"));
  ASSERT_NE(vtl::DriveBlockSize(0), 0u);
  runner_ = TestRunner{};
  {
    const std::shared_ptr<backupmedia::TapeDrive> drive = OpenTapeDrive(id_);
    drive->Open();
    drive->SetBlockSize(262144);
    ASSERT_FALSE(drive->HasPendingError());
  }
  EXPECT_TRUE(BasicOperations().ends_with("[ PASSED ] \n"));
  EXPECT_EQ(vtl::DriveBlockSize(0), 262144u);
}

TEST_F(RwTestsTest, TheEndOfTheTapeInAPassWarnsAndTheNextPassStillRuns) {
  Load(Library(3 * kMiB));
  const std::string text = ReadingWriting(8 * kMiB);
  const std::regex endOfTapePass(
      "\\[ INFO   \\] Rewinding tape\\.\n"
      "\\[ INFO   \\] Trying to perform fast erase of tape\\.\n"
      "\\[ INFO   \\] Rewinding tape\\.\n"
      "\\[ INFO   \\] Writing data with block size (16k|64k|1M)\n"
      "\\[ INFO   \\] Bytes written: [0-9.]+[kM]\n"
      "\\[ INFO   \\] Average speed: #/sec\n"
      "\\[ WARN   \\] End of tape reached\\. Please specify size of data less than size of tape and repeat tests\\.\n");
  const auto passes = std::distance(std::sregex_iterator(text.begin(), text.end(), endOfTapePass), std::sregex_iterator());
  EXPECT_EQ(passes, 3) << text;
  EXPECT_EQ(text.find("Reading data."), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("[ PASSED ] \n")) << text;
  EXPECT_EQ(Results["DRIVE"], kResultWarnings);
  EXPECT_FALSE(HasErrors);
}

// The figures at the end of the tape count the bytes that reached it, never what the writer
// still held: no pass reports more than the tape holds, and the last pass reports the archive
// data its blocks hold on the tape (all but the 32-byte volume header).
TEST_F(RwTestsTest, AtTheEndOfTheTapeTheBytesWrittenAreTheBytesOnTheTape) {
  for (const std::uint64_t capacity : {std::uint64_t{1536 * 1024}, 3 * kMiB}) {
    SCOPED_TRACE(capacity);
    Load(Library(capacity));
    const std::string text = ReadingWriting(8 * kMiB);
    static const std::regex kWritten("Bytes written: ([0-9.]+)([kM]?)\n");
    std::vector<std::string> figures;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), kWritten); it != std::sregex_iterator(); ++it) {
      const std::string unit = (*it)[2];
      const double bytes = std::stod((*it)[1]) * (unit == "k" ? 1024.0 : unit == "M" ? 1048576.0 : 1.0);
      EXPECT_LE(bytes, static_cast<double>(capacity)) << it->str();
      figures.push_back(std::string((*it)[1]) + unit);
    }
    ASSERT_EQ(figures.size(), 3u) << text;
    std::uint64_t onTape = 0;
    for (const vtl::TapeObject& object : vtl::TapeContents("RW0001L6")) onTape += object.data.size();
    EXPECT_EQ(figures.back(), FormatSize(onTape < 32 ? 0 : onTape - 32));
  }
}

TEST_F(RwTestsTest, APassWhoseBlocksTheDriveRefusesWarnsWithTheSizeUsed) {
  Load(R"({"drives": [{"st": 0, "sg": 1, "serial": "VRW0000001", "max_block": 262144}],
           "cartridges": [{"barcode": "RW0001L6", "drive": 0, "loaded": true}]})");
  std::string refused = Pass("1M", "1M");
  const std::string written = "[ INFO   ] Bytes written: 1M\n";
  refused.insert(refused.find(written) + written.size(),
                 "[ WARN   ] The drive did not accept blocks of 1M; the data was written in blocks of 256k.\n");
  EXPECT_EQ(ReadingWriting(kMiB), Pass("16k", "1M") + Pass("64k", "1M") + refused + "[ PASSED ] \n");
  EXPECT_EQ(Results["DRIVE"], kResultWarnings);
  EXPECT_FALSE(HasErrors);
  // The archive on the tape is in 256 KiB blocks.
  const std::vector<vtl::TapeObject> tape = vtl::TapeContents("RW0001L6");
  ASSERT_FALSE(tape.empty());
  EXPECT_EQ(tape[0].data.size(), 262144u);
  ExpectSameTextEverywhere();
}

TEST_F(RwTestsTest, DataThatComesBackDifferentFailsThePass) {
  // Record 3 of the tape lies inside the data of the first pass (16 KiB blocks); the reader's
  // look at the tape reads only the first block and the end of the archive.
  Load(Library(0, R"({"on": "read", "flip_record": 3, "flip_byte": 100})"));
  const std::string text = ReadingWriting(kMiB);
  const std::regex failed(
      "\\[ INFO   \\] Reading data\\.\n"
      "\\[ ERROR  \\] The data read back differs from the data written at byte ([0-9]+)\\.\n"
      "\\[ FAILED \\] \n$");
  std::smatch match;
  ASSERT_TRUE(std::regex_search(text, match, failed)) << text;
  // Block 3 byte 100, less the archive's bytes before the data in block 0.
  const std::uint64_t offset = std::stoull(match[1]);
  EXPECT_GT(offset, 2 * 16384u);
  EXPECT_LT(offset, 3 * 16384u + 100);
  EXPECT_EQ(text.find("Writing data with block size 64k"), std::string::npos) << "later passes must not run";
  EXPECT_TRUE(HasErrors);
  EXPECT_EQ(Results["DRIVE"], kResultErrors);
  EXPECT_FALSE(vtl::DriveOpen(0));
}

TEST_F(RwTestsTest, AnArchiveIdOfZeroIsDrawnAgain) {
  // The weak random source first gives eight zero bytes, then the id, then the pass's data.
  std::string random(8, '\0');
  random += "\x11\x22\x33\x44\x55\x66\x77\x18";
  for (std::uint32_t i = 0; random.size() < 2 * kMiB; ++i) random.push_back(static_cast<char>(i * 2654435761u >> 24));
  const std::string source = dir_.Path() + "/random";
  ASSERT_TRUE(Common::Testing::WriteFile(source, random));
  Load(Library(0));
  Common::Detail::ResetRandomDevices(source.c_str(), "/dev/random");
  RunSection("DRIVE", "Reading/writing.", false, [&] { TestReadWrite(id_, 100000, 16384, 131072); });
  Common::Detail::ResetRandomDevices("/dev/urandom", "/dev/random");
  EXPECT_FALSE(HasErrors) << Captured();
  const std::vector<vtl::TapeObject> tape = vtl::TapeContents("RW0001L6");
  ASSERT_FALSE(tape.empty());
  ASSERT_GE(tape[0].data.size(), 16u);
  std::uint64_t archiveId = 0;
  std::memcpy(&archiveId, tape[0].data.data() + 8, sizeof archiveId);
  EXPECT_EQ(archiveId, 0x1877665544332211u);
}

TEST_F(RwTestsTest, BasicOperationsWriteBlocksAFilemarkAndSpaceOverIt) {
  Load(Library(0));
  EXPECT_EQ(BasicOperations(),
            "[ INFO   ] Rewinding tape.\n"
            "[ INFO   ] Trying to perform fast erase of tape.\n"
            "[ INFO   ] Rewinding tape.\n"
            "[ INFO   ] Detecting block bounds.\n"
            "[ INFO   ] Writing some data.\n"
            "[ INFO   ] Writing filemark.\n"
            "[ INFO   ] Rewinding tape.\n"
            "[ INFO   ] Moving forward to next filemark.\n"
            "[ INFO   ] Moving backward to previous filemark.\n"
            "[ PASSED ] \n");
  const std::vector<vtl::TapeObject> tape = vtl::TapeContents("RW0001L6");
  ASSERT_GE(tape.size(), 1025u);
  EXPECT_EQ(tape[0].data, std::string(65536, '\0'));
  EXPECT_TRUE(tape[1024].filemark);
  EXPECT_FALSE(vtl::DriveOpen(0));
}

TEST_F(RwTestsTest, BasicOperationsOnAShortTapeStopWritingWithoutAnError) {
  Load(Library(100 * 65536));
  const std::string text = BasicOperations();
  EXPECT_NE(text.find("[ INFO   ] Writing some data.\n[ INFO   ] Rewinding tape.\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("Writing filemark."), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("[ INFO   ] Moving backward to previous filemark.\n[ PASSED ] \n")) << text;
  // The blocks that fit and the filemark the driver adds when it rewinds after writing.
  const std::vector<vtl::TapeObject> tape = vtl::TapeContents("RW0001L6");
  ASSERT_GE(tape.size(), 2u);
  EXPECT_LT(tape.size(), 1025u);
  EXPECT_TRUE(tape.back().filemark);
}

TEST_F(RwTestsTest, ATapeThatCannotBeRewoundFailsBeforeTheFastErase) {
  // MTREW is operation 6.
  const std::string rewindFails = R"({"node": "/dev/st0", "on": "mtop", "mt_op": 6, "errno": "EIO"})";
  struct Case {
    const char* title;
    std::function<void()> test;
  } cases[] = {
      {"Basic operations with tape.", [this] { TestBasicOperations(runner_, "DRIVE", id_, ""); }},
      {"Reading/writing.", [this] { TestReadingWriting(runner_, "DRIVE", id_, kMiB, ""); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    Load(Library(0, rewindFails));
    vtl::ClearCommandLog();
    const std::string text = Run(c.title, c.test);
    const std::regex failed("^\\[ INFO   \\] Rewinding tape\\.\n\\[ ERROR  \\] Error 0x[0-9a-f]+: [^\n]+\n\\[ FAILED \\] \n$");
    EXPECT_TRUE(std::regex_search(text, failed)) << text;
    for (const vtl::CommandRecord& command : vtl::CommandLog()) EXPECT_NE(command.cdb.at(0), 0x19) << "no erase";
    EXPECT_FALSE(vtl::DriveOpen(0));
  }
}

// A console that runs an action each time a line that holds the given text has been printed
// (the console's lines carry colours): the moment in a section at which a signal comes. The tee
// flushes its console after every write, so a line counts once, at the flush that ends it.
class ActOnLine : public std::stringbuf {
 public:
  ActOnLine(std::string text, std::function<void()> action) : text_(std::move(text)), action_(std::move(action)) {}

 protected:
  int sync() override {
    const std::string& printed = str();
    if (!action_ || !printed.ends_with('\n') || printed.size() == acted_) return 0;
    acted_ = printed.size();
    const std::size_t start = printed.find_last_of('\n', printed.size() - 2);
    const std::size_t lineStart = start == std::string::npos ? 0 : start + 1;
    if (printed.find(text_, lineStart) != std::string::npos) action_();
    return 0;
  }

 private:
  std::string text_;
  std::function<void()> action_;
  std::size_t acted_ = 0;  // the length of the text when the last line end was looked at
};

// A stop of the run ends a data section at its next command, tape node or SCSI: nothing more is
// erased or written, the section fails, the drive gets back the block size it was found in and
// the stop leaves the section.
TEST_F(RwTestsTest, AStopEndsADataSectionAtItsNextCommandAndTheBlockSizeComesBack) {
  struct Case {
    const char* what;
    bool basic;           // basic operations, else reading/writing
    const char* stopAt;   // the INFO line after which the stop comes; null: before the section
    bool erased;          // the fast erase ran before the stop
    bool sizeChanged;     // the section had set its own block size by then
  } cases[] = {
      {"before the section", true, nullptr, false, false},
      {"before the basic test writes", true, "Writing some data.", true, true},
      {"before the fast erase", false, "Trying to perform fast erase of tape.", false, false},
      {"before the archive is written", false, "Writing data with block size 16k", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Load(Library(0));
    vtl::SetTapeContents("RW0001L6", {{false, "data"}, {true, ""}});
    std::uint32_t sizeAtStop = 0;
    const std::function<void()> requestStop = [&] {
      Common::RequestStop(SIGTERM);
      sizeAtStop = vtl::DriveBlockSize(0);
    };
    ActOnLine console(c.stopAt ? c.stopAt : "", c.stopAt ? requestStop : nullptr);
    std::ostream consoleStream(&console);
    int stopped = 0;
    std::string text;
    {
      const LogStream tee(consoleStream, nullptr);  // the newest tee: the section prints here
      if (c.stopAt == nullptr) Common::RequestStop(SIGTERM);
      try {
        if (c.basic) {
          TestBasicOperations(runner_, "DRIVE", id_, "");
        } else {
          TestReadingWriting(runner_, "DRIVE", id_, kMiB, "");
        }
      } catch (const Common::RunStopped& stop) {
        stopped = stop.signal;
      }
      text = tee.GetCapturedText();
    }
    Common::ClearStopRequest();
    EXPECT_EQ(stopped, SIGTERM);
    const std::string last = std::string("[ INFO   ] ") + (c.stopAt ? c.stopAt : "Rewinding tape.");
    EXPECT_TRUE(text.ends_with(last + "\n[ ERROR  ] The test was stopped before its end.\n[ FAILED ] \n")) << text;
    EXPECT_EQ(vtl::TapeContents("RW0001L6").empty(), c.erased);
    EXPECT_EQ(sizeAtStop != 0, c.sizeChanged);
    EXPECT_EQ(vtl::DriveBlockSize(0), 0u);
    EXPECT_FALSE(vtl::DriveOpen(0));
    EXPECT_EQ(Results["DRIVE"], kResultErrors);
  }
}

// A stop after the section's last command: the block size still goes back (its commands are
// cleanup), the section ends as it would have, and the stop waits for the next command.
TEST_F(RwTestsTest, AStopAfterTheLastCommandLetsTheBlockSizeGoBack) {
  Load(Library(0));
  int passesRead = 0;
  std::uint32_t sizeAtStop = 0;
  ActOnLine console("Read speed:", [&] {
    if (++passesRead < 3) return;
    Common::RequestStop(SIGTERM);
    sizeAtStop = vtl::DriveBlockSize(0);
  });
  std::ostream consoleStream(&console);
  std::string text;
  {
    const LogStream tee(consoleStream, nullptr);  // the newest tee: the section prints here
    EXPECT_NO_THROW(TestReadingWriting(runner_, "DRIVE", id_, kMiB, ""));
    text = tee.GetCapturedText();
  }
  EXPECT_EQ(Common::StopSignal(), SIGTERM);
  Common::ClearStopRequest();
  EXPECT_EQ(passesRead, 3);
  EXPECT_TRUE(text.ends_with("/sec\n[ PASSED ] \n")) << text;
  EXPECT_NE(sizeAtStop, 0u);
  EXPECT_EQ(vtl::DriveBlockSize(0), 0u);
  EXPECT_FALSE(vtl::DriveOpen(0));
}

TEST_F(RwTestsTest, FastEraseSendsAShortEraseAndLeavesABlankTape) {
  Load(Library(0));
  vtl::SetTapeContents("RW0001L6", {{false, "data"}, {true, ""}});
  vtl::ClearCommandLog();
  FastErase(id_);
  const std::vector<vtl::CommandRecord> log = vtl::CommandLog();
  ASSERT_FALSE(log.empty());
  const vtl::CommandRecord& erase = log.back();
  EXPECT_EQ(erase.node, "/dev/st0");
  EXPECT_EQ(erase.cdb, (std::vector<std::uint8_t>{0x19, 0, 0, 0, 0, 0}));
  EXPECT_EQ(erase.timeout_ms, 300000u);
  EXPECT_TRUE(vtl::TapeContents("RW0001L6").empty());
  EXPECT_FALSE(vtl::DriveOpen(0));
}

}  // namespace
}  // namespace Hcl
