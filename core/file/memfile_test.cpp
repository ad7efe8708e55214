/*
 * Drives a MemoryFile through its public calls alone: counts of reads and writes, zero-filled
 * gaps, truncation that keeps the position, the kMaxSize limit, and a pending error that stops
 * data calls but not positioning. Contents relies on GetBuffer being null for an empty file and
 * holding Size() bytes otherwise.
 */
#include "core/file/memfile.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

namespace Common {
namespace {

// Create gives null when out of memory; the expectation records that as a failure.
std::unique_ptr<MemoryFile> NewFile() {
  std::unique_ptr<MemoryFile> file(MemoryFile::Create());
  EXPECT_NE(file, nullptr);
  return file;
}

std::string Contents(MemoryFile& file) {
  const std::uint8_t* p = file.GetBuffer();
  // The length-taking string constructor keeps embedded zero bytes, which the gap and truncation
  // checks compare.
  return p ? std::string(reinterpret_cast<const char*>(p), file.Size()) : std::string();
}

TEST(MemoryFile, WriteRewindReadBack) {
  auto file = NewFile();
  EXPECT_EQ(file->GetBuffer(), nullptr);
  EXPECT_EQ(file->Size(), 0u);
  file->Write("hello world", 11);
  EXPECT_NE(file->GetBuffer(), nullptr);
  EXPECT_EQ(file->Rewind(), 0u);
  char buffer[32] = {};
  std::uint64_t count = 0;
  file->Read(buffer, 5, count);
  EXPECT_EQ(count, 5u);
  EXPECT_EQ(std::string(buffer, 5), "hello");
  // Asking for 32 bytes at position 5 of 11 yields min(32, 11 - 5) = 6.
  file->Read(buffer, sizeof buffer, count);
  EXPECT_EQ(count, 6u);
  EXPECT_EQ(std::string(buffer, 6), " world");
  // At and past the end: count 0, no error.
  file->Read(buffer, sizeof buffer, count);
  EXPECT_EQ(count, 0u);
  file->Seek(100);
  file->Read(buffer, sizeof buffer, count);
  EXPECT_EQ(count, 0u);
  // A position that is negative as a signed number reads nothing.
  file->SeekEnd(-20);
  // Here 11 - 20 wraps to 2^64 - 9, which Read's signed check rejects before copying.
  file->Read(buffer, sizeof buffer, count);
  EXPECT_EQ(count, 0u);
  EXPECT_FALSE(file->HasPendingError());
  // Overwrite in the middle, then extend past the end.
  file->Seek(6);
  // Twelve bytes at 6 overwrite the five of world and extend the file to 18.
  file->Write("there, world", 12);
  EXPECT_EQ(Contents(*file), "hello there, world");
}

TEST(MemoryFile, SparseWriteFillsTheGapWithZeros) {
  auto file = NewFile();
  file->Write("0123456789", 10);
  EXPECT_EQ(file->SeekEnd(100), 110u);
  // The write at 110 gets a calloc'ed block of 115 bytes, so the untouched gap reads as zero.
  file->Write("abcde", 5);
  ASSERT_EQ(file->Size(), 115u);
  std::string data = Contents(*file);
  EXPECT_EQ(data.substr(0, 10), "0123456789");
  EXPECT_EQ(data.substr(10, 100), std::string(100, '\0'));
  EXPECT_EQ(data.substr(110), "abcde");
  EXPECT_EQ(file->SeekRel(0), 115u);
  // SeekRel adds the negative delta as unsigned: 115 - 15 wraps back to 100.
  EXPECT_EQ(file->SeekRel(-15), 100u);
}

TEST(MemoryFile, TruncateCutsOrExtendsAndKeepsPosition) {
  auto file = NewFile();
  file->Write("abcdefgh", 8);
  file->Truncate(3);
  EXPECT_EQ(Contents(*file), "abc");
  // Truncate never moves the position, so it stays at 8, past the new size of 3.
  EXPECT_EQ(file->SeekRel(0), 8u);
  file->Truncate(6);
  // Cutting to 3 zeroed d through h, so growing back to 6 shows zeros rather than def.
  EXPECT_EQ(Contents(*file), std::string("abc\0\0\0", 6));
  file->Truncate(0);
  EXPECT_EQ(file->GetBuffer(), nullptr);
  EXPECT_FALSE(file->HasPendingError());
}

// Each case grows a file to 1 GiB, so they share one test.
TEST(MemoryFile, OneGibibyteLimit) {
  {
    SCOPED_TRACE("write across the limit");
    auto file = NewFile();
    file->Seek(0x3FFFFFFF);
    std::uint64_t count = 99;
    // Write clips to kMaxSize - position = 1 byte and overwrites the 99 with that count.
    file->Write("0123456789", 10, count);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(file->Size(), 0x40000000u);
    EXPECT_EQ(file->GetBuffer()[0x3FFFFFFF], '0');
    EXPECT_EQ(file->GetBuffer()[0x3FFFFFFE], 0);
    // At the limit nothing is written and no error set ...
    file->Write("x", 1, count);
    EXPECT_EQ(count, 0u);
    EXPECT_FALSE(file->HasPendingError());
    // ... so the write-all form reports a full disk.
    file->Write("x", 1);
    EXPECT_EQ(file->GetPendingError().GetCode(), 0x40004u);
    EXPECT_EQ(file->GetPendingError().GetText(), u"The disk is full.");
  }
  {
    SCOPED_TRACE("truncate to the limit");
    auto file = NewFile();
    file->Write("abc", 3);
    // One past kMaxSize fails before any change, so the three bytes stay.
    file->Truncate(0x40000001);
    const Error& e = file->GetPendingError();
    ASSERT_EQ(e.GetCode(), 0x40003u);
    EXPECT_EQ(e.GetText(), u"Error occurred while writing to the file.");
    EXPECT_EQ(e.GetHead()->location.id, 0xf331c08828fec98eu);
    EXPECT_STREQ(e.GetHead()->location.path, "core/file/memfile");
    EXPECT_EQ(Contents(*file), "abc");
    // Taking the error clears it; exactly kMaxSize is then allowed and grows the file.
    file->TakePendingError();
    file->Truncate(0x40000000);
    EXPECT_FALSE(file->HasPendingError());
    EXPECT_EQ(file->Size(), 0x40000000u);
  }
}

TEST(MemoryFile, PendingErrorStopsDataButNotPositioning) {
  auto file = NewFile();
  file->Write("abcdef", 6);
  file->LockExclusive(0, 1, false);  // the default: not supported
  ASSERT_EQ(file->GetPendingError().GetCode(), 0x4000Eu);
  std::uint64_t count = 7;
  file->Write("zz", 2, count);
  EXPECT_EQ(count, 0u);
  // Truncate returns at the pending error, so the contents keep all six bytes.
  file->Truncate(1);
  EXPECT_EQ(Contents(*file), "abcdef");
  // The seek calls never check the error; SeekEnd(-1) gives 6 - 1 = 5.
  EXPECT_EQ(file->Seek(2), 2u);
  EXPECT_EQ(file->SeekRel(1), 3u);
  EXPECT_EQ(file->SeekEnd(-1), 5u);
  EXPECT_EQ(file->Size(), 6u);
  char c = 0;
  count = 7;
  file->Read(&c, 1, count);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(file->GetPendingError().GetCode(), 0x4000Eu);
  // Once the error is taken, everything works again.
  file->TakePendingError();
  file->Read(&c, 1, count);
  // The position is still 5 from SeekEnd, so the byte read is f.
  EXPECT_EQ(c, 'f');
}

TEST(MemoryFile, LocksAndControlRequestsAreNotSupported) {
  auto file = NewFile();
  // MemoryFileImpl overrides neither the lock calls nor IOCTL; TakePendingError returns the code
  // and clears it before the next call.
  file->Unlock(0, 1);
  EXPECT_EQ(file->TakePendingError().GetCode(), 0x4000Eu);
  file->LockShared(0, 1, true);
  EXPECT_EQ(file->TakePendingError().GetCode(), 0x4000Eu);
  file_request request{FileRequestCode("GUFL")};
  file->IOCTL(&request);
  EXPECT_EQ(file->TakePendingError().GetCode(), 0x4000Eu);
}

}  // namespace
}  // namespace Common
