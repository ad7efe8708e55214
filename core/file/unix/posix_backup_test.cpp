#include "core/file/unix/posix_backup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/file/backup.h"
#include "core/file/dir.h"
#include "core/file/unix/posixsp.h"
#include "core/testing/posix_helpers.h"

namespace {

using Common::Error;

struct Chunk {
  std::uint8_t kind;
  std::string data;
};

// ---- in-memory chunk sink and source -------------------------------------------------------

class Buffer final : public raw_data {
 public:
  explicit Buffer(std::uint64_t size) : bytes_(size + 3, '\0') {
    storage = reinterpret_cast<std::uint8_t*>(bytes_.data());
    offset = 3;  // the usable bytes need not start at the storage
    count = size;
  }

 private:
  std::string bytes_;
};

class Writer final : public BackupChunkWriter {
 public:
  explicit Writer(Chunk& chunk) : chunk_(chunk) {}
  raw_data* AllocateBuffer(std::uint64_t size) override { return new Buffer(size); }
  void WriteBuffer(raw_data* buffer) override {
    std::unique_ptr<raw_data> owned(buffer);
    chunk_.data.append(reinterpret_cast<const char*>(buffer->Bytes()), buffer->count);
  }

 private:
  Chunk& chunk_;
};

class Sink final : public BackupChunkSink {
 public:
  BackupChunkWriter* CreateChunk(std::uint32_t kind) override {
    chunks.push_back({static_cast<std::uint8_t>(kind), {}});
    return new Writer(chunks.back());
  }
  std::vector<Chunk> chunks;
};

// Reads a string; with failAfter set, a read that reaches past that many bytes fails.
class StringReader final : public i_file {
 public:
  explicit StringReader(std::string data, std::size_t failAfter = std::string::npos)
      : data_(std::move(data)), failAfter_(failAfter) {}
  void Read(void* buffer, std::uint64_t size, std::uint64_t& count) override {
    count = 0;
    if (HasPendingError()) return;
    if (failAfter_ != std::string::npos && pos_ + size > failAfter_) {
      SetPendingError(Error(Common::kErrorFileRead, Common::ErrorLocation{1, "test", "Read", 1}));
      return;
    }
    count = std::min<std::uint64_t>(size, data_.size() - pos_);
    std::memcpy(buffer, data_.data() + pos_, count);
    pos_ += count;
  }

 private:
  std::string data_;
  std::size_t failAfter_;
  std::size_t pos_ = 0;
};

class Source final : public RestoreChunkSource {
 public:
  explicit Source(std::vector<Chunk> chunks, std::size_t failAfter = std::string::npos)
      : chunks_(std::move(chunks)), failAfter_(failAfter) {}
  i_file* NextChunk(std::uint8_t& kind) override {
    if (next_ == chunks_.size()) return nullptr;
    const Chunk& c = chunks_[next_++];
    kind = c.kind;
    return new StringReader(c.data, c.kind == kChunkContents ? failAfter_ : std::string::npos);
  }

 private:
  std::vector<Chunk> chunks_;
  std::size_t failAfter_;
  std::size_t next_ = 0;
};

class Progress final : public BackupProgress {
 public:
  void ReportProgress(std::uint64_t bytes) override { reported.push_back(bytes); }
  bool IsCanceled() override { return canceled; }
  int AskSecurity(const Error& error, const char16_t* path) override {
    askedCode = error.GetCode();
    askedPath = Common::Utf16ToUtf8(path);
    return answer;
  }
  bool canceled = false;
  int answer = kSecurityFail;
  Common::ErrorCode askedCode = 0;
  std::string askedPath;
  std::vector<std::uint64_t> reported;
};

std::string Contents(const std::string& path) {
  std::string data;
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
  if (fd < 0) return "<missing>";
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) data.append(buf, n);
  close(fd);
  return data;
}

// ---- chunk builders --------------------------------------------------------------------------

std::string Le(std::uint64_t v, int bytes) {
  std::string s;
  for (int i = 0; i < bytes; ++i) s += static_cast<char>(v >> (8 * i));
  return s;
}
std::string NodeRecord(std::uint32_t length, std::uint32_t kind, std::uint32_t mode, const std::string& extra = "") {
  return Le(length, 4) + Le(kind, 4) + Le(0xFFFFFFFFu, 4) + Le(0xFFFFFFFFu, 4) + Le(mode, 4) + extra;
}
// A bare record with an owner and a group.
std::string OwnedRecord(std::uint32_t kind, std::uint32_t mode, std::uint32_t owner, std::uint32_t group) {
  return Le(20, 4) + Le(kind, 4) + Le(owner, 4) + Le(group, 4) + Le(mode, 4);
}
std::string Xattr(const std::string& name, const std::string& value) {
  return Le(name.size() + 1, 2) + Le(value.size(), 8) + name + '\0' + value;
}
std::string WinRecord(std::uint32_t id, std::uint64_t size, const std::string& body) {
  return Le(id, 4) + Le(0, 4) + Le(size, 8) + Le(0, 4) + body;
}

// The kinds in order; the flags chunk (8) appears only where the file system keeps flags.
std::string KindsOf(const std::vector<Chunk>& chunks) {
  std::string s;
  for (const Chunk& c : chunks) {
    if (c.kind == kChunkFileFlags) {
      EXPECT_EQ(c.data.size(), 4u);
      EXPECT_NE(c.data, std::string(4, '\0'));
      continue;
    }
    s += std::to_string(c.kind);
  }
  return s;
}

class PosixBackupTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(Common::Testing::MakeUniqueDir("posix_backup_src", src_));
    ASSERT_NO_FATAL_FAILURE(Common::Testing::MakeUniqueDir("posix_backup_dst", dst_));
    ASSERT_NO_FATAL_FAILURE(Common::Testing::MakeUniqueDir("posix_backup_out", out_));
    source_ = std::make_unique<posix_dir>(src_);
    target_ = std::make_unique<posix_dir>(dst_);
  }
  void TearDown() override {
    ::PosixBackup::Detail::SetXattrFunctionForTest(nullptr);
    ::PosixBackup::Detail::SetSwapHookForTest(nullptr);
    for (auto* p : {&src_, &dst_, &out_}) std::filesystem::remove_all(*p);
  }
  static void Put(const std::string& path, const std::string& data, mode_t mode = 0644) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    close(fd);
  }
  static std::string Get(const std::string& path) { return Contents(path); }
  // A file outside the restore, with contents, a mode and (unless left out) an extended
  // attribute of its own, that a restore must leave as it is.
  static void PutOutsideFile(const std::string& path, bool xattr = true) {
    ASSERT_NO_FATAL_FAILURE(Put(path, "keep", 0600));
    if (xattr) {
      ASSERT_EQ(setxattr(path.c_str(), "user.mark", "kept", 4, 0), 0);
    }
  }
  // Backs up the named entry of the source (empty: the directory itself).
  Error Backup(const std::string& name, std::vector<Chunk>& chunks, std::uint32_t flags = 0,
               BackupProgress* progress = nullptr) {
    std::unique_ptr<file_identifier> id;
    if (!name.empty()) {
      std::unique_ptr<i_dir::iterator> it(source_->GetIterator(Common::Utf8ToUtf16(name).c_str()));
      if (!it) return source_->TakePendingError();
      id.reset(it->GetIdentifier());
    }
    Sink sink;
    dir_backup_request request;
    request.code = kRequestBackup;
    request.stream = {&sink, progress, flags};
    request.entry = id.get();
    source_->IOCTL(&request);
    chunks = sink.chunks;
    return source_->TakePendingError();
  }
  Error Restore(const char16_t* name, std::vector<Chunk> chunks, std::uint32_t flags = 0,
                BackupProgress* progress = nullptr, std::size_t failAfter = std::string::npos) {
    return RestoreInto(*target_, name, std::move(chunks), flags, progress, failAfter);
  }
  static Error RestoreInto(posix_dir& dir, const char16_t* name, std::vector<Chunk> chunks, std::uint32_t flags = 0,
                           BackupProgress* progress = nullptr, std::size_t failAfter = std::string::npos) {
    Source source(std::move(chunks), failAfter);
    dir_restore_request request;
    request.code = kRequestRestore;
    request.stream = {&source, progress, flags};
    request.name = name;
    dir.IOCTL(&request);
    return dir.TakePendingError();
  }
  std::string Src(const std::string& n) const { return src_ + "/" + n; }
  std::string Dst(const std::string& n) const { return dst_ + "/" + n; }

  std::string src_, dst_, out_;
  std::unique_ptr<posix_dir> source_, target_;
};

mode_t CurrentUmask() {
  const mode_t mask = umask(0);
  umask(mask);
  return mask;
}

std::string Text(const Error& e) { return Common::Utf16ToUtf8(Common::FormatErrorText(e)); }

void SetTime(const std::string& path, time_t seconds, long nanos) {
  timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST_F(PosixBackupTest, TreeRoundTrips) {
  std::string contents(40000, '\0');
  for (std::size_t i = 0; i < contents.size(); ++i) contents[i] = static_cast<char>(i * 7 + i / 300);
  ASSERT_NO_FATAL_FAILURE(Put(Src("data.bin"), contents, 0640));
  ASSERT_NO_FATAL_FAILURE(Put(Src("empty"), "", 0604));
  ASSERT_EQ(chmod(Src("data.bin").c_str(), 04751), 0);
  ASSERT_EQ(mkdir(Src("sub").c_str(), 0750), 0);
  ASSERT_EQ(symlink("data.bin", Src("link").c_str()), 0);
  ASSERT_EQ(mkfifo(Src("fifo").c_str(), 0620), 0);
  const bool devices = mknod(Src("null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
  const bool xattrs = !Common::Testing::XattrsRefused(src_, "user.probe");
  if (xattrs) {
    ASSERT_EQ(setxattr(Src("data.bin").c_str(), "user.note", "hello", 5, 0), 0);
  }
  // Without the privilege the entries keep this process's owner, which travels as well.
  const bool owners = !Common::Testing::OwnerChangeRefused(src_);
  if (owners) {
    ASSERT_EQ(lchown(Src("data.bin").c_str(), 1234, 4321), 0);
  }
  for (const char* n : {"data.bin", "empty", "sub", "fifo", "null"}) {
    if (access(Src(n).c_str(), F_OK) == 0) {
      ASSERT_NO_FATAL_FAILURE(SetTime(Src(n), 1500000000, 123000000));
    }
  }

  for (const char* name : {"data.bin", "empty", "sub", "link", "fifo", "null"}) {
    SCOPED_TRACE(name);
    if (std::string(name) == "null" && !devices) continue;
    std::vector<Chunk> chunks;
    Error e = Backup(name, chunks);
    ASSERT_FALSE(e.Failed()) << Text(e);
    Progress progress;
    e = Restore(Common::Utf8ToUtf16(name).c_str(), chunks, 0, &progress);
    ASSERT_FALSE(e.Failed()) << Text(e);
    EXPECT_EQ(progress.askedCode, 0u);
    struct stat a {}, b {};
    ASSERT_EQ(lstat(Src(name).c_str(), &a), 0);
    ASSERT_EQ(lstat(Dst(name).c_str(), &b), 0);
    EXPECT_EQ(a.st_mode, b.st_mode);
    EXPECT_EQ(a.st_uid, b.st_uid);
    EXPECT_EQ(a.st_gid, b.st_gid);
    EXPECT_EQ(a.st_rdev, b.st_rdev);
    EXPECT_EQ(a.st_size, b.st_size);
    if (!S_ISDIR(a.st_mode) && !S_ISLNK(a.st_mode)) {
      // Times travel in milliseconds.
      EXPECT_EQ(b.st_mtim.tv_sec, 1500000000);
      EXPECT_EQ(b.st_mtim.tv_nsec, 123000000);
    }
    if (S_ISREG(a.st_mode)) {
      EXPECT_EQ(Get(Src(name)), Get(Dst(name)));
    }
    if (S_ISLNK(a.st_mode)) {
      char target[64] = {};
      ASSERT_GT(readlink(Dst(name).c_str(), target, sizeof target - 1), 0);
      EXPECT_STREQ(target, "data.bin");
    }
  }
  if (xattrs) {
    char value[16] = {};
    EXPECT_EQ(getxattr(Dst("data.bin").c_str(), "user.note", value, sizeof value), 5);
    EXPECT_STREQ(value, "hello");
  }
  if (!owners) GTEST_SKIP() << "needs CAP_CHOWN to give an entry another owner";
  if (!xattrs) GTEST_SKIP() << "the file system keeps no extended attributes";
}

TEST_F(PosixBackupTest, ChunkSequencesOfEntryKinds) {
  ASSERT_NO_FATAL_FAILURE(Put(Src("empty"), ""));
  ASSERT_EQ(symlink("some/where", Src("link").c_str()), 0);
  std::vector<Chunk> chunks;

  // The directory itself: attribute 0x10, no times, a bare node record of kind 128.
  ASSERT_FALSE(Backup("", chunks).Failed());
  ASSERT_GE(chunks.size(), 3u);
  EXPECT_EQ(KindsOf(chunks), "167");
  EXPECT_EQ(chunks[0].data, Le(0x10, 4));
  EXPECT_EQ(chunks[1].data.size(), 20u);
  EXPECT_EQ(chunks[1].data.substr(0, 8), Le(20, 4) + Le(128, 4));

  // A link: attribute 0, times, and a record that holds the target text.
  ASSERT_FALSE(Backup("link", chunks).Failed());
  EXPECT_EQ(KindsOf(chunks), "1567");
  EXPECT_EQ(chunks[0].data, Le(0, 4));
  const std::u16string target = u"some/where";
  ASSERT_EQ(chunks[2].data.size(), 24 + 2 * target.size());
  EXPECT_EQ(chunks[2].data.substr(0, 8), Le(24 + 2 * target.size(), 4) + Le(kFileTypeSymLink, 4));
  EXPECT_EQ(chunks[2].data.substr(20, 2), Le(target.size(), 2));
  EXPECT_EQ(chunks[2].data.substr(22, 2), Le('s', 2));

  // An empty file: a contents chunk without pieces.
  ASSERT_FALSE(Backup("empty", chunks).Failed());
  EXPECT_EQ(KindsOf(chunks), "14567");
  EXPECT_TRUE(chunks[1].data.empty());

  // Without contents and metadata only the POSIX chunks remain.
  ASSERT_FALSE(Backup("empty", chunks, kChunkFlagNoContents | kChunkFlagNoMetadata).Failed());
  EXPECT_EQ(KindsOf(chunks), "7");
}

TEST_F(PosixBackupTest, CancelEndsBackupWithWrappedError) {
  ASSERT_NO_FATAL_FAILURE(Put(Src("f"), "data"));
  Progress progress;
  progress.canceled = true;
  std::vector<Chunk> chunks;
  Error e = Backup("f", chunks, 0, &progress);
  EXPECT_EQ(e.GetCode(), Common::kErrorBackup) << Text(e);
  ASSERT_NE(e.GetHead(), nullptr);
  EXPECT_EQ(e.GetHead()->location.id, 0xa90a29013d5c4b72ULL);
  ASSERT_NE(e.GetHead()->reason, nullptr);
  EXPECT_EQ(e.GetHead()->reason->code, Common::kErrorCanceled);
  const Common::ErrorNode* n = e.GetHead();
  EXPECT_EQ(Common::Utf16ToUtf8(n->ops->GetWideProperty(n, "name")), "f");
  EXPECT_EQ(Common::Utf16ToUtf8(n->ops->GetWideProperty(n, "path")), src_ + "/");
  EXPECT_STREQ(n->ops->GetPropertyNames(n), "path,name,$module");
  EXPECT_EQ(KindsOf(chunks), "14");
  EXPECT_TRUE(chunks[1].data.empty());
}

TEST_F(PosixBackupTest, RestoreEdgeCases) {
  // A lone node record of kind 3 makes a FIFO with its mode.
  ASSERT_FALSE(Restore(u"fifo", {{kChunkNode, NodeRecord(20, kFileTypeFifo, 0612)}}).Failed());
  struct stat st {};
  ASSERT_EQ(lstat(Dst("fifo").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0612u);

  // A record without a known mode makes a node private to its owner, not one with every
  // permission bit.
  ASSERT_FALSE(Restore(u"nomode", {{kChunkNode, NodeRecord(20, kFileTypeFifo, 0xFFFFFFFFu)}}).Failed());
  ASSERT_EQ(lstat(Dst("nomode").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u & ~CurrentUmask());

  // A directory attribute followed by a record of a regular file: corrupted, directory kept.
  Error e = Restore(u"d", {{kChunkAttributes, Le(0x10, 4)}, {kChunkNode, NodeRecord(20, kFileTypeRegular, 0644)}});
  EXPECT_EQ(e.GetCode(), Common::kErrorFileCorrupted) << Text(e);
  EXPECT_EQ(e.GetHead()->location.id, 0xa90a29013d5c4f4eULL);
  ASSERT_EQ(lstat(Dst("d").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));

  // Contents that fail midway: the half-written file is removed again.
  e = Restore(u"half", {{kChunkContents, std::string(50000, 'x')}}, 0, nullptr, 20000);
  EXPECT_EQ(e.GetCode(), Common::kErrorFileRead) << Text(e);
  EXPECT_NE(lstat(Dst("half").c_str(), &st), 0);

  // Flag 0x02 leaves the times alone.
  const std::vector<Chunk> timed = {{kChunkContents, "abc"}, {kChunkTimes, Le(1000000, 8) + Le(0, 8)}};
  ASSERT_FALSE(Restore(u"timed", timed, kChunkFlagIgnoreTimes).Failed());
  ASSERT_EQ(lstat(Dst("timed").c_str(), &st), 0);
  EXPECT_GT(st.st_mtim.tv_sec, 1000000000);
  ASSERT_FALSE(Restore(u"timed", timed).Failed());
  ASSERT_EQ(lstat(Dst("timed").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000);
  EXPECT_EQ(Get(Dst("timed")), "abc");

  // The entry itself (no name) takes the attributes of a directory.
  ASSERT_FALSE(Restore(nullptr, {{kChunkAttributes, Le(0x10, 4)}, {kChunkNode, NodeRecord(20, 128, 0710)}}).Failed());
  ASSERT_EQ(lstat(dst_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0710u);
  ASSERT_EQ(chmod(dst_.c_str(), 0700), 0);
}

TEST_F(PosixBackupTest, SparseStreamKeepsHoleAndLength) {
  const std::uint64_t MiB = 1 << 20;
  const std::string stream = WinRecord(9, 12, Le(MiB, 8) + "DATA") + WinRecord(9, 8, Le(2 * MiB, 8)) +
                             WinRecord(4, 3, "zzz");  // another stream id is skipped
  ASSERT_FALSE(Restore(u"sparse", {{kChunkWindowsStream, stream}}).Failed());
  const std::string data = Get(Dst("sparse"));
  ASSERT_EQ(data.size(), 2 * MiB);
  EXPECT_EQ(data.substr(MiB, 4), "DATA");
  EXPECT_EQ(data.find_first_not_of('\0'), MiB);
  struct stat st {};
  ASSERT_EQ(stat(Dst("sparse").c_str(), &st), 0);
  EXPECT_LT(st.st_blocks * 512, static_cast<blkcnt_t>(MiB));

  // A block that goes back below the end reached so far is refused.
  Error e = Restore(u"back", {{kChunkWindowsStream, WinRecord(9, 10, Le(100, 8) + "ab") + WinRecord(9, 9, Le(50, 8) + "c")}});
  EXPECT_EQ(e.GetCode(), Common::kErrorFileCorrupted) << Text(e);
  EXPECT_EQ(e.GetHead()->location.id, 0xa90a29013d5c4e03ULL);
}

// Streams that must be refused, and nothing of them may stay or reach outside the target.
TEST_F(PosixBackupTest, RestoreRefusesUntrustedStreams) {
  struct Case {
    const char* what;
    const char16_t* name;
    std::vector<Chunk> chunks;
    Common::ErrorCode code;
  };
  const std::string bigValue = Le(5, 2) + Le(std::uint64_t{1} << 40, 8) + "user";
  const std::vector<Case> cases = {
      {"node record longer than its chunk", u"n1", {{kChunkNode, NodeRecord(40, kFileTypeFifo, 0600, "xx")}}, Common::kErrorFileEnd},
      {"extended attribute longer than its chunk", u"x1", {{kChunkContents, "a"}, {kChunkExtAttribs, Xattr("user.a", "0123456789").substr(0, 15)}}, Common::kErrorFileEnd},
      {"name with a slash", u"a/b", {{kChunkContents, "a"}}, Common::kErrorFileCreate},
      {"name ..", u"..", {{kChunkContents, "a"}}, Common::kErrorFileCreate},
      {"name .", u".", {{kChunkContents, "a"}}, Common::kErrorFileCreate},
      {"empty name", u"", {{kChunkContents, "a"}}, Common::kErrorFileCreate},
      {"node record of 4 GiB", u"n2", {{kChunkNode, NodeRecord(0xFFFFFFF0u, kFileTypeSymLink, 0777, "xx")}}, Common::kErrorFileCorrupted},
      {"link target beyond its record", u"n3", {{kChunkNode, NodeRecord(26, kFileTypeSymLink, 0777, Le(40, 2) + "ab" + Le(0, 2))}}, Common::kErrorFileCorrupted},
      {"device record without numbers", u"n4", {{kChunkNode, NodeRecord(24, kFileTypeCharDevice, 0600, Le(1, 4))}}, Common::kErrorFileCorrupted},
      {"attribute value of 1 TiB", u"x2", {{kChunkContents, "a"}, {kChunkExtAttribs, bigValue}}, Common::kErrorFileCorrupted},
      {"attribute name without its NUL", u"x3", {{kChunkContents, "a"}, {kChunkExtAttribs, Le(3, 2) + Le(0, 8) + "abc"}}, Common::kErrorFileCorrupted},
      {"stream record longer than its chunk", u"w1", {{kChunkWindowsStream, WinRecord(1, 100, "abc")}}, Common::kErrorFileEnd},
      {"no content defined", u"c3", {{kChunkNoContent, ""}}, Common::kErrorNotSupported},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Error e = Restore(c.name, c.chunks);
    EXPECT_EQ(e.GetCode(), c.code) << Text(e);
  }
  // Nothing was left behind: failed entries are removed, refused names made nothing.
  EXPECT_TRUE(std::filesystem::is_empty(dst_));
  EXPECT_TRUE(std::filesystem::exists(dst_));
}

TEST_F(PosixBackupTest, RestoreNeverFollowsPlantedLinks) {
  ASSERT_NO_FATAL_FAILURE(Put(out_ + "/secret", "keep", 0600));
  ASSERT_EQ(symlink((out_ + "/secret").c_str(), Dst("file").c_str()), 0);
  ASSERT_EQ(symlink(out_.c_str(), Dst("dir").c_str()), 0);
  ASSERT_EQ(mkfifo(Dst("pipe").c_str(), 0600), 0);
  struct stat before {};
  ASSERT_EQ(stat(out_.c_str(), &before), 0);

  // Contents over a link or a FIFO are refused.
  for (const char16_t* name : {u"file", u"pipe"}) {
    SCOPED_TRACE(Common::Utf16ToUtf8(name));
    Error e = Restore(name, {{kChunkContents, "overwritten"}, {kChunkTimes, Le(1000, 8) + Le(0, 8)},
                             {kChunkNode, NodeRecord(20, kFileTypeRegular, 0777)}});
    EXPECT_EQ(e.GetCode(), Common::kErrorFileCreate) << Text(e);
  }
  // A directory restored where a link stands is refused: mode and times stay off the target.
  EXPECT_EQ(Restore(u"dir", {{kChunkAttributes, Le(0x10, 4)}, {kChunkTimes, Le(1000, 8) + Le(0, 8)},
                             {kChunkNode, NodeRecord(20, 128, 0777)}})
                .GetCode(),
            Common::kErrorFileCreate);
  // An extended attribute goes to the link itself, which refuses user attributes.
  Error e = Restore(u"dir", {{kChunkAttributes, Le(0x10, 4)}, {kChunkExtAttribs, Xattr("user.planted", "x")}});
  EXPECT_TRUE(e.Failed());
  EXPECT_EQ(Get(out_ + "/secret"), "keep");
  struct stat st {};
  ASSERT_EQ(stat((out_ + "/secret").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_NE(st.st_mtim.tv_sec, 1);
  ASSERT_EQ(stat(out_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode, before.st_mode);
  char value[8];
  EXPECT_LT(getxattr(out_.c_str(), "user.planted", value, sizeof value), 0);
  EXPECT_TRUE(std::filesystem::is_symlink(Dst("file")));
}

// A restored regular file is a new inode: what stood under the name is replaced, and a file
// that shares the old inode through a hard link keeps its contents, mode and times.
TEST_F(PosixBackupTest, RestoredFileIsANewInode) {
  ASSERT_NO_FATAL_FAILURE(Put(out_ + "/outside", "keep", 0600));
  ASSERT_NO_FATAL_FAILURE(Put(Dst("plain"), "old contents", 0644));
  ASSERT_NO_FATAL_FAILURE(Put(Dst("readonly"), "old contents", 0400));
  ASSERT_EQ(link((out_ + "/outside").c_str(), Dst("hardlink").c_str()), 0);
  struct stat outside {};
  ASSERT_EQ(lstat((out_ + "/outside").c_str(), &outside), 0);

  for (const char* name : {"plain", "readonly", "hardlink"}) {
    SCOPED_TRACE(name);
    // Held open, the old inode keeps its number and shows what happened to it.
    const int old = open(Dst(name).c_str(), O_RDONLY);
    ASSERT_GE(old, 0);
    struct stat before {};
    ASSERT_EQ(fstat(old, &before), 0);
    Error e = Restore(Common::Utf8ToUtf16(name).c_str(),
                      {{kChunkContents, "restored"}, {kChunkTimes, Le(1000, 8) + Le(0, 8)},
                       {kChunkNode, NodeRecord(20, kFileTypeRegular, 04755)}});
    EXPECT_FALSE(e.Failed()) << Text(e);
    EXPECT_EQ(Get(Dst(name)), "restored");
    struct stat after {}, oldAfter {};
    ASSERT_EQ(lstat(Dst(name).c_str(), &after), 0);
    ASSERT_EQ(fstat(old, &oldAfter), 0);
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_nlink, 1u);
    EXPECT_EQ(after.st_mode & 07777, 04755u);
    EXPECT_EQ(oldAfter.st_nlink, before.st_nlink - 1);
    EXPECT_EQ(oldAfter.st_mode, before.st_mode);
    EXPECT_EQ(oldAfter.st_size, before.st_size);
    close(old);
  }
  EXPECT_EQ(Get(out_ + "/outside"), "keep");
  struct stat st {};
  ASSERT_EQ(lstat((out_ + "/outside").c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, outside.st_ino);
  EXPECT_EQ(st.st_mode, outside.st_mode);
  EXPECT_EQ(st.st_mtim.tv_sec, outside.st_mtim.tv_sec);
  EXPECT_EQ(st.st_nlink, 1u);
}

// A directory restored where something else stands is refused: only an existing directory
// counts as the one restored, as owner and mode would otherwise go to what stands there
// (through a hard link, to a file anywhere).
TEST_F(PosixBackupTest, DirectoryOverAnotherKindIsRefused) {
  ASSERT_NO_FATAL_FAILURE(Put(out_ + "/outside", "keep", 0600));
  ASSERT_EQ(link((out_ + "/outside").c_str(), Dst("hardlink").c_str()), 0);
  ASSERT_NO_FATAL_FAILURE(Put(Dst("file"), "kept", 0640));
  ASSERT_EQ(mkfifo(Dst("fifo").c_str(), 0600), 0);
  ASSERT_EQ(symlink(out_.c_str(), Dst("link").c_str()), 0);
  ASSERT_EQ(mkdir(Dst("folder").c_str(), 0700), 0);
  struct stat outside {}, folder {};
  ASSERT_EQ(lstat((out_ + "/outside").c_str(), &outside), 0);
  ASSERT_EQ(stat(out_.c_str(), &folder), 0);
  const std::vector<Chunk> directory = {{kChunkAttributes, Le(0x10, 4)},
                                        {kChunkTimes, Le(1000, 8) + Le(0, 8)},
                                        {kChunkNode, NodeRecord(20, kFileTypeDirectory, 0777)}};
  for (const char* name : {"hardlink", "file", "fifo", "link"}) {
    SCOPED_TRACE(name);
    struct stat before {};
    ASSERT_EQ(lstat(Dst(name).c_str(), &before), 0);
    Error e = Restore(Common::Utf8ToUtf16(name).c_str(), directory);
    EXPECT_EQ(e.GetCode(), Common::kErrorFileCreate) << Text(e);
    EXPECT_NE(Text(e).find(Dst(name)), std::string::npos) << Text(e);
    struct stat after {};
    ASSERT_EQ(lstat(Dst(name).c_str(), &after), 0);  // left as it was
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
  }
  struct stat st {};
  ASSERT_EQ(lstat((out_ + "/outside").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode, outside.st_mode);
  EXPECT_EQ(st.st_mtim.tv_sec, outside.st_mtim.tv_sec);
  EXPECT_EQ(Get(out_ + "/outside"), "keep");
  ASSERT_EQ(stat(out_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode, folder.st_mode);

  // An existing directory is the one restored.
  ASSERT_FALSE(Restore(u"folder", directory).Failed());
  ASSERT_EQ(lstat(Dst("folder").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0777u);
}

// What the hook puts in place of the entry, and when.
std::string g_swapOutside;
std::string g_swapKind;
::PosixBackup::Detail::SwapPoint g_swapPoint;
void SwapEntry(const char* path, ::PosixBackup::Detail::SwapPoint point) {
  if (point != g_swapPoint) return;
  const std::string planted = std::string(path) + ".planted";
  if (g_swapKind == "symbolic link") {
    ASSERT_EQ(symlink(g_swapOutside.c_str(), planted.c_str()), 0);
  } else if (g_swapKind == "hard link") {
    ASSERT_EQ(link(g_swapOutside.c_str(), planted.c_str()), 0);
  } else if (g_swapKind == "FIFO") {
    ASSERT_EQ(mkfifo(planted.c_str(), 0600), 0);
  } else if (g_swapKind == "other file") {
    const int fd = open(planted.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
  } else {
    ASSERT_EQ(unlink(path), 0);  // vanished
    return;
  }
  ASSERT_EQ(rename(planted.c_str(), path), 0);
}

// An entry swapped after the backup classified it is not read: the open fails as for an
// entry that vanished, and nothing of what the name now reaches goes into the chunks.
TEST_F(PosixBackupTest, BackupReadsOnlyTheEntryItClassified) {
  ASSERT_NO_FATAL_FAILURE(Put(out_ + "/secret", "outside secret", 0600));
  g_swapOutside = out_ + "/secret";
  g_swapPoint = ::PosixBackup::Detail::SwapPoint::kBackupBeforeOpen;
  ::PosixBackup::Detail::SetSwapHookForTest(SwapEntry);
  for (const char* kind : {"vanished", "symbolic link", "hard link", "FIFO", "other file"}) {
    SCOPED_TRACE(kind);
    g_swapKind = kind;
    ASSERT_NO_FATAL_FAILURE(Put(Src("entry"), "inside"));
    std::vector<Chunk> chunks;
    Error e = Backup("entry", chunks);
    EXPECT_TRUE(e.Failed());
    EXPECT_TRUE(e.GetCode() == Common::kErrorFileOpen || e.GetCode() == Common::kErrorFileNotFound) << Text(e);
    EXPECT_NE(Text(e).find(Src("entry")), std::string::npos) << Text(e);
    for (const Chunk& c : chunks) EXPECT_EQ(c.data.find("secret"), std::string::npos);
    std::filesystem::remove(Src("entry"));
  }
  ::PosixBackup::Detail::SetSwapHookForTest(nullptr);
}

// The file flags of the entry at path, or -1 where the file system keeps none.
long FlagsOf(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return -1;
  int flags = 0;
  const int result = ioctl(fd, FS_IOC_GETFLAGS, &flags);
  close(fd);
  return result == 0 ? flags : -1;
}
// Sets the file flags; false where the file system refuses them.
bool SetFlags(const std::string& path, int flags) {
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  const bool set = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  close(fd);
  return set;
}

// The extended attributes of an entry as "name=value;", its own and never its target's.
std::string XattrsOf(const std::string& path) {
  char names[4096];
  const ssize_t listed = llistxattr(path.c_str(), names, sizeof names);
  std::string out;
  for (ssize_t at = 0; at < listed;) {
    const std::string name(names + at);
    char value[256];
    const ssize_t size = lgetxattr(path.c_str(), name.c_str(), value, sizeof value);
    out += name + "=" + (size >= 0 ? std::string(value, static_cast<std::size_t>(size)) : "?") + ";";
    at += static_cast<ssize_t>(name.size()) + 1;
  }
  return out;
}

// Everything a restore must leave alone about a file outside its folder.
std::string Describe(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return "missing";
  return "mode " + std::to_string(st.st_mode) + " owner " + std::to_string(st.st_uid) + ":" +
         std::to_string(st.st_gid) + " mtime " + std::to_string(st.st_mtim.tv_sec) + " contents " +
         Contents(path) + " xattrs " + XattrsOf(path) + " flags " + std::to_string(FlagsOf(path));
}

// Who the streams below give the entry to.
struct Owner {
  std::uint32_t user = 1234, group = 4321;
};

// A regular file with contents, times, an owner and mode 04777, an extended attribute (unless
// left out) and file flags: everything a restore sets.
std::vector<Chunk> FileStream(Owner owner = {}, bool xattr = true) {
  std::vector<Chunk> chunks = {{kChunkAttributes, Le(0, 4)},
                               {kChunkContents, "restored"},
                               {kChunkTimes, Le(1000, 8) + Le(0, 8)},
                               {kChunkNode, OwnedRecord(kFileTypeRegular, 04777, owner.user, owner.group)},
                               {kChunkExtAttribs, Xattr("user.planted", "x")},
                               {kChunkFileFlags, Le(FS_NODUMP_FL, 4)}};
  if (!xattr) chunks.erase(chunks.begin() + 4);
  return chunks;
}
std::vector<Chunk> FolderStream(Owner owner = {}, bool xattr = true) {
  std::vector<Chunk> chunks = {{kChunkAttributes, Le(0x10, 4)},
                               {kChunkNode, OwnedRecord(kFileTypeDirectory, 0777, owner.user, owner.group)},
                               {kChunkExtAttribs, Xattr("user.planted", "x")},
                               {kChunkFileFlags, Le(FS_NODUMP_FL, 4)}};
  if (!xattr) chunks.erase(chunks.begin() + 2);
  return chunks;
}

// A request without a name restores the directory's own path, and handles what stands
// there as a named entry is handled: a regular file (also a hard link to a file elsewhere)
// is replaced by a new inode, a link is never followed, a folder stream needs a folder.
TEST_F(PosixBackupTest, RequestWithoutNameNeverFollowsTheTargetPath) {
  // The streams carry an extended attribute where the file system keeps them, and give the
  // entry to another owner where this process may: otherwise to its own.
  const bool xattrs = !Common::Testing::XattrsRefused(out_, "user.probe");
  const bool owners = !Common::Testing::OwnerChangeRefused(out_);
  const Owner owner = owners ? Owner{} : Owner{static_cast<std::uint32_t>(getuid()), static_cast<std::uint32_t>(getgid())};
  const std::string secret = out_ + "/secret";
  ASSERT_NO_FATAL_FAILURE(PutOutsideFile(secret, xattrs));
  const std::string before = Describe(secret);
  struct Case {
    const char* what;
    std::function<int(const std::string&)> plant;
    bool folder;
    bool restored;
  };
  const Case cases[] = {
      {"symbolic link", [&](const std::string& p) { return symlink(secret.c_str(), p.c_str()); }, false, false},
      {"hard link", [&](const std::string& p) { return link(secret.c_str(), p.c_str()); }, false, true},
      {"dangling link", [&](const std::string& p) { return symlink((out_ + "/missing").c_str(), p.c_str()); }, false, false},
      {"FIFO", [](const std::string& p) { return mkfifo(p.c_str(), 0600); }, false, false},
      {"file", [](const std::string& p) { return Put(p, "old", 0640), 0; }, false, true},
      {"nothing", [](const std::string&) { return 0; }, false, true},
      {"folder stream over a file", [](const std::string& p) { return Put(p, "old", 0640), 0; }, true, false},
      {"folder stream over a hard link", [&](const std::string& p) { return link(secret.c_str(), p.c_str()); }, true, false},
      {"folder stream over a link to a folder", [&](const std::string& p) { return symlink(out_.c_str(), p.c_str()); }, true, false},
      {"folder stream over a dangling link", [&](const std::string& p) { return symlink((out_ + "/missing").c_str(), p.c_str()); }, true, false},
      {"folder stream over a folder", [](const std::string& p) { return mkdir(p.c_str(), 0700); }, true, true},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = Dst("target" + std::to_string(index++));
    ASSERT_EQ(c.plant(path), 0);
    struct stat planted {};
    const bool existed = lstat(path.c_str(), &planted) == 0;
    const std::string folderBefore = Describe(out_);
    posix_dir dir(path);
    Error e = RestoreInto(dir, nullptr, c.folder ? FolderStream(owner, xattrs) : FileStream(owner, xattrs));
    EXPECT_EQ(e.Failed(), !c.restored) << Text(e);
    if (!c.restored) {
      EXPECT_EQ(e.GetCode(), Common::kErrorFileCreate) << Text(e);
    }
    struct stat after {};
    ASSERT_EQ(lstat(path.c_str(), &after), 0);
    if (c.restored) {
      EXPECT_EQ(after.st_mode & 07777, c.folder ? 0777u : 04777u);
      EXPECT_EQ(after.st_uid, owner.user);
      EXPECT_EQ(after.st_gid, owner.group);
      if (!c.folder) {
        EXPECT_TRUE(S_ISREG(after.st_mode));
        EXPECT_EQ(Get(path), "restored");
        EXPECT_EQ(after.st_nlink, 1u);
        // A planted hard link keeps its inode elsewhere, so the number cannot come back.
        if (existed && planted.st_nlink > 1) {
          EXPECT_NE(after.st_ino, planted.st_ino);
        }
      }
      if (xattrs) {
        EXPECT_NE(XattrsOf(path).find("user.planted=x"), std::string::npos);
      }
    } else {
      // Left as it was.
      EXPECT_EQ(after.st_ino, planted.st_ino);
      EXPECT_EQ(after.st_mode, planted.st_mode);
      EXPECT_EQ(after.st_uid, planted.st_uid);
    }
    EXPECT_EQ(Describe(secret), before);
    EXPECT_EQ(Describe(out_), folderBefore);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(out_ + "/missing")));
    SetFlags(path, 0);
  }
  if (!owners) GTEST_SKIP() << "needs CAP_CHOWN to give a restored entry another owner";
  if (!xattrs) GTEST_SKIP() << "the file system keeps no extended attributes";
}

// The restore sets owner, mode, times, extended attributes and flags through the descriptor
// it created the entry with: an entry swapped for a hard link to a file elsewhere right after
// its creation leaves that file as it was.
TEST_F(PosixBackupTest, SwapAfterCreateLeavesTheOutsideFileAlone) {
  // The streams restored carry an extended attribute.
  if (Common::Testing::XattrsRefused(out_, "user.probe"))
    GTEST_SKIP() << "the file system keeps no extended attributes";
  const std::string secret = out_ + "/secret";
  ASSERT_NO_FATAL_FAILURE(PutOutsideFile(secret));
  const std::string before = Describe(secret);
  g_swapOutside = secret;
  g_swapKind = "hard link";
  g_swapPoint = ::PosixBackup::Detail::SwapPoint::kRestoreAfterCreate;
  ::PosixBackup::Detail::SetSwapHookForTest(SwapEntry);
  struct Case {
    const char* what;
    std::vector<Chunk> chunks;
  };
  const Case cases[] = {
      {"file", FileStream()},
      {"FIFO", {{kChunkNode, OwnedRecord(kFileTypeFifo, 04777, 1234, 4321)}, {kChunkTimes, Le(1000, 8) + Le(0, 8)}}},
      {"attributes before the contents", {{kChunkExtAttribs, Xattr("user.planted", "x")}, {kChunkContents, "restored"},
                                          {kChunkNode, OwnedRecord(kFileTypeRegular, 04777, 1234, 4321)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Error e = Restore(u"entry", c.chunks);
    // The restore finishes the entry it holds, now without a name, as if the swap had come
    // after it: it succeeds, and the file the name now reaches stays there untouched.
    EXPECT_FALSE(e.Failed()) << Text(e);
    EXPECT_EQ(Describe(secret), before);
    EXPECT_EQ(Describe(Dst("entry")), before);
    std::filesystem::remove(Dst("entry"));
  }
  ::PosixBackup::Detail::SetSwapHookForTest(nullptr);
}

// Extended attributes that come before any chunk that makes the entry wait for it: they are
// never set on whatever already stands under the name.
TEST_F(PosixBackupTest, AttributesBeforeTheEntryGoToTheEntryRestored) {
  if (Common::Testing::XattrsRefused(out_, "user.probe"))
    GTEST_SKIP() << "the file system keeps no extended attributes";
  const std::string secret = out_ + "/secret";
  ASSERT_NO_FATAL_FAILURE(PutOutsideFile(secret));
  const std::string before = Describe(secret);
  ASSERT_EQ(link(secret.c_str(), Dst("hard").c_str()), 0);
  ASSERT_EQ(symlink(secret.c_str(), Dst("soft").c_str()), 0);
  const std::vector<Chunk> attributes = {{kChunkExtAttribs, Xattr("user.x", "v")}};

  // Over a hard link: the link is replaced by a new, empty file that has the attribute.
  Error e = Restore(u"hard", attributes);
  EXPECT_FALSE(e.Failed()) << Text(e);
  EXPECT_EQ(Get(Dst("hard")), "");
  EXPECT_EQ(XattrsOf(Dst("hard")), "user.x=v;");
  // Over a symbolic link: refused, and the link's target has no new attribute.
  e = Restore(u"soft", attributes);
  EXPECT_EQ(e.GetCode(), Common::kErrorFileCreate) << Text(e);
  EXPECT_TRUE(std::filesystem::is_symlink(Dst("soft")));
  EXPECT_EQ(Describe(secret), before);

  // Attributes that would fill memory before anything exists are refused.
  std::string many;
  for (int i = 0; i < 80; ++i) many += Xattr("user.a" + std::to_string(i), std::string(65536, 'v'));
  e = Restore(u"many", {{kChunkExtAttribs, many}});
  EXPECT_EQ(e.GetCode(), Common::kErrorFileCorrupted) << Text(e);
  EXPECT_FALSE(std::filesystem::exists(Dst("many")));
}

// The flags chunk reaches the entry restored, a regular file or a folder, through its
// descriptor; a link or a node has none.
TEST_F(PosixBackupTest, FileFlagsAreRestored) {
  ASSERT_NO_FATAL_FAILURE(Put(Dst("probe"), ""));
  if (!SetFlags(Dst("probe"), FS_NODUMP_FL)) GTEST_SKIP() << "the file system keeps no file flags";
  ASSERT_FALSE(Restore(u"file", {{kChunkContents, "a"}, {kChunkFileFlags, Le(FS_NODUMP_FL, 4)}}).Failed());
  EXPECT_NE(FlagsOf(Dst("file")) & FS_NODUMP_FL, 0);
  ASSERT_FALSE(Restore(u"folder", {{kChunkAttributes, Le(0x10, 4)}, {kChunkFileFlags, Le(FS_NODUMP_FL, 4)}}).Failed());
  EXPECT_NE(FlagsOf(Dst("folder")) & FS_NODUMP_FL, 0);
  ASSERT_FALSE(Restore(u"fifo", {{kChunkNode, NodeRecord(20, kFileTypeFifo, 0600)}, {kChunkFileFlags, Le(FS_NODUMP_FL, 4)}}).Failed());
  // A flags chunk shorter than its word is refused.
  EXPECT_EQ(Restore(u"short", {{kChunkContents, "a"}, {kChunkFileFlags, "ab"}}).GetCode(), Common::kErrorFileEnd);
  EXPECT_FALSE(std::filesystem::exists(Dst("short")));
}

// Extended attributes and flags are read from the descriptor the contents came from: an
// entry swapped for a hard link to another file after its contents were read gives a backup
// with the listed file's own attributes, or a failed entry, never the other file's.
TEST_F(PosixBackupTest, BackupReadsAttributesFromTheEntryItRead) {
  const std::string other = out_ + "/other";
  ASSERT_NO_FATAL_FAILURE(Put(other, "other file", 0600));
  if (Common::Testing::XattrsRefused(out_, "user.probe"))
    GTEST_SKIP() << "the file system keeps no extended attributes";
  ASSERT_EQ(setxattr(other.c_str(), "user.theirs", "theirs", 6, 0), 0);
  const bool flags = SetFlags(other, FS_NODUMP_FL);
  g_swapOutside = other;
  g_swapKind = "hard link";
  g_swapPoint = ::PosixBackup::Detail::SwapPoint::kBackupAfterContents;
  ::PosixBackup::Detail::SetSwapHookForTest(SwapEntry);
  for (std::uint32_t streamFlags : {0u, std::uint32_t{kChunkFlagNoContents}, std::uint32_t{kChunkFlagNoMetadata}}) {
    SCOPED_TRACE(streamFlags);
    ASSERT_NO_FATAL_FAILURE(Put(Src("entry"), "inside"));
    ASSERT_EQ(setxattr(Src("entry").c_str(), "user.own", "mine", 4, 0), 0);
    std::vector<Chunk> chunks;
    Error e = Backup("entry", chunks, streamFlags);
    for (const Chunk& c : chunks) {
      EXPECT_EQ(c.data.find("theirs"), std::string::npos);
      EXPECT_EQ(c.data.find("other file"), std::string::npos);
      if (c.kind == kChunkFileFlags && flags) {
        EXPECT_EQ(c.data[0] & FS_NODUMP_FL, 0);
      }
    }
    if (e.Failed()) {
      EXPECT_EQ(e.GetCode(), Common::kErrorFileOpen) << Text(e);
    } else {
      bool own = false;
      for (const Chunk& c : chunks) own = own || (c.kind == kChunkExtAttribs && c.data.find("user.own") != std::string::npos);
      EXPECT_TRUE(own);
    }
    std::filesystem::remove(Src("entry"));
  }
  ::PosixBackup::Detail::SetSwapHookForTest(nullptr);
}

TEST_F(PosixBackupTest, RefusedSecurityLabelIsSkipped) {
  ::PosixBackup::Detail::SetXattrFunctionForTest(
      [](int, const char*, const void*, std::size_t, int) -> int {
        errno = EOPNOTSUPP;
        return -1;
      });
  struct Case {
    const char* attribute;
    bool restored;
  };
  for (const Case& c : {Case{"security.selinux", true}, Case{"user.other", false}}) {
    SCOPED_TRACE(c.attribute);
    Error e = Restore(u"labelled", {{kChunkContents, "a"}, {kChunkExtAttribs, Xattr(c.attribute, "v")}});
    EXPECT_EQ(e.Failed(), !c.restored) << Text(e);
    if (!c.restored) {
      EXPECT_EQ(e.GetCode(), Common::kErrorNotSupported);
      EXPECT_EQ(e.GetHead()->location.id, 0x0ee4c316b43cf22cULL);
    }
    EXPECT_EQ(access(Dst("labelled").c_str(), F_OK) == 0, c.restored);
  }
}

// The owner cannot be set by an unprivileged process: the caller's answer decides, and an
// entry the caller chose to keep stays.
TEST_F(PosixBackupTest, OwnerFailureAsksAndKeepsWhatTheCallerKeeps) {
  ASSERT_EQ(chmod(dst_.c_str(), 0777), 0);
  if (getuid() == 0 && !Common::Testing::ReachableByAnyone(dst_))
    GTEST_SKIP() << "the user nobody cannot reach " << dst_ << ": the temporary folder is closed to others";
  struct Case {
    const char* what;
    bool withProgress;
    int answer;
    bool success;
    bool kept;
  };
  const Case cases[] = {
      {"no progress object", false, 0, true, true},
      {"answer ignore", true, kSecurityIgnore, true, true},
      {"answer fail", true, kSecurityFail, false, false},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::u16string name = u"owned" + std::u16string(1, static_cast<char16_t>(u'0' + index++));
    int status = Common::Testing::InChild([&] {
      if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return 90;
      Progress progress;
      progress.answer = c.answer;
      std::string record = Le(20, 4) + Le(kFileTypeRegular, 4) + Le(0, 4) + Le(0, 4) + Le(0600, 4);
      Error e = Restore(name.c_str(), {{kChunkContents, "data"}, {kChunkNode, record}}, 0,
                        c.withProgress ? &progress : nullptr);
      if (e.Failed() == c.success) return 91;
      if (c.withProgress && progress.askedCode != Common::kErrorSecurityOpen) return 92;
      if (c.withProgress && progress.askedPath != dst_ + "/" + Common::Utf16ToUtf8(name)) return 93;
      return 0;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(access(Dst(Common::Utf16ToUtf8(name)).c_str(), F_OK) == 0, c.kept);
  }
}

}  // namespace
