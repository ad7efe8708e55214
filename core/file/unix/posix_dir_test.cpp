#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "core/file/dir.h"
#include "core/file/unix/posixsp.h"
#include "core/include/file/requests.h"

namespace {

using Common::Error;

constexpr std::uint64_t kPosixBase = 0x3d9ea26f1bfdee7eULL;

std::string Utf8(const char16_t* s) { return s ? Common::Utf16ToUtf8(s) : "<null>"; }
String W(const std::string& s) { return Common::Utf8ToUtf16(s); }

std::uint64_t ReasonErrno(const Error& e) {
  const Common::ErrorNode* r = e.GetHead() ? e.GetHead()->reason : nullptr;
  return r && r->code == Common::kErrorErrno ? r->ops->GetNumberProperty(r, "code") : ~0ull;
}
std::string PathOf(const Error& e, const char* name = "path") {
  const char* p = e.GetHead()->ops->GetAsciiProperty(e.GetHead(), name);
  return p ? p : "<none>";
}
std::uint32_t Line(const Error& e) { return e.GetHead() ? e.GetHead()->location.line : 0; }

// Expects the pending error of the object to have the code and location line, and takes it.
void ExpectError(file_object& object, Common::ErrorCode code, std::uint32_t line) {
  Error e = object.TakePendingError();
  EXPECT_EQ(e.GetCode(), code) << Common::Utf16ToUtf8(Common::FormatErrorText(e));
  if (e.GetHead() != nullptr) {
    EXPECT_EQ(e.GetHead()->location.line, line);
    EXPECT_EQ(e.GetHead()->location.id, kPosixBase + line);
  }
}

class PosixDir : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/posix_dir_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    dir_ = std::make_unique<posix_dir>(root_);
  }
  void TearDown() override {
    dir_.reset();
    std::filesystem::remove_all(root_);
  }
  std::string Path(const std::string& name) const { return root_ + "/" + name; }
  void Put(const std::string& name, const std::string& data) {
    int fd = open(Path(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    close(fd);
  }
  std::string ReadAll(si_file* file) {
    std::string data;
    char buf[256];
    std::uint64_t n = 0;
    do {
      file->Read(buf, sizeof buf, n);
      data.append(buf, n);
    } while (n == sizeof buf);
    return data;
  }
  static std::string PathOfDir(i_dir* dir) { return static_cast<posix_dir*>(dir)->NativePath(); }

  std::string root_;
  std::unique_ptr<posix_dir> dir_;
};

TEST_F(PosixDir, CurrentDirectoryOpensFilesByRelativeAndAbsoluteName) {
  Put("config.xml", "<a/>");
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  posix_dir* current = nullptr;
  posix_dir::OpenCurrentDir(&current);
  ASSERT_NE(current, nullptr);
  std::unique_ptr<posix_dir> owner(current);
  EXPECT_EQ(current->NativePath(), cwd);

  std::unique_ptr<si_file> viaAbsolute(current->OpenI(W(Path("config.xml")).c_str(), kFileLockNone));
  ASSERT_NE(viaAbsolute, nullptr);
  EXPECT_EQ(ReadAll(viaAbsolute.get()), "<a/>");
  EXPECT_FALSE(current->HasPendingError());

  // A second call gives a new object over the same path, read once per process.
  ASSERT_EQ(chdir(root_.c_str()), 0);
  posix_dir* again = nullptr;
  posix_dir::OpenCurrentDir(&again);
  ASSERT_EQ(chdir(cwd), 0);
  ASSERT_NE(again, nullptr);
  EXPECT_NE(again, current);
  EXPECT_EQ(again->NativePath(), cwd);
  delete again;

  std::unique_ptr<si_file> relative(dir_->OpenI(u"config.xml", 0));
  ASSERT_NE(relative, nullptr);
  EXPECT_EQ(ReadAll(relative.get()), "<a/>");

  std::unique_ptr<si_file> missing(dir_->OpenI(u"nothing.xml", kFileLockNone));
  EXPECT_EQ(missing, nullptr);
  Error e = dir_->TakePendingError();
  EXPECT_EQ(e.GetCode(), Common::kErrorFileNotFound);
  EXPECT_EQ(PathOf(e), Path("nothing.xml"));
  EXPECT_EQ(ReasonErrno(e), static_cast<std::uint64_t>(ENOENT));
}

TEST_F(PosixDir, OpeningStopsWhileAnErrorIsPendingAndSucceedsAfterTakingIt) {
  Put("f", "x");
  dir_->SetPendingError(Error(Common::kErrorFileRead, "earlier", Common::SourceFile{"t", 0}.At("t", 1)));
  EXPECT_EQ(dir_->OpenI(u"f", kFileLockNone), nullptr);
  EXPECT_EQ(dir_->OpenDir(u"sub"), nullptr);
  EXPECT_EQ(dir_->GetPendingError().GetCode(), Common::kErrorFileRead);
  dir_->TakePendingError();
  std::unique_ptr<si_file> f(dir_->OpenI(u"f", kFileLockNone));
  EXPECT_NE(f, nullptr);
}

TEST_F(PosixDir, EntryPathsFollowTheJoiningRules) {
  struct Case {
    const char* base;
    const char16_t* name;
    const char* path;
  };
  const Case cases[] = {
      {"/a/b", u"c", "/a/b/c"},       {"/a/b", u"", "/a/b"},          {"/a/b", u".", "/a/b"},
      {"/a/b", u"..", "/a"},          {"/a", u"..", "/"},             {"/", u"..", "/"},
      {"/", u"../..", "/"},           {"/a/b", u"/etc", "/etc"},      {"/a/b", u"x//./y/", "/a/b/x/y"},
      {"/a/b", u"../c/../d", "/a/d"}, {"/", u"etc", "/etc"},          {"/a/b", u"/", "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " + " + Utf8(c.name));
    posix_dir dir(c.base);
    EXPECT_EQ(dir.EntryPath(c.name), c.path);
    std::unique_ptr<i_dir> sub(static_cast<i_dir*>(dir.OpenDir(c.name)));
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ(PathOfDir(sub.get()), c.path);
  }
  // A name that cannot be encoded (a lone surrogate) names no directory at all.
  const char16_t bad[] = {u'a', 0xD800, 0};
  EXPECT_EQ(dir_->EntryPath(bad), "");
  EXPECT_EQ(dir_->OpenDir(bad), nullptr);
  ExpectError(*dir_, Common::kErrorFileOpen, 851);
  EXPECT_EQ(dir_->OpenI(bad, kFileLockNone), nullptr);
  EXPECT_EQ(dir_->TakePendingError().GetCode(), Common::kErrorFileNotFound);
}

TEST_F(PosixDir, PathDirCloneAndDisplayPath) {
  const char16_t* text = u"sub/dir/file.xml";
  std::unique_ptr<rio_dir> sub(dir_->OpenPathDir(&text));
  ASSERT_NE(sub, nullptr);
  EXPECT_EQ(Utf8(text), "file.xml");
  EXPECT_EQ(PathOfDir(sub.get()), Path("sub/dir"));
  EXPECT_EQ(Utf8(sub->GetDirPath()), Path("sub/dir") + "/");

  const char16_t* plain = u"file.xml";
  std::unique_ptr<rio_dir> same(dir_->OpenPathDir(&plain));
  ASSERT_NE(same, nullptr);
  EXPECT_EQ(Utf8(plain), "file.xml");
  EXPECT_EQ(PathOfDir(same.get()), root_);

  std::unique_ptr<i_dir> clone(dir_->Clone());
  ASSERT_NE(clone, nullptr);
  EXPECT_EQ(PathOfDir(clone.get()), root_);
  posix_dir top("/");
  EXPECT_EQ(Utf8(top.GetDirPath()), "/");
  EXPECT_TRUE(top.IsSeparator(u'/'));
  EXPECT_FALSE(top.IsSeparator(u'\\'));
  EXPECT_EQ(top.GetSeparator(), u'/');
}

TEST_F(PosixDir, SpecialFoldersOpen) {
  const char* home = std::getenv("HOME");
  std::string savedHome = home ? home : "";
  struct Case {
    std::uint32_t kind;
    const char* path;
  };
  setenv("HOME", root_.c_str(), 1);
  const Case cases[] = {{143, "/var/lib"}, {144, root_.c_str()}, {145, root_.c_str()}, {149, "/tmp"}, {156, "/var/log"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    std::unique_ptr<i_dir> special(dir_->OpenSpecialDir(c.kind));
    ASSERT_NE(special, nullptr);
    EXPECT_EQ(PathOfDir(special.get()), c.path);
    EXPECT_FALSE(dir_->HasPendingError());
    std::unique_ptr<i_dir::iterator> self(special->GetSelfIterator());
    if (c.kind != 156 || access("/var/log", F_OK) == 0) {
      ASSERT_NE(self, nullptr);
      EXPECT_EQ(self->GetType(), kFileTypeDirectory);
    }
  }
  setenv("HOME", "relative/home", 1);
  EXPECT_EQ(dir_->OpenSpecialDir(144), nullptr);
  ExpectError(*dir_, Common::kErrorFileOpen, 882);
  unsetenv("HOME");
  EXPECT_EQ(dir_->OpenSpecialDir(145), nullptr);
  ExpectError(*dir_, Common::kErrorFileOpen, 882);
  EXPECT_EQ(dir_->OpenSpecialDir(150), nullptr);
  ExpectError(*dir_, Common::kErrorNotSupported, 892);
  if (home) setenv("HOME", savedHome.c_str(), 1);
}

TEST_F(PosixDir, CompareDirIsATextualPrefixTest) {
  posix_dir a("/a"), ab("/ab"), ab2("/a/b"), a2("/a"), rootDir("/"), slashA("/a/");
  EXPECT_EQ(a.CompareDir(&ab), 2);
  EXPECT_EQ(a.CompareDir(&ab2), 1);
  EXPECT_EQ(a.CompareDir(&a2), 0);
  EXPECT_EQ(a.CompareDir(&a), 0);
  EXPECT_EQ(ab2.CompareDir(&a), 2);
  EXPECT_EQ(rootDir.CompareDir(&a), 1);
  EXPECT_EQ(slashA.CompareDir(&ab2), 1);
  EXPECT_EQ(a.CompareDir(nullptr), 2);
}

TEST_F(PosixDir, CreateRenameLinkRemoveAndList) {
  file_access_rights rights{0, 0600};
  std::unique_ptr<rio_file> created(dir_->Create(u"data", 1, &rights));
  ASSERT_NE(created, nullptr);
  created->Write("hello", 5);
  EXPECT_FALSE(created->HasPendingError());
  created.reset();
  struct stat st {};
  ASSERT_EQ(stat(Path("data").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  dir_->CreateDir(u"sub", nullptr);
  EXPECT_FALSE(dir_->HasPendingError());
  ASSERT_EQ(stat(Path("sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~[] { mode_t m = umask(0); umask(m); return m; }());

  dir_->Rename(u"data", u"sub/moved");
  EXPECT_FALSE(dir_->HasPendingError());
  dir_->CreateHardLink(u"hard", u"sub/moved");
  EXPECT_FALSE(dir_->HasPendingError());
  dir_->CreateSymLink(u"soft", u"sub/moved");
  EXPECT_FALSE(dir_->HasPendingError());
  char target[64] = {};
  ASSERT_EQ(readlink(Path("soft").c_str(), target, sizeof target - 1), 9);
  EXPECT_STREQ(target, "sub/moved");  // stored as given
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0644), 0);

  // The listing: kinds, sizes, link counts and times; never "." or "..".
  std::map<std::string, std::uint32_t> kinds;
  std::unique_ptr<i_dir::iterator> it(dir_->GetIterator());
  ASSERT_NE(it, nullptr);
  EXPECT_FALSE(dir_->HasPendingError());
  for (; !it->HasPendingError(); it->Next()) {
    std::string name = Utf8(it->GetName());
    kinds[name] = it->GetType();
    SCOPED_TRACE(name);
    ASSERT_EQ(lstat(Path(name).c_str(), &st), 0);
    EXPECT_EQ(it->GetSize(), static_cast<std::uint64_t>(st.st_size));
    EXPECT_EQ(it->GetModifyTime(), st.st_mtim.tv_sec * 1000 + st.st_mtim.tv_nsec / 1000000);
    EXPECT_EQ(it->GetAccessTime(), st.st_atim.tv_sec * 1000 + st.st_atim.tv_nsec / 1000000);
    EXPECT_EQ(it->GetChangeTime(), st.st_ctim.tv_sec * 1000 + st.st_ctim.tv_nsec / 1000000);
    EXPECT_EQ(it->GetFileId(), st.st_ino);
    EXPECT_EQ(it->GetLinkCount(), st.st_nlink);
    EXPECT_EQ(it->GetUnixMode(), st.st_mode);
    EXPECT_EQ(it->GetAllocatedSize(), static_cast<std::uint64_t>(st.st_blocks) * 512);
    EXPECT_FALSE(it->IsHidden());
  }
  Error end = it->TakePendingError();
  EXPECT_EQ(end.GetCode(), Common::kErrorFileEnd);
  EXPECT_EQ(PathOf(end), root_ + "/");
  EXPECT_EQ(ReasonErrno(end), 0u);
  EXPECT_EQ(Line(end), 1857u);
  std::map<std::string, std::uint32_t> expected{{"sub", kFileTypeDirectory},
                                                {"hard", kFileTypeRegular},
                                                {"soft", kFileTypeSymLink},
                                                {"fifo", kFileTypeFifo}};
  EXPECT_EQ(kinds, expected);

  std::unique_ptr<i_dir::iterator> hard(dir_->GetIterator(u"hard"));
  ASSERT_NE(hard, nullptr);
  EXPECT_EQ(hard->GetSize(), 5u);
  EXPECT_EQ(hard->GetLinkCount(), 2u);

  dir_->Remove(u"hard");
  EXPECT_FALSE(dir_->HasPendingError());
  dir_->Remove(u"hard");
  Error missing = dir_->TakePendingError();
  EXPECT_EQ(missing.GetCode(), Common::kErrorFileNotFound);
  EXPECT_EQ(PathOf(missing), Path("hard"));
  EXPECT_EQ(ReasonErrno(missing), static_cast<std::uint64_t>(ENOENT));
  EXPECT_EQ(Line(missing), 907u);
  dir_->Remove(u"hard");
  dir_->Remove(u"soft");  // a later success resets the pending error
  EXPECT_FALSE(dir_->HasPendingError());

  dir_->RemoveDir(u"sub");
  Error notEmpty = dir_->TakePendingError();
  EXPECT_EQ(notEmpty.GetCode(), Common::kErrorFileDelete);
  EXPECT_EQ(Line(notEmpty), 956u);
  dir_->Remove(u"sub/moved");
  dir_->RemoveDir(u"sub");
  EXPECT_FALSE(dir_->HasPendingError());
  EXPECT_NE(access(Path("sub").c_str(), F_OK), 0);

  dir_->Rename(u"nothing", u"else");
  Error renameError = dir_->TakePendingError();
  EXPECT_EQ(renameError.GetCode(), Common::kErrorFileNotFound);
  EXPECT_EQ(PathOf(renameError, "path1"), Path("nothing"));
  EXPECT_EQ(PathOf(renameError, "path2"), Path("else"));
  EXPECT_EQ(Line(renameError), 922u);
}

}  // namespace
