#include "core/file/unix/entry_descriptor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "core/testing/posix_helpers.h"

namespace {

class EntryDescriptorTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(Common::Testing::MakeUniqueDir("entry_descriptor", dir_)); }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string At(const char* name) const { return dir_ + "/" + name; }
  void Put(const char* name, mode_t mode) const {
    const int fd = open(At(name).c_str(), O_WRONLY | O_CREAT | O_EXCL, mode);
    ASSERT_GE(fd, 0);
    close(fd);
  }
  std::string dir_;
};

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST_F(EntryDescriptorTest, KindsAreOpenedWithoutFollowingOrBlocking) {
  ASSERT_NO_FATAL_FAILURE(Put("file", 0600));
  ASSERT_EQ(mkdir(At("folder").c_str(), 0700), 0);
  ASSERT_EQ(mkfifo(At("fifo").c_str(), 0600), 0);
  ASSERT_EQ(symlink(At("file").c_str(), At("link").c_str()), 0);

  EXPECT_FALSE(EntryDescriptor::Open(At("file").c_str(), S_IFREG).PathOnly());
  EXPECT_FALSE(EntryDescriptor::Open(At("folder").c_str(), S_IFDIR).PathOnly());
  // A FIFO is held path-only: opening it never waits for a writer.
  const EntryDescriptor fifo = EntryDescriptor::Open(At("fifo").c_str(), S_IFIFO);
  ASSERT_TRUE(fifo.Valid());
  EXPECT_TRUE(fifo.PathOnly());
  // A link is never followed: as a file it does not open, path-only it is the link.
  EXPECT_FALSE(EntryDescriptor::Open(At("link").c_str(), S_IFREG).Valid());
  EXPECT_FALSE(EntryDescriptor::Open(At("link").c_str(), S_IFDIR).Valid());
  EXPECT_FALSE(EntryDescriptor::Open(At("file").c_str(), S_IFDIR).Valid());
  EXPECT_EQ(errno, ENOTDIR);
  const EntryDescriptor link = EntryDescriptor::OpenPathOnly(At("link").c_str());
  struct stat st {};
  ASSERT_EQ(link.Stat(st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// Every change reaches the entry itself: a path-only FIFO through its /proc name, a link
// not at all where it has nothing of its own, and never the file the link points to.
TEST_F(EntryDescriptorTest, ChangesReachTheEntryItself) {
  ASSERT_NO_FATAL_FAILURE(Put("file", 0600));
  ASSERT_EQ(mkfifo(At("fifo").c_str(), 0600), 0);
  ASSERT_EQ(symlink(At("file").c_str(), At("link").c_str()), 0);
  const timespec times[2] = {{1000, 0}, {2000, 0}};

  const EntryDescriptor fifo = EntryDescriptor::OpenPathOnly(At("fifo").c_str());
  ASSERT_EQ(fifo.SetMode(0640), 0);
  ASSERT_EQ(fifo.SetTimes(times), 0);
  EXPECT_EQ(ModeOf(At("fifo")), 0640u);
  struct stat st {};
  ASSERT_EQ(lstat(At("fifo").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 2000);
  std::uint32_t flags = 0;
  EXPECT_NE(fifo.GetFlags(flags), 0);
  EXPECT_EQ(errno, EOPNOTSUPP);

  const EntryDescriptor link = EntryDescriptor::OpenPathOnly(At("link").c_str());
  EXPECT_NE(link.SetMode(0777), 0);
  EXPECT_EQ(errno, EOPNOTSUPP);
  EXPECT_NE(link.SetTimes(times), 0);
  EXPECT_EQ(errno, EOPNOTSUPP);
  EXPECT_EQ(ModeOf(At("file")), 0600u);
  if (getuid() == 0) {
    // Owner and trusted attributes of a link are its own.
    ASSERT_EQ(link.SetOwner(1234, 4321), 0);
    ASSERT_EQ(lstat(At("link").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1234u);
    ASSERT_EQ(stat(At("file").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    if (Common::Testing::XattrsRefused(dir_, "trusted.probe")) GTEST_SKIP() << "no trusted extended attributes here";
    ASSERT_EQ(link.SetXattr("trusted.mark", "v", 1, 0), 0);
    char names[64];
    EXPECT_EQ(link.ListXattrs(names, sizeof names), static_cast<ssize_t>(sizeof "trusted.mark"));
    EXPECT_EQ(link.GetXattr("trusted.mark", nullptr, 0), 1);
    EXPECT_LT(getxattr(At("file").c_str(), "trusted.mark", names, sizeof names), 0);
    EXPECT_EQ(errno, ENODATA);
  }
}

// The descriptor holds its inode: what is put under the name later is not changed.
TEST_F(EntryDescriptorTest, ADescriptorOutlivesItsName) {
  ASSERT_NO_FATAL_FAILURE(Put("entry", 0600));
  ASSERT_NO_FATAL_FAILURE(Put("other", 0600));
  const EntryDescriptor entry = EntryDescriptor::Open(At("entry").c_str(), S_IFREG);
  ASSERT_TRUE(entry.Valid());
  ASSERT_EQ(link(At("other").c_str(), At("swap").c_str()), 0);
  ASSERT_EQ(rename(At("swap").c_str(), At("entry").c_str()), 0);
  ASSERT_EQ(entry.SetMode(0755), 0);
  EXPECT_EQ(ModeOf(At("other")), 0600u);
  struct stat st {};
  ASSERT_EQ(entry.Stat(st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_nlink, 0u);

  if (Common::Testing::XattrsRefused(dir_, "user.probe"))
    GTEST_SKIP() << "the file system keeps no extended attributes";
  ASSERT_EQ(entry.SetXattr("user.mark", "v", 1, 0), 0);
  char value[8];
  EXPECT_EQ(entry.GetXattr("user.mark", value, sizeof value), 1);
  EXPECT_EQ(value[0], 'v');
  EXPECT_LT(getxattr(At("other").c_str(), "user.mark", value, sizeof value), 0);
  EXPECT_EQ(errno, ENODATA);
}

// A borrowed descriptor stays its owner's; an owned one is closed, also when replaced.
TEST_F(EntryDescriptorTest, BorrowedDescriptorsStayOpen) {
  ASSERT_NO_FATAL_FAILURE(Put("entry", 0600));
  const int fd = open(At("entry").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  { const EntryDescriptor borrowed = EntryDescriptor::Borrow(fd); }
  EXPECT_NE(fcntl(fd, F_GETFD), -1);
  close(fd);

  EntryDescriptor owned = EntryDescriptor::OpenPathOnly(At("entry").c_str());
  const int first = owned.Fd();
  owned = EntryDescriptor::OpenPathOnly(dir_.c_str());
  EXPECT_EQ(fcntl(first, F_GETFD), -1);
  EntryDescriptor moved(std::move(owned));
  EXPECT_FALSE(owned.Valid());
  EXPECT_TRUE(moved.Valid());
}

}  // namespace
