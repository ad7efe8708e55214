/*
 * Tests the directory helpers and defaults against FakeDir, an in-memory tree where each object is
 * just a path string. "." and ".." map to the same path and the parent path, CreateDir updates a
 * set of existing paths, and CompareDir decides containment by path prefix. FakeFs holds the
 * shared state, so every FakeDir opened by the code under test sees the same tree. FakeDir::live
 * counts objects still alive, which lets a test check that the helpers delete every directory
 * object they open. GetFileFlags is checked on a real file, using Linux's FS_IOC_SETFLAGS.
 */
#include "core/file/dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/file/unix/posixsp.h"
#include "core/testing/posix_helpers.h"

namespace {

using Common::Error;

// Location of the errors that the fakes raise; only the tests below read it.
constexpr Common::SourceFile kTest{"core/file/dir_test", 0x3000};

// A directory tree in memory; files are opened from a real folder.
struct FakeFs {
  // "/" always exists, so any climb ends at a directory that exists; created records successful
  // creations in order, so a test can check that parents are made before children.
  std::set<std::string> dirs{"/"};
  std::vector<std::string> created;
  // CreateDir on one of these paths first inserts it and then reports 0x40013, as if another
  // process had won the race.
  std::set<std::string> appearOnCreate;  // made by "someone else" just before our creation
  std::set<std::string> refuseCreate;
  std::set<std::string> noParent;        // OpenDir("..") fails there
  // When true, CompareDir answers 2 for every pair, so CreateDirRecursive stops climbing at once.
  bool containmentLies = false;
  std::string fileRoot;                  // real folder for OpenI
};

// "/a/b" gives "/a", "/x" gives "/" because the slash is at 0, and "/" gives "/" again, so ".." at
// the root returns the root.
std::string Parent(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Only GetSize is meaningful: QuietDefaults checks that GetAllocatedSize falls back to its 1234.
class FakeIterator : public i_dir::iterator {
 public:
  void Next() override {}
  file_identifier* GetIdentifier() override { return nullptr; }
  const char16_t* GetName() override { return u"entry"; }
  std::uint64_t GetSize() override { return 1234; }
  std::uint32_t GetType() override { return kFileTypeRegular; }
};

class FakeDir : public rio_dir {
 public:
  // Counts FakeDir objects across the whole process; CreateDirRecursive's cases expect 1 left, the
  // test's own.
  static inline int live = 0;
  FakeDir(FakeFs& fs, std::string path) : fs_(fs), path_(std::move(path)) { ++live; }
  ~FakeDir() override { --live; }
  const std::string& Path() const { return path_; }

  // Names resolve inside the real folder in fileRoot; GetFileFlags relies on a missing file
  // leaving 0x40011 pending on this directory.
  si_file* OpenI(const char16_t* name, std::uint8_t lockMode) override {
    std::string path = fs_.fileRoot + "/" + Common::Utf16ToUtf8(name);
    return OpenPosixFile(*this, path.c_str(), O_RDONLY, lockMode, 0);
  }
  si_file* OpenI(iterator*, std::uint8_t) override { return nullptr; }
  si_file* OpenI(const file_identifier*, std::uint8_t) override { return nullptr; }
  // Only "." and ".." are understood; any other name gives null without setting an error.
  rio_dir* OpenDir(const char16_t* name) override {
    std::u16string n(name);
    if (n == u".") return new FakeDir(fs_, path_);
    if (n == u"..") {
      if (fs_.noParent.count(path_)) {
        SetPendingError(Error(0x40007, Common::MessageId::FileOpenError, kTest.At("OpenDir", 1)));
        return nullptr;
      }
      return new FakeDir(fs_, Parent(path_));
    }
    return nullptr;
  }
  i_dir* OpenDir(iterator*) override { return nullptr; }
  i_dir* OpenDir(const file_identifier*) override { return nullptr; }
  rio_dir* OpenPathDir(const char16_t**) override { return nullptr; }
  iterator* GetIterator() override { return nullptr; }
  iterator* GetIterator(const char16_t*) override { return nullptr; }
  iterator* GetIterator(const file_identifier*) override { return nullptr; }
  // A path counts as existing only if it is in dirs; this is the first check CreateDirRecursive
  // makes.
  iterator* GetSelfIterator() override { return fs_.dirs.count(path_) ? new FakeIterator : nullptr; }
  // 0 for the same path, 1 when other lies below this one, 2 otherwise. For "/a", the prefix is
  // "/a/": "/a/b" gives 1 but "/ab" gives 2. At the root the prefix is "/".
  int CompareDir(i_dir* other) override {
    auto* o = dynamic_cast<FakeDir*>(other);
    if (o == nullptr || fs_.containmentLies) return 2;
    if (o->path_ == path_) return 0;
    std::string prefix = path_ == "/" ? "/" : path_ + "/";
    return o->path_.compare(0, prefix.size(), prefix) == 0 ? 1 : 2;
  }
  int CompareIdentifiers(const file_identifier*, const file_identifier*) override { return 1; }
  ro_file* OpenO(const char16_t*, std::uint8_t) override { return nullptr; }
  ro_file* OpenO(iterator*, std::uint8_t) override { return nullptr; }
  ro_file* OpenO(const file_identifier*, std::uint8_t) override { return nullptr; }
  rio_file* OpenIO(const char16_t*, std::uint8_t) override { return nullptr; }
  rio_file* OpenIO(iterator*, std::uint8_t) override { return nullptr; }
  rio_file* OpenIO(const file_identifier*, std::uint8_t) override { return nullptr; }
  rio_file* Create(const char16_t*, std::uint8_t, const file_access_rights*) override { return nullptr; }
  void Remove(const char16_t*) override {}
  void Rename(const char16_t*, const char16_t*) override {}
  void RemoveDir(const char16_t*) override {}
  // Checks in order: present gives 0x40013, appearOnCreate inserts then gives 0x40013, refused
  // gives 0x40014, missing parent gives 0x40011. Each failure is 0x4000A with the code as its
  // reason, which is where CreatedOrExists searches.
  void CreateDir(const char16_t* name, const file_access_rights*) override {
    EXPECT_EQ(std::u16string(name), u".");
    auto fail = [&](Common::ErrorCode code) {
      Error e(0x4000A, Common::MessageId::FileCreateError, kTest.At("CreateDir", 2));
      e.AddReason(Error(code, Common::FileErrorMessage(code), kTest.At("CreateDir", 3)));
      SetPendingError(e);
    };
    if (fs_.dirs.count(path_)) return fail(0x40013);
    if (fs_.appearOnCreate.count(path_)) {
      fs_.dirs.insert(path_);
      return fail(0x40013);
    }
    if (fs_.refuseCreate.count(path_)) return fail(0x40014);
    if (!fs_.dirs.count(Parent(path_))) return fail(0x40011);
    fs_.dirs.insert(path_);
    fs_.created.push_back(path_);
    // Success is set explicitly so that TakePendingError in CreateSelf returns a success value.
    SetPendingError(Common::SuccessError());
  }

 private:
  FakeFs& fs_;
  std::string path_;
};

// An error that each failing default must replace rather than keep.
Error Earlier() { return Error(0x1234, "earlier", kTest.At("Earlier", 9)); }

// Each default runs on a fresh object that already has Earlier() pending. The head error must then
// carry 0x4000E and the default's own location. Qualified calls reach the base versions past
// rio_dir's overrides; both IOCTL calls expect one id, because rio_dir::IOCTL reuses i_dir's
// location.
TEST(DirectoryDefaults, FailingDefaultsReplaceThePendingError) {
  constexpr const char* kHeader = "../../core/include/file/dir";
  struct Case {
    const char* function;
    std::uint64_t id;
    const char* path;
    std::function<void(FakeDir&)> call;
  } cases[] = {
      {"OpenSpecialDir", 0xf22447445b0f1e4e, kHeader, [](FakeDir& d) { EXPECT_EQ(d.i_dir::OpenSpecialDir(3), nullptr); }},
      {"OpenSpecialDir", 0xf22447445b0f1eb0, kHeader, [](FakeDir& d) { EXPECT_EQ(d.si_dir::OpenSpecialDir(3), nullptr); }},
      {"OpenSpecialDir", 0xf22447445b0f1ebe, kHeader, [](FakeDir& d) { EXPECT_EQ(d.ri_dir::OpenSpecialDir(3), nullptr); }},
      {"OpenSpecialDir", 0xf22447445b0f1eea, kHeader, [](FakeDir& d) { EXPECT_EQ(d.OpenSpecialDir(3), nullptr); }},
      {"IOCTL", 0xf22447445b0f1e5e, kHeader, [](FakeDir& d) { file_request r{1}; d.i_dir::IOCTL(&r); }},
      {"IOCTL", 0xf22447445b0f1e5e, kHeader, [](FakeDir& d) { file_request r{1}; d.IOCTL(&r); }},
      {"IOCTL", 0xf22447445b0f1e90, kHeader, [](FakeDir& d) { file_request r{1}; d.o_dir::IOCTL(&r); }},
      {"EnableNotification", 0xf22447445b0f1e60, kHeader, [](FakeDir& d) { d.EnableNotification(nullptr); }},
      {"CreateHardLink", 0xf22447445b0f1e76, kHeader, [](FakeDir& d) { d.CreateHardLink(u"a", u"b"); }},
      {"CreateSymLink", 0xf22447445b0f1e7b, kHeader, [](FakeDir& d) { d.CreateSymLink(u"a", u"b"); }},
      {"SetAccessRights", 0xf22447445b0f1e81, kHeader, [](FakeDir& d) { d.SetAccessRights(u"a", nullptr); }},
      {"SetDOSAttributes", 0xf22447445b0f1e84, kHeader, [](FakeDir& d) { d.SetDOSAttributes(u"a", 0x20); }},
      {"SetUnixPermissions", 0xf22447445b0f1e87, kHeader, [](FakeDir& d) { d.SetUnixPermissions(u"a", 0644); }},
      {"SetUnixOwner", 0xf22447445b0f1e8a, kHeader, [](FakeDir& d) { d.SetUnixOwner(u"a", 1, 2); }},
      {"CreateDeviceNode", 0xf22447445b0f1e8f, kHeader, [](FakeDir& d) { d.CreateDeviceNode(u"a", 1, 0644, 1, 3); }},
      {"GetDriveSize", 0x73f112911ec4a4fa, "core/file/dir",
       [](FakeDir& d) {
         // Nonzero inputs make the zeroing visible.
         std::uint64_t t = 1, f = 2, a = 3;
         d.GetDriveSize(t, f, a);
         EXPECT_EQ(t + f + a, 0u);
       }},
      {"GetVolumeLabel", 0x73f112911ec4a502, "core/file/dir",
       [](FakeDir& d) {
         char16_t label[4] = {u'x', u'y', 0, 0};
         d.GetVolumeLabel(label, 4);
         EXPECT_EQ(label[0], 0);
         // With capacity 0 the buffer must not be written at all.
         char16_t untouched = u'z';
         d.GetVolumeLabel(&untouched, 0);
         EXPECT_EQ(untouched, u'z');
       }},
  };
  FakeFs fs;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.function) + " " + std::to_string(c.id));
    FakeDir dir(fs, "/");
    dir.SetPendingError(Earlier());
    c.call(dir);
    const Error& e = dir.GetPendingError();
    EXPECT_EQ(e.GetCode(), 0x4000Eu);
    EXPECT_EQ(e.GetText(), u"The operation is not supported.");
    EXPECT_EQ(e.GetHead()->location.id, c.id);
    EXPECT_STREQ(e.GetHead()->location.function, c.function);
    EXPECT_STREQ(e.GetHead()->location.path, c.path);
  }
}

// These defaults answer without setting any pending error.
TEST(DirectoryDefaults, QuietDefaults) {
  FakeFs fs;
  FakeDir dir(fs, "/a");
  EXPECT_EQ(dir.i_dir::Clone(), nullptr);
  EXPECT_EQ(dir.GetDirPath(), nullptr);
  dir.RearmNotification();
  EXPECT_FALSE(dir.HasPendingError());
  EXPECT_TRUE(dir.IsSeparator(u'/'));
  EXPECT_TRUE(dir.IsSeparator(u'\\'));
  EXPECT_FALSE(dir.IsSeparator(u':'));
  EXPECT_EQ(dir.GetSeparator(), u'\\');
  // rio_dir::Clone reopens ".", so the clone is a new FakeDir with the same path.
  std::unique_ptr<i_dir> clone(dir.Clone());  // rio_dir: OpenDir(".")
  ASSERT_NE(clone, nullptr);
  EXPECT_EQ(static_cast<FakeDir*>(clone.get())->Path(), "/a");

  FakeIterator it;
  EXPECT_EQ(it.GetAllocatedSize(), 1234u);
  EXPECT_EQ(it.GetModifyTime() + it.GetChangeTime() + it.GetCreationTime() + it.GetAccessTime(), 0);
  EXPECT_EQ(it.GetDOSAttributes(), 0xFFFFFFFFu);
  EXPECT_EQ(it.GetUnixMode(), 0xFFFFFFFFu);
  EXPECT_FALSE(it.IsHidden());
  EXPECT_EQ(it.GetUnixOwner(), 0xFFFFFFFFu);
  EXPECT_EQ(it.GetUnixGroup(), 0xFFFFFFFFu);
  EXPECT_EQ(it.GetLinkCount(), 1u);
  EXPECT_EQ(it.GetDeviceMajor() + it.GetDeviceMinor(), 0u);
  EXPECT_EQ(it.GetFileId(), 0u);
  EXPECT_EQ(it.ReadSymLink(), nullptr);
}

// A Clone that always fails, to drive ResolveSymLinks into its out-of-memory path.
class NoCloneIdentifier : public file_identifier {
 public:
  file_identifier* Clone() const override { return nullptr; }
};

TEST(DirectoryDefaults, ResolveSymLinks) {
  FakeFs fs;
  FakeDir dir(fs, "/a");
  {
    SCOPED_TRACE("no identifier");
    auto [resolved, id] = dir.ResolveSymLinks(nullptr);
    std::unique_ptr<i_dir> owner(resolved);
    ASSERT_NE(resolved, nullptr);
    EXPECT_EQ(static_cast<FakeDir*>(resolved)->Path(), "/a");
    EXPECT_EQ(id, nullptr);
    EXPECT_FALSE(dir.HasPendingError());
  }
  {
    SCOPED_TRACE("identifier");
    // The native bytes include the NUL: 4 characters plus 1.
    std::unique_ptr<the_identifier> original(the_identifier::Create(u"name", "name", 5));
    auto [resolved, id] = dir.ResolveSymLinks(original.get());
    std::unique_ptr<i_dir> owner(resolved);
    std::unique_ptr<file_identifier> clone(id);
    ASSERT_NE(id, nullptr);
    EXPECT_NE(id, original.get());
    EXPECT_EQ(std::u16string(static_cast<the_identifier*>(id)->GetName()), u"name");
  }
  {
    SCOPED_TRACE("clone fails");
    // The directory that ResolveSymLinks opened before the failed clone must be deleted, so live
    // returns to this value.
    int before = FakeDir::live;
    NoCloneIdentifier broken;
    auto [resolved, id] = dir.ResolveSymLinks(&broken);
    EXPECT_EQ(resolved, nullptr);
    EXPECT_EQ(id, nullptr);
    EXPECT_EQ(FakeDir::live, before);  // the opened directory was deleted
    // The 0x40006 stays pending on dir and is still there when the next block runs.
    EXPECT_EQ(dir.GetPendingError().GetCode(), 0x40006u);
    EXPECT_EQ(dir.GetPendingError().GetHead()->location.id, 0x73f112911ec4a510u);
  }
  {
    // Because the previous block left an error pending, ResolveSymLinks returns the opened
    // directory without cloning.
    SCOPED_TRACE("error pending");
    std::unique_ptr<the_identifier> original(the_identifier::Create(u"name", nullptr, 0));
    auto [resolved, id] = dir.ResolveSymLinks(original.get());
    std::unique_ptr<i_dir> owner(resolved);
    EXPECT_NE(resolved, nullptr);
    EXPECT_EQ(id, nullptr);
  }
}

// sizeof includes the terminating NUL, so 6 native bytes are stored.
TEST(TheIdentifier, ClonesShareTheBlockUntilTheLastIsDeleted) {
  const char native[] = "caf\xC3\xA9";
  the_identifier* original = the_identifier::Create(u"caf\u00e9", native, sizeof native);
  ASSERT_NE(original, nullptr);
  auto* first = static_cast<the_identifier*>(original->Clone());
  auto* second = static_cast<the_identifier*>(first->Clone());
  // Equal pointers show that the clone reads the same block, not a copy.
  EXPECT_EQ(first->GetName(), original->GetName());
  delete original;
  delete first;
  // The block outlives the two deleted holders because second still counts on it.
  EXPECT_EQ(std::u16string(second->GetName()), u"caf\u00e9");
  ASSERT_EQ(second->GetNativeLength(), sizeof native);
  EXPECT_EQ(std::memcmp(second->GetNative(), native, sizeof native), 0);
  delete second;

  // Empty identifiers share one block.
  std::unique_ptr<the_identifier> a(the_identifier::Create(nullptr, nullptr, 0));
  // A zero length with a non-null pointer still lands on the shared empty block.
  std::unique_ptr<the_identifier> b(the_identifier::Create(u"", "ignored", 0));
  std::unique_ptr<file_identifier> c(a->Clone());
  EXPECT_EQ(a->GetName(), b->GetName());
  EXPECT_EQ(a->GetName()[0], 0);
  EXPECT_EQ(a->GetNative(), nullptr);
  EXPECT_EQ(static_cast<the_identifier*>(c.get())->GetName(), a->GetName());
  // Native bytes without a name get a block of their own.
  std::unique_ptr<the_identifier> d(the_identifier::Create(nullptr, "\xFF", 2));
  EXPECT_NE(d->GetName(), a->GetName());
  EXPECT_EQ(d->GetNativeLength(), 2u);
}

// The destructor is protected, so only Release can delete the object; it records that deletion
// happened.
class CountedCallback : public notification_callback {
 public:
  explicit CountedCallback(bool& deleted) : deleted_(deleted) {}
  void Invoke(i_dir*) override {}

 protected:
  ~CountedCallback() override { deleted_ = true; }

 private:
  bool& deleted_;
};

// The object starts with one reference, so after two AddRef calls the third Release is the one
// that deletes it.
TEST(NotificationCallback, LastReleaseDeletes) {
  bool deleted = false;
  auto* callback = new CountedCallback(deleted);
  callback->AddRef();
  callback->AddRef();
  callback->Release();
  callback->Release();
  EXPECT_FALSE(deleted);
  callback->Release();
  EXPECT_TRUE(deleted);
}

// Each case builds a fresh tree and checks the result code and which paths were created, in order.
// For example, "creation refused on the way down" makes /a/b, is refused at /a/b/c, and never
// tries /a/b/c/d.
TEST(CreateDirRecursive, Cases) {
  struct Case {
    const char* name;
    std::string target;
    std::function<void(FakeFs&)> setup;
    Common::ErrorCode result;
    std::vector<std::string> created;
  } cases[] = {
      {"exists", "/a/b", [](FakeFs& fs) { fs.dirs.insert({"/a", "/a/b"}); }, 0, {}},
      {"parent exists", "/a/b", [](FakeFs& fs) { fs.dirs.insert("/a"); }, 0, {"/a/b"}},
      {"three missing", "/a/b/c/d", [](FakeFs& fs) { fs.dirs.insert("/a"); }, 0, {"/a/b", "/a/b/c", "/a/b/c/d"}},
      {"all missing", "/x/y", [](FakeFs&) {}, 0, {"/x", "/x/y"}},
      {"appears meanwhile itself", "/a/b",
       [](FakeFs& fs) {
         fs.dirs.insert("/a");
         fs.appearOnCreate.insert("/a/b");
       },
       0, {}},
      {"ancestor appears meanwhile", "/a/b/c",
       [](FakeFs& fs) {
         fs.dirs.insert("/a");
         fs.appearOnCreate.insert("/a/b");
       },
       0, {"/a/b/c"}},
      {"parent cannot be opened", "/x/y/z", [](FakeFs& fs) { fs.noParent.insert("/x/y"); }, 0x4000A, {}},
      {"containment denied", "/x/y", [](FakeFs& fs) { fs.containmentLies = true; }, 0x4000A, {}},
      {"creation refused on the way down", "/a/b/c/d",
       [](FakeFs& fs) {
         fs.dirs.insert("/a");
         fs.refuseCreate.insert("/a/b/c");
       },
       0x4000A, {"/a/b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFs fs;
    c.setup(fs);
    FakeDir dir(fs, c.target);
    Error result = CreateDirRecursive(&dir);
    EXPECT_EQ(result.GetCode(), c.result);
    EXPECT_EQ(fs.created, c.created);
    // Every parent and ancestor object that CreateDirRecursive opened must have been deleted.
    EXPECT_EQ(FakeDir::live, 1);  // only the caller's object is left
    // A failure must not report "already exists" anywhere in its chain, since that code counts as
    // success.
    if (c.result != 0) {
      EXPECT_FALSE(ErrorChainHasCode(result, 0x40013));
    }
  }
}

// /x/y fails first with 0x40011. The climb reaches "/", which exists, then retries /x and is
// refused there. The refusal becomes the result, and /x/y is never retried.
TEST(CreateDirRecursive, FailureIsTheLastCreationError) {
  FakeFs fs;
  fs.refuseCreate.insert("/x");
  FakeDir dir(fs, "/x/y");
  Error result = CreateDirRecursive(&dir);
  ASSERT_TRUE(result.Failed());
  ASSERT_NE(result.GetHead()->reason, nullptr);
  EXPECT_EQ(result.GetHead()->reason->code, 0x40014u);  // the refusal at /x, not the 0x40011 of /x/y
}

TEST(GetFileFlags, ReadsTheFlagsOfAnEntry) {
  std::string root;
  // A fresh real folder, because the flags must come from an actual file system through ioctl.
  ASSERT_NO_FATAL_FAILURE(Common::Testing::MakeUniqueDir("dir_test", root));
  int fd = open((root + "/entry").c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  // FS_NODUMP_FL is set directly so the helper's reading can be compared against it.
  int flags = FS_NODUMP_FL;
  ASSERT_EQ(ioctl(fd, FS_IOC_SETFLAGS, &flags), 0);
  close(fd);

  FakeFs fs;
  fs.fileRoot = root;
  FakeDir dir(fs, "/");
  std::uint32_t out = 0;
  Error e = GetFileFlags(&dir, u"entry", out);
  EXPECT_FALSE(e.Failed());
  EXPECT_TRUE(out & FS_NODUMP_FL);

  // A sentinel value shows that a failed open leaves the output untouched.
  out = 0xAAAA;
  e = GetFileFlags(&dir, u"missing", out);
  EXPECT_EQ(e.GetCode(), 0x40011u);
  EXPECT_EQ(out, 0xAAAAu);
  EXPECT_FALSE(dir.HasPendingError());  // taken from the directory
  std::filesystem::remove_all(root);
}

}  // namespace
