/*
 * Exercises posix_dir, the POSIX directory object, over a fresh unique directory per test. The
 * tests cover opening files and subdirectories, joining names to paths, special folders, creating,
 * renaming, linking and removing entries, listing through iterators, whole-file locks, permission
 * and time changes, device nodes and drive requests. Results travel through each object's pending
 * error: a failing call sets it, opening calls return nullptr while one is set, and the tests take
 * it with TakePendingError to check its code, path fields, errno reason and recorded location.
 * SetUp builds the directory and the object over it, and TearDown drops the object before deleting
 * the tree.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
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
#include "core/linex/filelock.h"
#include "core/testing/posix_helpers.h"
#include "core/testing/process_state.h"

namespace {

using Common::Error;
using Common::Testing::PathOf;
using Common::Testing::ReasonErrno;

// Base of the location ids: ExpectError requires an error's id to equal this plus its location
// line, the same base that kSource in posixsp.cpp uses.
constexpr std::uint64_t kPosixBase = 0x3d9ea26f1bfdee7eULL;

// A null result becomes a marker text, so an equality check on it fails instead of crashing.
std::string Utf8(const char16_t* s) { return s ? Common::Utf16ToUtf8(s) : "<null>"; }
String W(const std::string& s) { return Common::Utf8ToUtf16(s); }

// Gives 0 when the error has no head node, so a success can be passed without dereferencing null.
std::uint32_t Line(const Error& e) { return e.GetHead() ? e.GetHead()->location.line : 0; }

// Expects the pending error of the object to have the code and location line, and takes it.
void ExpectError(file_object& object, Common::ErrorCode code, std::uint32_t line) {
  // Taking the error also clears it, so the next check on the object starts with nothing pending.
  Error e = object.TakePendingError();
  EXPECT_EQ(e.GetCode(), code) << Common::Utf16ToUtf8(Common::FormatErrorText(e));
  // The location checks need a head node; without one only the code comparison applies.
  if (e.GetHead() != nullptr) {
    EXPECT_EQ(e.GetHead()->location.line, line);
    // Each id is the base plus the line, so the two location fields must agree.
    EXPECT_EQ(e.GetHead()->location.id, kPosixBase + line);
  }
}

class PosixDir : public testing::Test {
 protected:
  void SetUp() override {
    // ASSERT_NO_FATAL_FAILURE stops SetUp if the helper failed, so no test runs with an empty
    // root_.
    ASSERT_NO_FATAL_FAILURE(Common::Testing::MakeUniqueDir("posix_dir_test", root_));
    dir_ = std::make_unique<posix_dir>(root_);
  }
  void TearDown() override {
    // The object goes first, then the tree it names.
    dir_.reset();
    std::filesystem::remove_all(root_);
  }
  // Native path of an entry under the test root; error paths are compared against it.
  std::string Path(const std::string& name) const { return root_ + "/" + name; }
  // Writes with plain POSIX calls, outside posix_dir, so the code under test only reads what the
  // fixture made.
  void Put(const std::string& name, const std::string& data) {
    int fd = open(Path(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    close(fd);
  }
  // Reads in 256-byte chunks until a read comes back short; a 4-byte file gives n = 4 on the first
  // call and ends the loop.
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
  // Every directory in these tests is a posix_dir, so the downcast can reach NativePath.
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
  // The new object's path must match what getcwd reports.
  EXPECT_EQ(current->NativePath(), cwd);

  // An absolute name is opened as given, not joined to the current directory.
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
  // Each call returns a separate object that the caller deletes.
  EXPECT_NE(again, current);
  EXPECT_EQ(again->NativePath(), cwd);
  delete again;

  // A relative name is joined to the directory's own path.
  std::unique_ptr<si_file> relative(dir_->OpenI(u"config.xml", 0));
  ASSERT_NE(relative, nullptr);
  EXPECT_EQ(ReadAll(relative.get()), "<a/>");

  // A missing file yields nullptr and a not-found error that carries the joined path and ENOENT as
  // its reason.
  std::unique_ptr<si_file> missing(dir_->OpenI(u"nothing.xml", kFileLockNone));
  EXPECT_EQ(missing, nullptr);
  Error e = dir_->TakePendingError();
  EXPECT_EQ(e.GetCode(), Common::kErrorFileNotFound);
  EXPECT_EQ(PathOf(e), Path("nothing.xml"));
  EXPECT_EQ(ReasonErrno(e), static_cast<std::uint64_t>(ENOENT));
}

TEST_F(PosixDir, OpeningStopsWhileAnErrorIsPendingAndSucceedsAfterTakingIt) {
  Put("f", "x");
  // A hand-made read error stands for any earlier failure and blocks the following opens.
  dir_->SetPendingError(Error(Common::kErrorFileRead, "earlier", Common::SourceFile{"t", 0}.At("t", 1)));
  EXPECT_EQ(dir_->OpenI(u"f", kFileLockNone), nullptr);
  EXPECT_EQ(dir_->OpenDir(u"sub"), nullptr);
  // GetPendingError reads without clearing, so the error stays until TakePendingError.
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
  // '..' at the root stays at '/', an absolute name replaces the base, and empty segments and '.'
  // drop out; for example /a/b with ../c/../d goes to /a, /a/c, /a and then /a/d.
  const Case cases[] = {
      {"/a/b", u"c", "/a/b/c"},       {"/a/b", u"", "/a/b"},     {"/a/b", u".", "/a/b"},
      {"/a/b", u"..", "/a"},          {"/a", u"..", "/"},        {"/", u"..", "/"},
      {"/", u"../..", "/"},           {"/a/b", u"/etc", "/etc"}, {"/a/b", u"x//./y/", "/a/b/x/y"},
      {"/a/b", u"../c/../d", "/a/d"}, {"/", u"etc", "/etc"},     {"/a/b", u"/", "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " + " + Utf8(c.name));
    // The bases do not exist, yet OpenDir still returns an object, so only joining is tested here.
    posix_dir dir(c.base);
    EXPECT_EQ(dir.EntryPath(c.name), c.path);
    std::unique_ptr<i_dir> sub(static_cast<i_dir*>(dir.OpenDir(c.name)));
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ(PathOfDir(sub.get()), c.path);
  }
  // A name that cannot be encoded (a lone surrogate) names no directory at all.
  const char16_t bad[] = {u'a', 0xD800, 0};
  // EntryPath gives an empty string. OpenDir reports an open error while OpenI reports not-found
  // for the same name.
  EXPECT_EQ(dir_->EntryPath(bad), "");
  EXPECT_EQ(dir_->OpenDir(bad), nullptr);
  ExpectError(*dir_, Common::kErrorFileOpen, 851);
  EXPECT_EQ(dir_->OpenI(bad, kFileLockNone), nullptr);
  EXPECT_EQ(dir_->TakePendingError().GetCode(), Common::kErrorFileNotFound);
}

TEST_F(PosixDir, PathDirCloneAndDisplayPath) {
  const char16_t* text = u"sub/dir/file.xml";
  // The directory part is split off and the caller's pointer advances to the last name.
  std::unique_ptr<rio_dir> sub(dir_->OpenPathDir(&text));
  ASSERT_NE(sub, nullptr);
  EXPECT_EQ(Utf8(text), "file.xml");
  EXPECT_EQ(PathOfDir(sub.get()), Path("sub/dir"));
  // GetDirPath ends with the separator, unlike NativePath.
  EXPECT_EQ(Utf8(sub->GetDirPath()), Path("sub/dir") + "/");

  // A name without a separator leaves the pointer alone and yields a directory over the same path.
  const char16_t* plain = u"file.xml";
  std::unique_ptr<rio_dir> same(dir_->OpenPathDir(&plain));
  ASSERT_NE(same, nullptr);
  EXPECT_EQ(Utf8(plain), "file.xml");
  EXPECT_EQ(PathOfDir(same.get()), root_);

  std::unique_ptr<i_dir> clone(dir_->Clone());
  ASSERT_NE(clone, nullptr);
  EXPECT_EQ(PathOfDir(clone.get()), root_);
  posix_dir top("/");
  // At the root the display path is one slash, not two.
  EXPECT_EQ(Utf8(top.GetDirPath()), "/");
  // Only '/' counts as a separator; a backslash is an ordinary name character.
  EXPECT_TRUE(top.IsSeparator(u'/'));
  EXPECT_FALSE(top.IsSeparator(u'\\'));
  EXPECT_EQ(top.GetSeparator(), u'/');
}

TEST_F(PosixDir, SpecialFoldersOpen) {
  const Common::Testing::ScopedEnv home("HOME");
  struct Case {
    std::uint32_t kind;
    const char* path;
  };
  setenv("HOME", root_.c_str(), 1);
  // Two kinds must follow HOME, and the others must give fixed system paths.
  const Case cases[] = {
      {143, "/var/lib"}, {144, root_.c_str()}, {145, root_.c_str()}, {149, "/tmp"}, {156, "/var/log"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    std::unique_ptr<i_dir> special(dir_->OpenSpecialDir(c.kind));
    ASSERT_NE(special, nullptr);
    EXPECT_EQ(PathOfDir(special.get()), c.path);
    EXPECT_FALSE(dir_->HasPendingError());
    std::unique_ptr<i_dir::iterator> self(special->GetSelfIterator());
    // The last folder may be absent on the host, so its self iterator is required only when the
    // folder exists.
    if (c.kind != 156 || access("/var/log", F_OK) == 0) {
      ASSERT_NE(self, nullptr);
      EXPECT_EQ(self->GetType(), kFileTypeDirectory);
    }
  }
  // A relative HOME is refused with an open error.
  setenv("HOME", "relative/home", 1);
  EXPECT_EQ(dir_->OpenSpecialDir(144), nullptr);
  ExpectError(*dir_, Common::kErrorFileOpen, 882);
  // A missing HOME is refused the same way.
  unsetenv("HOME");
  EXPECT_EQ(dir_->OpenSpecialDir(145), nullptr);
  ExpectError(*dir_, Common::kErrorFileOpen, 882);
  // A kind outside the supported set reports not supported.
  EXPECT_EQ(dir_->OpenSpecialDir(150), nullptr);
  ExpectError(*dir_, Common::kErrorNotSupported, 892);
}

TEST_F(PosixDir, CompareDirIsATextualPrefixTest) {
  posix_dir a("/a"), ab("/ab"), ab2("/a/b"), a2("/a"), rootDir("/"), slashA("/a/");
  // The answer is 1 only when this directory is an ancestor of the argument, 0 for the same path,
  // and 2 otherwise, including the reverse relation and null. /a is not an ancestor of /ab, and
  // the trailing slash on /a/ changes nothing.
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
  // The given mode 0600 must reach the file without the umask, as the stat check shows.
  file_access_rights rights{0, 0600};
  std::unique_ptr<rio_file> created(dir_->Create(u"data", 1, &rights));
  ASSERT_NE(created, nullptr);
  created->Write("hello", 5);
  EXPECT_FALSE(created->HasPendingError());
  created.reset();
  struct stat st {};
  ASSERT_EQ(stat(Path("data").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // Without rights the directory gets 0755 filtered by the umask. The lambda reads the umask by
  // setting it and putting it back at once.
  dir_->CreateDir(u"sub", nullptr);
  EXPECT_FALSE(dir_->HasPendingError());
  ASSERT_EQ(stat(Path("sub").c_str(), &st), 0);
  EXPECT_EQ(
      st.st_mode & 0777, 0755u & ~[] {
        mode_t m = umask(0);
        umask(m);
        return m;
      }());

  dir_->Rename(u"data", u"sub/moved");
  EXPECT_FALSE(dir_->HasPendingError());
  // The hard link gives the moved file a second name, which the listing later shows as a link
  // count of 2.
  dir_->CreateHardLink(u"hard", u"sub/moved");
  EXPECT_FALSE(dir_->HasPendingError());
  dir_->CreateSymLink(u"soft", u"sub/moved");
  EXPECT_FALSE(dir_->HasPendingError());
  char target[64] = {};
  // The link text is exactly 'sub/moved', 9 bytes, not joined to the root.
  ASSERT_EQ(readlink(Path("soft").c_str(), target, sizeof target - 1), 9);
  EXPECT_STREQ(target, "sub/moved");  // stored as given
  // The fifo is made outside posix_dir to check the type the listing reports for it.
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0644), 0);

  // The listing: kinds, sizes, link counts and times; never "." or "..".
  std::map<std::string, std::uint32_t> kinds;
  std::unique_ptr<i_dir::iterator> it(dir_->GetIterator());
  ASSERT_NE(it, nullptr);
  EXPECT_FALSE(dir_->HasPendingError());
  // The loop runs until the iterator's pending error is set; the normal end of the listing arrives
  // as a file-end error.
  for (; !it->HasPendingError(); it->Next()) {
    std::string name = Utf8(it->GetName());
    kinds[name] = it->GetType();
    SCOPED_TRACE(name);
    ASSERT_EQ(lstat(Path(name).c_str(), &st), 0);
    EXPECT_EQ(it->GetSize(), static_cast<std::uint64_t>(st.st_size));
    // Times are compared in milliseconds: seconds times 1000 plus nanoseconds divided by 1000000,
    // truncating.
    EXPECT_EQ(it->GetModifyTime(), st.st_mtim.tv_sec * 1000 + st.st_mtim.tv_nsec / 1000000);
    EXPECT_EQ(it->GetAccessTime(), st.st_atim.tv_sec * 1000 + st.st_atim.tv_nsec / 1000000);
    EXPECT_EQ(it->GetChangeTime(), st.st_ctim.tv_sec * 1000 + st.st_ctim.tv_nsec / 1000000);
    EXPECT_EQ(it->GetFileId(), st.st_ino);
    EXPECT_EQ(it->GetLinkCount(), st.st_nlink);
    EXPECT_EQ(it->GetUnixMode(), st.st_mode);
    // Allocated size counts st_blocks in 512-byte units.
    EXPECT_EQ(it->GetAllocatedSize(), static_cast<std::uint64_t>(st.st_blocks) * 512);
    // None of these names starts with a dot.
    EXPECT_FALSE(it->IsHidden());
  }
  Error end = it->TakePendingError();
  EXPECT_EQ(end.GetCode(), Common::kErrorFileEnd);
  // The end error carries the directory path with a trailing slash and no errno reason.
  EXPECT_EQ(PathOf(end), root_ + "/");
  EXPECT_EQ(ReasonErrno(end), 0u);
  EXPECT_EQ(Line(end), 1857u);
  std::map<std::string, std::uint32_t> expected{
      {"sub", kFileTypeDirectory}, {"hard", kFileTypeRegular}, {"soft", kFileTypeSymLink}, {"fifo", kFileTypeFifo}};
  EXPECT_EQ(kinds, expected);

  // With a name, GetIterator gives an iterator over that single entry.
  std::unique_ptr<i_dir::iterator> hard(dir_->GetIterator(u"hard"));
  ASSERT_NE(hard, nullptr);
  EXPECT_EQ(hard->GetSize(), 5u);
  EXPECT_EQ(hard->GetLinkCount(), 2u);

  dir_->Remove(u"hard");
  EXPECT_FALSE(dir_->HasPendingError());
  // The second removal finds nothing and reports not-found with the full path and ENOENT.
  dir_->Remove(u"hard");
  Error missing = dir_->TakePendingError();
  EXPECT_EQ(missing.GetCode(), Common::kErrorFileNotFound);
  EXPECT_EQ(PathOf(missing), Path("hard"));
  EXPECT_EQ(ReasonErrno(missing), static_cast<std::uint64_t>(ENOENT));
  EXPECT_EQ(Line(missing), 907u);
  // This failure sets a new error, and the successful removal after it clears it.
  dir_->Remove(u"hard");
  dir_->Remove(u"soft");  // a later success resets the pending error
  EXPECT_FALSE(dir_->HasPendingError());

  // sub still holds the moved file, so RemoveDir fails with a delete error.
  dir_->RemoveDir(u"sub");
  Error notEmpty = dir_->TakePendingError();
  EXPECT_EQ(notEmpty.GetCode(), Common::kErrorFileDelete);
  EXPECT_EQ(Line(notEmpty), 956u);
  dir_->Remove(u"sub/moved");
  dir_->RemoveDir(u"sub");
  EXPECT_FALSE(dir_->HasPendingError());
  EXPECT_NE(access(Path("sub").c_str(), F_OK), 0);

  // Rename errors carry both paths, under the field names path1 and path2.
  dir_->Rename(u"nothing", u"else");
  Error renameError = dir_->TakePendingError();
  EXPECT_EQ(renameError.GetCode(), Common::kErrorFileNotFound);
  EXPECT_EQ(PathOf(renameError, "path1"), Path("nothing"));
  EXPECT_EQ(PathOf(renameError, "path2"), Path("else"));
  EXPECT_EQ(Line(renameError), 922u);
}

TEST_F(PosixDir, WholeFileLocksOfOpeningsInOneProcess) {
  Put("shared", "data");
  // Two readers may hold the file at the same time.
  std::unique_ptr<si_file> first(dir_->OpenI(u"shared", kFileLockWhole));
  std::unique_ptr<si_file> second(dir_->OpenI(u"shared", kFileLockWhole));
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  // A writer with lock mode 0 is refused while a reader holds the file.
  EXPECT_EQ(dir_->OpenO(u"shared", kFileLockWhole), nullptr);
  Error e = dir_->TakePendingError();
  EXPECT_EQ(e.GetCode(), Common::kErrorAccessDenied);
  ASSERT_NE(e.GetHead()->reason, nullptr);
  // The reason under the access-denied error is the failed lock.
  EXPECT_EQ(e.GetHead()->reason->code, 0x40017u);
  // Closing one reader keeps the other's lock.
  first.reset();
  // The reader left open still blocks a read-write opening.
  EXPECT_EQ(dir_->OpenIO(u"shared", kFileLockWhole), nullptr);
  EXPECT_EQ(dir_->TakePendingError().GetCode(), Common::kErrorAccessDenied);
  EXPECT_EQ(ReadAll(second.get()), "data");
  second.reset();
  std::unique_ptr<ro_file> writer(dir_->OpenO(u"shared", kFileLockWhole));
  ASSERT_NE(writer, nullptr);
  // Once a writer holds the file, readers are refused in turn.
  EXPECT_EQ(dir_->OpenI(u"shared", kFileLockWhole), nullptr);
  EXPECT_EQ(dir_->TakePendingError().GetCode(), Common::kErrorAccessDenied);
  // Lock mode 1 takes no lock.
  std::unique_ptr<si_file> unlocked(dir_->OpenI(u"shared", kFileLockNone));
  EXPECT_NE(unlocked, nullptr);
}

TEST_F(PosixDir, CreateFailures) {
  // A directory named taken makes the later file creation fail.
  dir_->CreateDir(u"taken", nullptr);
  // Create reports a create error, and the underlying open error is its reason.
  EXPECT_EQ(dir_->Create(u"taken", 1, nullptr), nullptr);
  Error e = dir_->TakePendingError();
  EXPECT_EQ(e.GetCode(), Common::kErrorFileCreate);
  EXPECT_EQ(Line(e), 809u);
  ASSERT_NE(e.GetHead()->reason, nullptr);
  EXPECT_EQ(e.GetHead()->reason->code, Common::kErrorFileOpen);

  // A missing parent gives not-found rather than a create error.
  EXPECT_EQ(dir_->Create(u"missing/file", 1, nullptr), nullptr);
  Error missing = dir_->TakePendingError();
  EXPECT_EQ(missing.GetCode(), Common::kErrorFileNotFound);
  EXPECT_EQ(PathOf(missing), Path("missing/file"));

  // Making the directory again reports that it exists.
  dir_->CreateDir(u"taken", nullptr);
  Error exists = dir_->TakePendingError();
  EXPECT_EQ(exists.GetCode(), Common::kErrorFileExists);
  EXPECT_EQ(Line(exists), 943u);

  // With 0 and no rights the file gets 0644 filtered by the umask.
  std::unique_ptr<rio_file> plain(dir_->Create(u"plain", 0, nullptr));
  ASSERT_NE(plain, nullptr);
  struct stat st {};
  ASSERT_EQ(stat(Path("plain").c_str(), &st), 0);
  EXPECT_EQ(
      st.st_mode & 0777, 0644u & ~[] {
        mode_t m = umask(0);
        umask(m);
        return m;
      }());
}

TEST_F(PosixDir, PermissionsAndTimesNeverFollowASymbolicLink) {
  Put("target", "t");
  ASSERT_EQ(chmod(Path("target").c_str(), 0600), 0);
  ASSERT_EQ(symlink(Path("target").c_str(), Path("link").c_str()), 0);
  struct stat before {};
  ASSERT_EQ(stat(Path("target").c_str(), &before), 0);

  // Through a link, the permission change is refused as not supported instead of reaching the
  // target.
  dir_->SetUnixPermissions(u"link", 0777);
  ExpectError(*dir_, Common::kErrorNotSupported, 1340);
  // The entry-times request names the entry and gives both times in milliseconds.
  dir_times_request times{};
  times.code = kRequestSetEntryTimes;
  times.name = u"link";
  times.modifyTime = 1000;
  times.accessTime = 2000;
  dir_->IOCTL(&times);
  ExpectError(*dir_, Common::kErrorNotSupported, 1512);
  struct stat after {};
  ASSERT_EQ(stat(Path("target").c_str(), &after), 0);
  // Neither refused call changed the target.
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);

  // On the file itself both act; a time before 1970 is kept too.
  dir_->SetUnixPermissions(u"target", 0640);
  EXPECT_FALSE(dir_->HasPendingError());
  times.name = u"target";
  times.modifyTime = -1500;  // 1969-12-31 23:59:58.500
  times.accessTime = 86400123;
  dir_->IOCTL(&times);
  EXPECT_FALSE(dir_->HasPendingError());
  ASSERT_EQ(stat(Path("target").c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  // -1500 ms splits into -2 s plus 500 ms, not -1 s minus 500 ms, so the nanoseconds stay
  // non-negative. 86400123 ms gives 86400 s and 123000000 ns.
  EXPECT_EQ(after.st_mtim.tv_sec, -2);
  EXPECT_EQ(after.st_mtim.tv_nsec, 500000000);
  EXPECT_EQ(after.st_atim.tv_sec, 86400);
  EXPECT_EQ(after.st_atim.tv_nsec, 123000000);

  // A missing entry reports not found.
  dir_->SetUnixPermissions(u"nothing", 0640);
  ExpectError(*dir_, Common::kErrorFileNotFound, 1338);
  // Stderr is captured so that the assertion text can be checked.
  testing::internal::CaptureStderr();
  dir_->SetAccessRights(u"target", nullptr);  // reported as an assertion, then refused
  EXPECT_NE(
      testing::internal::GetCapturedStderr().find("Assertion failed: Access, file core/file/unix/posixsp, line 963"),
      std::string::npos);
  ExpectError(*dir_, Common::kErrorInvalidUsage, 963);
  // With rights given, SetAccessRights applies their mode, here 0604.
  file_access_rights rights{0, 0604};
  dir_->SetAccessRights(u"target", &rights);
  EXPECT_FALSE(dir_->HasPendingError());
  ASSERT_EQ(stat(Path("target").c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 07777, 0604u);
}

TEST_F(PosixDir, NoRaceBetweenTheCheckAndTheChange) {
  // While another thread keeps swapping the entry between a plain file and a link to the
  // target, changing the entry must never reach the target.
  Put("target", "t");
  ASSERT_EQ(chmod(Path("target").c_str(), 0600), 0);
  Put("plain", "p");
  ASSERT_EQ(symlink(Path("target").c_str(), Path("aslink").c_str()), 0);
  std::atomic<bool> stop{false};
  // The swapper replaces entry by rename, so it is never absent, switching between a hard link to
  // plain and a symlink to target.
  std::thread swapper([&] {
    while (!stop) {
      link(Path("plain").c_str(), Path("tmp1").c_str());
      rename(Path("tmp1").c_str(), Path("entry").c_str());
      symlink(Path("target").c_str(), Path("tmp2").c_str());
      rename(Path("tmp2").c_str(), Path("entry").c_str());
    }
  });
  // The times are left at zero, so a call that reached the target would set its modify time to
  // 1970, which the final check rules out.
  dir_times_request times{};
  times.code = kRequestSetEntryTimes;
  times.name = u"entry";
  // Many rounds give the threads chances to interleave; the results on entry are not checked, only
  // the target's state.
  for (int i = 0; i < 3000; ++i) {
    dir_->SetUnixPermissions(u"entry", 0666);
    dir_->IOCTL(&times);
  }
  stop = true;
  swapper.join();
  struct stat st {};
  ASSERT_EQ(stat(Path("target").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_NE(st.st_mtim.tv_sec, 0);
}

TEST_F(PosixDir, IteratorsOnOneItem) {
  Put(".hidden", "12345");
  ASSERT_EQ(symlink("nowhere/at/all", Path("dangling").c_str()), 0);
  ASSERT_EQ(symlink(root_.c_str(), Path("dirlink").c_str()), 0);

  // '.' gives an iterator over the directory itself, named by the last component of its path.
  std::unique_ptr<i_dir::iterator> self(dir_->GetIterator(u"."));
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(Utf8(self->GetName()), root_.substr(root_.rfind('/') + 1));
  EXPECT_EQ(self->GetType(), kFileTypeDirectory);
  // A self iterator has no next entry, so Next reports not supported.
  self->Next();
  EXPECT_EQ(Line(self->GetPendingError()), 1877u);
  EXPECT_EQ(self->GetPendingError().GetCode(), Common::kErrorNotSupported);
  // With that error pending the iterator answers hidden and an all-ones mode instead of the
  // entry's values.
  EXPECT_TRUE(self->IsHidden());
  EXPECT_EQ(self->GetUnixMode(), 0xFFFFFFFFu);

  posix_dir top("/");
  std::unique_ptr<i_dir::iterator> rootSelf(top.GetSelfIterator());
  ASSERT_NE(rootSelf, nullptr);
  // At the root the self iterator's name is '/'.
  EXPECT_EQ(Utf8(rootSelf->GetName()), "/");

  std::unique_ptr<i_dir::iterator> hidden(dir_->GetIterator(u".hidden"));
  ASSERT_NE(hidden, nullptr);
  EXPECT_TRUE(hidden->IsHidden());
  EXPECT_EQ(hidden->GetSize(), 5u);
  // The entry is not a link, so there is no link text.
  EXPECT_EQ(hidden->ReadSymLink(), nullptr);

  std::unique_ptr<i_dir::iterator> dirLink(dir_->GetIterator(u"dirlink"));
  ASSERT_NE(dirLink, nullptr);
  // The link itself is described, not its target: its type is link and its size is the length of
  // its target text.
  EXPECT_EQ(dirLink->GetType(), kFileTypeSymLink);
  EXPECT_EQ(dirLink->GetSize(), root_.size());

  std::unique_ptr<i_dir::iterator> dangling(dir_->GetIterator(u"dangling"));
  ASSERT_NE(dangling, nullptr);
  // The link text is kept exactly as stored, relative.
  const char16_t* target = dangling->ReadSymLink();
  EXPECT_EQ(Utf8(target), "nowhere/at/all");
  ASSERT_EQ(unlink(Path("dangling").c_str()), 0);
  EXPECT_EQ(dangling->ReadSymLink(), target);  // kept, not read again
  EXPECT_EQ(Utf8(dangling->ReadSymLink()), "nowhere/at/all");

  // OpenDir on a missing name still returns an object; the failures come only when it is used.
  std::unique_ptr<posix_dir> gone(static_cast<posix_dir*>(dir_->OpenDir(u"gone")));
  ASSERT_NE(gone, nullptr);
  // The self iterator needs the directory to exist and reports not-found with its path.
  EXPECT_EQ(gone->GetSelfIterator(), nullptr);
  Error e = gone->TakePendingError();
  EXPECT_EQ(e.GetCode(), Common::kErrorFileNotFound);
  EXPECT_EQ(Line(e), 1599u);
  EXPECT_EQ(PathOf(e), Path("gone"));
  EXPECT_EQ(gone->GetIterator(), nullptr);
  ExpectError(*gone, Common::kErrorFileNotFound, 982);
}

TEST_F(PosixDir, ListingAnswersAndIdentifiers) {
  // The test builds empty by making '.' on an object over a path that does not exist yet.
  std::unique_ptr<posix_dir> empty(static_cast<posix_dir*>(dir_->OpenDir(u"empty")));
  empty->CreateDir(u".", nullptr);
  // A stale error on the directory is replaced when GetIterator succeeds.
  empty->SetPendingError(Error(Common::kErrorFileRead, "old", Common::SourceFile{"t", 0}.At("t", 1)));
  std::unique_ptr<i_dir::iterator> none(empty->GetIterator());
  ASSERT_NE(none, nullptr);
  EXPECT_FALSE(empty->HasPendingError());
  // An empty directory gives an iterator already at its end, with an empty name and no identifier.
  EXPECT_EQ(none->GetPendingError().GetCode(), Common::kErrorFileEnd);
  EXPECT_EQ(Utf8(none->GetName()), "");
  EXPECT_EQ(none->GetIdentifier(), nullptr);

  Put("file", "abc");
  std::unique_ptr<i_dir::iterator> it(dir_->GetIterator());
  ASSERT_NE(it, nullptr);
  while (!it->HasPendingError() && Utf8(it->GetName()) != "file") it->Next();
  ASSERT_FALSE(it->HasPendingError());

  // Opening by iterator and by identifier.
  std::unique_ptr<si_file> byIterator(dir_->OpenI(it.get(), 1));
  ASSERT_NE(byIterator, nullptr);
  EXPECT_EQ(ReadAll(byIterator.get()), "abc");
  std::unique_ptr<file_identifier> id(it->GetIdentifier());
  ASSERT_NE(id, nullptr);
  std::unique_ptr<si_file> byId(dir_->OpenI(id.get(), 1));
  ASSERT_NE(byId, nullptr);
  std::unique_ptr<i_dir::iterator> self(dir_->GetIterator(id.get()));
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(self->GetSize(), 3u);
  std::unique_ptr<file_identifier> selfId(self->GetIdentifier());
  // The identifier from the listing and the one from the single-entry iterator compare equal.
  EXPECT_EQ(dir_->CompareIdentifiers(id.get(), selfId.get()), 0);
  // A null identifier fails with an open error, both for an iterator and for an open.
  EXPECT_EQ(dir_->GetIterator(static_cast<const file_identifier*>(nullptr)), nullptr);
  ExpectError(*dir_, Common::kErrorFileOpen, 1024);
  EXPECT_EQ(dir_->OpenI(static_cast<const file_identifier*>(nullptr), 1), nullptr);
  ExpectError(*dir_, Common::kErrorFileOpen, 1089);

  // A file system that leaves the entry type unknown: the answer comes from lstat.
  auto* listing = static_cast<posix_dir::iterator*>(it.get());
  // DT_UNKNOWN makes GetType fall back to lstat.
  listing->OverrideEntryTypeForTest(DT_UNKNOWN);
  EXPECT_EQ(it->GetType(), kFileTypeRegular);
  listing->OverrideEntryTypeForTest(DT_DIR);  // stat data valid now: d_type is not used
  EXPECT_EQ(it->GetType(), kFileTypeRegular);

  // An entry removed after readdir: the stat answers fail and the error stays pending.
  ASSERT_EQ(unlink(Path("file").c_str()), 0);
  // The failing stat gives an all-ones mode, size 0 and hidden, and leaves not-found pending on
  // the iterator.
  EXPECT_EQ(it->GetUnixMode(), 0xFFFFFFFFu);
  EXPECT_EQ(it->GetPendingError().GetCode(), Common::kErrorFileNotFound);
  EXPECT_EQ(it->GetSize(), 0u);
  EXPECT_TRUE(it->IsHidden());
  // Opening from such an iterator fails with an open error on the directory.
  EXPECT_EQ(dir_->OpenI(it.get(), 1), nullptr);
  ExpectError(*dir_, Common::kErrorFileOpen, 1075);
}

// Counts the successful creations of each directory made through it.
class CountingDir : public posix_dir {
 public:
  CountingDir(std::string path, std::map<std::string, int>& counts) : posix_dir(std::move(path)), counts_(counts) {}
  // Only creations of '.' that leave no error count, which is how each level's own creation shows
  // up.
  void CreateDir(const char16_t* name, const file_access_rights* rights) override {
    posix_dir::CreateDir(name, rights);
    if (std::u16string_view(name) == u"." && !HasPendingError()) ++counts_[NativePath()];
  }
  // Subdirectories are CountingDirs sharing the same map, so every level that CreateDirRecursive
  // opens is counted.
  rio_dir* OpenDir(const char16_t* name) override { return new CountingDir(EntryPath(name), counts_); }

 private:
  // The map belongs to the test and must outlive every CountingDir that refers to it.
  std::map<std::string, int>& counts_;
};

TEST_F(PosixDir, CreateDirRecursiveCreatesEachMissingLevelOnce) {
  std::map<std::string, int> counts;
  // At first nothing under the root exists, so a, a/b and a/b/c must each be made exactly once.
  CountingDir deep(Path("a/b/c"), counts);
  Error e = CreateDirRecursive(&deep);
  EXPECT_FALSE(e.Failed()) << Common::Utf16ToUtf8(Common::FormatErrorText(e));
  struct stat st {};
  ASSERT_EQ(stat(Path("a/b/c").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  std::map<std::string, int> once{{Path("a"), 1}, {Path("a/b"), 1}, {Path("a/b/c"), 1}};
  EXPECT_EQ(counts, once);
  counts.clear();
  // On the second run the leaf already exists and nothing is counted.
  EXPECT_FALSE(CreateDirRecursive(&deep).Failed());
  EXPECT_TRUE(counts.empty());  // it exists: nothing is created
}

TEST_F(PosixDir, CreateDirRecursiveThroughPlainDirectoryObjects) {
  // No overrides: the directory objects keep their own pending errors on the way up.
  posix_dir deep(Path("x/y/z"));
  Error e = CreateDirRecursive(&deep);
  EXPECT_FALSE(e.Failed()) << Common::Utf16ToUtf8(Common::FormatErrorText(e));
  struct stat st {};
  ASSERT_EQ(stat(Path("x/y/z").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST_F(PosixDir, DeviceNodesOwnersAndDriveRequests) {
  struct Case {
    const char* name;
    std::uint32_t kind;
    mode_t type;
  };
  // Every case passes S_IFDIR in the mode. The stat check shows that the kind argument, not the
  // mode's type bits, chooses the node type.
  for (const Case& c : {Case{"fifo", kFileTypeFifo, S_IFIFO}, Case{"sock", kFileTypeSocket, S_IFSOCK},
                        Case{"reg", kFileTypeRegular, S_IFREG}, Case{"chr", kFileTypeCharDevice, S_IFCHR},
                        Case{"blk", kFileTypeBlockDevice, S_IFBLK}}) {
    SCOPED_TRACE(c.name);
    dir_->CreateDeviceNode(W(c.name).c_str(), c.kind, S_IFDIR | 0600, 1, 3);
    if (c.type == S_IFCHR || c.type == S_IFBLK) {
      if (dir_->TakePendingError().Failed()) continue;  // not allowed to make devices here
    }
    EXPECT_FALSE(dir_->HasPendingError());
    struct stat st {};
    ASSERT_EQ(lstat(Path(c.name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & S_IFMT, c.type);
    std::unique_ptr<i_dir::iterator> it(dir_->GetIterator(W(c.name).c_str()));
    ASSERT_NE(it, nullptr);
    EXPECT_EQ(it->GetType(), c.kind);
    if (c.type == S_IFCHR || c.type == S_IFBLK) {
      EXPECT_EQ(it->GetDeviceMajor(), 1u);
      EXPECT_EQ(it->GetDeviceMinor(), 3u);
    }
  }
  // An unknown kind value fails with a create error.
  dir_->CreateDeviceNode(u"odd", 9, 0600, 0, 0);
  ExpectError(*dir_, Common::kErrorFileCreate, 1414);
  // fifo already exists from the loop.
  dir_->CreateDeviceNode(u"fifo", kFileTypeFifo, 0600, 0, 0);
  ExpectError(*dir_, Common::kErrorFileExists, 1419);

  // Only root may give an entry to another owner, so the owner change is tried only then.
  if (geteuid() == 0) {
    ASSERT_EQ(symlink("reg", Path("owned").c_str()), 0);
    dir_->SetUnixOwner(u"owned", 1234, 4321);
    EXPECT_FALSE(dir_->HasPendingError());
    std::unique_ptr<i_dir::iterator> it(dir_->GetIterator(u"owned"));
    EXPECT_EQ(it->GetUnixOwner(), 1234u);
    EXPECT_EQ(it->GetUnixGroup(), 4321u);
    std::unique_ptr<i_dir::iterator> reg(dir_->GetIterator(u"reg"));
    EXPECT_EQ(reg->GetUnixOwner(), 0u);  // the link itself changed, not its target
  }
  // A missing entry reports not found.
  dir_->SetUnixOwner(u"missing", 1, 1);
  ExpectError(*dir_, Common::kErrorFileNotFound, 1318);

  // The device of a directory whose parents do not exist yet: that of the root folder.
  std::unique_ptr<posix_dir> missing(static_cast<posix_dir*>(dir_->OpenDir(u"x/y/z")));
  // For a directory that does not exist, the answer is the device of the nearest existing
  // ancestor, here the test root, while the path stays the requested one with a trailing slash.
  dir_device_request device{};
  device.code = kRequestGetDevice;
  missing->IOCTL(&device);
  EXPECT_FALSE(missing->HasPendingError());
  struct stat st {};
  ASSERT_EQ(stat(root_.c_str(), &st), 0);
  EXPECT_EQ(device.major, major(st.st_dev));
  EXPECT_EQ(device.minor, minor(st.st_dev));
  EXPECT_EQ(Utf8(device.path), Path("x/y/z") + "/");
  // A relative directory is refused as not supported.
  posix_dir relative("nowhere-relative");
  relative.IOCTL(&device);
  ExpectError(relative, Common::kErrorNotSupported, 1487);

  dir_fs_type_request fsType{};
  fsType.code = kRequestGetFileSystemType;
  dir_->IOCTL(&fsType);
  EXPECT_FALSE(dir_->HasPendingError());
  struct statfs fs {};
  ASSERT_EQ(statfs(root_.c_str(), &fs), 0);
  // The expected name is FileSystemTypeName of the low 32 bits of f_type, in upper case.
  std::string expected = FileSystemTypeName(static_cast<std::int64_t>(fs.f_type & 0xFFFFFFFF));
  for (char& c : expected) c = static_cast<char>(toupper(c));
  EXPECT_EQ(Utf8(fsType.name), expected);
  if (fs.f_type == 0xEF53) {
    EXPECT_EQ(Utf8(fsType.name), "EXT2");
  }
  // Unlike the device request, the type request needs the directory itself to exist.
  missing->IOCTL(&fsType);
  ExpectError(*missing, Common::kErrorFileNotFound, 1539);

  std::uint64_t total = 0, free = 0, available = 0;
  dir_->GetDriveSize(total, free, available);
  EXPECT_FALSE(dir_->HasPendingError());
  // Total size is the block size times the block count from statfs.
  EXPECT_EQ(total, static_cast<std::uint64_t>(fs.f_bsize) * fs.f_blocks);
  EXPECT_GE(free, available);
  missing->GetDriveSize(total, free, available);
  ExpectError(*missing, Common::kErrorFileNotFound, 1148);
  // On failure all three outputs are zero.
  EXPECT_EQ(total + free + available, 0u);

  // An unknown request is answered not supported even with a stale error pending, and the new
  // error replaces it.
  file_request unknown{FileRequestCode("XXXX")};
  dir_->SetPendingError(Error(Common::kErrorFileRead, "old", Common::SourceFile{"t", 0}.At("t", 1)));
  dir_->IOCTL(&unknown);
  Error e = dir_->TakePendingError();
  EXPECT_EQ(e.GetCode(), Common::kErrorNotSupported);
  EXPECT_EQ(Line(e), 188u);
}

}  // namespace
