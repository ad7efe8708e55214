// In-process tests of the virtual tape library: the libc entry points linked into this executable
// answer for the virtual nodes, exactly as they will for the product's test executables.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <sys/mtio.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <json/json.h>

#include "tools/vtl/model.h"
#include "tools/vtl/runtime.h"
#include "tools/vtl/vtl.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The product closes descriptors through libc's close directly; so do these tests.
void ProductClose(int fd) { syscall(SYS_close, fd); }

struct ScsiResult {
  int ret = 0;
  int err = 0;
  int status = 0;
  int host = 0, driver = 0;
  int key = 0, asc = 0, ascq = 0;
  int sense_len = 0;
  int resid = 0;
  Bytes sense;
  Bytes data;
};

ScsiResult Scsi(int fd, Bytes cdb, std::uint32_t len = 0, Bytes out = {}, std::uint32_t timeout_ms = 300000) {
  ScsiResult r;
  r.data.assign(out.empty() ? len : out.size(), 0xEE);
  if (!out.empty()) r.data = out;
  unsigned char sense[252] = {};
  sg_io_hdr_t h{};
  h.interface_id = 'S';
  h.dxfer_direction = out.empty() ? SG_DXFER_FROM_DEV : SG_DXFER_TO_DEV;
  h.cmd_len = static_cast<unsigned char>(cdb.size());
  h.mx_sb_len = sizeof sense;
  h.dxfer_len = static_cast<unsigned>(r.data.size());
  h.dxferp = r.data.empty() ? nullptr : r.data.data();
  h.cmdp = cdb.data();
  h.sbp = sense;
  h.timeout = timeout_ms;
  r.ret = ioctl(fd, SG_IO, &h);
  r.err = r.ret ? errno : 0;
  r.status = h.status;
  r.host = h.host_status;
  r.driver = h.driver_status;
  r.sense_len = h.sb_len_wr;
  r.resid = h.resid;
  r.sense.assign(sense, sense + h.sb_len_wr);
  if (h.sb_len_wr >= 14 && (sense[0] & 0x7F) <= 0x71) {
    r.key = sense[2] & 0x0F;
    r.asc = sense[12];
    r.ascq = sense[13];
  } else if (h.sb_len_wr >= 4) {
    r.key = sense[1] & 0x0F;
    r.asc = sense[2];
    r.ascq = sense[3];
  }
  return r;
}

std::string Sense(const ScsiResult& r) {
  char b[16];
  std::snprintf(b, sizeof b, "%X/%02X/%02X", r.key, r.asc, r.ascq);
  return b;
}

std::uint32_t Be16(const Bytes& b, std::size_t at) { return (b[at] << 8) | b[at + 1]; }
std::uint32_t Be24(const Bytes& b, std::size_t at) { return (b[at] << 16) | Be16(b, at + 1); }
std::uint32_t Be32(const Bytes& b, std::size_t at) { return (b[at] << 24) | Be24(b, at + 1); }

Bytes MoveCdb(unsigned src, unsigned dst) {
  return {0xA5, 0, 0, 0, static_cast<std::uint8_t>(src >> 8), static_cast<std::uint8_t>(src),
          static_cast<std::uint8_t>(dst >> 8), static_cast<std::uint8_t>(dst), 0, 0, 0, 0};
}
Bytes ResCdb(unsigned type, bool voltag, unsigned start, unsigned count, std::uint32_t alloc, bool dvcid = false) {
  return {0xB8, static_cast<std::uint8_t>(type | (voltag ? 0x10 : 0)), static_cast<std::uint8_t>(start >> 8),
          static_cast<std::uint8_t>(start), static_cast<std::uint8_t>(count >> 8), static_cast<std::uint8_t>(count),
          static_cast<std::uint8_t>(dvcid ? 1 : 0), static_cast<std::uint8_t>(alloc >> 16),
          static_cast<std::uint8_t>(alloc >> 8), static_cast<std::uint8_t>(alloc), 0, 0};
}

int MtOp(int fd, short op, int count) {
  mtop m{op, count};
  return ioctl(fd, MTIOCTOP, &m);
}
long Tell(int fd) {
  mtpos p{};
  EXPECT_EQ(0, ioctl(fd, MTIOCPOS, &p));
  return p.mt_blkno;
}
mtget Status(int fd) {
  mtget g{};
  EXPECT_EQ(0, ioctl(fd, MTIOCGET, &g));
  return g;
}

// A library small enough to read in a test: one changer, two drives, four slots, one I/E slot.
const char* kLibrary = R"({
  "drives": [
    {"st": 0, "sg": 1, "product": "ULTRIUM-6", "serial": "DRV0000001"},
    {"st": 1, "sg": 2, "product": "ULTRIUM-6", "serial": "DRV0000002", "auto_load": false}
  ],
  "changers": [
    {"sg": 0, "product": "LIB", "serial": "LIB0000001", "storage": {"first": 4096, "count": 4},
     "import_export": {"first": 16, "count": 1}, "drive_first": 256, "drives": [0, 1]}
  ],
  "disks": [{"sg": 3}],
  "cartridges": [
    {"barcode": "TAPE01", "changer": 0, "slot": 0},
    {"barcode": "TAPE02", "changer": 0, "slot": 1},
    {"barcode": "WP0001", "changer": 0, "slot": 2, "write_protected": true},
    {"barcode": "SMALL1", "changer": 0, "slot": 3, "capacity": 40000, "early_warning": 10000}
  ]
})";

class VtlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vtl::ClearSleeps();
    Load(kLibrary);
  }
  void TearDown() override {
    for (int fd : fds_) ProductClose(fd);
    vtl::UnloadLibrary();
  }
  void Load(const std::string& json) {
    vtl::LoadLibraryText(json, "test library");
    vtl::ClearCommandLog();
  }
  int Open(const char* path, int flags = O_RDWR | O_NONBLOCK) {
    int fd = open(path, flags);
    if (fd >= 0) fds_.push_back(fd);
    return fd;
  }
  void Close(int fd) {
    ProductClose(fd);
    fds_.erase(std::remove(fds_.begin(), fds_.end(), fd), fds_.end());
  }
  // Drive 0 with TAPE01 loaded, opened as the tape layer does.
  int OpenLoadedTape(const char* path = "/dev/nst0", const char* barcode = "TAPE01") {
    vtl::LoadCartridge(0, barcode);
    int fd = Open(path, O_RDWR);
    EXPECT_GE(fd, 0) << std::strerror(errno);
    return fd;
  }
  const vtl::FastTimeScope fastTime_;
  std::vector<int> fds_;
};

// ---- nodes and descriptors -------------------------------------------------------------------

TEST_F(VtlTest, NodesExistUpToTheLibrarysLastAsCharacterDevices) {
  struct Case {
    const char* path;
    bool exists;
    unsigned major_number, minor_number;
  } cases[] = {{"/dev/sg0", true, 21, 0},   {"/dev/sg3", true, 21, 3},  {"/dev/sg4", false, 0, 0},
               {"/dev/st0", true, 9, 0},    {"/dev/st1", true, 9, 1},   {"/dev/st2", false, 0, 0},
               {"/dev/nst1", true, 9, 129}, {"/dev/sg01", false, 0, 0}, {"/dev/stx", false, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    struct stat st {};
    int r = stat(c.path, &st);
    ASSERT_EQ(c.exists ? 0 : -1, r);
    if (!c.exists) {
      EXPECT_EQ(ENOENT, errno);
      continue;
    }
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(c.major_number, major(st.st_rdev));
    EXPECT_EQ(c.minor_number, minor(st.st_rdev));
  }
  int fd = Open("/dev/sg0");
  ASSERT_GE(fd, 0);
  struct stat st {};
  ASSERT_EQ(0, fstat(fd, &st));
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  EXPECT_EQ(21u, major(st.st_rdev));
  vtl::UnloadLibrary();
  EXPECT_EQ(-1, stat("/dev/sg0", &st));
  Load(kLibrary);
}

TEST_F(VtlTest, DescriptorsAreRecognisedByInodeAcrossUnseenClosesAndReusedNumbers) {
  int fd = OpenLoadedTape("/dev/st0");
  ASSERT_EQ(3, write(fd, "abc", 3));
  ProductClose(fd);  // invisible to the library
  fds_.clear();
  // The number now belongs to a real file: its calls go to the kernel.
  int file = open("/dev/null", O_RDONLY);
  ASSERT_EQ(fd, file);
  mtget g{};
  EXPECT_EQ(-1, ioctl(file, MTIOCGET, &g));
  EXPECT_EQ(ENOTTY, errno);
  ProductClose(file);
  // The next open finds the node released: no EBUSY, a filemark after the write, rewound.
  int again = Open("/dev/nst0", O_RDWR);
  ASSERT_GE(again, 0) << std::strerror(errno);
  EXPECT_EQ(0, Tell(again));
  auto contents = vtl::TapeContents("TAPE01");
  ASSERT_EQ(2u, contents.size());
  EXPECT_EQ("abc", contents[0].data);
  EXPECT_TRUE(contents[1].filemark);
  // A dup'ed descriptor is the same open file.
  int copy = dup(again);
  fds_.push_back(copy);
  EXPECT_EQ(0, MtOp(copy, MTFSF, 1));
  EXPECT_EQ(2, Tell(again));
}

TEST_F(VtlTest, AForkedChildThatExitsDoesNotReleaseTheParentsNode) {
  char dir[] = "/tmp/vtl_test.XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir));
  vtl::SetStateFile(std::string(dir) + "/state.json");  // the child's changes would reach the parent
  int fd = OpenLoadedTape();
  ASSERT_EQ(4, write(fd, "data", 4));
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) std::exit(0);  // runs the exit-time release in the child
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  EXPECT_TRUE(vtl::DriveOpen(0));
  EXPECT_EQ(1u, vtl::TapeContents("TAPE01").size()) << "no filemark from the child";
  EXPECT_EQ(1, Tell(fd));
  vtl::SetStateFile("");
  std::system((std::string("rm -rf ") + dir).c_str());
}

TEST_F(VtlTest, TapeOpenRulesOfTheDriver) {
  errno = 0;
  EXPECT_EQ(-1, Open("/dev/st0", O_RDWR));
  EXPECT_EQ(ENOMEDIUM, errno);
  int probe = Open("/dev/st0", O_RDWR | O_NONBLOCK);  // allowed without a tape
  ASSERT_GE(probe, 0);
  mtget g = Status(probe);
  EXPECT_TRUE(GMT_DR_OPEN(g.mt_gstat));
  EXPECT_EQ(-1, g.mt_fileno);
  // One open at a time, whichever node of the drive.
  EXPECT_EQ(-1, Open("/dev/nst0", O_RDONLY | O_NONBLOCK));
  EXPECT_EQ(EBUSY, errno);
  EXPECT_GE(Open("/dev/sg1"), 0) << "the sg node of the drive is not exclusive";
  Close(probe);
  vtl::LoadCartridge(0, "WP0001");
  EXPECT_EQ(-1, Open("/dev/st0", O_RDWR));
  EXPECT_EQ(EROFS, errno);
  int ro = Open("/dev/st0", O_RDONLY);
  ASSERT_GE(ro, 0);
  EXPECT_EQ(-1, write(ro, "x", 1));
  EXPECT_EQ(EBADF, errno);
  EXPECT_TRUE(GMT_WR_PROT(Status(ro).mt_gstat));
}

// ---- the tape driver ------------------------------------------------------------------------

TEST_F(VtlTest, DescribedRecordsRepeatTheirPayload) {
  vtl::AddCartridge(R"({"barcode": "REPEAT1", "contents": [{"hex": "a5 00 5A", "count": 3}, {"filemark": true},
                                                          {"text": "xy", "count": 2}]})");
  const auto contents = vtl::TapeContents("REPEAT1");
  ASSERT_EQ(6u, contents.size());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(std::string("\xa5\x00\x5a", 3), contents[i].data) << i;
  EXPECT_TRUE(contents[3].filemark);
  EXPECT_EQ("xy", contents[4].data);
  EXPECT_EQ("xy", contents[5].data);
}

TEST_F(VtlTest, RecordsFilemarksAndEndOfDataInVariableMode) {
  int fd = OpenLoadedTape();
  ASSERT_EQ(5, write(fd, "hello", 5));
  ASSERT_EQ(3, write(fd, "abc", 3));
  ASSERT_EQ(0, MtOp(fd, MTWEOF, 1));
  ASSERT_EQ(4, write(fd, "last", 4));
  ASSERT_EQ(0, MtOp(fd, MTREW, 0));  // the driver's own filemark goes first: "last" FM
  EXPECT_EQ(0, Tell(fd));
  char buf[64];
  EXPECT_EQ(5, read(fd, buf, sizeof buf));
  EXPECT_EQ(0, std::memcmp(buf, "hello", 5));
  EXPECT_EQ(-1, read(fd, buf, 2));  // record longer than the buffer: refused and skipped
  EXPECT_EQ(ENOMEM, errno);
  EXPECT_EQ(0, read(fd, buf, sizeof buf));  // the filemark
  mtget g = Status(fd);
  EXPECT_TRUE(GMT_EOF(g.mt_gstat));
  EXPECT_FALSE(GMT_EOD(g.mt_gstat)) << "a filemark must not look like the end of data";
  EXPECT_EQ(1, g.mt_fileno);
  EXPECT_EQ(0, g.mt_blkno);
  EXPECT_EQ(3, Tell(fd));
  EXPECT_EQ(4, read(fd, buf, sizeof buf));
  EXPECT_EQ(0, read(fd, buf, sizeof buf));   // the automatic filemark
  EXPECT_EQ(0, read(fd, buf, sizeof buf));   // end of data, once
  EXPECT_TRUE(GMT_EOD(Status(fd).mt_gstat));
  EXPECT_EQ(-1, read(fd, buf, sizeof buf));  // then an error
  EXPECT_EQ(EIO, errno);
  EXPECT_EQ(5, Tell(fd));
}

TEST_F(VtlTest, SpacingAndSeekingCountFilemarksAsBlocks) {
  int fd = OpenLoadedTape();
  // b0 b1 FM b3 FM b5  (positions)
  for (const char* s : {"b0", "b1"}) ASSERT_EQ(2, write(fd, s, 2));
  ASSERT_EQ(0, MtOp(fd, MTWEOF, 1));
  ASSERT_EQ(2, write(fd, "b3", 2));
  ASSERT_EQ(0, MtOp(fd, MTWEOF, 1));
  ASSERT_EQ(2, write(fd, "b5", 2));
  ASSERT_EQ(0, MtOp(fd, MTWEOF, 0));  // ends the writing state: no automatic filemark
  ASSERT_EQ(0, MtOp(fd, MTREW, 0));
  struct Step {
    short op;
    int count;
    int result;
    long position;
  } steps[] = {
      {MTFSF, 1, 0, 3},    {MTFSF, 1, 0, 5},     {MTFSF, 1, -1, 6},  // past the last filemark: EIO at EOD
      {MTBSF, 1, 0, 4},    {MTBSF, 1, 0, 2},     {MTBSF, 1, -1, 0},  // to BOT: EIO
      {MTSEEK, 4, 0, 4},   {MTSEEK, 9, -1, 6},   {MTSEEK, 0, 0, 0},
      {MTFSFM, 1, 0, 2},   {MTSEEK, 0, 0, 0},    {MTFSFM, 2, 0, 4},
      {MTBSFM, 1, 0, 3},
      {MTSEEK, 0, 0, 0},   {MTFSR, 1, 0, 1},     {MTFSR, 2, -1, 3},  // a filemark stops record spacing
      {MTBSR, 1, -1, 3},   {MTEOM, 0, 0, 6},     {MTREW, 0, 0, 0},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE("op " + std::to_string(s.op) + " count " + std::to_string(s.count));
    EXPECT_EQ(s.result, MtOp(fd, s.op, s.count));
    if (s.result) {
      EXPECT_EQ(EIO, errno);
    }
    EXPECT_EQ(s.position, Tell(fd));
  }
  // Writing in the middle truncates what follows.
  ASSERT_EQ(0, MtOp(fd, MTSEEK, 3));
  ASSERT_EQ(1, write(fd, "x", 1));
  EXPECT_EQ(4u, vtl::TapeContents("TAPE01").size());
  // After a write: a filemark first, then the count is raised by one (back over the new one too).
  ASSERT_EQ(0, MtOp(fd, MTBSF, 1));
  EXPECT_EQ(2, Tell(fd));
  auto contents = vtl::TapeContents("TAPE01");
  ASSERT_EQ(5u, contents.size());
  EXPECT_EQ("x", contents[3].data);
  EXPECT_TRUE(contents[4].filemark);
}

TEST_F(VtlTest, RewindingNodeWritesAFilemarkAndRewindsAtRelease) {
  int fd = OpenLoadedTape("/dev/st0");
  ASSERT_EQ(4, write(fd, "data", 4));
  Close(fd);
  int n = Open("/dev/nst0", O_RDWR);
  ASSERT_GE(n, 0);
  EXPECT_EQ(0, Tell(n));
  ASSERT_EQ(0, MtOp(n, MTEOM, 0));
  EXPECT_EQ(2, Tell(n));
  Close(n);
  // The non-rewinding node keeps the position.
  n = Open("/dev/nst0", O_RDWR);
  ASSERT_GE(n, 0);
  EXPECT_EQ(2, Tell(n));
  EXPECT_TRUE(vtl::DriveOpen(0));
  Close(n);
  EXPECT_FALSE(vtl::DriveOpen(0));
}

TEST_F(VtlTest, FixedBlockModeChecksSizesAndStopsReadsAtFilemarks) {
  int fd = OpenLoadedTape();
  ASSERT_EQ(0, MtOp(fd, MTSETBLK, 512));
  mtget g = Status(fd);
  EXPECT_EQ(512, g.mt_dsreg & MT_ST_BLKSIZE_MASK);
  EXPECT_EQ(0x5A, (g.mt_dsreg >> MT_ST_DENSITY_SHIFT) & 0xFF);
  std::string block(1536, 'z');
  EXPECT_EQ(-1, write(fd, block.data(), 1000));
  EXPECT_EQ(EINVAL, errno);
  ASSERT_EQ(1536, write(fd, block.data(), 1536));  // three records
  ASSERT_EQ(0, MtOp(fd, MTWEOF, 1));
  EXPECT_EQ(4, Tell(fd));
  ASSERT_EQ(0, MtOp(fd, MTREW, 0));
  std::vector<char> buf(4096);
  EXPECT_EQ(-1, read(fd, buf.data(), 700));
  EXPECT_EQ(EINVAL, errno);
  EXPECT_EQ(1536, read(fd, buf.data(), 4096));  // short count at the filemark
  EXPECT_EQ(0, read(fd, buf.data(), 4096));     // then the filemark itself
  EXPECT_EQ(-1, MtOp(fd, MTSETBLK, 16 << 20));
  EXPECT_EQ(EINVAL, errno);
  // The block size stays with the drive across close and open.
  Close(fd);
  int again = Open("/dev/nst0", O_RDWR);
  EXPECT_EQ(512u, vtl::DriveBlockSize(0));
  EXPECT_EQ(512, Status(again).mt_dsreg & MT_ST_BLKSIZE_MASK);
}

TEST_F(VtlTest, EarlyWarningGivesAShortWriteThenNoSpace) {
  int fd = OpenLoadedTape("/dev/nst0", "SMALL1");  // 40000 bytes, early warning 10000 before the end
  ASSERT_EQ(0, MtOp(fd, MTSETBLK, 4096));
  std::string data(6 * 4096, 'q');
  EXPECT_EQ(6 * 4096, write(fd, data.data(), data.size()));
  EXPECT_FALSE(GMT_EOT(Status(fd).mt_gstat));
  EXPECT_EQ(4096, write(fd, data.data(), 2 * 4096));  // only one more block fits before 30000
  EXPECT_TRUE(GMT_EOT(Status(fd).mt_gstat));
  EXPECT_EQ(-1, write(fd, data.data(), 4096));
  EXPECT_EQ(ENOSPC, errno);
  EXPECT_EQ(0, MtOp(fd, MTWEOF, 1)) << "filemarks are still written in the early-warning zone";
  EXPECT_EQ(8, Tell(fd));
}

// A WRITE FILEMARKS that fails: the call gives the errno and writes nothing, the status shows the
// end of the tape only in the early-warning zone, and, as with the driver, which ends the
// writing state before it sends the command, no filemark is added at the rewind that follows.
TEST_F(VtlTest, FailedFilemarkWrite) {
  for (bool earlyWarning : {false, true}) {
    SCOPED_TRACE(earlyWarning);
    const char* barcode = earlyWarning ? "SMALL1" : "TAPE01";
    int fd = OpenLoadedTape("/dev/nst0", barcode);
    ASSERT_EQ(0, MtOp(fd, MTSETBLK, 4096));
    std::string data((earlyWarning ? 8 : 2) * 4096, 'w');
    EXPECT_EQ((earlyWarning ? 7 : 2) * 4096, write(fd, data.data(), data.size()));
    vtl::AddFault(R"({"on": "mtop", "mt_op": 5, "errno": "EIO"})");
    EXPECT_EQ(-1, MtOp(fd, MTWEOF, 1));
    EXPECT_EQ(EIO, errno);
    EXPECT_EQ(earlyWarning, GMT_EOT(Status(fd).mt_gstat) != 0);
    EXPECT_EQ(earlyWarning ? 7 : 2, Tell(fd));
    ASSERT_EQ(0, MtOp(fd, MTREW, 1));
    EXPECT_EQ(static_cast<std::size_t>(earlyWarning ? 7 : 2), vtl::TapeContents(barcode).size())
        << "no filemark at the rewind";
    Close(fd);
  }
}

TEST_F(VtlTest, EraseTruncatesAtThePosition) {
  int fd = OpenLoadedTape();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(1, write(fd, "r", 1));
  ASSERT_EQ(0, MtOp(fd, MTSEEK, 1));  // after writing: filemark first
  ASSERT_EQ(0, MtOp(fd, MTERASE, 0));
  EXPECT_EQ(1u, vtl::TapeContents("TAPE01").size());
  ASSERT_EQ(0, MtOp(fd, MTOFFL, 0));
  EXPECT_FALSE(vtl::DriveLoaded(0));
  EXPECT_EQ("TAPE01", vtl::DriveCartridge(0));
  EXPECT_EQ(-1, MtOp(fd, MTFSF, 1));
  EXPECT_EQ(ENOMEDIUM, errno);
  EXPECT_EQ(0, MtOp(fd, MTLOAD, 0));
  EXPECT_TRUE(vtl::DriveLoaded(0));
}

// ---- cleaning and WORM cartridges ------------------------------------------------------------

TEST_F(VtlTest, ACleaningCartridgeLeavesTheDriveNotReadyForData) {
  vtl::AddCartridge(R"({"barcode": "CLN001", "medium_type": "cleaning"})");
  vtl::LoadCartridge(0, "CLN001");
  int sg = Open("/dev/sg1");
  EXPECT_EQ("6/28/00", Sense(Scsi(sg, {0, 0, 0, 0, 0, 0})));
  EXPECT_EQ(0, Scsi(sg, {0x1B, 0, 0, 0, 0x01, 0}).status) << "the load itself is done";
  struct Case {
    const char* what;
    Bytes cdb;
    std::uint32_t len;
    Bytes out;
  } cases[] = {
      {"TEST UNIT READY", {0x00, 0, 0, 0, 0, 0}, 0, {}},
      {"READ", {0x08, 0, 0, 0, 16, 0}, 16, {}},
      {"WRITE", {0x0A, 0, 0, 0, 1, 0}, 0, {'x'}},
      {"WRITE FILEMARKS", {0x10, 0, 0, 0, 1, 0}, 0, {}},
      {"SPACE", {0x11, 0x01, 0, 0, 1, 0}, 0, {}},
      {"ERASE", {0x19, 0x01, 0, 0, 0, 0}, 0, {}},
      {"READ ATTRIBUTE", {0x8C, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0}, 4096, {}},
      {"REWIND", {0x01, 0, 0, 0, 0, 0}, 0, {}},
      {"LOCATE", {0x2B, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, {}},
      {"READ POSITION", {0x34, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 20, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ("2/30/03", Sense(Scsi(sg, c.cdb, c.len, c.out)));
  }
  EXPECT_EQ(0, Scsi(sg, {0x12, 0, 0, 0, 36, 0}, 36).status) << "commands without the medium work";
  EXPECT_TRUE(vtl::TapeContents("CLN001").empty());
  // The tape driver: a blocking open gives up, a non-blocking one sees a drive that is neither
  // ready nor empty, and every call on the medium fails.
  errno = 0;
  EXPECT_EQ(-1, Open("/dev/nst0", O_RDWR));
  EXPECT_EQ(EIO, errno);
  int fd = Open("/dev/nst0", O_RDWR | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  char buf[16];
  EXPECT_EQ(-1, read(fd, buf, sizeof buf));
  EXPECT_EQ(EIO, errno);
  EXPECT_EQ(-1, write(fd, "x", 1));
  EXPECT_EQ(EIO, errno);
  for (short op : {MTREW, MTFSF, MTWEOF, MTERASE}) {
    SCOPED_TRACE(op);
    EXPECT_EQ(-1, MtOp(fd, op, 1));
    EXPECT_EQ(EIO, errno);
  }
  mtpos pos{};
  EXPECT_EQ(-1, ioctl(fd, MTIOCPOS, &pos));
  EXPECT_EQ(EIO, errno);
  mtget g = Status(fd);
  EXPECT_FALSE(GMT_ONLINE(g.mt_gstat));
  EXPECT_FALSE(GMT_DR_OPEN(g.mt_gstat));
  EXPECT_EQ(0, MtOp(fd, MTLOAD, 0));
  EXPECT_EQ(-1, write(fd, "x", 1)) << "a load does not make it ready";
  EXPECT_EQ(EIO, errno);
  EXPECT_TRUE(vtl::TapeContents("CLN001").empty());
}

// WORM: data once written stays; a write goes at end of data, or over the filemarks that end
// the data when a filemark stands just before the position.
TEST_F(VtlTest, AWormCartridgeTakesAppendsOnly) {
  vtl::AddCartridge(R"({"barcode": "WORM01", "medium_type": 4})");
  vtl::LoadCartridge(0, "WORM01");
  int sg = Open("/dev/sg1");
  Scsi(sg, {0, 0, 0, 0, 0, 0});  // unit attention of the load
  const vtl::TapeObject d{false, "d"}, fm{true, ""};
  struct Case {
    std::vector<vtl::TapeObject> tape;
    std::uint8_t position;
    bool writable;
  } cases[] = {
      {{}, 0, true},           {{d, d}, 2, true},        {{d, d}, 1, false},       {{d, d}, 0, false},
      {{d, fm, fm}, 3, true},  {{d, fm, fm}, 2, true},   {{d, fm, fm}, 1, false},  {{fm, d, fm}, 2, false},
      {{fm, d, fm}, 1, false}, {{d, fm, d, fm}, 3, false}, {{fm}, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.tape.size()) + " objects, position " + std::to_string(c.position));
    for (const Bytes& cdb : {Bytes{0x0A, 0, 0, 0, 1, 0}, Bytes{0x10, 0, 0, 0, 1, 0}}) {
      SCOPED_TRACE(cdb[0] == 0x0A ? "WRITE" : "WRITE FILEMARKS");
      vtl::SetTapeContents("WORM01", c.tape);
      ASSERT_EQ(0, Scsi(sg, {0x2B, 0, 0, 0, 0, 0, c.position, 0, 0, 0}).status);
      ScsiResult r = cdb[0] == 0x0A ? Scsi(sg, cdb, 0, {'w'}) : Scsi(sg, cdb);
      EXPECT_EQ(c.writable ? "0/00/00" : "7/30/0C", Sense(r));
      EXPECT_EQ(c.writable ? c.position + 1u : c.tape.size(), vtl::TapeContents("WORM01").size());
    }
  }
  vtl::SetTapeContents("WORM01", {d, fm});
  EXPECT_EQ(0, Scsi(sg, {0x10, 0, 0, 0, 0, 0}).status) << "no filemark written, nothing overwritten";
  for (const Bytes& cdb : {Bytes{0x19, 0x01, 0, 0, 0, 0}, Bytes{0x04, 0, 0, 0, 0, 0}}) {
    SCOPED_TRACE(cdb[0]);
    EXPECT_EQ("7/30/0C", Sense(Scsi(sg, cdb)));
  }
  EXPECT_EQ(2u, vtl::TapeContents("WORM01").size());
  // The tape driver: the write from the start fails, the append after the filemark works.
  Close(sg);
  int fd = Open("/dev/nst0", O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(-1, write(fd, "again", 5));
  EXPECT_EQ(EIO, errno);
  EXPECT_EQ(-1, MtOp(fd, MTERASE, 1));
  EXPECT_EQ(EIO, errno);
  EXPECT_EQ(-1, MtOp(fd, MTWEOF, 1));
  EXPECT_EQ(EIO, errno);
  ASSERT_EQ(0, MtOp(fd, MTEOM, 0));
  EXPECT_EQ(6, write(fd, "append", 6));
  Close(fd);
  auto tape = vtl::TapeContents("WORM01");
  ASSERT_EQ(4u, tape.size());
  EXPECT_EQ("d", tape[0].data);
  EXPECT_EQ("append", tape[2].data);
  EXPECT_TRUE(tape[3].filemark) << "the driver's filemark at close goes at end of data";
}

// ---- SCSI: identity, element status and moves ------------------------------------------------

TEST_F(VtlTest, InquiryOfChangerDriveAndDisk) {
  struct Case {
    const char* path;
    int type;
    const char* product;
    const char* serial;
  } cases[] = {{"/dev/sg0", 8, "LIB", "LIB0000001"},
               {"/dev/st1", 1, "ULTRIUM-6", "DRV0000002"},
               {"/dev/sg1", 1, "ULTRIUM-6", "DRV0000001"},
               {"/dev/sg3", 0, "DISK", "VDISK0"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    int fd = Open(c.path);
    ASSERT_GE(fd, 0);
    ScsiResult r = Scsi(fd, {0x12, 0, 0, 0, 0x60, 0}, 96);
    ASSERT_EQ(0, r.ret);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(c.type, r.data[0] & 0x1F);
    EXPECT_EQ(std::string("VIRTUAL "), std::string(r.data.begin() + 8, r.data.begin() + 16));
    EXPECT_EQ(0, std::string(r.data.begin() + 16, r.data.begin() + 32).rfind(c.product, 0));
    r = Scsi(fd, {0x12, 1, 0x80, 0, 0xFF, 0}, 255);
    ASSERT_EQ(0, r.status);
    EXPECT_EQ(c.serial, std::string(r.data.begin() + 4, r.data.begin() + 4 + r.data[3]));
    EXPECT_EQ(255u - 4 - r.data[3], static_cast<unsigned>(r.resid));
    EXPECT_EQ(0xEE, r.data[4 + r.data[3]]) << "bytes past the reply stay untouched";
    Close(fd);
  }
  int fd = Open("/dev/sg0");
  ScsiResult r = Scsi(fd, {0x12, 1, 0x99, 0, 0xFF, 0}, 255);
  EXPECT_EQ("5/24/00", Sense(r));
  r = Scsi(fd, {0x12, 0, 0, 0, 10, 0}, 96);  // allocation length 10
  EXPECT_EQ(86, r.resid);
  r = Scsi(fd, {0xC0, 0, 0, 0, 0, 0});
  EXPECT_EQ(2, r.status);
  EXPECT_EQ("5/20/00", Sense(r));
  EXPECT_EQ(18, r.sense_len);
  EXPECT_EQ(1, r.driver & 0x0F ? 1 : 0);
}

TEST_F(VtlTest, SgIoRejectsMalformedHeaders) {
  int fd = Open("/dev/sg0");
  sg_io_hdr_t h{};
  unsigned char cdb[6] = {0x12, 0, 0, 0, 36, 0};
  h.interface_id = 'Q';
  h.cmd_len = 6;
  h.cmdp = cdb;
  EXPECT_EQ(-1, ioctl(fd, SG_IO, &h));
  EXPECT_EQ(ENOSYS, errno);
  h.interface_id = 'S';
  h.cmd_len = 3;
  EXPECT_EQ(-1, ioctl(fd, SG_IO, &h));
  EXPECT_EQ(EINVAL, errno);
  h.cmd_len = 6;
  h.dxfer_len = 36;
  EXPECT_EQ(-1, ioctl(fd, SG_IO, &h));
  EXPECT_EQ(EFAULT, errno);
  h.dxfer_len = 0;
  EXPECT_EQ(0, ioctl(fd, SG_IO, &h)) << "no data vector with length 0 works";
  // The request number may arrive sign-extended from an int.
  int version = 0;
  EXPECT_EQ(0, ioctl(fd, static_cast<unsigned long>(static_cast<int>(SG_GET_VERSION_NUM)), &version));
  EXPECT_EQ(30536, version);
}

TEST_F(VtlTest, ElementStatusHonoursStartCountTypeAndAllocation) {
  int fd = Open("/dev/sg0");
  vtl::LoadCartridge(1, "TAPE02");
  // Everything: 1 transport + 4 slots + 1 I/E + 2 drives, pages in ascending address order:
  // MT (0), IE (0x10), DT (0x100), ST (0x1000).
  ScsiResult r = Scsi(fd, ResCdb(0, true, 0, 0xFFFF, 65536, true), 65536);
  ASSERT_EQ(0, r.status);
  EXPECT_EQ(0u, Be16(r.data, 0));
  EXPECT_EQ(8u, Be16(r.data, 2));
  const std::uint32_t report = Be24(r.data, 5);
  std::size_t at = 8;
  std::vector<int> types;
  while (at < 8 + report) {
    types.push_back(r.data[at]);
    std::uint32_t dlen = Be16(r.data, at + 2), bytes = Be24(r.data, at + 5);
    EXPECT_EQ(0x80, r.data[at + 1] & 0xC0);
    if (r.data[at] == 2) {
      EXPECT_EQ(12u + 36 + 4, dlen);
      EXPECT_EQ("TAPE01", std::string(r.data.begin() + at + 8 + 12, r.data.begin() + at + 8 + 18));
      EXPECT_EQ(0x00, r.data[at + 8 + dlen + 2] & 0x01) << "slot 2 gave its cartridge to drive 1";
    }
    if (r.data[at] == 4) {
      EXPECT_EQ(12u + 36 + 4 + 34, dlen);
      std::size_t second = at + 8 + dlen;  // drive 1 holds TAPE02, source slot 0x1001
      EXPECT_EQ(0x01, r.data[second + 2] & 0x01);
      EXPECT_EQ(0x80, r.data[second + 9] & 0x80);
      EXPECT_EQ(0x1001u, Be16(r.data, second + 10));
      EXPECT_EQ("VIRTUAL ULTRIUM-6       DRV0000002",
                std::string(r.data.begin() + second + 12 + 36 + 4, r.data.begin() + second + 12 + 36 + 4 + 34));
    }
    at += 8 + bytes;
  }
  EXPECT_EQ((std::vector<int>{1, 3, 4, 2}), types);

  // Start and count: the elements with addresses from 0x0010 on, six of them, across three
  // pages in ascending address; the first is the element at the starting address.
  r = Scsi(fd, ResCdb(0, true, 0x0010, 6, 1024), 1024);
  EXPECT_EQ(0x0010u, Be16(r.data, 0));
  EXPECT_EQ(6u, Be16(r.data, 2));
  std::size_t page = 8;
  for (auto [type, count] : {std::pair{3u, 1u}, std::pair{4u, 2u}, std::pair{2u, 3u}}) {
    EXPECT_EQ(type, r.data[page]);
    EXPECT_EQ(count, Be24(r.data, page + 5) / Be16(r.data, page + 2));
    if (type == 4) {
      EXPECT_EQ(0x100u, Be16(r.data, page + 8));
    }
    page += 8 + Be24(r.data, page + 5);
  }
  // One element from a drive's address is that drive, not the first slot above it.
  r = Scsi(fd, ResCdb(0, true, 0x0101, 1, 1024), 1024);
  EXPECT_EQ(1u, Be16(r.data, 2));
  EXPECT_EQ(4, r.data[8]);
  EXPECT_EQ(0x101u, Be16(r.data, 16));
  r = Scsi(fd, ResCdb(0, true, 0x1003, 2, 1024), 1024);
  EXPECT_EQ(1u, Be16(r.data, 2)) << "only slot 0x1003 has an address from 0x1003 on";

  // Truncation: the header still tells the whole size; nothing is written past the allocation.
  r = Scsi(fd, ResCdb(2, true, 0, 0xFFFF, 20), 100);
  EXPECT_EQ(4u, Be16(r.data, 2));
  EXPECT_EQ(8u + 4 * 48, Be24(r.data, 5));
  EXPECT_EQ(80, r.resid);
  EXPECT_EQ(0xEE, r.data[20]);

  // Type filter, and no volume tags.
  r = Scsi(fd, ResCdb(3, false, 0, 0xFFFF, 1024), 1024);
  EXPECT_EQ(1u, Be16(r.data, 2));
  EXPECT_EQ(3, r.data[8]);
  EXPECT_EQ(0, r.data[9]);
  EXPECT_EQ(12u, Be16(r.data, 10));
  // Access, export and import enabled; then both turned off.
  EXPECT_EQ(0x38, r.data[16 + 2] & 0x38);
  vtl::SetImportExportEnabled(0, 0x10, false, true);
  r = Scsi(fd, ResCdb(3, false, 0, 0xFFFF, 1024), 1024);
  EXPECT_EQ(0x28, r.data[16 + 2] & 0x38);
  vtl::SetImportExportEnabled(0, 0x10, true, false);
  r = Scsi(fd, ResCdb(3, false, 0, 0xFFFF, 1024), 1024);
  EXPECT_EQ(0x18, r.data[16 + 2] & 0x38);
  EXPECT_THROW(vtl::SetImportExportEnabled(0, 0x1000, true, true), std::out_of_range);
}

TEST_F(VtlTest, MovesFollowTheStandardsAndLoadTheDrive) {
  int fd = Open("/dev/sg0");
  struct Case {
    unsigned src, dst;
    const char* sense;
  } cases[] = {
      {0x1000, 0x0100, "0/00/00"},  // slot 1 into drive 0
      {0x1000, 0x0101, "5/3B/0E"},  // source empty
      {0x1001, 0x0100, "5/3B/0D"},  // destination full
      {0x1001, 0x7777, "5/21/01"},  // no such element
  };
  for (std::size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    SCOPED_TRACE(i);
    ScsiResult r = Scsi(fd, MoveCdb(cases[i].src, cases[i].dst));
    EXPECT_EQ(cases[i].sense, Sense(r));
  }
  EXPECT_EQ("TAPE01", vtl::DriveCartridge(0));
  EXPECT_TRUE(vtl::DriveLoaded(0));
  // The drive reports the medium change once, then is ready.
  int drive = Open("/dev/st0");
  EXPECT_EQ("6/28/00", Sense(Scsi(drive, {0, 0, 0, 0, 0, 0})));
  EXPECT_EQ(0, Scsi(drive, {0, 0, 0, 0, 0, 0}).status);
  // Out of the drive to the I/E slot, then the operator takes it.
  EXPECT_EQ(0, Scsi(fd, MoveCdb(0x0100, 0x0010)).status);
  EXPECT_EQ("TAPE01", vtl::ElementBarcode(0, 0x10));
  EXPECT_EQ("2/3A/00", Sense(Scsi(drive, {0, 0, 0, 0, 0, 0})));
  vtl::RemoveCartridge("TAPE01");
  EXPECT_EQ("6/28/01", Sense(Scsi(fd, {0, 0, 0, 0, 0, 0})));
  EXPECT_FALSE(vtl::ElementFull(0, 0x10));
  // Drive 1 does not load by itself: not ready until LOAD.
  EXPECT_EQ(0, Scsi(fd, MoveCdb(0x1001, 0x0101)).status);
  int d1 = Open("/dev/st1");
  Scsi(d1, {0, 0, 0, 0, 0, 0});  // unit attention
  EXPECT_EQ("2/3A/00", Sense(Scsi(d1, {0, 0, 0, 0, 0, 0})));
  EXPECT_EQ(0, Scsi(d1, {0x1B, 0, 0, 0, 0x03, 0}).status);
  EXPECT_EQ(0, Scsi(d1, {0, 0, 0, 0, 0, 0}).status);
  // EXCHANGE: slot 0x1002's cartridge into drive 1, drive 1's cartridge back to slot 0x1002.
  ScsiResult x = Scsi(fd, {0xA6, 0, 0, 0, 0x10, 0x02, 0x01, 0x01, 0x10, 0x02, 0, 0});
  EXPECT_EQ(0, x.status) << Sense(x);
  EXPECT_EQ("WP0001", vtl::DriveCartridge(1));
  EXPECT_EQ("TAPE02", vtl::ElementBarcode(0, 0x1002));
}

TEST_F(VtlTest, ModePagesOfTheChanger) {
  int fd = Open("/dev/sg0");
  ScsiResult r = Scsi(fd, {0x1A, 0x08, 0x1D, 0, 0xFF, 0}, 255);
  ASSERT_EQ(0, r.status);
  EXPECT_EQ(0, r.data[3]);
  EXPECT_EQ(0x1D, r.data[4]);
  EXPECT_EQ(0x12, r.data[5]);
  const unsigned expected[8] = {0, 1, 0x1000, 4, 0x10, 1, 0x100, 2};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(expected[i], Be16(r.data, 6 + 2 * i)) << i;
  EXPECT_EQ(static_cast<int>(r.data[0]) + 1, 255 - r.resid);
  r = Scsi(fd, {0x1A, 0x08, 0x1F, 0, 0xFF, 0}, 255);
  EXPECT_EQ(0x1F, r.data[4]);
  EXPECT_EQ(0x0F, r.data[6]);
  EXPECT_EQ(0x02, r.data[7] & 0x02);
  r = Scsi(fd, {0x1A, 0x08, 0x1F, 0x41, 0xFF, 0}, 255);
  EXPECT_EQ(0x5F, r.data[4]);
  EXPECT_EQ(0x41, r.data[5]);
  EXPECT_EQ(0x0Fu, Be16(r.data, 6));
  EXPECT_EQ("5/24/00", Sense(Scsi(fd, {0x1A, 0x08, 0x2A, 0, 0xFF, 0}, 255)));
  r = Scsi(fd, {0x5A, 0x08, 0x1D, 0, 0, 0, 0, 0, 0xFF, 0}, 255);
  EXPECT_EQ(0x1D, r.data[8]);
}

TEST_F(VtlTest, ManualOpeningOfTheImportExportElementIsAChangerField) {
  for (bool manual : {false, true}) {
    SCOPED_TRACE(manual);
    Load(std::string(R"({"changers": [{"sg": 0, "import_export": {"first": 16, "count": 1}, "manual_opening_required": )") +
         (manual ? "true" : "false") + "}]}");
    int fd = Open("/dev/sg0");
    ScsiResult r = Scsi(fd, {0x1A, 0x08, 0x1F, 0x41, 0xFF, 0}, 255);
    ASSERT_EQ(0, r.status);
    EXPECT_EQ(manual ? 0x03 : 0x01, r.data[4 + 4]) << "detects a medium; opened by hand";
    EXPECT_EQ(0, Scsi(fd, {0x1B, 0, 0, 16, 0, 0}).status) << "START STOP opens the element";
    Close(fd);
  }
}

TEST_F(VtlTest, AnOperatorTakesOutTheCartridgeOfAnOpenedImportExportElement) {
  struct Case {
    const char* name;
    bool operatorThere;
    std::uint8_t address;  // 0: every import/export element
    std::uint8_t action;   // byte 4: START clear opens, set closes
    bool takenOut;
  };
  for (const Case& c : {Case{"open", true, 17, 0x00, true}, Case{"open all", true, 0, 0x00, true},
                        Case{"eject", true, 17, 0x02, true}, Case{"close", true, 17, 0x01, false},
                        Case{"another element", true, 16, 0x00, false}, Case{"no operator", false, 17, 0x00, false}}) {
    SCOPED_TRACE(c.name);
    Load(std::string(R"({"changers": [{"sg": 0, "import_export": {"first": 16, "count": 2}, "operator_takes_ejected": )") +
         (c.operatorThere ? "true" : "false") +
         R"(}], "cartridges": [{"barcode": "IE0001L6", "changer": 0, "import_export": 1}]})");
    int fd = Open("/dev/sg0");
    EXPECT_EQ(0, Scsi(fd, {0x1B, 0, 0, c.address, c.action, 0}).status);
    EXPECT_EQ(c.takenOut ? "" : "IE0001L6", vtl::ElementBarcode(0, 17));
    EXPECT_EQ(c.takenOut ? "6/28/01" : "0/00/00", Sense(Scsi(fd, {0, 0, 0, 0, 0, 0}))) << "the element was accessed";
    Close(fd);
  }
}

// ---- SCSI: the drive's pages, attributes, densities, erase -----------------------------------

TEST_F(VtlTest, ReadAttributeContinuesFromTheFirstIdentifier) {
  int fd = Open("/dev/st0");
  auto cdb = [](unsigned first, std::uint32_t alloc) {
    return Bytes{0x8C, 0, 0, 0, 0, 0, 0, 0, static_cast<std::uint8_t>(first >> 8), static_cast<std::uint8_t>(first),
                 static_cast<std::uint8_t>(alloc >> 24), static_cast<std::uint8_t>(alloc >> 16),
                 static_cast<std::uint8_t>(alloc >> 8), static_cast<std::uint8_t>(alloc), 0, 0};
  };
  EXPECT_EQ("2/3A/00", Sense(Scsi(fd, cdb(0, 4096), 4096)));
  vtl::LoadCartridge(0, "TAPE01");
  Scsi(fd, {0, 0, 0, 0, 0, 0});  // unit attention of the load
  ScsiResult all = Scsi(fd, cdb(0, 4096), 4096);
  ASSERT_EQ(0, all.status) << Sense(all);
  const std::uint32_t available = Be32(all.data, 0);
  std::vector<unsigned> ids;
  for (std::size_t at = 4; at < 4 + available; at += 5 + Be16(all.data, at + 3)) ids.push_back(Be16(all.data, at));
  EXPECT_EQ(0x0000u, ids.front());
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  EXPECT_NE(ids.end(), std::find(ids.begin(), ids.end(), 0x0806u));
  // A short allocation: the available length stays that of the whole list.
  ScsiResult part = Scsi(fd, cdb(0, 30), 4096);
  EXPECT_EQ(available, Be32(part.data, 0));
  EXPECT_EQ(4096 - 30, part.resid);
  // Restarting from an identifier includes it (SPC) and ends with the last one.
  ScsiResult rest = Scsi(fd, cdb(0x0806, 4096), 4096);
  EXPECT_EQ(0x0806u, Be16(rest.data, 4));
  EXPECT_EQ("TAPE01", std::string(rest.data.begin() + 9, rest.data.begin() + 15));
  // The barcode is a host attribute in ASCII (format 1); the manufacturer is read only.
  EXPECT_EQ(0x01, rest.data[6]);
  ScsiResult maker = Scsi(fd, cdb(0x0400, 4096), 4096);
  EXPECT_EQ(0x0400u, Be16(maker.data, 4));
  EXPECT_EQ(0x81, maker.data[6]);
  // The attribute list form.
  ScsiResult list = Scsi(fd, {0x8C, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0}, 4096);
  EXPECT_EQ(ids.size() * 2, Be32(list.data, 0));
}

// The medium type attribute (0408h) follows the cartridge's medium type unless the
// description gives the attribute itself.
TEST_F(VtlTest, TheMediumTypeAttributeFollowsTheMediumType) {
  int fd = Open("/dev/st0");
  struct Case {
    const char* cartridge;
    std::uint8_t value;
  } cases[] = {
      {R"({"barcode": "MTA001", "medium_type": "data"})", 0x00},
      {R"({"barcode": "MTA002", "medium_type": 0})", 0x00},
      {R"({"barcode": "MTA003", "medium_type": 4})", 0x80},
      {R"({"barcode": "MTA004", "medium_type": 4, "attributes": {"0x0408": {"hex": "00"}}})", 0x00},
      {R"({"barcode": "MTA005", "attributes": {"0x0408": {"hex": "01"}}})", 0x01},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cartridge);
    vtl::AddCartridge(c.cartridge);
    const std::string barcode = std::string(c.cartridge).substr(13, 6);
    vtl::LoadCartridge(0, barcode);
    Scsi(fd, {0, 0, 0, 0, 0, 0});  // unit attention of the load
    ScsiResult r = Scsi(fd, {0x8C, 0, 0, 0, 0, 0, 0, 0, 0x04, 0x08, 0, 0, 0x10, 0, 0, 0}, 4096);
    ASSERT_EQ(0, r.status) << Sense(r);
    ASSERT_EQ(0x0408u, Be16(r.data, 4));
    EXPECT_EQ(1u, Be16(r.data, 7));
    EXPECT_EQ(c.value, r.data[9]);
  }
  // A cleaning cartridge's attributes cannot be read: the drive answers as for every command
  // on the medium.
  vtl::AddCartridge(R"({"barcode": "MTA006", "medium_type": "cleaning"})");
  vtl::LoadCartridge(0, "MTA006");
  Scsi(fd, {0, 0, 0, 0, 0, 0});
  EXPECT_EQ("2/30/03", Sense(Scsi(fd, {0x8C, 0, 0, 0, 0, 0, 0, 0, 0x04, 0x08, 0, 0, 0x10, 0, 0, 0}, 4096)));
}

TEST_F(VtlTest, DensitiesModeSenseAndBlockLimitsOfTheDrive) {
  int fd = Open("/dev/st0");
  ScsiResult r = Scsi(fd, {0x44, 0, 0, 0, 0, 0, 0, 0x10, 0, 0}, 4096);
  ASSERT_EQ(0, r.status);
  EXPECT_EQ(2u + 2 * 52, Be16(r.data, 0));
  EXPECT_EQ(0x58, r.data[4]);
  EXPECT_EQ(0x5A, r.data[4 + 52]);
  EXPECT_EQ("LTO-6   ", std::string(r.data.begin() + 4 + 52 + 24, r.data.begin() + 4 + 52 + 32));
  EXPECT_EQ("2/3A/00", Sense(Scsi(fd, {0x44, 1, 0, 0, 0, 0, 0, 0x10, 0, 0}, 4096)));
  vtl::LoadCartridge(0, "WP0001");
  Scsi(fd, {0, 0, 0, 0, 0, 0});
  r = Scsi(fd, {0x44, 1, 0, 0, 0, 0, 0, 0x10, 0, 0}, 4096);
  EXPECT_EQ(2u + 52, Be16(r.data, 0));
  r = Scsi(fd, {0x44, 2, 0, 0, 0, 0, 0, 0x10, 0, 0}, 4096);  // medium type form
  EXPECT_EQ(2u + 2 * 56, Be16(r.data, 0));
  r = Scsi(fd, {0x1A, 0, 0, 0, 0xFF, 0}, 255);
  EXPECT_EQ(0x80, r.data[2] & 0x80) << "write protected";
  EXPECT_EQ(8, r.data[3]);
  EXPECT_EQ(0x5A, r.data[4]);
  r = Scsi(fd, {0x05, 0, 0, 0, 0, 0}, 6);
  EXPECT_EQ(8u << 20, Be24(r.data, 1));
  EXPECT_EQ(1u, Be16(r.data, 4));
  EXPECT_EQ("7/27/00", Sense(Scsi(fd, {0x19, 0, 0, 0, 0, 0})));
}

// The density report of the loaded medium (units of 10^6 bytes) and its medium memory (maximum
// and remaining capacity in MiB) give what the cartridge holds, not its density's nominal size.
TEST_F(VtlTest, ACartridgeReportsTheCapacityItHolds) {
  vtl::AddCartridge(R"({"barcode": "BIG001", "capacity": 3221225472})");
  vtl::AddCartridge(R"({"barcode": "LTO501", "density": "LTO-5", "capacity": 67108864})");
  int fd = Open("/dev/st0");
  for (const auto& [barcode, capacity] : std::vector<std::pair<std::string, std::uint64_t>>{
           {"TAPE01", 256ull << 20}, {"BIG001", 3ull << 30}, {"LTO501", 64ull << 20}}) {
    SCOPED_TRACE(barcode);
    vtl::LoadCartridge(0, barcode);
    Scsi(fd, {0, 0, 0, 0, 0, 0});  // unit attention of the load
    ScsiResult r = Scsi(fd, {0x44, 1, 0, 0, 0, 0, 0, 0x10, 0, 0}, 4096);
    ASSERT_EQ(0, r.status) << Sense(r);
    ASSERT_EQ(2u + 52, Be16(r.data, 0));
    EXPECT_EQ(capacity / 1000000, Be32(r.data, 4 + 12));
    r = Scsi(fd, {0x8C, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0}, 4096);
    ASSERT_EQ(0, r.status) << Sense(r);
    std::map<unsigned, std::uint64_t> mib;  // remaining (0000h) and maximum (0001h)
    for (std::size_t at = 4; at + 5 <= 4 + Be32(r.data, 0); at += 5 + Be16(r.data, at + 3)) {
      const unsigned id = Be16(r.data, at);
      if (id > 1) continue;
      for (std::size_t i = 0; i < Be16(r.data, at + 3); ++i) mib[id] = mib[id] << 8 | r.data[at + 5 + i];
    }
    EXPECT_EQ(capacity >> 20, mib[0x0000]);
    EXPECT_EQ(capacity >> 20, mib[0x0001]);
  }
}

TEST_F(VtlTest, MediumConfigurationPageOfTheDriveTellsAWormCartridge) {
  int fd = Open("/dev/sg1");
  vtl::AddCartridge(R"({"barcode": "MCW001", "medium_type": 4})");
  const struct {
    const char* what;
    const char* barcode;  // loaded into drive 0; null: none
    std::uint8_t wormm;
  } cases[] = {
      {"no tape", nullptr, 0},
      {"a data cartridge", "TAPE01", 0},
      {"a WORM cartridge", "MCW001", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.barcode) {
      vtl::LoadCartridge(0, c.barcode);
      Scsi(fd, {0, 0, 0, 0, 0, 0});  // unit attention of the load
    }
    // MODE SENSE(6) and (10), DBD set: the header, then the 32-byte page.
    ScsiResult six = Scsi(fd, {0x1A, 0x08, 0x1D, 0, 0xFF, 0}, 255);
    ASSERT_EQ(0, six.status) << Sense(six);
    EXPECT_EQ(4u + 32 - 1, six.data[0]);
    EXPECT_EQ(0, six.data[3]) << "no block descriptor";
    EXPECT_EQ(0x1D, six.data[4]);
    EXPECT_EQ(0x1E, six.data[5]);
    EXPECT_EQ(c.wormm, six.data[6]);
    ScsiResult ten = Scsi(fd, {0x5A, 0x08, 0x1D, 0, 0, 0, 0, 0, 0xFF, 0}, 255);
    ASSERT_EQ(0, ten.status) << Sense(ten);
    EXPECT_EQ(8u + 32 - 2, Be16(ten.data, 0));
    EXPECT_EQ(0x1D, ten.data[8]);
    EXPECT_EQ(c.wormm, ten.data[10]);
    // All pages end with it.
    ScsiResult all = Scsi(fd, {0x1A, 0x08, 0x3F, 0, 0xFF, 0}, 255);
    ASSERT_EQ(0, all.status) << Sense(all);
    EXPECT_EQ(4u + 16 + 16 + 32 - 1, all.data[0]);
    EXPECT_EQ(0x1D, all.data[4 + 32]);
    EXPECT_EQ(c.wormm, all.data[4 + 32 + 2]);
    if (c.barcode) vtl::RemoveCartridge(c.barcode);
  }
}

TEST_F(VtlTest, ImmediateLongEraseReportsProgressUntilDone) {
  vtl::SetTapeContents("TAPE01", {{false, "x"}, {true, ""}});
  vtl::LoadCartridge(0, "TAPE01");
  int fd = Open("/dev/st0");
  Scsi(fd, {0, 0, 0, 0, 0, 0});
  ASSERT_EQ(0, Scsi(fd, {0x19, 0x03, 0, 0, 0, 0}).status);
  std::vector<unsigned> progress;
  for (int i = 0; i < 10; ++i) {
    ScsiResult rs = Scsi(fd, {0x03, 0, 0, 0, 0xFC, 0}, 252);
    ASSERT_EQ(0, rs.status);
    if (rs.data[12] != 0x00 || rs.data[13] != 0x18) {
      EXPECT_EQ(0, rs.data[2] & 0x0F);
      EXPECT_EQ(0, rs.data[12]);
      break;
    }
    EXPECT_EQ(0x80, rs.data[15]);
    progress.push_back(Be16(rs.data, 16));
  }
  EXPECT_EQ((std::vector<unsigned>{0, 16384, 32768, 49152}), progress);
  EXPECT_TRUE(vtl::TapeContents("TAPE01").empty());
  // Supported operation codes: the erase with its time-outs.
  ScsiResult oc = Scsi(fd, {0xA3, 0x0C, 0x81, 0x19, 0, 0, 0, 0, 0x10, 0, 0, 0}, 4096);
  EXPECT_EQ(0x83, oc.data[1]);
  EXPECT_EQ(6u, Be16(oc.data, 2));
  EXPECT_EQ(0x0Au, Be16(oc.data, 10));
  EXPECT_EQ(14400u, Be32(oc.data, 18));
}

TEST_F(VtlTest, SequentialAccessCommandsOverSgIo) {
  vtl::LoadCartridge(0, "TAPE01");
  int fd = Open("/dev/sg1");
  Scsi(fd, {0, 0, 0, 0, 0, 0});  // unit attention of the load
  auto write6 = [&](const std::string& s) {
    Bytes out(s.begin(), s.end());
    const auto n = static_cast<std::uint8_t>(s.size());
    return Scsi(fd, {0x0A, 0, 0, 0, n, 0}, 0, out);
  };
  ASSERT_EQ(0, write6("alpha").status);
  ASSERT_EQ(0, write6("be").status);
  ASSERT_EQ(0, Scsi(fd, {0x10, 0, 0, 0, 1, 0}).status);  // WRITE FILEMARKS 1
  ASSERT_EQ(0, write6("gamma").status);
  ScsiResult pos = Scsi(fd, {0x34, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 20);
  EXPECT_EQ(4u, Be32(pos.data, 4));
  ASSERT_EQ(0, Scsi(fd, {0x01, 0, 0, 0, 0, 0}).status);
  pos = Scsi(fd, {0x34, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 20);
  EXPECT_EQ(0x80, pos.data[0] & 0x80) << "beginning of partition";
  // READ(6), variable: an exact record, a longer request (ILI with the residue), the filemark.
  ScsiResult r = Scsi(fd, {0x08, 0, 0, 0, 5, 0}, 5);
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("alpha", std::string(r.data.begin(), r.data.end()));
  r = Scsi(fd, {0x08, 0, 0, 0, 10, 0}, 10);
  EXPECT_EQ(2, r.status);
  EXPECT_EQ(0x20, r.sense[2] & 0x20) << "ILI";
  EXPECT_EQ(8u, Be32(r.sense, 3)) << "requested minus actual";
  EXPECT_EQ("be", std::string(r.data.begin(), r.data.begin() + 2));
  r = Scsi(fd, {0x08, 0, 0, 0, 10, 0}, 10);
  EXPECT_EQ("0/00/01", Sense(r));
  EXPECT_EQ(0x80, r.sense[2] & 0x80) << "FILEMARK";
  // SPACE: to end of data, then back over one filemark; LOCATE past the end is a blank check.
  EXPECT_EQ(0, Scsi(fd, {0x11, 0x03, 0, 0, 0, 0}).status);
  pos = Scsi(fd, {0x34, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 20);
  EXPECT_EQ(4u, Be32(pos.data, 4));
  EXPECT_EQ(0, Scsi(fd, {0x11, 0x01, 0xFF, 0xFF, 0xFF, 0}).status);  // -1 filemark
  pos = Scsi(fd, {0x34, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 20);
  EXPECT_EQ(2u, Be32(pos.data, 4));
  EXPECT_EQ("8/00/05", Sense(Scsi(fd, {0x2B, 0, 0, 0, 0, 0, 9, 0, 0, 0})));
  EXPECT_EQ(0, Scsi(fd, {0x2B, 0, 0, 0, 0, 0, 1, 0, 0, 0}).status);
  r = Scsi(fd, {0x08, 0, 0, 0, 2, 0}, 2);
  EXPECT_EQ("be", std::string(r.data.begin(), r.data.end()));
  // The tape driver's view of the same tape.
  auto contents = vtl::TapeContents("TAPE01");
  ASSERT_EQ(4u, contents.size());
  EXPECT_TRUE(contents[2].filemark);
  EXPECT_EQ("gamma", contents[3].data);
}

// ---- scripted faults ------------------------------------------------------------------------

TEST_F(VtlTest, ScriptedFaultsOnScsiCommands) {
  int fd = Open("/dev/sg0");
  const Bytes tur = {0, 0, 0, 0, 0, 0};
  // Sense on the second TEST UNIT READY only.
  vtl::AddFault(R"({"node": "/dev/sg0", "opcode": 0, "nth": 2, "sense": [3, 17, 0]})");
  EXPECT_EQ(0, Scsi(fd, tur).status);
  EXPECT_EQ("3/11/00", Sense(Scsi(fd, tur)));
  EXPECT_EQ(0, Scsi(fd, tur).status);
  vtl::ClearFaults();
  // SG_IO itself fails.
  vtl::AddFault(R"({"opcode": "0x12", "errno": "EIO", "times": 2})");
  EXPECT_EQ(EIO, Scsi(fd, {0x12, 0, 0, 0, 36, 0}, 36).err);
  EXPECT_EQ(EIO, Scsi(fd, {0x12, 0, 0, 0, 36, 0}, 36).err);
  EXPECT_EQ(0, Scsi(fd, {0x12, 0, 0, 0, 36, 0}, 36).ret);
  vtl::ClearFaults();
  // A host time-out without sense, and a BUSY status.
  vtl::AddFault(R"({"opcode": 0, "host_status": 3, "driver_status": 6})");
  ScsiResult r = Scsi(fd, tur);
  EXPECT_EQ(3, r.host);
  EXPECT_EQ(6, r.driver);
  EXPECT_EQ(0, r.sense_len);
  vtl::AddFault(R"({"opcode": 0, "status": 8})");
  r = Scsi(fd, tur);
  EXPECT_EQ(8, r.status);
  EXPECT_EQ(0, r.sense_len);
  vtl::ClearFaults();
  // Raw sense bytes as given, and an allocation limit of the adapter.
  vtl::AddFault(R"({"opcode": 0, "sense_bytes": [112, 0, 6, 0, 0]})");
  r = Scsi(fd, tur);
  EXPECT_EQ(5, r.sense_len);
  vtl::AddFault(R"({"opcode": "0xB8", "min_dxfer": 100000, "errno": "ENOMEM", "times": 0})");
  EXPECT_EQ(ENOMEM, Scsi(fd, ResCdb(0, true, 0, 0xFFFF, 200000), 200000).err);
  EXPECT_EQ(0, Scsi(fd, ResCdb(0, true, 0, 0xFFFF, 1000), 1000).err);
  // Unit attention set by a test.
  vtl::SetUnitAttention("/dev/sg0", 6, 0x29, 0);
  EXPECT_EQ(0, Scsi(fd, {0x12, 0, 0, 0, 36, 0}, 36).status) << "INQUIRY does not report it";
  EXPECT_EQ("6/29/00", Sense(Scsi(fd, tur)));
  EXPECT_EQ(0, Scsi(fd, tur).status);
}

TEST_F(VtlTest, BecomingReadyAfterALoadInCommandsOrVirtualSeconds) {
  Load(R"({"drives": [{"st": 0, "becoming_ready": {"commands": 2}}, {"st": 1, "becoming_ready": {"seconds": 20}}],
           "cartridges": [{"barcode": "A"}, {"barcode": "B"}]})");
  vtl::LoadCartridge(0, "A");
  vtl::LoadCartridge(1, "B");
  int a = Open("/dev/st0");
  int b = Open("/dev/st1");
  const Bytes tur = {0, 0, 0, 0, 0, 0};
  EXPECT_EQ("6/28/00", Sense(Scsi(a, tur)));
  EXPECT_EQ("2/04/01", Sense(Scsi(a, tur)));
  EXPECT_EQ("2/04/01", Sense(Scsi(a, tur)));
  EXPECT_EQ(0, Scsi(a, tur).status);
  Scsi(b, tur);
  EXPECT_EQ("2/04/01", Sense(Scsi(b, tur)));
  timespec before{}, after{};
  clock_gettime(CLOCK_MONOTONIC, &before);
  timespec ten{10, 0};
  nanosleep(&ten, nullptr);
  EXPECT_EQ("2/04/01", Sense(Scsi(b, tur)));
  sleep(10);
  EXPECT_EQ(0, Scsi(b, tur).status);
  clock_gettime(CLOCK_MONOTONIC, &after);
  EXPECT_GE(after.tv_sec - before.tv_sec, 20);
  EXPECT_EQ((std::vector<std::uint64_t>{10000000000ull, 10000000000ull}), vtl::SleepsNanoseconds());
}

// A LOAD without IMMED returns when the drive is ready, or when its time-out has passed.
TEST_F(VtlTest, ALoadReturnsWhenTheDriveIsReady) {
  Load(R"({"drives": [{"st": 0, "sg": 1, "becoming_ready": {"seconds": 20}},
                      {"st": 1, "sg": 2, "becoming_ready": {"commands": 3}}],
           "cartridges": [{"barcode": "A"}, {"barcode": "B"}]})");
  const Bytes tur = {0, 0, 0, 0, 0, 0}, load = {0x1B, 0, 0, 0, 0x01, 0}, load_immed = {0x1B, 0x01, 0, 0, 0x01, 0};
  // Virtual milliseconds, and the milliseconds the virtual clock was advanced by.
  auto now_ms = [] {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000;
  };
  auto advanced_ms = [] { return vtl::VirtualOffsetNanoseconds() / 1000000; };
  const std::uint64_t start = now_ms(), start_advanced = advanced_ms();
  vtl::LoadCartridge(0, "A");
  int a = Open("/dev/sg1");
  Scsi(a, tur);  // unit attention of the load
  EXPECT_EQ(0, Scsi(a, load_immed).status);
  EXPECT_EQ("2/04/01", Sense(Scsi(a, tur))) << "IMMED: at once, still becoming ready";
  ScsiResult r = Scsi(a, load, 0, {}, 5000);
  EXPECT_EQ(3, r.host) << "a time-out of 5 s";
  EXPECT_EQ(6, r.driver);
  EXPECT_EQ(start_advanced + 5000, advanced_ms());
  EXPECT_EQ("2/04/01", Sense(Scsi(a, tur)));
  EXPECT_EQ(0, Scsi(a, load).status);
  EXPECT_GE(now_ms(), start + 20000);
  EXPECT_LE(advanced_ms(), start_advanced + 20000);
  EXPECT_EQ(0, Scsi(a, tur).status);
  EXPECT_TRUE(vtl::SleepsNanoseconds().empty()) << "the drive waited, not the process";
  // Counted in commands: the LOAD is the wait.
  vtl::LoadCartridge(1, "B");
  int b = Open("/dev/sg2");
  Scsi(b, tur);
  EXPECT_EQ(0, Scsi(b, load).status);
  EXPECT_EQ(0, Scsi(b, tur).status);
  // The tape driver's load does the same.
  Close(a);
  int fd = Open("/dev/nst0", O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(0, MtOp(fd, MTOFFL, 0));
  const std::uint64_t unloaded = now_ms();
  ASSERT_EQ(0, MtOp(fd, MTLOAD, 0));
  EXPECT_GE(now_ms(), unloaded + 20000);
  a = Open("/dev/sg1");
  EXPECT_EQ(0, Scsi(a, tur).status);
}

TEST_F(VtlTest, ScriptedFaultsOnTheTapeDriverCalls) {
  vtl::AddFault(R"({"node": "/dev/nst0", "on": "open", "errno": "EIO"})");
  vtl::LoadCartridge(0, "TAPE01");
  EXPECT_EQ(-1, Open("/dev/nst0", O_RDWR));
  EXPECT_EQ(EIO, errno);
  int fd = Open("/dev/nst0", O_RDWR);
  ASSERT_GE(fd, 0);
  vtl::AddFault(R"({"on": "write", "nth": 2, "errno": "EIO"})");
  vtl::AddFault(R"({"on": "read", "errno": "EIO"})");
  vtl::AddFault(R"({"on": "mtop", "mt_op": 24, "errno": "EPERM"})");
  EXPECT_EQ(1, write(fd, "a", 1));
  EXPECT_EQ(-1, write(fd, "b", 1));
  EXPECT_EQ(EIO, errno);
  EXPECT_EQ(1, write(fd, "c", 1));
  EXPECT_EQ(0, MtOp(fd, MTREW, 0));
  char buf[8];
  EXPECT_EQ(-1, read(fd, buf, sizeof buf));
  EXPECT_EQ(EIO, errno);
  EXPECT_EQ(1, read(fd, buf, sizeof buf));
  EXPECT_EQ(-1, MtOp(fd, MTSETDRVBUFFER, 0x10000c20));
  EXPECT_EQ(EPERM, errno);
  EXPECT_EQ(0, MtOp(fd, MTSETDRVBUFFER, 0x10000c20));
}

// Each fault counts the calls it matches, whether or not another fault answered them.
TEST_F(VtlTest, EachFaultCountsItsOwnCalls) {
  int fd = Open("/dev/sg0");
  const Bytes tur = {0, 0, 0, 0, 0, 0};
  vtl::AddFault(R"({"opcode": 0, "nth": 1, "sense": [3, 17, 0]})");
  vtl::AddFault(R"({"opcode": 0, "nth": 2, "sense": [4, 68, 0]})");
  vtl::AddFault(R"({"opcode": 0, "nth": 2, "sense": [5, 36, 0]})");
  EXPECT_EQ("3/11/00", Sense(Scsi(fd, tur)));
  EXPECT_EQ("4/44/00", Sense(Scsi(fd, tur))) << "the second call, as the second fault counts it";
  EXPECT_EQ(0, Scsi(fd, tur).status) << "the third fault fired on the same call, unseen";
}

// A fault tied to a cartridge follows it from drive to drive, whichever node the call uses.
TEST_F(VtlTest, AFaultOnACartridgeFollowsItFromDriveToDrive) {
  vtl::SetTapeContents("TAPE01", {{false, "one"}, {false, "two"}});
  vtl::SetTapeContents("TAPE02", {{false, "one"}, {false, "two"}});
  vtl::AddFault(R"({"barcode": "TAPE01", "opcode": 8, "sense": [3, 17, 0], "times": 0})");
  vtl::AddFault(R"({"barcode": "TAPE01", "on": "write", "errno": "EIO", "times": 0})");
  vtl::AddFault(R"({"barcode": "TAPE01", "on": "read", "flip_record": 1, "times": 0})");
  const Bytes read6 = {0x08, 0, 0, 0, 16, 0}, rewind = {0x01, 0, 0, 0, 0, 0};
  struct Case {
    int drive;
    const char* barcode;
    const char* sg;
    const char* st;
    bool fails;
  } cases[] = {{0, "TAPE01", "/dev/sg1", "/dev/nst0", true},
               {1, "TAPE02", "/dev/sg2", "/dev/nst1", false},
               {1, "TAPE01", "/dev/sg2", "/dev/nst1", true},
               {0, "TAPE02", "/dev/sg1", "/dev/nst0", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.barcode) + " in " + c.st);
    vtl::LoadCartridge(c.drive, c.barcode);
    int sg = Open(c.sg);
    Scsi(sg, {0, 0, 0, 0, 0, 0});  // unit attention of the load
    ScsiResult r = Scsi(sg, read6, 16);
    EXPECT_EQ(c.fails ? "3/11/00" : "0/00/00", Sense(r));
    EXPECT_EQ(0, Scsi(sg, rewind).status);
    Close(sg);
    int st = Open(c.st, O_RDWR);
    ASSERT_GE(st, 0);
    char buf[16];
    EXPECT_EQ(3, read(st, buf, sizeof buf));
    EXPECT_EQ(3, read(st, buf, sizeof buf));
    EXPECT_EQ(c.fails, std::string(buf, 3) != "two") << "the flipped byte";
    EXPECT_EQ(c.fails ? -1 : 1, write(st, "x", 1));
    Close(st);
  }
  EXPECT_EQ("two", vtl::TapeContents("TAPE01")[1].data);
}

// An open fault may concern blocking opens only, or non-blocking ones only.
TEST_F(VtlTest, AnOpenFaultCanTellBlockingFromNonBlockingOpens) {
  vtl::LoadCartridge(0, "TAPE01");
  struct Case {
    const char* fault;
    bool blocking_fails, nonblocking_fails;
  } cases[] = {
      {R"({"on": "open", "node": "/dev/nst0", "errno": "EIO", "times": 0})", true, true},
      {R"({"on": "open", "node": "/dev/nst0", "errno": "EIO", "times": 0, "nonblock": false})", true, false},
      {R"({"on": "open", "node": "/dev/nst0", "errno": "EIO", "times": 0, "nonblock": true})", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    vtl::ClearFaults();
    vtl::AddFault(c.fault);
    for (int round = 0; round < 2; ++round) {
      for (int flags : {O_RDWR, O_RDWR | O_NONBLOCK}) {
        const bool fails = flags & O_NONBLOCK ? c.nonblocking_fails : c.blocking_fails;
        SCOPED_TRACE(flags);
        errno = 0;
        int fd = Open("/dev/nst0", flags);
        EXPECT_EQ(fails, fd < 0);
        if (fd >= 0) Close(fd);
        else EXPECT_EQ(EIO, errno);
      }
    }
  }
}

TEST_F(VtlTest, AFlippedByteCorruptsWhatIsReadButNotTheTape) {
  int fd = OpenLoadedTape();
  ASSERT_EQ(5, write(fd, "hello", 5));
  ASSERT_EQ(5, write(fd, "world", 5));
  ASSERT_EQ(0, MtOp(fd, MTSETBLK, 4));
  ASSERT_EQ(8, write(fd, "abcdefgh", 8));  // records 2 and 3
  ASSERT_EQ(0, MtOp(fd, MTREW, 0));
  // Byte 1 of record 1 on its first read only; byte 2 of record 3 on every read; a byte past the
  // end of a record changes nothing.
  vtl::AddFault(R"({"on": "read", "flip_record": 1, "flip_byte": 1})");
  vtl::AddFault(R"({"on": "read", "node": "/dev/nst0", "flip_record": 3, "flip_byte": 2, "times": 0})");
  vtl::AddFault(R"({"on": "read", "flip_record": 0, "flip_byte": 5})");
  ASSERT_EQ(0, MtOp(fd, MTSETBLK, 0));
  char buf[16] = {};
  EXPECT_EQ(5, read(fd, buf, sizeof buf));
  EXPECT_EQ("hello", std::string(buf, 5));
  EXPECT_EQ(5, read(fd, buf, sizeof buf));
  EXPECT_EQ(std::string("w") + static_cast<char>(~'o') + "rld", std::string(buf, 5));
  ASSERT_EQ(0, MtOp(fd, MTSETBLK, 4));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(0, MtOp(fd, MTSEEK, 2));
    EXPECT_EQ(8, read(fd, buf, 8));  // fixed mode: both records in one read
    EXPECT_EQ(std::string("abcdef") + static_cast<char>(~'g') + "h", std::string(buf, 8));
  }
  ASSERT_EQ(0, MtOp(fd, MTSETBLK, 0));
  ASSERT_EQ(0, MtOp(fd, MTSEEK, 1));
  EXPECT_EQ(5, read(fd, buf, sizeof buf));
  EXPECT_EQ("world", std::string(buf, 5));
  const std::vector<vtl::TapeObject> tape = vtl::TapeContents(vtl::DriveCartridge(0));
  ASSERT_GE(tape.size(), 4u);
  EXPECT_EQ("world", tape[1].data);
  EXPECT_EQ("efgh", tape[3].data);
}

// Counts the deliveries of a signal while it lives; the signal's action before comes back at the end.
class SignalCounter {
 public:
  explicit SignalCounter(int signal) : signal_(signal) {
    count_ = 0;
    struct sigaction action {};
    action.sa_handler = [](int) { ++count_; };
    sigemptyset(&action.sa_mask);
    sigaction(signal_, &action, &previous_);
  }
  ~SignalCounter() { sigaction(signal_, &previous_, nullptr); }
  SignalCounter(const SignalCounter&) = delete;
  SignalCounter& operator=(const SignalCounter&) = delete;
  int Count() const { return count_; }

 private:
  static inline std::atomic<int> count_{0};
  int signal_;
  struct sigaction previous_ {};
};

// A fault with a signal sends it to the process as its call begins (counted as any fault: here
// the second call); the call then goes on as if the fault had not matched.
TEST_F(VtlTest, ASignalFaultSignalsTheProcessAndTheCallGoesOn) {
  vtl::LoadCartridge(0, "TAPE01");
  vtl::SetTapeContents("TAPE01", {{false, "data"}});
  const int changer = Open("/dev/sg0");
  const int tape = Open("/dev/nst0", O_RDWR);
  ASSERT_GE(tape, 0);
  const Bytes tur = {0, 0, 0, 0, 0, 0};
  char buf[16];
  struct Case {
    const char* fault;
    std::function<bool()> call;  // whether the call had its normal result
  } cases[] = {
      {R"({"on": "scsi", "node": "/dev/sg0", "opcode": 0, "nth": 2, "signal": "SIGHUP"})",
       [&] { return Scsi(changer, tur).status == 0; }},
      {R"({"on": "open", "node": "/dev/sg0", "nth": 2, "signal": 1})",
       [] {
         const int fd = open("/dev/sg0", O_RDWR | O_NONBLOCK);
         if (fd >= 0) ProductClose(fd);
         return fd >= 0;
       }},
      {R"({"on": "mtop", "mt_op": 6, "nth": 2, "signal": "1"})", [&] { return MtOp(tape, MTREW, 1) == 0; }},
      {R"({"on": "read", "node": "/dev/nst0", "nth": 2, "signal": "SIGHUP"})",
       [&] { return MtOp(tape, MTREW, 1) == 0 && read(tape, buf, sizeof buf) == 4 && std::string(buf, 4) == "data"; }},
      {R"({"on": "write", "node": "/dev/nst0", "nth": 2, "signal": "SIGHUP"})",
       [&] {
         const std::size_t before = vtl::TapeContents("TAPE01").size();
         return write(tape, "more", 4) == 4 && vtl::TapeContents("TAPE01").size() == before + 1;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    vtl::ClearFaults();
    vtl::AddFault(c.fault);
    const SignalCounter hangups(SIGHUP);
    for (int call = 1; call <= 3; ++call) {
      SCOPED_TRACE(call);
      EXPECT_TRUE(c.call());
      EXPECT_EQ(call >= 2 ? 1 : 0, hangups.Count());
    }
  }
  // Another fault that fires on the same call gives its effect, though the signal fault is listed first.
  vtl::ClearFaults();
  vtl::AddFault(R"({"opcode": 0, "signal": "SIGHUP"})");
  vtl::AddFault(R"({"opcode": 0, "sense": [3, 17, 0]})");
  const SignalCounter hangups(SIGHUP);
  EXPECT_EQ("3/11/00", Sense(Scsi(changer, tur)));
  EXPECT_EQ(1, hangups.Count());
}

// A fault with hold_until holds its call (here the second) from when its marker appears until
// the file exists, in real time while the virtual clock runs; a signal meanwhile runs its handler
// and the hold goes on. The call then has its normal result. The thread that lets it go makes
// its system calls directly: the held call keeps the library locked.
TEST_F(VtlTest, AHoldFaultHoldsItsCallUntilAFileExists) {
  char folder[] = "/tmp/vtl_hold.XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(folder));
  const std::string release = std::string(folder) + "/release";
  const std::string marker = release + ".held";
  const auto exists = [](const std::string& path) {
    return syscall(SYS_faccessat, AT_FDCWD, path.c_str(), F_OK, 0) == 0;
  };
  const int changer = Open("/dev/sg0");
  const Bytes tur = {0, 0, 0, 0, 0, 0};
  vtl::AddFault(R"({"on": "scsi", "node": "/dev/sg0", "opcode": 0, "nth": 2, "hold_until": ")" + release + R"("})");
  const SignalCounter hangups(SIGHUP);
  EXPECT_EQ(0, Scsi(changer, tur).status);
  EXPECT_FALSE(exists(marker)) << "the first call was held";

  std::atomic<bool> returned{false};
  bool heldUntilReleased = false;
  const pthread_t caller = pthread_self();
  std::thread releaser([&] {
    const timespec pause{0, 1000000};
    while (!exists(marker)) syscall(SYS_nanosleep, &pause, nullptr);
    pthread_kill(caller, SIGHUP);
    while (hangups.Count() == 0) syscall(SYS_nanosleep, &pause, nullptr);
    heldUntilReleased = !returned.load();
    const long fd = syscall(SYS_openat, AT_FDCWD, release.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) syscall(SYS_close, fd);
  });
  const std::uint64_t virtualBefore = vtl::VirtualOffsetNanoseconds();
  const ScsiResult held = Scsi(changer, tur);
  returned = true;
  releaser.join();
  EXPECT_EQ(0, held.ret);
  EXPECT_EQ(0, held.status);
  EXPECT_TRUE(heldUntilReleased) << "the call returned before the file existed";
  EXPECT_EQ(1, hangups.Count());
  EXPECT_EQ(virtualBefore, vtl::VirtualOffsetNanoseconds()) << "the hold went by on the virtual clock";
  ASSERT_EQ(0, unlink(marker.c_str()));
  EXPECT_EQ(0, Scsi(changer, tur).status);
  EXPECT_FALSE(exists(marker)) << "the third call was held";
  std::system(("rm -rf " + std::string(folder)).c_str());
}

TEST_F(VtlTest, DeviceOptionsAsFaults) {
  Load(R"({"drives": [{"st": 0, "reject_vpd80": true, "descriptor_sense": true}],
           "changers": [{"sg": 0, "storage": {"first": 100, "count": 2}, "drive_first": 50, "drives": [0],
                         "unload_requires_eject": true, "reject_page_1f41": true, "dvcid_supported": false,
                         "exchange_supported": false, "barcode_reader": false}],
           "cartridges": [{"barcode": "C1", "changer": 0, "slot": 0}]})");
  int drive = Open("/dev/st0");
  ScsiResult r = Scsi(drive, {0x12, 1, 0x80, 0, 0xFF, 0}, 255);
  EXPECT_EQ(0x72, r.sense[0]) << "descriptor format";
  EXPECT_EQ("5/24/00", Sense(r));
  int changer = Open("/dev/sg0");
  EXPECT_EQ(0, Scsi(changer, MoveCdb(100, 50)).status);
  EXPECT_EQ("5/53/02", Sense(Scsi(changer, MoveCdb(50, 101)))) << "the tape is still loaded";
  Scsi(drive, {0, 0, 0, 0, 0, 0});
  EXPECT_EQ(0, Scsi(drive, {0x1B, 0, 0, 0, 0, 0}).status);  // unload
  EXPECT_EQ(0, Scsi(changer, MoveCdb(50, 101)).status);
  EXPECT_EQ("5/24/00", Sense(Scsi(changer, {0x1A, 0x08, 0x1F, 0x41, 0xFF, 0}, 255)));
  EXPECT_EQ("5/24/00", Sense(Scsi(changer, ResCdb(0, false, 0, 10, 1000, true), 1000)));
  EXPECT_EQ("5/24/00", Sense(Scsi(changer, ResCdb(0, true, 0, 10, 1000), 1000)));
  EXPECT_EQ("5/20/00", Sense(Scsi(changer, {0xA6, 0, 0, 0, 0, 100, 0, 101, 0, 100, 0, 0})));
}

TEST_F(VtlTest, TheShippedFaultLibraryDoesWhatItSays) {
  vtl::LoadLibrary(vtl::LibrariesDirectory() + "/faults.json");
  const Bytes tur = {0, 0, 0, 0, 0, 0};
  int changer = Open("/dev/sg0");
  EXPECT_EQ("6/29/00", Sense(Scsi(changer, tur))) << "power-on unit attention of the changer";
  EXPECT_EQ(0, Scsi(changer, tur).status);
  // INITIALIZE ELEMENT STATUS only with NoBarCode.
  EXPECT_EQ("5/24/00", Sense(Scsi(changer, {0x07, 0, 0, 0, 0, 0})));
  EXPECT_EQ(0, Scsi(changer, {0x07, 0, 0, 0, 0, 0x80}).status);
  // The third READ ELEMENT STATUS fails.
  for (int i = 1; i <= 4; ++i) {
    SCOPED_TRACE(i);
    ScsiResult r = Scsi(changer, ResCdb(0, true, 0, 1, 1000), 1000);
    EXPECT_EQ(i == 3 ? "4/15/01" : "0/00/00", Sense(r));
  }
  // SG_IO fails once for the first INQUIRY of /dev/sg2.
  int sg2 = Open("/dev/sg2");
  EXPECT_EQ(EIO, Scsi(sg2, {0x12, 0, 0, 0, 36, 0}, 36).err);
  EXPECT_EQ(0, Scsi(sg2, {0x12, 0, 0, 0, 36, 0}, 36).err);
  Close(sg2);
  // Drive 0: unit attention, three becoming-ready answers after a load, a REWIND that times out.
  ASSERT_EQ(0, Scsi(changer, MoveCdb(0x1000, 0x100)).status);
  int st0 = Open("/dev/st0");
  EXPECT_EQ("6/28/00", Sense(Scsi(st0, tur)));
  for (int i = 0; i < 3; ++i) EXPECT_EQ("2/04/01", Sense(Scsi(st0, tur)));
  EXPECT_EQ(0, Scsi(st0, tur).status);
  ScsiResult rewind = Scsi(st0, {0x01, 0, 0, 0, 0, 0});
  EXPECT_EQ(3, rewind.host);
  EXPECT_EQ(6, rewind.driver);
  EXPECT_EQ(0, Scsi(st0, {0x01, 0, 0, 0, 0, 0}).host);
  // Moving the loaded tape out needs an unload first.
  EXPECT_EQ("5/53/02", Sense(Scsi(changer, MoveCdb(0x100, 0x1000))));
  ASSERT_EQ(0, Scsi(st0, {0x1B, 0, 0, 0, 0, 0}).status);
  EXPECT_EQ(0, Scsi(changer, MoveCdb(0x100, 0x1000)).status);
  Close(st0);
  // The tenth write on /dev/st0 fails with EIO.
  int tape = OpenLoadedTape("/dev/st0", "FLT001L6");
  for (int i = 1; i <= 11; ++i) {
    SCOPED_TRACE(i);
    errno = 0;
    EXPECT_EQ(i == 10 ? -1 : 1, write(tape, "w", 1));
    if (i == 10) {
      EXPECT_EQ(EIO, errno);
    }
  }
  Close(tape);
  // Early end of medium on FLT002L6: 4 MiB with the early warning 1 MiB before the end.
  vtl::LoadCartridge(0, "FLT002L6");
  int nst = Open("/dev/nst0", O_RDWR);
  ASSERT_GE(nst, 0);
  std::string mib(1 << 20, 'm');
  int written = 0;
  while (write(nst, mib.data(), mib.size()) == static_cast<ssize_t>(mib.size())) ++written;
  EXPECT_EQ(ENOSPC, errno);
  EXPECT_EQ(3, written);
  Close(nst);
  EXPECT_EQ("FLT001L6", vtl::ElementBarcode(0, 0x1000)) << "the first cartridge went back to its slot";
  // Write protection, and a cartridge without MAM.
  vtl::LoadCartridge(1, "FLT003L6");
  EXPECT_EQ(-1, Open("/dev/st1", O_RDWR));
  EXPECT_EQ(EROFS, errno);
  vtl::LoadCartridge(1, "FLT004L6");
  int st1 = Open("/dev/st1");
  Scsi(st1, tur);
  EXPECT_EQ("5/24/00", Sense(Scsi(st1, {0x8C, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0}, 4096)));
  // The recommended ERASE time-out of drive 1.
  ScsiResult oc = Scsi(st1, {0xA3, 0x0C, 0x81, 0x19, 0, 0, 0, 0, 0x10, 0, 0, 0}, 4096);
  EXPECT_EQ(36000u, Be32(oc.data, 18));
}

TEST_F(VtlTest, DeviceSwitchesChangeWhatTheDevicesAnswer) {
  Load(R"({"drives": [{"st": 0, "reset_block_size_on_load": true, "reject_mode_page0": true, "rsoc_no_timeouts": true,
                       "reject_retension": true}],
           "changers": [{"sg": 0, "storage": {"first": 100, "count": 1}, "drive_first": 50, "drives": [0],
                         "alternate_tags": true, "avoltag_announced_omitted": false,
                         "rsoc_lists_start_stop": false},
                        {"sg": 1, "storage": {"first": 100, "count": 1}, "avoltag_announced_omitted": true,
                         "drive_first": 50, "drives": [], "rsoc_supported": false}],
           "cartridges": [{"barcode": "C1", "changer": 0, "slot": 0}, {"barcode": "C2"}]})");
  int c0 = Open("/dev/sg0");
  ScsiResult r = Scsi(c0, ResCdb(2, true, 0, 1, 1000), 1000);
  EXPECT_EQ(0xC0, r.data[9]) << "primary and alternate tags";
  EXPECT_EQ(12u + 36 + 36, Be16(r.data, 10));
  r = Scsi(c0, {0xA3, 0x0C, 0, 0, 0, 0, 0x10, 0, 0, 0, 0, 0}, 4096);
  bool lists_1b = false;
  for (std::size_t at = 4; at < 4 + Be32(r.data, 0); at += 8) lists_1b |= r.data[at] == 0x1B;
  EXPECT_FALSE(lists_1b);
  EXPECT_EQ(0, Scsi(c0, {0x1B, 0, 0, 0, 0, 0}).status) << "still executed";
  int c1 = Open("/dev/sg1");
  EXPECT_EQ("5/20/00", Sense(Scsi(c1, {0xA3, 0x0C, 0, 0, 0, 0, 0x10, 0, 0, 0, 0, 0}, 4096)));
  int drive = Open("/dev/st0");
  EXPECT_EQ("5/24/00", Sense(Scsi(drive, {0x1A, 0, 0, 0, 0xFF, 0}, 255)));
  r = Scsi(drive, {0xA3, 0x0C, 0x81, 0x19, 0, 0, 0, 0, 0x10, 0, 0, 0}, 4096);
  EXPECT_EQ(0x03, r.data[1]) << "no time-outs descriptor";
  Close(drive);
  vtl::LoadCartridge(0, "C2");
  int tape = Open("/dev/nst0", O_RDWR);
  ASSERT_EQ(0, MtOp(tape, MTSETBLK, 1024));
  ASSERT_EQ(0, MtOp(tape, MTOFFL, 0));
  ASSERT_EQ(0, MtOp(tape, MTLOAD, 0));
  EXPECT_EQ(0u, vtl::DriveBlockSize(0)) << "reset by the new load";
  Close(tape);
  drive = Open("/dev/st0");
  EXPECT_EQ("5/24/00", Sense(Scsi(drive, {0x1B, 0, 0, 0, 0x02, 0}))) << "unload with retension";
  EXPECT_EQ("5/24/00", Sense(Scsi(drive, {0x1B, 0, 0, 0, 0x03, 0}))) << "load with retension";
  EXPECT_TRUE(vtl::DriveLoaded(0)) << "refused, nothing done";
  EXPECT_EQ(0, Scsi(drive, {0x1B, 0, 0, 0, 0x00, 0}).status);
  EXPECT_FALSE(vtl::DriveLoaded(0));
  EXPECT_EQ(0, Scsi(drive, {0x1B, 0, 0, 0, 0x01, 0}).status);
  EXPECT_TRUE(vtl::DriveLoaded(0));
  Close(drive);
}

// ---- descriptions, state and the shipped libraries -------------------------------------------

TEST_F(VtlTest, MalformedDescriptionsAreRefusedSayingWhere) {
  struct Case {
    const char* json;
    const char* message;
  } cases[] = {
      {"{\"drives\": [ {\"st\": 0,, } ]}", "test library: not valid JSON: * Line 1, Column 23"},
      {R"({"drives": [{"st": -1}]})", "drives[0].st: expected an unsigned number"},
      {R"({"drives": [{"st": 0, "colour": "red"}]})", "drives[0]: unknown member \"colour\""},
      {R"({"cartridges": [{"barcode": "A"}, {"barcode": "A"}]})", "cartridges[1].barcode: duplicate barcode"},
      {R"({"changers": [{"sg": 0, "storage": {"first": 0, "count": 4}}]})", "overlap"},
      {R"({"faults": [{"opcode": 0}]})", "faults[0]: a fault needs"},
      {R"({"faults": [{"on": "read", "errno": "EWHAT"}]})", "faults[0].errno: unknown errno name"},
      {R"({"faults": [{"on": "write", "flip_record": 1}]})", "faults[0].flip_record: only a fault on read"},
      {R"({"faults": [{"on": "read", "flip_byte": 1}]})", "faults[0].flip_byte: needs flip_record"},
      {R"({"faults": [{"on": "read", "flip_record": 1, "errno": "EIO"}]})", "faults[0]: a fault that flips"},
      {R"({"faults": [{"opcode": 0, "status": 8, "nonblock": true}]})", "faults[0].nonblock: only a fault on open"},
      {R"({"faults": [{"opcode": 0, "status": 8, "barcode": ""}]})", "faults[0].barcode: empty barcode"},
      {R"({"faults": [{"on": "write", "signal": "SIGFOO"}]})", "faults[0].signal: expected"},
      {R"({"faults": [{"on": "write", "signal": "SIGHUP", "errno": "EIO"}]})", "faults[0]: a fault that sends a signal"},
      {R"({"faults": [{"on": "write", "hold_until": ""}]})", "faults[0].hold_until: empty file name"},
      {R"({"faults": [{"on": "write", "hold_until": "/tmp/go", "signal": "SIGHUP"}]})",
       "faults[0]: a fault that holds its call"},
      {R"({"faults": [{"opcode": 0, "hold_until": "/tmp/go", "sense": [3, 17, 0]}]})",
       "faults[0]: a fault that holds its call"},
      {R"({"faults": [{"opcode": 0, "sense": [4, 21, 1], "in_transport": true}]})", "faults[0].in_transport: needs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    try {
      vtl::LoadLibraryText(c.json, "test library");
      ADD_FAILURE() << "accepted";
    } catch (const vtl::ConfigError& e) {
      EXPECT_NE(std::string::npos, std::string(e.what()).find(c.message)) << e.what();
      EXPECT_EQ(0u, std::string(e.what()).rfind("test library: ", 0)) << e.what();
    }
  }
}

// A drive with `unloaded_mam_accessible` says to TEST UNIT READY that it holds a cartridge
// unloaded and reads that cartridge's medium memory, a cleaning cartridge's too; the commands on
// the medium find no medium, as without it, and the member is kept in the state file.
TEST_F(VtlTest, ADriveMayReadTheMemoryOfACartridgeItHoldsUnloaded) {
  const Bytes tur = {0, 0, 0, 0, 0, 0};
  const Bytes mediumType = {0x8C, 0, 0, 0, 0, 0, 0, 0, 0x04, 0x08, 0, 0, 0x10, 0, 0, 0};
  struct Case {
    const char* what;
    bool accessible;
    const char* mediumType;  // the cartridge's
    const char* ready;       // TEST UNIT READY's answer
    int attribute;           // the medium type attribute read; -1: READ ATTRIBUTE answers 2/3A/00
  } cases[] = {
      {"a data cartridge", true, "data", "2/3A/04", 0x00},
      {"a cleaning cartridge", true, "cleaning", "2/3A/04", 0x01},
      {"a data cartridge, the memory not accessible unloaded", false, "data", "2/3A/00", -1},
  };
  char dir[] = "/tmp/vtl_test.XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Load(std::string(R"({"drives": [{"st": 0, "sg": 1, "unloaded_mam_accessible": )") +
         (c.accessible ? "true" : "false") + R"(}], "cartridges": [{"barcode": "UMA001L6", "drive": 0, "loaded": false,
                 "medium_type": ")" + c.mediumType + R"(", "contents": [{"text": "DATA"}, {"filemark": true}]}]})");
    for (const bool throughState : {false, true}) {
      SCOPED_TRACE(throughState ? "read from the state file" : "described");
      if (throughState) {
        // Another process: a fresh runtime that knows only the state file.
        const std::string state = std::string(dir) + "/state" + std::to_string(&c - cases) + ".json";
        vtl::SetStateFile(state);
        vtl::UnloadLibrary();
        vtl::SetStateFile(state);
      }
      const int fd = Open("/dev/sg1");
      EXPECT_EQ(c.ready, Sense(Scsi(fd, tur)));
      const ScsiResult read = Scsi(fd, mediumType, 4096);
      if (c.attribute < 0) {
        EXPECT_EQ("2/3A/00", Sense(read));
      } else {
        ASSERT_EQ(0, read.status) << Sense(read);
        ASSERT_EQ(0x0408u, Be16(read.data, 4));
        EXPECT_EQ(c.attribute, read.data[9]);
      }
      EXPECT_EQ("2/3A/00", Sense(Scsi(fd, {0x08, 0, 0, 0, 0x10, 0}, 4096))) << "READ";
      EXPECT_EQ("2/3A/00", Sense(Scsi(fd, {0x01, 0, 0, 0, 0, 0}))) << "REWIND";
      EXPECT_EQ("2/3A/00", Sense(Scsi(fd, {0x34, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 20))) << "READ POSITION";
      EXPECT_FALSE(vtl::DriveLoaded(0));
      Close(fd);
    }
    vtl::SetStateFile("");
  }
  std::system((std::string("rm -rf ") + dir).c_str());
}

TEST_F(VtlTest, StateFileSharesTheLibraryAcrossLoads) {
  char dir[] = "/tmp/vtl_test.XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir));
  const std::string state = std::string(dir) + "/state.json";
  vtl::SetStateFile(state);
  int changer = Open("/dev/sg0");
  ASSERT_EQ(0, Scsi(changer, MoveCdb(0x1000, 0x100)).status);
  int tape = Open("/dev/nst0", O_RDWR);
  ASSERT_GE(tape, 0);
  ASSERT_EQ(6, write(tape, "shared", 6));
  Close(tape);
  Close(changer);
  // Another "process": a fresh runtime that only knows the state file.
  vtl::UnloadLibrary();
  vtl::SetStateFile(state);
  EXPECT_EQ("TAPE01", vtl::DriveCartridge(0));
  EXPECT_FALSE(vtl::ElementFull(0, 0x1000));
  auto contents = vtl::TapeContents("TAPE01");
  ASSERT_EQ(2u, contents.size());
  EXPECT_EQ("shared", contents[0].data);
  EXPECT_TRUE(contents[1].filemark);
  vtl::SetStateFile("");
  std::system((std::string("rm -rf ") + dir).c_str());
}

// A process keeps the state it read while nobody changes the file, and reads it again (with
// the tape contents another process wrote) once somebody did.
TEST_F(VtlTest, StateChangedByAnotherProcessIsReadAgain) {
  char dir[] = "/tmp/vtl_test.XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir));
  const std::string state = std::string(dir) + "/state.json";
  vtl::SetStateFile(state);
  int fd = OpenLoadedTape();
  ASSERT_EQ(6, write(fd, "parent", 6));
  Close(fd);
  EXPECT_EQ(2u, vtl::TapeContents("TAPE01").size());
  struct stat before {};
  ASSERT_EQ(0, stat(state.c_str(), &before));
  EXPECT_EQ(2u, vtl::TapeContents("TAPE01").size());  // a call that changes nothing writes nothing
  struct stat after {};
  ASSERT_EQ(0, stat(state.c_str(), &after));
  EXPECT_EQ(before.st_ino, after.st_ino);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int c = open("/dev/nst0", O_RDWR);
    struct mtop op = {MTEOM, 1};
    const bool ok = c >= 0 && ioctl(c, MTIOCTOP, &op) == 0 && write(c, "child", 5) == 5 && close(c) == 0;
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto contents = vtl::TapeContents("TAPE01");
  ASSERT_GE(contents.size(), 3u);
  EXPECT_EQ("parent", contents[0].data);
  EXPECT_TRUE(contents[1].filemark);
  EXPECT_EQ("child", contents[2].data);
  vtl::SetStateFile("");
  std::system((std::string("rm -rf ") + dir).c_str());
}

TEST_F(VtlTest, ShippedLibrariesLoadAndBigReadsCostOnlyTheirReply) {
  for (const char* name : {"small", "standalone", "multi", "big", "faults", "demo"}) {
    SCOPED_TRACE(name);
    EXPECT_NO_THROW(vtl::LoadLibrary(vtl::LibrariesDirectory() + "/" + name + ".json"));
  }
  vtl::LoadLibrary(vtl::LibrariesDirectory() + "/big.json");
  struct stat st {};
  EXPECT_EQ(0, stat("/dev/st31", &st));
  EXPECT_EQ(-1, stat("/dev/st32", &st));
  int fd = Open("/dev/sg0");
  // One slot near the end: one descriptor, whatever the library's size.
  ScsiResult r = Scsi(fd, ResCdb(0, true, 4096 + 8999, 1, 1000), 1000);
  EXPECT_EQ(1u, Be16(r.data, 2));
  EXPECT_EQ(8u + 48, Be24(r.data, 5));
  EXPECT_EQ("B09000L8", std::string(r.data.begin() + 16 + 12, r.data.begin() + 16 + 20));
  EXPECT_EQ(0, Scsi(fd, MoveCdb(4096 + 8999, 4096 + 9999)).status);
  EXPECT_EQ("B09000L8", vtl::ElementBarcode(0, 4096 + 9999));
  // Everything: 10,000 + 8 + 32 + 1 elements.
  r = Scsi(fd, ResCdb(0, true, 0, 0xFFFF, 0xFFFFFF), 0xFFFFFF);
  EXPECT_EQ(10041u, Be16(r.data, 2));
}


// ---- changers and drives as sites have them ------------------------------------------------

// Descriptor length of each element page of a READ ELEMENT STATUS reply, by element type.
std::map<int, std::uint32_t> DescriptorLengths(const Bytes& reply) {
  std::map<int, std::uint32_t> lengths;
  const std::size_t end = 8 + Be24(reply, 5);
  for (std::size_t at = 8; at + 8 <= end && at + 8 <= reply.size();) {
    lengths[reply[at] & 0x0F] = Be16(reply, at + 2);
    at += 8 + Be24(reply, at + 5);
  }
  return lengths;
}

TEST_F(VtlTest, ElementDescriptorsWithoutDeviceIdentifiers) {
  struct Case {
    const char* name;
    const char* options;
    bool voltag, dvcid;
    int status;
    std::uint32_t slot, drive;  // descriptor lengths
  } cases[] = {
      {"no identifiers asked", "", false, false, 0, 12, 12},
      {"identifiers asked", "", false, true, 0, 16, 50},
      {"with volume tags", "", true, false, 0, 48, 48},
      {"zeroed header", R"(, "zeroed_identifier_header": true)", false, false, 0, 16, 16},
      {"zeroed header, identifiers asked", R"(, "zeroed_identifier_header": true)", false, true, 0, 16, 50},
      {"zeroed header with volume tags", R"(, "zeroed_identifier_header": true)", true, false, 0, 52, 52},
      {"identifiers refused", R"(, "dvcid_supported": false)", false, true, 2, 0, 0},
      {"identifiers ignored", R"(, "dvcid_supported": false, "ignores_dvcid": true)", false, true, 0, 12, 12},
      {"ignored, zeroed header", R"(, "ignores_dvcid": true, "zeroed_identifier_header": true)", false, true, 0, 16,
       16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Load(std::string(R"({"drives": [{"st": 0, "sg": 1, "serial": "DRV0000001"}],
           "changers": [{"sg": 0, "storage": {"first": 4096, "count": 2}, "drive_first": 256, "drives": [0])") +
         c.options + R"(}], "cartridges": [{"barcode": "C1", "changer": 0, "slot": 1}]})");
    int changer = Open("/dev/sg0");
    ScsiResult r = Scsi(changer, ResCdb(0, c.voltag, 256, 10, 1000, c.dvcid), 1000);
    Close(changer);
    ASSERT_EQ(c.status, r.status);
    if (c.status) continue;
    const auto lengths = DescriptorLengths(r.data);
    EXPECT_EQ(c.slot, lengths.at(2));
    EXPECT_EQ(c.drive, lengths.at(4));
    // The drive descriptor carries the serial only when identifiers were given; a zeroed
    // header says "no identifier" (length 0).
    const std::string reply(r.data.begin(), r.data.end());
    EXPECT_EQ(c.drive == 50, reply.find("DRV0000001") != std::string::npos);
    // The slot at 0x1001 is full in every layout.
    const std::size_t second_slot = 8 + 8 + c.drive + 8 + c.slot;
    EXPECT_EQ(0x1001u, Be16(r.data, second_slot));
    EXPECT_EQ(1, r.data[second_slot + 2] & 0x01);
    if (c.slot == 16) {
      EXPECT_EQ(0, r.data[second_slot + 15]) << "identifier length";
    }
  }
}

TEST_F(VtlTest, ChangerThatRejectsTheSerialNumberPage) {
  Load(R"({"changers": [{"sg": 0, "storage": {"first": 4096, "count": 2}, "reject_vpd80": true}]})");
  int changer = Open("/dev/sg0");
  EXPECT_EQ("5/24/00", Sense(Scsi(changer, {0x12, 1, 0x80, 0, 0xFF, 0}, 255)));
  ScsiResult pages = Scsi(changer, {0x12, 1, 0x00, 0, 0xFF, 0}, 255);
  ASSERT_EQ(0, pages.status);
  EXPECT_EQ(Bytes({0x08, 0x00, 0x00, 0x02, 0x00, 0x83}), Bytes(pages.data.begin(), pages.data.begin() + 6));
  EXPECT_EQ(0, Scsi(changer, {0x12, 0, 0, 0, 0x60, 0}, 0x60).status);
}

TEST_F(VtlTest, ADriveAttachedToAnotherHostIsOnlyInItsChanger) {
  Load(R"({"drives": [{"st": 0, "sg": 1, "serial": "HERE000001"}, {"attached": false, "serial": "AWAY000002"}],
           "changers": [{"sg": 0, "storage": {"first": 4096, "count": 2}, "drive_first": 256, "drives": [0, 1]}],
           "cartridges": [{"barcode": "C1", "changer": 0, "slot": 0}]})");
  struct stat st {};
  EXPECT_EQ(0, stat("/dev/st0", &st));
  EXPECT_EQ(-1, stat("/dev/st1", &st));
  EXPECT_EQ(-1, stat("/dev/sg2", &st));
  int changer = Open("/dev/sg0");
  ScsiResult r = Scsi(changer, ResCdb(4, false, 256, 2, 1000, true), 1000);
  ASSERT_EQ(0, r.status);
  EXPECT_EQ(2u, Be16(r.data, 2));
  const std::string reply(r.data.begin(), r.data.end());
  EXPECT_NE(std::string::npos, reply.find("AWAY000002"));
  // The changer still moves a tape into it.
  EXPECT_EQ(0, Scsi(changer, MoveCdb(4096, 257)).status);
  EXPECT_EQ("C1", vtl::DriveCartridge(1));
  EXPECT_THROW(Load(R"({"drives": [{"attached": false, "st": 3}]})"), vtl::ConfigError);
}

// The names /dev lists, and whether each stats as a character device.
std::vector<std::string> DevListing() {
  std::vector<std::string> names;
  DIR* dir = opendir("/dev");
  EXPECT_NE(nullptr, dir);
  if (!dir) return names;
  while (const dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    const std::size_t digits = name.find_first_of("0123456789");
    const std::string prefix = name.substr(0, digits);
    if (digits == std::string::npos || (prefix != "sg" && prefix != "st" && prefix != "nst")) continue;
    struct stat st {};
    EXPECT_EQ(0, stat(("/dev/" + name).c_str(), &st)) << name;
    EXPECT_TRUE(S_ISCHR(st.st_mode)) << name;
    EXPECT_EQ(st.st_ino, e->d_ino) << name;
    names.push_back(name);
  }
  closedir(dir);
  return names;
}

TEST_F(VtlTest, DevListsTheVirtualNodesAcrossGaps) {
  Load(R"({"disks": [{"sg": 0}], "drives": [{"st": 3, "sg": 7}],
           "changers": [{"sg": 2, "storage": {"first": 4096, "count": 2}, "drive_first": 256, "drives": [0]}]})");
  std::vector<std::string> names = DevListing();
  std::sort(names.begin(), names.end());
  EXPECT_EQ((std::vector<std::string>{"nst3", "sg0", "sg2", "sg7", "st3"}), names);
  vtl::UnloadLibrary();
  EXPECT_TRUE(DevListing().empty());
  Load(kLibrary);
}

// A record of zeros keeps neither its payload nor the memory that held it; any other byte
// keeps the payload as written.
TEST(VtlRecords, ZeroRecordsKeepNoMemory) {
  struct Case {
    const char* name;
    std::string bytes;
    bool zero;
  } cases[] = {
      {"one zero byte", std::string(1, '\0'), true},
      {"1 MiB of zeros", std::string(1 << 20, '\0'), true},
      {"one byte set", std::string(1, '\x01'), false},
      {"last byte set", std::string(1 << 20, '\0') + "x", false},
      {"first byte set", "x" + std::string(1 << 20, '\0'), false},
      {"a byte in the middle set", std::string(4096, '\0') + "\x80" + std::string(4096, '\0'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vtl::Cartridge cart;
    cart.Append(vtl::TapeRecord{static_cast<std::uint32_t>(c.bytes.size()), false, c.bytes});
    ASSERT_EQ(1u, cart.records.size());
    const vtl::TapeRecord& r = cart.records[0];
    EXPECT_EQ(c.bytes.size(), r.length);
    EXPECT_EQ(c.bytes.size(), cart.UsedBytes(1));
    if (c.zero) {
      EXPECT_TRUE(r.bytes.empty());
      EXPECT_EQ(std::string().capacity(), r.bytes.capacity()) << "no memory beyond an empty string's own";
    } else {
      EXPECT_EQ(c.bytes, r.bytes);
    }
  }
}

TEST_F(VtlTest, ZerosWrittenThroughTheDriveKeepNoPayload) {
  int fd = OpenLoadedTape();
  const std::string zeros(256 << 10, '\0');
  for (int i = 0; i < 4; ++i) ASSERT_EQ(static_cast<ssize_t>(zeros.size()), write(fd, zeros.data(), zeros.size()));
  Close(fd);
  auto contents = vtl::TapeContents("TAPE01");
  ASSERT_EQ(5u, contents.size());
  for (int i = 0; i < 4; ++i) EXPECT_EQ(zeros, contents[i].data);
  EXPECT_TRUE(contents[4].filemark);
}

// ---- the state file, change by change ------------------------------------------------------

// A folder for a state file, removed at the end; the library stops using it first.
class StateDir {
 public:
  StateDir() {
    char dir[] = "/tmp/vtl_state.XXXXXX";
    if (mkdtemp(dir)) dir_ = dir;
  }
  ~StateDir() {
    vtl::SetStateFile("");
    if (!dir_.empty()) std::system(("rm -rf " + dir_).c_str());
  }
  std::string State() const { return dir_ + "/state.json"; }
  std::string Journal() const { return State() + ".journal"; }
  // The one tape file of the state, "" when there is none or more than one.
  std::string TapeFile() const {
    std::string found;
    int count = 0;
    if (DIR* d = opendir((State() + ".tapes").c_str())) {
      while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') found = State() + ".tapes/" + e->d_name, ++count;
      closedir(d);
    }
    return count == 1 ? found : "";
  }

 private:
  std::string dir_;
};

std::uint64_t FileSize(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}
ino_t FileInode(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}
void AppendBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::app) << bytes;
}

// Runs `change` in a child process (another user of the same state file); true when it succeeded.
template <typename Fn>
bool InAnotherProcess(Fn change) {
  pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    bool ok = false;
    try {
      ok = change();
    } catch (...) {
    }
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  return waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Each change another process makes reaches this one, whichever object it touches, and the full
// state file is not written again for any of them: only the journal grows.
TEST_F(VtlTest, StateFileChangesOfAnotherProcessAreSeenOneByOne) {
  StateDir dir;
  vtl::SetStateFile(dir.State());
  const ino_t state_inode = FileInode(dir.State());
  int changer = Open("/dev/sg0");
  struct Case {
    const char* name;
    std::function<bool()> change;  // in the other process
    std::function<void()> check;   // here
  } cases[] = {
      {"a cartridge moved from a slot to the import/export element",
       [] {
         int fd = open("/dev/sg0", O_RDWR | O_NONBLOCK);
         return fd >= 0 && Scsi(fd, MoveCdb(0x1001, 0x0010)).status == 0;
       },
       [] {
         EXPECT_EQ("TAPE02", vtl::ElementBarcode(0, 0x0010));
         EXPECT_FALSE(vtl::ElementFull(0, 0x1001));
       }},
      {"a cartridge loaded and written in a drive",
       [] {
         vtl::LoadCartridge(1, "SMALL1");
         int fd = open("/dev/nst1", O_RDWR);
         return fd >= 0 && write(fd, "child", 5) == 5 && MtOp(fd, MTWEOF, 1) == 0;
       },
       [] {
         EXPECT_EQ("SMALL1", vtl::DriveCartridge(1));
         EXPECT_EQ(2u, vtl::DrivePosition(1));
         auto contents = vtl::TapeContents("SMALL1");
         ASSERT_EQ(2u, contents.size());
         EXPECT_EQ("child", contents[0].data);
         EXPECT_TRUE(contents[1].filemark);
       }},
      {"the drive rewound",
       [] {
         int fd = open("/dev/nst1", O_RDONLY);
         return fd >= 0 && MtOp(fd, MTREW, 1) == 0;
       },
       [] { EXPECT_EQ(0u, vtl::DrivePosition(1)); }},
      {"the tape overwritten from its start",
       [] {
         int fd = open("/dev/nst1", O_RDWR);
         return fd >= 0 && write(fd, "again", 5) == 5 && write(fd, "more", 4) == 4;
       },
       [] {
         auto contents = vtl::TapeContents("SMALL1");
         ASSERT_EQ(2u, contents.size());
         EXPECT_EQ("again", contents[0].data);
         EXPECT_EQ("more", contents[1].data);
       }},
      {"a unit attention on the changer",
       [] {
         vtl::SetUnitAttention("/dev/sg0", 6, 0x29, 0);
         return true;
       },
       [&] {
         ScsiResult r = Scsi(changer, {0, 0, 0, 0, 0, 0});
         EXPECT_EQ(6, r.key);
         EXPECT_EQ(0x29, r.asc);
       }},
      {"a unit attention on a drive",
       [] {
         vtl::SetUnitAttention("/dev/nst0", 6, 0x29, 0);
         return true;
       },
       [&] {
         int drive = Open("/dev/sg1");
         EXPECT_EQ(0x29, Scsi(drive, {0, 0, 0, 0, 0, 0}).asc);  // reported, and so gone
       }},
      {"a unit attention reported to the other process",
       [] {
         vtl::SetUnitAttention("/dev/nst0", 6, 0x29, 0);
         int fd = open("/dev/sg1", O_RDWR | O_NONBLOCK);
         return fd >= 0 && Scsi(fd, {0, 0, 0, 0, 0, 0}).asc == 0x29;
       },
       [&] {
         int drive = Open("/dev/sg1");
         EXPECT_NE(6, Scsi(drive, {0, 0, 0, 0, 0, 0}).key);
       }},
      {"a fault added",
       [] {
         vtl::AddFault(R"({"node": "/dev/sg0", "on": "scsi", "opcode": 0, "sense": [4, 68, 0]})");
         return true;
       },
       [&] { EXPECT_EQ(0x44, Scsi(changer, {0, 0, 0, 0, 0, 0}).asc); }},
      {"a cartridge taken out of the library",
       [] {
         vtl::RemoveCartridge("WP0001");
         return true;
       },
       [] { EXPECT_FALSE(vtl::ElementFull(0, 0x1002)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t journal = FileSize(dir.Journal());
    ASSERT_TRUE(InAnotherProcess(c.change));
    EXPECT_GT(FileSize(dir.Journal()), journal);
    c.check();
  }
  EXPECT_EQ(state_inode, FileInode(dir.State())) << "the full state was written again";
}

// A process that dies while writing leaves a journal line or tape records unfinished: they are
// not part of the state, and the next change writes over them.
TEST_F(VtlTest, UnfinishedWritesAreNotPartOfTheState) {
  StateDir dir;
  vtl::SetStateFile(dir.State());
  int fd = OpenLoadedTape();
  ASSERT_EQ(5, write(fd, "first", 5));
  Close(fd);
  const std::string tape = dir.TapeFile();
  ASSERT_NE("", tape);
  AppendBytes(tape, std::string("\x06\x00\x00\x00" "sec", 7));  // a record cut short
  AppendBytes(dir.Journal(), R"({"drives":[{"index":0,"state":{"position":99)");
  auto reload = [&] {
    vtl::UnloadLibrary();
    vtl::SetStateFile(dir.State());
  };
  reload();
  EXPECT_EQ(2u, vtl::DrivePosition(0));
  auto contents = vtl::TapeContents("TAPE01");
  ASSERT_EQ(2u, contents.size());
  EXPECT_EQ("first", contents[0].data);
  EXPECT_TRUE(contents[1].filemark);
  // A change after them: written over the unfinished parts, and read back.
  fd = Open("/dev/nst0", O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(6, write(fd, "second", 6));
  Close(fd);
  reload();
  contents = vtl::TapeContents("TAPE01");
  ASSERT_EQ(4u, contents.size());
  EXPECT_EQ("first", contents[0].data);
  EXPECT_EQ("second", contents[2].data);
  EXPECT_EQ(4u, vtl::DrivePosition(0));
}

// The journal does not grow without end: past its limit it is folded into a new full state
// file (renamed into place), which holds every change.
TEST_F(VtlTest, ALongJournalIsFoldedIntoTheStateFile) {
  StateDir dir;
  vtl::SetStateFile(dir.State());
  const ino_t first = FileInode(dir.State());
  int fd = OpenLoadedTape();
  const int records = 12000;
  for (int i = 0; i < records; ++i) ASSERT_EQ(1, write(fd, "x", 1)) << i;
  Close(fd);
  EXPECT_NE(first, FileInode(dir.State()));
  EXPECT_LT(FileSize(dir.Journal()), 1u << 20);
  vtl::UnloadLibrary();
  vtl::SetStateFile(dir.State());
  auto contents = vtl::TapeContents("TAPE01");
  ASSERT_EQ(records + 1u, contents.size());
  EXPECT_EQ("x", contents[records - 1].data);
  EXPECT_EQ(records + 1u, vtl::DrivePosition(0));
}

// A process that ends with a tape node open releases it at exit, after its static objects are
// gone: the driver's filemark still reaches the state file.
TEST_F(VtlTest, ANodeLeftOpenAtExitIsReleasedThroughTheStateFile) {
  StateDir dir;
  vtl::SetStateFile(dir.State());
  vtl::LoadCartridge(0, "TAPE01");
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int fd = open("/dev/nst0", O_RDWR);
    const bool ok = fd >= 0 && write(fd, "last", 4) == 4;
    std::exit(ok ? 0 : 1);  // exit handlers and destructors run
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
  ASSERT_EQ(0, WEXITSTATUS(status));
  auto contents = vtl::TapeContents("TAPE01");
  ASSERT_EQ(2u, contents.size());
  EXPECT_EQ("last", contents[0].data);
  EXPECT_TRUE(contents[1].filemark);
}

// With a state file, a tape drive that another process holds open is busy here too, as the tape
// driver allows one open of a drive in the whole system: its close or its end frees the drive.
TEST_F(VtlTest, ADriveHeldOpenByAnotherProcessIsBusy) {
  StateDir dir;
  vtl::SetStateFile(dir.State());
  int ready[2], go[2];
  ASSERT_EQ(0, pipe(ready));
  ASSERT_EQ(0, pipe(go));
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Opens the drive, then on each byte from the parent closes it, opens it again, ends.
    char c = 0;
    int fd = open("/dev/st0", O_RDONLY | O_NONBLOCK);
    if (write(ready[1], fd >= 0 ? "o" : "x", 1) != 1 || read(go[0], &c, 1) != 1) _exit(1);
    ProductClose(fd);
    vtl::DriveOpen(0);  // the in-process form sees the close at its next call
    if (write(ready[1], "c", 1) != 1 || read(go[0], &c, 1) != 1) _exit(1);
    fd = open("/dev/nst0", O_RDONLY | O_NONBLOCK);
    if (write(ready[1], fd >= 0 ? "o" : "x", 1) != 1 || read(go[0], &c, 1) != 1) _exit(1);
    _exit(0);  // with the node open
  }
  const auto step = [&](bool first) {
    char c = 0;
    if (!first) {
      EXPECT_EQ(1, write(go[1], "g", 1));
    }
    EXPECT_EQ(1, read(ready[0], &c, 1));
    return c;
  };
  ASSERT_EQ('o', step(true));
  errno = 0;
  EXPECT_EQ(-1, Open("/dev/st0", O_RDONLY | O_NONBLOCK));
  EXPECT_EQ(EBUSY, errno);
  EXPECT_EQ(-1, Open("/dev/nst0", O_RDWR | O_NONBLOCK)) << "either node of the drive";
  EXPECT_EQ(EBUSY, errno);
  EXPECT_GE(Open("/dev/sg1"), 0) << "the sg node of the drive is not exclusive";
  EXPECT_GE(Open("/dev/st1", O_RDONLY | O_NONBLOCK), 0) << "another drive";
  ASSERT_EQ('c', step(false));  // closed there
  int fd = Open("/dev/st0", O_RDONLY | O_NONBLOCK);
  EXPECT_GE(fd, 0) << std::strerror(errno);
  Close(fd);
  EXPECT_FALSE(vtl::DriveOpen(0));
  ASSERT_EQ('o', step(false)) << "the drive stayed held after this process closed it";
  EXPECT_EQ(-1, Open("/dev/st0", O_RDONLY | O_NONBLOCK));
  EXPECT_EQ(EBUSY, errno);
  EXPECT_EQ(1, write(go[1], "g", 1));
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_GE(Open("/dev/st0", O_RDONLY | O_NONBLOCK), 0) << "the drive stayed held after the other process ended";
  for (int p : {ready[0], ready[1], go[0], go[1]}) close(p);
}

// Reads at end of data, each in a process of its own (as dd makes them): the first returns
// nothing, every later one EIO, however many there are, and each leaves a state the next
// process loads. (Only other processes read the state here: one that cannot be loaded ends them.)
TEST_F(VtlTest, ReadsAtEndOfDataLeaveAStateTheNextProcessLoads) {
  StateDir dir;
  vtl::SetStateFile(dir.State());
  vtl::LoadCartridge(0, "TAPE01");  // blank
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE("read " + std::to_string(i + 1));
    EXPECT_TRUE(InAnotherProcess([i] {
      char buffer[512];
      const int fd = open("/dev/nst0", O_RDONLY);
      const long n = fd >= 0 ? read(fd, buffer, sizeof buffer) : -2;
      return i == 0 ? n == 0 : n == -1 && errno == EIO;
    }));
  }
  EXPECT_TRUE(InAnotherProcess([&] {
    vtl::UnloadLibrary();
    vtl::SetStateFile(dir.State());
    const int fd = open("/dev/nst0", O_RDONLY);
    mtget g{};
    char byte = 0;
    return fd >= 0 && ioctl(fd, MTIOCGET, &g) == 0 && GMT_EOD(g.mt_gstat) && MtOp(fd, MTREW, 1) == 0 &&
           read(fd, &byte, 1) == 0;  // a motion ends the reads at end of data: the next read is the first again
  })) << "a process that starts from the state file";
}

// The elements of `type` (0: all) that READ ELEMENT STATUS reports full with `barcode`, each with
// the source address it reports (-1 none).
std::map<unsigned, int> ElementsHolding(int changer, unsigned type, const std::string& barcode) {
  const ScsiResult r = Scsi(changer, ResCdb(type, true, 0, 0xFFFF, 65536), 65536);
  EXPECT_EQ(0, r.status) << Sense(r);
  std::map<unsigned, int> found;
  for (std::size_t page = 8; page < 8 + Be24(r.data, 5); page += 8 + Be24(r.data, page + 5)) {
    const std::size_t end = page + 8 + Be24(r.data, page + 5);
    for (std::size_t d = page + 8; d < end; d += Be16(r.data, page + 2)) {
      std::string tag(r.data.begin() + d + 12, r.data.begin() + d + 44);
      tag.erase(tag.find_last_not_of(' ') + 1);
      if ((r.data[d + 2] & 0x01) && tag == barcode)
        found[Be16(r.data, d)] = (r.data[d + 9] & 0x80) ? static_cast<int>(Be16(r.data, d + 10)) : -1;
    }
  }
  return found;
}

// A MOVE MEDIUM that fails with the cartridge left in the transport: neither element holds it.
// The changer reports it in its transport element and moves it from there, or, without one,
// holds it where no element reports it. A process that starts from the state file finds it so.
TEST_F(VtlTest, AMoveFaultCanLeaveTheCartridgeInTheTransport) {
  struct Case {
    const char* transport;
    std::map<unsigned, int> reported;  // where READ ELEMENT STATUS shows TAPE01, with its source
    int hidden_by;                     // the changer holding it out of sight, -1 none
    const char* move_back;             // a move from transport address 0 to its slot
  } cases[] = {
      {R"({"first": 0, "count": 1})", {{0, 0x1000}}, -1, "0/00/00"},
      {R"({"first": 0, "count": 0})", {}, 0, "5/21/01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.transport);
    std::string description = kLibrary;
    description.insert(description.find("\"storage\""), std::string("\"transport\": ") + c.transport + ", ");
    Load(description);
    StateDir dir;
    vtl::SetStateFile(dir.State());
    vtl::AddFault(R"({"node": "/dev/sg0", "opcode": "0xA5", "sense": [4, 21, 1], "in_transport": true})");
    const int changer = Open("/dev/sg0");
    EXPECT_EQ("4/15/01", Sense(Scsi(changer, MoveCdb(0x1000, 0x0100))));
    auto check = [&c](int fd) {
      EXPECT_EQ("", vtl::ElementBarcode(0, 0x1000));
      EXPECT_EQ("", vtl::ElementBarcode(0, 0x0100));
      EXPECT_EQ(c.hidden_by, vtl::HiddenInTransport("TAPE01"));
      EXPECT_EQ(c.reported, ElementsHolding(fd, 0, "TAPE01")) << "all element types";
      EXPECT_EQ(c.reported, ElementsHolding(fd, 1, "TAPE01")) << "transport elements";
    };
    check(changer);
    EXPECT_TRUE(InAnotherProcess([&] {
      vtl::UnloadLibrary();
      vtl::SetStateFile(dir.State());
      const int fd = open("/dev/sg0", O_RDWR | O_NONBLOCK);
      if (fd >= 0) check(fd);
      return fd >= 0 && !::testing::Test::HasFailure();
    })) << "a process that starts from the state file";
    EXPECT_EQ(c.move_back, Sense(Scsi(changer, MoveCdb(0x0000, 0x1000))));
    EXPECT_EQ(c.hidden_by < 0 ? "TAPE01" : "", vtl::ElementBarcode(0, 0x1000));
    Close(changer);
  }
}

// A signal that ends the process finds the fault that sent it counted in the state file: the
// call it began is not made, and the next process does not meet the fault again.
TEST_F(VtlTest, ASignalThatEndsTheProcessLeavesItsFaultCounted) {
  StateDir dir;
  vtl::SetStateFile(dir.State());
  vtl::LoadCartridge(0, "TAPE01");
  vtl::AddFault(R"({"on": "write", "node": "/dev/nst0", "nth": 2, "signal": "SIGTERM"})");
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int fd = open("/dev/nst0", O_RDWR);
    const bool ok = fd >= 0 && write(fd, "one", 3) == 3;
    (void)!write(fd, "two", 3);  // ends the process
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  const auto contents = vtl::TapeContents("TAPE01");
  ASSERT_EQ(1u, contents.size());
  EXPECT_EQ("one", contents[0].data);
  EXPECT_TRUE(InAnotherProcess([] {
    const int fd = open("/dev/nst0", O_RDWR);
    return fd >= 0 && write(fd, "three", 5) == 5;
  })) << "the fault was met again";
}

}  // namespace

// A new state file starts as the description itself where that reads back as the same library
// (generated cartridges, escapes, a slash in a string), and as the library written out where it
// would not (a comment, no name): either way the changes of another process reach this one, and
// a process that starts from the state file alone has the same library.
TEST_F(VtlTest, AStateStartedFromADescriptionReadsBackWithItsChanges) {
  const std::string devices = R"(
    "drives": [{"st": 0, "sg": 1, "serial": "D1"}],
    "changers": [{"sg": 0, "serial": "L1", "storage": {"first": 4096, "count": 4},
                  "drive_first": 256, "drives": [0]}],)";
  const std::string series = R"("cartridge_series": [{"changer": 0, "count": 3, "prefix": "S", "digits": 4, "suffix": "L6"}])";
  const std::string listed = R"("cartridges": [{"barcode": "S0000L6", "changer": 0, "slot": 0},
    {"barcode": "S0001L6", "changer": 0, "slot": 1}, {"barcode": "S0002L6", "changer": 0, "slot": 2}])";
  struct Case {
    const char* name;
    std::string description;
    bool as_described;  // the state file's first line is the description's text
  } cases[] = {
      {"generated cartridges, escapes and a slash in strings",
       "{\"name\": \"a \\\"quoted\\\" name\",\n \"comment\": \"a \\\\ b / c\"," + devices + "\n " + series + "}", true},
      {"listed cartridges", "{\"name\": \"listed\",\r\n" + devices + listed + "}", true},
      {"a comment", "{\"name\": \"commented\", // a comment\n" + devices + series + "}", false},
      {"no name", "{" + devices + series + "}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vtl::UnloadLibrary();
    StateDir dir;
    vtl::SetStateFile(dir.State());
    vtl::LoadLibraryText(c.description, "description");
    std::string first;
    std::getline(std::ifstream(dir.State()), first);
    EXPECT_EQ(c.as_described, first.find("\"generation\"") == std::string::npos) << first;
    EXPECT_EQ("S0001L6", vtl::ElementBarcode(0, 4097));
    ASSERT_TRUE(InAnotherProcess([] {
      int fd = open("/dev/sg0", O_RDWR | O_NONBLOCK);
      if (fd < 0 || Scsi(fd, MoveCdb(4097, 256)).status != 0) return false;
      int tape = open("/dev/nst0", O_RDWR);
      return tape >= 0 && write(tape, "child", 5) == 5;
    }));
    auto check = [] {
      EXPECT_FALSE(vtl::ElementFull(0, 4097));
      EXPECT_EQ("S0000L6", vtl::ElementBarcode(0, 4096));
      EXPECT_EQ("S0002L6", vtl::ElementBarcode(0, 4098));
      EXPECT_EQ("S0001L6", vtl::DriveCartridge(0));
      auto contents = vtl::TapeContents("S0001L6");
      return contents.size() == 1 && contents[0].data == "child";
    };
    EXPECT_TRUE(check());
    EXPECT_TRUE(InAnotherProcess([&] {
      vtl::UnloadLibrary();
      vtl::SetStateFile(dir.State());
      return check() && !::testing::Test::HasFailure();
    }));
  }
}

// Another process folds the journal (a new state file and a new, empty journal renamed over the
// one this process keeps open): its changes still reach this one, and this one's next change
// lands in the new journal.
TEST_F(VtlTest, AJournalFoldedByAnotherProcessIsFollowed) {
  StateDir dir;
  vtl::SetStateFile(dir.State());
  EXPECT_EQ("", vtl::DriveCartridge(0));  // the journal is open here from now on
  const ino_t journal = FileInode(dir.Journal());
  const int records = 12000;
  ASSERT_TRUE(InAnotherProcess([] {
    vtl::LoadCartridge(0, "TAPE01");
    int fd = open("/dev/nst0", O_RDWR);
    for (int i = 0; i < records; ++i)
      if (fd < 0 || write(fd, "x", 1) != 1) return false;
    return true;
  }));
  EXPECT_NE(journal, FileInode(dir.Journal()));
  EXPECT_EQ(records + 0u, vtl::DrivePosition(0));
  EXPECT_EQ(records + 0u, vtl::TapeContents("TAPE01").size());
  vtl::SetUnitAttention("/dev/sg0", 6, 0x29, 0);
  EXPECT_TRUE(InAnotherProcess([] {
    int fd = open("/dev/sg0", O_RDWR | O_NONBLOCK);
    return fd >= 0 && Scsi(fd, {0, 0, 0, 0, 0, 0}).key == 6;
  }));
}

// Drives attached to another host have no node: the state file keeps every drive by its place in
// the library, so each move into or out of one reaches that drive alone, in this process and in
// one that starts from the state file.
TEST_F(VtlTest, DrivesAttachedElsewhereKeepTheirOwnStateInTheStateFile) {
  struct Case {
    const char* name;
    std::vector<std::string> drives;
  } cases[] = {
      {"drive 0 elsewhere, drive 1 as st1",
       {R"({"attached": false, "serial": "AWAY000000"})", R"({"st": 1, "sg": 2, "serial": "HERE000001"})"}},
      {"st0 between two drives elsewhere",
       {R"({"attached": false, "serial": "AWAY000000"})", R"({"st": 0, "sg": 1, "serial": "HERE000001"})",
        R"({"attached": false, "serial": "AWAY000002"})"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const unsigned n = static_cast<unsigned>(c.drives.size());
    std::string drives, indices, cartridges;
    for (unsigned i = 0; i < n; ++i) {
      const std::string sep = i ? ", " : "";
      drives += sep + c.drives[i];
      indices += sep + std::to_string(i);
      cartridges += sep + R"({"barcode": "C)" + std::to_string(i) + R"(", "changer": 0, "slot": )" + std::to_string(i) + "}";
    }
    vtl::UnloadLibrary();
    StateDir dir;
    vtl::SetStateFile(dir.State());
    Load(R"({"name": "elsewhere", "drives": [)" + drives + R"(], "changers": [{"sg": 0, "storage": {"first": 4096, "count": 4},
           "drive_first": 256, "drives": [)" + indices + R"(]}], "cartridges": [)" + cartridges + "]}");
    std::vector<std::string> expected(n);
    // Each drive's cartridge as `expected` says, read here and by a process starting afresh.
    auto check = [&](const std::string& step) {
      SCOPED_TRACE(step);
      auto same = [&] {
        for (unsigned i = 0; i < n; ++i)
          if (vtl::DriveCartridge(static_cast<int>(i)) != expected[i]) return false;
        return true;
      };
      for (unsigned i = 0; i < n; ++i) EXPECT_EQ(expected[i], vtl::DriveCartridge(static_cast<int>(i))) << "drive " << i;
      EXPECT_TRUE(InAnotherProcess([&] {
        vtl::UnloadLibrary();
        vtl::SetStateFile(dir.State());
        return same();
      })) << "read back from the state file alone";
    };
    auto move = [](unsigned from, unsigned to) {
      return InAnotherProcess([=] {
        const int fd = open("/dev/sg0", O_RDWR | O_NONBLOCK);
        return fd >= 0 && Scsi(fd, MoveCdb(from, to)).status == 0;
      });
    };
    for (unsigned i = 0; i < n; ++i) {
      EXPECT_TRUE(move(4096 + i, 256 + i)) << "into drive " << i;
      expected[i] = "C" + std::to_string(i);
      check("into drive " + std::to_string(i));
    }
    for (unsigned i = 0; i < n; ++i) {
      EXPECT_TRUE(move(256 + i, 4096 + i)) << "out of drive " << i;
      expected[i] = "";
      check("out of drive " + std::to_string(i));
    }
  }
}

namespace {

// The drives and changers as a state keeps them: what belongs to one process alone (its open
// counts, the last sense it read, the import/export switches) left out.
struct KeptDevices {
  std::vector<vtl::Drive> drives;
  std::vector<vtl::Changer> changers;
  bool operator==(const KeptDevices&) const = default;
};

KeptDevices Kept() {
  vtl::Transaction t;
  KeptDevices k{t.model()->lib.drives, t.model()->lib.changers};
  for (auto& d : k.drives) d.open_count = 0, d.last_sense.reset();
  for (auto& c : k.changers) c.last_sense.reset(), c.ie_disabled.assign(c.ie_disabled.size(), 0);
  return k;
}

std::string SenseText(const std::optional<vtl::Sense>& s) {
  return s ? std::to_string(s->key) + "/" + std::to_string(s->asc) + "/" + std::to_string(s->ascq) : "none";
}

// What the operations change in the drives and changers, readable in a failure.
std::string StateText(const KeptDevices& k) {
  std::string out;
  for (const vtl::Drive& d : k.drives) {
    out += "drive: cartridge=" + std::to_string(d.cartridge) + " loaded=" + std::to_string(d.loaded);
    vtl::ForEachDriveStateMember([&](const char* name, auto member, std::uint64_t) {
      const auto& v = d.*member;
      if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::optional<vtl::Sense>>)
        out += std::string(" ") + name + "=" + SenseText(v);
      else
        out += std::string(" ") + name + "=" + std::to_string(v);
    });
    out += "\n";
  }
  for (const vtl::Changer& c : k.changers) {
    out += "changer: pending=" + SenseText(c.pending) + " prevent_removal=" + std::to_string(c.prevent_removal);
    for (const auto* elements : {&c.transport, &c.storage, &c.ie}) {
      out += " [";
      for (int e : *elements) out += " " + std::to_string(e);
      out += " ]";
    }
    out += " imported=";
    for (bool b : c.ie_imported) out += b ? "1" : "0";
    out += "\n";
  }
  return out;
}

// Every member of a drive's state at the largest value a state may give it (a sense for the
// pending unit attention), or back at its default.
void SetEveryStateMember(vtl::Drive& d, bool set) {
  vtl::ForEachDriveStateMember([&](const char*, auto member, std::uint64_t max) {
    auto& v = d.*member;
    using T = std::decay_t<decltype(v)>;
    if constexpr (std::is_same_v<T, std::optional<vtl::Sense>>)
      v = set ? std::optional<vtl::Sense>(vtl::MakeSense(3, 0x11, 0x01)) : std::nullopt;
    else
      v = set ? static_cast<T>(max) : T{};
  });
}

}  // namespace

// Whatever a process changes in a drive or a changer, another process reads back as it was: from
// the journal after a state file that is the description (with unit attentions of its own) or the
// library written out, for a change of state members alone and for one that also loads or unloads
// the drive's tape, and from the whole state file that process then writes.
TEST_F(VtlTest, EveryDriveAndChangerStateMemberReadsBackInAnotherProcess) {
  const std::string devices = R"(
    "drives": [{"st": 0, "sg": 1, "serial": "D0", "unit_attention": [6, 41, 0], "becoming_ready": {"commands": 3}},
               {"st": 1, "sg": 2, "serial": "D1"}],
    "changers": [{"sg": 0, "serial": "L0", "storage": {"first": 4096, "count": 2},
                  "import_export": {"first": 16, "count": 1}, "drive_first": 256, "drives": [0, 1],
                  "unit_attention": [6, 41, 0]}],
    "cartridges": [{"barcode": "IN0001", "drive": 0}, {"barcode": "IE0001", "changer": 0, "slot": 1}]})";
  struct Step {
    const char* name;
    std::function<void(vtl::Model&)> change;
  };
  const Step steps[] = {
      {"the unit attentions still pending", [](vtl::Model&) {}},
      {"the unit attentions taken",
       [](vtl::Model& m) {
         m.lib.drives[0].pending.reset();
         m.lib.changers[0].pending.reset();
       }},
      {"every member set",
       [](vtl::Model& m) {
         SetEveryStateMember(m.lib.drives[0], true);
         vtl::PlaceCartridge(0, 16, "IE0001");  // imported by an operator
         m.lib.changers[0].pending = vtl::MakeSense(6, 0x2A, 0x01);
         m.lib.changers[0].prevent_removal = true;
       }},
      {"every member back at its default",
       [](vtl::Model& m) {
         SetEveryStateMember(m.lib.drives[0], false);
         vtl::RemoveCartridge("IE0001");  // by an operator
         m.lib.changers[0].pending.reset();
         m.lib.changers[0].prevent_removal = false;
       }},
  };
  const std::pair<const char*, std::string> starts[] = {
      {"a state file that is the description", R"({"name": "described",)" + devices},
      {"a state file that is the library written out", "{" + devices},
  };
  for (const auto& [start, description] : starts) {
    for (const bool flip_load : {false, true}) {
      SCOPED_TRACE(std::string(start) + (flip_load ? ", with a load or unload" : ", state members only"));
      vtl::UnloadLibrary();
      StateDir dir;
      vtl::SetStateFile(dir.State());
      Load(description);
      int copies = 0;
      for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        {
          vtl::Transaction t;
          step.change(*t.model());
          if (flip_load) t.model()->lib.drives[0].loaded = !t.model()->lib.drives[0].loaded;
        }
        const KeptDevices expected = Kept();
        const std::string copy = dir.State() + ".copy" + std::to_string(++copies);
        auto same = [&] {
          const KeptDevices now = Kept();
          EXPECT_EQ(StateText(expected), StateText(now));
          EXPECT_TRUE(expected == now) << "a member the text above leaves out differs";
          return expected == now;
        };
        EXPECT_TRUE(InAnotherProcess([&] {
          vtl::UnloadLibrary();
          vtl::SetStateFile(dir.State());
          const bool ok = same();
          vtl::SetStateFile(copy);  // the whole state, written out
          return ok;
        })) << "read from the journal";
        EXPECT_TRUE(InAnotherProcess([&] {
          vtl::UnloadLibrary();
          vtl::SetStateFile(copy);
          return same();
        })) << "read from the whole state file";
      }
    }
  }
}

// Where a journal line or the state file says a tape file holds more bytes than it does: one
// text per such claim, empty when every claim is backed by the file.
std::string ClaimsBeyondTheTapeFiles(const StateDir& dir) {
  std::string library, tapes_line, journal_text;
  {
    std::ifstream state(dir.State());
    std::getline(state, library);
    std::getline(state, tapes_line);
    struct stat st {};
    if (stat(dir.Journal().c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      std::ifstream journal(dir.Journal());
      journal_text.assign(std::istreambuf_iterator<char>(journal), std::istreambuf_iterator<char>());
    }
  }
  std::vector<std::string> texts{tapes_line};
  for (std::size_t at = 0, nl; (nl = journal_text.find('\n', at)) != std::string::npos; at = nl + 1)
    texts.push_back(journal_text.substr(at, nl - at));  // complete lines only
  std::string out;
  for (const std::string& text : texts) {
    Json::Value v;
    if (!Json::Reader().parse(text, v)) continue;
    const Json::Value& tapes = v["tapes"];
    for (const auto& barcode : tapes.getMemberNames()) {
      const Json::Value& t = tapes[barcode];
      const std::string file = dir.State() + ".tapes/" + t["file"].asString();
      if (t["bytes"].asUInt64() > FileSize(file))
        out += barcode + " claims " + t["bytes"].asString() + " bytes of " + file + "; ";
    }
  }
  return out;
}

// A state that cannot be kept: `call` runs in a child process, which must end with status 2 and a
// message that matches `message` (within seconds); `after`, when given, runs here once the state
// can be used again.
struct StateFailureCase {
  const char* name;
  std::function<void(const StateDir&)> call;
  const char* message;
  std::function<void(const StateDir&)> after;
};

// Runs each case against a state of its own: TAPE01 in drive 0 written with `record` and
// released (the driver's filemark follows it), so that a tape file and a journal exist. Whatever
// the case did, the state on disk claims nothing that is not on disk.
void ExpectEachEndsTheProcess(const std::vector<StateFailureCase>& cases, const std::string& record) {
  for (const StateFailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    vtl::UnloadLibrary();
    vtl::LoadLibraryText(kLibrary, "test library");
    StateDir dir;
    vtl::SetStateFile(dir.State());
    vtl::LoadCartridge(0, "TAPE01");
    const int fd = open("/dev/nst0", O_RDWR);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(static_cast<ssize_t>(record.size()), write(fd, record.data(), record.size()));
    ProductClose(fd);
    ASSERT_FALSE(vtl::DriveOpen(0));  // released: the driver's filemark is written
    ASSERT_GT(FileSize(dir.TapeFile()), FileSize(dir.Journal()));
    // A call that blocks instead (on a FIFO) is killed by the alarm and fails the case.
    EXPECT_EXIT((alarm(10), c.call(dir)), ::testing::ExitedWithCode(2), c.message);
    if (c.after) c.after(dir);
    EXPECT_EQ("", ClaimsBeyondTheTapeFiles(dir));
  }
}

// A change through the changer: TAPE02 from its slot into drive 1.
void MoveToDrive1() {
  const int fd = open("/dev/sg0", O_RDWR | O_NONBLOCK);
  Scsi(fd, MoveCdb(0x1001, 0x101));
}

// A state that cannot be written or locked ends the call with a message and the library's failure
// status (whatever the call did is lost), and the state on disk claims nothing that is not on
// disk. Files that cannot be written or opened as root either: a file size limit (a full file
// system), folders and files in each other's places, a lock file that is a link (never followed).
TEST_F(VtlTest, AStateThatCannotBeWrittenEndsTheCallAndClaimsNothingUnwritten) {
  const std::string big(65536, 'b');
  auto limit_file_size = [](std::uint64_t bytes) {
    signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG
    const rlimit r{bytes, bytes};
    setrlimit(RLIMIT_FSIZE, &r);
  };
  auto write_to = [](const char* node) {
    const int fd = open(node, O_RDWR);
    (void)!write(fd, "more", 4);
  };
  auto unchanged = [&](const StateDir&) {
    EXPECT_EQ("TAPE02", vtl::ElementBarcode(0, 0x1001));
    auto contents = vtl::TapeContents("TAPE01");
    ASSERT_EQ(2u, contents.size());
    EXPECT_EQ(big, contents[0].data);
    EXPECT_TRUE(contents[1].filemark);
  };
  // A lock file that is a link is not followed: its target is not created.
  auto not_created = [](const StateDir& dir) {
    EXPECT_NE(0, access((dir.State() + ".elsewhere").c_str(), F_OK)) << "created through the link";
  };
  const std::vector<StateFailureCase> cases = {
      {"a tape file that cannot grow",
       [&](const StateDir& dir) {
         limit_file_size(FileSize(dir.TapeFile()));
         write_to("/dev/nst0");
       },
       "vtl: .*\\.tapes/TAPE01\\..*: cannot be written: File too large", unchanged},
      {"a new tape file in a tapes folder that is a file",
       [&](const StateDir& dir) {
         vtl::LoadCartridge(0, "TAPE02");
         const std::string tapes = dir.State() + ".tapes";
         std::system(("mv " + tapes + " " + tapes + ".away && touch " + tapes).c_str());
         write_to("/dev/nst0");
       },
       "vtl: .*\\.tapes/TAPE02\\..*: cannot be written: Not a directory",
       [&](const StateDir& dir) {
         const std::string tapes = dir.State() + ".tapes";
         std::system(("rm " + tapes + " && mv " + tapes + ".away " + tapes).c_str());
         EXPECT_EQ("TAPE02", vtl::DriveCartridge(0));
         EXPECT_TRUE(vtl::TapeContents("TAPE02").empty());
         EXPECT_EQ(2u, vtl::TapeContents("TAPE01").size());
       }},
      {"a journal that cannot grow",
       [&](const StateDir& dir) {
         limit_file_size(FileSize(dir.Journal()));
         MoveToDrive1();
       },
       "vtl: .*\\.journal: cannot be written: File too large", unchanged},
      {"a lock file that is a folder",
       [&](const StateDir& dir) {
         std::system(("rm " + dir.State() + ".lock && mkdir " + dir.State() + ".lock").c_str());
         MoveToDrive1();
       },
       "vtl: .*\\.lock: cannot be opened: Is a directory", nullptr},
      {"a drive's lock file that is a folder",
       [&](const StateDir& dir) {
         const std::string lock = dir.State() + ".drive0.open";
         std::system(("rm " + lock + " && mkdir " + lock).c_str());
         open("/dev/nst0", O_RDONLY);
       },
       "vtl: .*\\.drive0\\.open: cannot be opened: Is a directory", nullptr},
      {"a lock file that is a dangling link",
       [&](const StateDir& dir) {
         std::system(("rm " + dir.State() + ".lock && ln -s " + dir.State() + ".elsewhere " + dir.State() + ".lock")
                         .c_str());
         MoveToDrive1();
       },
       "vtl: .*\\.lock: cannot be opened: Too many levels of symbolic links", not_created},
      {"a drive's lock file that is a dangling link",
       [&](const StateDir& dir) {
         const std::string lock = dir.State() + ".drive0.open";
         std::system(("rm " + lock + " && ln -s " + dir.State() + ".elsewhere " + lock).c_str());
         open("/dev/nst0", O_RDONLY);
       },
       "vtl: .*\\.drive0\\.open: cannot be opened: Too many levels of symbolic links", not_created},
  };
  ExpectEachEndsTheProcess(cases, big);
}

// A file of the state that exists but cannot be read or looked up (as root: a folder or a link to
// itself in its place), that is not a regular file (a FIFO, which would block a read for ever), a
// journal that is a link (never followed: a write would create its target), or a tape file shorter
// than the state says or that does not decode into the records the state names, ends the process
// with a message and the library's failure status, whichever read meets it: the state file and the
// journal read again by a process that has seen them, the state file and a tape file read by a
// process that starts from them. Put back, the state is whole.
TEST_F(VtlTest, AStateThatCannotBeReadEndsTheProcess) {
  const std::string record(4096, 'r');
  // A file of the state moved aside, and a folder or a link to itself in its place.
  auto aside = [](const std::string& path) { std::system(("mv " + path + " " + path + ".away").c_str()); };
  auto folder_for = [&](const std::string& path) {
    aside(path);
    std::system(("mkdir " + path).c_str());
  };
  auto loop_for = [&](const std::string& path) {
    aside(path);
    std::system(("ln -s " + path + " " + path).c_str());
  };
  auto fifo_for = [&](const std::string& path) {
    aside(path);
    ASSERT_EQ(0, mkfifo(path.c_str(), 0644)) << std::strerror(errno);
  };
  // A tape file copied aside, then changed in place: cut to `size` bytes, or `bytes` written over
  // its start.
  auto cut = [](const std::string& path, std::uint64_t size) {
    std::system(("cp " + path + " " + path + ".away").c_str());
    ASSERT_EQ(0, truncate(path.c_str(), static_cast<off_t>(size))) << std::strerror(errno);
  };
  auto overwrite = [](const std::string& path, const std::string& bytes) {
    std::system(("cp " + path + " " + path + ".away").c_str());
    std::fstream(path, std::ios::binary | std::ios::in | std::ios::out).write(bytes.data(), bytes.size());
  };
  // A little-endian record length of the tape file.
  auto length = [](std::uint32_t v) {
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 24)};
  };
  // The files moved aside back in their places: a process that starts from the state then finds
  // TAPE02 in its slot and TAPE01 as written.
  auto put_back = [&](const StateDir& dir) {
    const std::string folder = dir.State().substr(0, dir.State().rfind('/'));
    std::system(("for f in $(find " + folder + " -name '*.away'); do rm -rf ${f%.away} && mv $f ${f%.away}; done")
                    .c_str());
    EXPECT_TRUE(InAnotherProcess([&] {
      vtl::UnloadLibrary();
      vtl::SetStateFile(dir.State());
      const auto contents = vtl::TapeContents("TAPE01");
      return vtl::ElementBarcode(0, 0x1001) == "TAPE02" && contents.size() == 2 && contents[0].data == record &&
             contents[1].filemark;
    })) << "the state read back";
  };
  auto start_from = [](const StateDir& dir) {  // as a process that starts does
    vtl::UnloadLibrary();
    vtl::SetStateFile(dir.State());
  };
  const std::vector<StateFailureCase> cases = {
      {"a journal that is a folder",
       [&](const StateDir& dir) {
         folder_for(dir.Journal());
         MoveToDrive1();
       },
       "vtl: .*\\.journal: cannot be read: Is a directory", put_back},
      {"a journal that cannot be looked up",
       [&](const StateDir& dir) {
         loop_for(dir.Journal());
         MoveToDrive1();
       },
       "vtl: .*\\.journal: cannot be read: Too many levels of symbolic links", put_back},
      {"a state file that is a folder, read again",
       [&](const StateDir& dir) {
         aside(dir.Journal());  // a state that changed: read again
         folder_for(dir.State());
         MoveToDrive1();
       },
       "vtl: .*/state\\.json: cannot be read: Is a directory", put_back},
      {"a state file that cannot be looked up",
       [&](const StateDir& dir) {
         aside(dir.Journal());
         loop_for(dir.State());
         MoveToDrive1();
       },
       "vtl: .*/state\\.json: cannot be read: Too many levels of symbolic links", put_back},
      {"a state file that is a folder, in a process that starts",
       [&](const StateDir& dir) {
         folder_for(dir.State());
         start_from(dir);
         vtl::DriveCartridge(0);
       },
       "vtl: .*/state\\.json: cannot be read: Is a directory", put_back},
      {"a tape file that is a folder, of the cartridge in a drive",
       [&](const StateDir& dir) {
         folder_for(dir.TapeFile());
         start_from(dir);
         open("/dev/nst0", O_RDONLY);
       },
       "vtl: .*\\.tapes/TAPE01\\..*: cannot be read: Is a directory", put_back},
      {"a tape file that is a folder, of a cartridge in its slot",
       [&](const StateDir& dir) {
         Scsi(open("/dev/sg0", O_RDWR | O_NONBLOCK), MoveCdb(0x100, 0x1000));
         folder_for(dir.TapeFile());
         start_from(dir);
         vtl::TapeContents("TAPE01");
       },
       "vtl: .*\\.tapes/TAPE01\\..*: cannot be read: Is a directory", put_back},
      {"a journal that is a FIFO",
       [&](const StateDir& dir) {
         fifo_for(dir.Journal());
         MoveToDrive1();
       },
       "vtl: .*\\.journal: cannot be read: Not a regular file", put_back},
      {"a journal that is a dangling link",
       [&](const StateDir& dir) {
         aside(dir.Journal());
         std::system(("ln -s " + dir.Journal() + ".elsewhere " + dir.Journal()).c_str());
         MoveToDrive1();
       },
       "vtl: .*\\.journal: cannot be read: Too many levels of symbolic links",
       [&](const StateDir& dir) {
         EXPECT_NE(0, access((dir.Journal() + ".elsewhere").c_str(), F_OK)) << "written through the link";
         put_back(dir);
       }},
      {"a state file that is a FIFO, read again",
       [&](const StateDir& dir) {
         aside(dir.Journal());
         fifo_for(dir.State());
         MoveToDrive1();
       },
       "vtl: .*/state\\.json: cannot be read: Not a regular file", put_back},
      {"a state file that is a FIFO, in a process that starts",
       [&](const StateDir& dir) {
         fifo_for(dir.State());
         start_from(dir);
         vtl::DriveCartridge(0);
       },
       "vtl: .*/state\\.json: cannot be read: Not a regular file", put_back},
      {"a tape file that is a FIFO",
       [&](const StateDir& dir) {
         fifo_for(dir.TapeFile());
         start_from(dir);
         open("/dev/nst0", O_RDONLY);
       },
       "vtl: .*\\.tapes/TAPE01\\..*: cannot be read: Not a regular file", put_back},
      {"a tape file without its last record (the filemark)",
       [&](const StateDir& dir) {
         cut(dir.TapeFile(), FileSize(dir.TapeFile()) - 4);
         start_from(dir);
         open("/dev/nst0", O_RDONLY);
       },
       "vtl: .*\\.tapes/TAPE01\\..*: cannot be read: shorter than the state says \\(4100 of 4104 bytes\\)",
       put_back},
      {"a tape file that is missing",
       [&](const StateDir& dir) {
         aside(dir.TapeFile());
         start_from(dir);
         open("/dev/nst0", O_RDONLY);
       },
       "vtl: .*\\.tapes/TAPE01\\..*: cannot be read: missing, where the state says 4104 bytes", put_back},
      {"a tape file cut inside a record, of a cartridge in its slot",
       [&](const StateDir& dir) {
         Scsi(open("/dev/sg0", O_RDWR | O_NONBLOCK), MoveCdb(0x100, 0x1000));
         cut(dir.TapeFile(), 100);
         start_from(dir);
         vtl::TapeContents("TAPE01");
       },
       "vtl: .*\\.tapes/TAPE01\\..*: cannot be read: shorter than the state says \\(100 of 4104 bytes\\)",
       put_back},
      {"a tape file whose first record runs past its end",
       [&](const StateDir& dir) {
         overwrite(dir.TapeFile(), length(0x7FFFFFFF));
         start_from(dir);
         open("/dev/nst0", O_RDONLY);
       },
       "vtl: .*\\.tapes/TAPE01\\..*: cannot be read: does not decode as a tape", put_back},
      {"a tape file that decodes into other records than the state's",
       [&](const StateDir& dir) {
         overwrite(dir.TapeFile(), length(4100));  // the record takes in the filemark
         start_from(dir);
         open("/dev/nst0", O_RDONLY);
       },
       "vtl: .*\\.tapes/TAPE01\\..*: cannot be read: holds 1 records where the state says 2", put_back},
  };
  ExpectEachEndsTheProcess(cases, record);
}
