/*
 * Tests the default behaviour of the file interfaces through FakeFile, a string-backed rio_file
 * whose transfers can be capped or made to fail. The cases check that request codes pack four
 * characters and that unsupported defaults record 0x4000E with their own location but never
 * replace an earlier error. They also check that whole-buffer Read and Write turn short counts
 * into end-of-file and disk-full errors, and that Size restores the position. Finally, they check
 * that one pending error is seen, and deletion works, through every interface base.
 */
#include "core/include/file/file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "core/include/file/requests.h"

namespace {

using Common::Error;

constexpr Common::SourceFile kTest{"core/common/file_object_test", 0x2000};

// A file over a string whose reads and writes can be made short, and whose Seek counts.
class FakeFile : public rio_file {
 public:
  using rio_file::Read;
  using rio_file::Write;

  std::string data;
  std::uint64_t position = 0;
  // Caps each call's count to force short transfers.
  std::uint64_t maxTransfer = UINT64_MAX;  // bytes per Read or Write at most
  // Makes Write record a 0x40003 error and transfer nothing.
  bool failWrite = false;
  // Counts only Seek calls; SeekRel and SeekEnd are not counted.
  int seeks = 0;
  // Counts destructor runs across all instances for the deletion test.
  static inline int destroyed = 0;

  ~FakeFile() override { ++destroyed; }

  void Read(void* buffer, std::uint64_t size, std::uint64_t& count) override {
    // Count is zeroed first so an early return reports nothing transferred.
    count = 0;
    if (HasPendingError()) return;
    if (position >= data.size()) return;
    // Takes the least of the request, the cap and the bytes left; for example, 3 bytes of data
    // with a request of 5 gives 3.
    count = std::min({size, maxTransfer, data.size() - position});
    std::memcpy(buffer, data.data() + position, count);
    position += count;
  }
  void Write(const void* buffer, std::uint64_t size, std::uint64_t& count) override {
    count = 0;
    if (HasPendingError()) return;
    if (failWrite) {
      SetPendingError(Error(0x40003, Common::MessageId::FileWriteError, kTest.At("Write", 1)));
      return;
    }
    count = std::min(size, maxTransfer);
    // Grows the string when writing past its end.
    if (data.size() < position + count) data.resize(position + count);
    std::memcpy(data.data() + position, buffer, count);
    position += count;
  }
  std::uint64_t Seek(std::uint64_t p) override {
    ++seeks;
    return position = p;
  }
  std::uint64_t SeekRel(std::int64_t d) override { return position += d; }
  std::uint64_t SeekEnd(std::int64_t d) override { return position = data.size() + d; }
  void Truncate(std::uint64_t length) override { data.resize(length); }
};

Error Earlier() { return Error(0x1234, "earlier", kTest.At("Earlier", 7)); }

TEST(FileRequestCode, FourCharactersInMemoryOrder) {
  // Characters fill the low bytes in order, so 'G' (0x47) is the lowest byte and the upper four
  // bytes are zero.
  static_assert(FileRequestCode("GUFL") == 0x4C465547);
  struct Case {
    std::uint64_t code;
    const char* text;
    std::uint64_t value;
  } cases[] = {
      {FileRequestCode("GUFL"), "GUFL", 0x4C465547}, {FileRequestCode("SUFL"), "SUFL", 0x4C465553},
      {FileRequestCode("GSEC"), "GSEC", 0x43455347}, {FileRequestCode("UIOC"), "UIOC", 0x434F4955},
      {FileRequestCode("SAMI"), "SAMI", 0x494D4153}, {FileRequestCode("SFTM"), "SFTM", 0x4D544653},
      {FileRequestCode("SDAT"), "SDAT", 0x54414453}, {kRequestGetFlags, "GUFL", 0x4C465547},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.code, c.value);
    unsigned char bytes[8];
    std::memcpy(bytes, &c.code, 8);
    EXPECT_EQ(std::memcmp(bytes, c.text, 4), 0);
    EXPECT_EQ(std::memcmp(bytes + 4, "\0\0\0\0", 4), 0);
  }
}

TEST(FileObjectDefaults, UnsupportedOperationsFailWithTheirLocations) {
  struct Case {
    const char* function;
    // The source base plus the line, for example 0xa9be4c92b08c8399 + 28 gives 0xa9be4c92b08c83b5.
    std::uint64_t id;
    std::uint32_t line;
    const char* path;
    void (*call)(FakeFile&);
  } cases[] = {
      {"IOCTL", 0xa9be4c92b08c83b5, 28, "core/common/file_object",
       [](FakeFile& f) {
         file_request r{kRequestGetFlags};
         f.IOCTL(&r);
       }},
      {"Unlock", 0xd18a9c757ef13324, 79, "../../core/include/file/file", [](FakeFile& f) { f.Unlock(0, 1); }},
      {"LockShared", 0xd18a9c757ef13333, 94, "../../core/include/file/file",
       [](FakeFile& f) { f.LockShared(0, 1, false); }},
      {"LockExclusive", 0xd18a9c757ef1333e, 105, "../../core/include/file/file",
       [](FakeFile& f) { f.LockExclusive(0, 1, true); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.function);
    FakeFile file;
    c.call(file);
    const Error& e = file.GetPendingError();
    ASSERT_TRUE(e.Failed());
    EXPECT_EQ(e.GetCode(), 0x4000Eu);
    EXPECT_EQ(e.GetText(), u"The operation is not supported.");
    EXPECT_EQ(e.GetHead()->location.id, c.id);
    EXPECT_EQ(e.GetHead()->location.line, c.line);
    EXPECT_STREQ(e.GetHead()->location.function, c.function);
    EXPECT_STREQ(e.GetHead()->location.path, c.path);

    // An earlier error stays in place.
    FakeFile busy;
    // Each default must leave a previously set error in place, compared here by head pointer.
    Error earlier = Earlier();
    busy.SetPendingError(earlier);
    c.call(busy);
    EXPECT_EQ(busy.GetPendingError().GetHead(), earlier.GetHead());
  }
}

TEST(FileObjectDefaults, ReadExactlyKeepsBytesAndReportsEndOfFile) {
  FakeFile file;
  file.data = "abc";
  char buffer[8] = {};
  // Asks for 5 of 3 bytes, so the 3 are still copied and the shortfall becomes 0x40002.
  file.Read(buffer, 5);
  EXPECT_EQ(std::string(buffer, 3), "abc");
  const Error& e = file.GetPendingError();
  ASSERT_EQ(e.GetCode(), 0x40002u);
  EXPECT_EQ(e.GetText(), u"The end of the file has been reached.");
  EXPECT_EQ(e.GetHead()->location.id, 0xd18a9c757ef132f0u);

  // A read that is short on each call still counts as complete when it is the whole size.
  FakeFile exact;
  exact.data = "abcdef";
  // A cap equal to the request lets one call move all 6 bytes, so no error is set.
  exact.maxTransfer = 6;
  exact.Read(buffer, 6);
  EXPECT_FALSE(exact.HasPendingError());

  FakeFile busy;
  busy.data = "abc";
  Error earlier = Earlier();
  busy.SetPendingError(earlier);
  // With an error already pending the fake reads nothing, yet the earlier error, not end-of-file,
  // remains.
  busy.Read(buffer, 5);
  EXPECT_EQ(busy.GetPendingError().GetHead(), earlier.GetHead());
}

TEST(FileObjectDefaults, WriteAllTurnsShortCountIntoDiskFull) {
  FakeFile file;
  file.maxTransfer = 2;
  // Only 2 of 4 bytes go through, and the data shows the partial write.
  file.Write("abcd", 4);
  EXPECT_EQ(file.data, "ab");
  const Error& e = file.GetPendingError();
  ASSERT_EQ(e.GetCode(), 0x40004u);
  EXPECT_EQ(e.GetText(), u"The disk is full.");
  EXPECT_EQ(e.GetHead()->location.id, 0xd18a9c757ef132feu);
  EXPECT_EQ(e.GetHead()->location.line, 41u);

  // The implementation's own error is the one reported.
  FakeFile failing;
  failing.failWrite = true;
  failing.Write("abcd", 4);
  // The fake's own 0x40003 is reported, not disk full, because Write finds that error already set.
  EXPECT_EQ(failing.GetPendingError().GetCode(), 0x40003u);

  FakeFile whole;
  whole.Write("abcd", 4);
  EXPECT_FALSE(whole.HasPendingError());
  EXPECT_EQ(whole.data, "abcd");
}

TEST(FileObjectDefaults, SizeRestoresPositionAlsoPastTheEnd) {
  // Also covers starts past the 10-byte end, which Size must restore exactly.
  for (std::uint64_t start : {0ull, 3ull, 10ull, 500ull}) {
    SCOPED_TRACE(start);
    FakeFile file;
    file.data = std::string(10, 'x');
    file.position = start;
    raccess_file& r = file;
    EXPECT_EQ(r.Size(), 10u);
    EXPECT_EQ(file.position, start);
  }
  FakeFile file;
  file.position = 7;
  EXPECT_EQ(file.Rewind(), 0u);
  EXPECT_EQ(file.position, 0u);
  // Rewind goes through Seek exactly once.
  EXPECT_EQ(file.seeks, 1);
  file.Flush();  // the default does nothing
  EXPECT_FALSE(file.HasPendingError());
}

TEST(FileObject, OnePendingErrorSeenThroughEveryInterface) {
  FakeFile file;
  ri_file* in = &file;
  ro_file* out = &file;
  sized_file* sized = &file;
  // The error lands on the one object, so every interface base sees the same head.
  in->LockShared(0, 0, false);
  EXPECT_EQ(out->GetPendingError().GetCode(), 0x4000Eu);
  EXPECT_EQ(sized->GetPendingError().GetHead(), in->GetPendingError().GetHead());

  Error taken = out->TakePendingError();
  EXPECT_EQ(taken.GetCode(), 0x4000Eu);
  EXPECT_FALSE(in->HasPendingError());
  // After taking, the pending error is the shared success error itself.
  EXPECT_EQ(in->GetPendingError().GetHead(), Common::SuccessError().GetHead());

  // Taking when nothing is pending gives success and leaves success pending.
  Error none = in->TakePendingError();
  EXPECT_FALSE(none.Failed());
  EXPECT_FALSE(in->HasPendingError());

  // Setting the pending error to itself keeps it.
  in->SetPendingError(Earlier());
  // The argument is the stored error itself, and its code must survive being set again.
  in->SetPendingError(in->GetPendingError());
  EXPECT_EQ(in->GetPendingError().GetCode(), 0x1234u);
}

TEST(FileObject, DeletedThroughAnyInterface) {
  int before = FakeFile::destroyed;
  rio_file* a = new FakeFile;
  // Each delete goes through a different base, and all three must reach FakeFile's destructor.
  delete static_cast<si_file*>(a);
  rio_file* b = new FakeFile;
  delete static_cast<o_file*>(b);
  rio_file* c = new FakeFile;
  delete static_cast<file_object*>(static_cast<ri_file*>(c));
  EXPECT_EQ(FakeFile::destroyed - before, 3);
}

}  // namespace
