/*
 * Exercises the zip directory only through its public interfaces. Each archive is built in memory
 * with the testing builder, opened through OpenZipArchive, and then probed by opening members,
 * walking iterators and reading. Failures are checked on the pending error of the object that
 * failed: the error code, the raising function and its recorded location in zipfile. Damage is
 * made by patching fixed offsets of the zip end record, the central and local headers, or the ELF
 * headers, using the Get and Put helpers. A mutated archive that still opens must read true
 * contents or report an error.
 */
#include "core/file/zipfile.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/testing/zip_builder.h"

namespace Common {
namespace {

using Testing::BuildElf;
using Testing::BuildZip;
using Testing::MemoryFileFrom;
using Testing::ZipMember;

// Base of the error ids: ExpectError requires each id to equal this value plus the location's line
// field.
constexpr std::uint64_t kZipBase = 0x86137b9d60c17f5cULL;

// Wraps the result so that a refused archive compares equal to nullptr. The memory file passes to
// OpenZipArchive, which deletes it when it refuses the archive.
std::unique_ptr<si_dir> Open(const std::string& bytes) { return std::unique_ptr<si_dir>(OpenZipArchive(MemoryFileFrom(bytes))); }

// Some text that compresses, long enough to need several input buffers.
std::string Text(std::size_t size, unsigned seed) {
  std::string s;
  s.reserve(size);
  // A linear congruential step drives the words, so the same seed gives the same text every time
  // it is built.
  std::uint32_t x = seed * 2654435761u + 1;
  while (s.size() < size) {
    x = x * 1103515245u + 12345u;
    // Words are drawn from a set of 97, and about one in seven is followed by a newline, so the
    // text repeats itself.
    s += "word" + std::to_string((x >> 16) % 97) + (x % 7 == 0 ? "\n" : " ");
  }
  // The last word may overshoot, so the string is cut back to exactly size bytes.
  s.resize(size);
  return s;
}

// Noise that does not compress.
std::string Noise(std::size_t size, unsigned seed) {
  std::string s(size, '\0');
  std::uint32_t x = seed + 7;
  for (char& c : s) {
    // Xorshift steps; the low byte of each state becomes the next character.
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

// Reads the member in pieces of `piece` bytes until a read delivers nothing.
std::string ReadAll(si_file& file, std::size_t piece) {
  std::string out;
  std::vector<char> buffer(piece);
  for (;;) {
    std::uint64_t count = 0;
    // Read reports the delivered count through count. A failed read also delivers 0, so the loop
    // ends on errors too, and callers check those afterwards.
    file.Read(buffer.data(), piece, count);
    out.append(buffer.data(), count);
    if (count == 0) return out;
  }
}

// ASSERT_TRUE returns only from this helper, not from the calling test. The location checks pin
// the error to the function and place in zipfile that raised it.
void ExpectError(const Error& e, ErrorCode code, const char* function, std::uint32_t line) {
  ASSERT_TRUE(e.Failed());
  EXPECT_EQ(e.GetCode(), code);
  EXPECT_STREQ(e.GetHead()->location.path, "core/file/zipfile");
  EXPECT_STREQ(e.GetHead()->location.function, function);
  EXPECT_EQ(e.GetHead()->location.line, line);
  EXPECT_EQ(e.GetHead()->location.id, kZipBase + line);
}

TEST(ZipFile, StoredAndDeflatedMembersRoundTrip) {
  // Covers an empty stored member, stored and deflated noise, deflated text longer than one piece,
  // a member in a folder with the fourth field set, and a one-byte deflated member. Method 0 is
  // stored and 8 is deflate.
  const std::vector<ZipMember> members = {
      {"empty.txt", "", 0},
      {"stored.bin", Noise(70000, 1), 0},
      {"deflated.txt", Text(200000, 2), 8},
      {"noise.bin", Noise(100000, 3), 8},
      {"folder/described.txt", Text(50000, 4), 8, true},
      {"small", "x", 8},
  };
  auto dir = Open(BuildZip(members));
  ASSERT_NE(dir, nullptr);
  // Pieces range from one byte to more than any member's size, so reads end both inside a member
  // and past its end. One-byte reads skip the members above 60000 bytes.
  for (std::size_t piece : {1u, 4096u, 32768u, 1u << 20}) {
    for (const ZipMember& m : members) {
      if (piece == 1 && m.data.size() > 60000) continue;
      SCOPED_TRACE(m.name + " in pieces of " + std::to_string(piece));
      // Names are looked up as UTF-16, and each open reads from the member's first byte.
      std::unique_ptr<si_file> file(dir->OpenI(Utf8ToUtf16(m.name).c_str(), kFileLockNone));
      ASSERT_NE(file, nullptr);
      EXPECT_FALSE(file->HasPendingError());
      EXPECT_EQ(file->Size(), m.data.size());
      EXPECT_EQ(ReadAll(*file, piece), m.data);
      EXPECT_FALSE(file->HasPendingError()) << Utf16ToUtf8(FormatErrorText(file->GetPendingError()));
    }
  }
  // A read of the whole size delivers it in one call.
  std::unique_ptr<si_file> file(dir->OpenI(u"deflated.txt", kFileLockNone));
  // A single Read of the whole 200000-byte text must come back complete in that one call.
  std::string buffer(members[2].data.size(), '\0');
  std::uint64_t count = 0;
  file->Read(buffer.data(), buffer.size(), count);
  EXPECT_EQ(count, buffer.size());
  EXPECT_EQ(buffer, members[2].data);

  // The listing: names, sizes and the end.
  std::unique_ptr<i_dir::iterator> it(dir->GetIterator());
  ASSERT_NE(it, nullptr);
  // The iterator lists members in the order the builder wrote them, so entry i matches members[i].
  for (std::size_t i = 0; i < members.size(); ++i) {
    EXPECT_EQ(Utf16ToUtf8(it->GetName()), members[i].name);
    EXPECT_EQ(it->GetSize(), members[i].data.size());
    EXPECT_EQ(it->GetType(), kFileTypeRegular);
    it->Next();
  }
  // Stepping past the last member leaves kErrorFileEnd, raised in Next, as the iterator's pending
  // error.
  ExpectError(it->GetPendingError(), kErrorFileEnd, "Next", 582);
}

TEST(ZipFile, NamesMatchCaseInsensitivelyAndBackslashOnlyWhenAsked) {
  // The name es\\msg holds a literal backslash in the stored name, while zh/msg uses the slash.
  auto dir = Open(BuildZip({{"tape_devices.xml", "<a/>", 0}, {"zh/msg", "zh", 0}, {"es\\msg", "es", 0}}));
  ASSERT_NE(dir, nullptr);
  struct Case {
    const char16_t* name;
    const char* contents;  // null: not found
  } cases[] = {
      {u"TAPE_DEVICES.XML", "<a/>"}, {u"Tape_Devices.xml", "<a/>"}, {u"zh\\msg", "zh"}, {u"ZH/MSG", "zh"},
      {u"es/msg", nullptr},          {u"es\\msg", nullptr},         {u"tape_devices.xm", nullptr},
      {u"tape_devices.xmlx", nullptr}, {u"", nullptr},
  };
  // A backslash in the query matches a stored slash, so zh\\msg finds zh/msg. A stored backslash
  // is matched by neither separator, and prefixes, extensions and the empty name find nothing.
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.name));
    std::unique_ptr<si_file> file(dir->OpenI(c.name, kFileLockNone));
    if (c.contents == nullptr) {
      EXPECT_EQ(file, nullptr);
      // A name that is not found leaves the directory's pending error as the end-of-listing error
      // raised in Next.
      ExpectError(dir->GetPendingError(), kErrorFileEnd, "Next", 582);
    } else {
      ASSERT_NE(file, nullptr);
      EXPECT_FALSE(dir->HasPendingError());
      EXPECT_EQ(ReadAll(*file, 100), c.contents);
    }
  }
}

TEST(ZipFile, IdentifiersIteratorsAndUnsupportedOperations) {
  auto dir = Open(BuildZip({{"a", "first", 0}, {"b", "second", 8}}));
  ASSERT_NE(dir, nullptr);
  std::unique_ptr<i_dir::iterator> it(dir->GetIterator(u"b"));
  ASSERT_NE(it, nullptr);
  // The identifier of b comes from an iterator positioned by name, and its clone must compare as
  // naming the same entry.
  std::unique_ptr<file_identifier> id(it->GetIdentifier());
  std::unique_ptr<file_identifier> copy(id->Clone());
  EXPECT_EQ(dir->CompareIdentifiers(id.get(), copy.get()), 0);
  std::unique_ptr<i_dir::iterator> first(dir->GetIterator());
  std::unique_ptr<file_identifier> firstId(first->GetIdentifier());
  // Different members compare as 1.
  EXPECT_EQ(dir->CompareIdentifiers(id.get(), firstId.get()), 1);
  // Opening by the cloned identifier reaches member b, and 3-byte pieces reassemble its contents.
  std::unique_ptr<si_file> byId(dir->OpenI(copy.get(), kFileLockNone));
  ASSERT_NE(byId, nullptr);
  EXPECT_EQ(ReadAll(*byId, 3), "second");
  std::unique_ptr<i_dir::iterator> again(dir->GetIterator(copy.get()));
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(Utf16ToUtf8(again->GetName()), "b");

  // A null identifier fails in GetIterator with kErrorFileNotFound and in OpenI with
  // kErrorFileOpen, each at its own location.
  EXPECT_EQ(dir->GetIterator(static_cast<const file_identifier*>(nullptr)), nullptr);
  ExpectError(dir->GetPendingError(), kErrorFileNotFound, "GetIterator", 539);
  EXPECT_EQ(dir->OpenI(static_cast<const file_identifier*>(nullptr), kFileLockNone), nullptr);
  ExpectError(dir->GetPendingError(), kErrorFileOpen, "OpenI", 497);
  // An identifier of another archive names nothing here.
  auto other = Open(BuildZip({{"b", "other", 0}}));
  std::unique_ptr<i_dir::iterator> otherIt(other->GetIterator());
  std::unique_ptr<file_identifier> otherId(otherIt->GetIdentifier());
  // An identifier and an iterator from another archive are both refused. Only the error of the
  // last call, the iterator one, is checked.
  EXPECT_EQ(dir->OpenI(otherId.get(), kFileLockNone), nullptr);
  EXPECT_EQ(dir->OpenI(otherIt.get(), kFileLockNone), nullptr);
  ExpectError(dir->GetPendingError(), kErrorFileOpen, "OpenI", 478);

  // OpenDir of any name but the dot fails as not supported, and GetSelfIterator fails the same
  // way.
  EXPECT_EQ(dir->OpenDir(u"sub"), nullptr);
  ExpectError(dir->GetPendingError(), kErrorNotSupported, "OpenDir", 285);
  EXPECT_EQ(dir->GetSelfIterator(), nullptr);
  ExpectError(dir->GetPendingError(), kErrorNotSupported, "GetSelfIterator", 545);
  // OpenDir(".") gives a second directory object over the same archive. CompareDir answers 0 for
  // the object itself but 2 for this copy.
  std::unique_ptr<i_dir> self(dir->OpenDir(u"."));
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(dir->CompareDir(dir.get()), 0);
  EXPECT_EQ(dir->CompareDir(self.get()), 2);

  // The copy keeps the archive open after the original is gone; so does an open member.
  std::unique_ptr<si_file> member(self->OpenI(u"A", kFileLockNone));
  // Dropping the original and then the copy must leave both open members readable.
  dir.reset();
  std::unique_ptr<si_file> fromCopy(self->OpenI(u"a", kFileLockNone));
  self.reset();
  EXPECT_EQ(ReadAll(*member, 2), "first");
  // Rewind returns 0 and raises kErrorNotSupported on the member.
  EXPECT_EQ(member->Rewind(), 0u);
  ExpectError(member->GetPendingError(), kErrorNotSupported, "Rewind", 160);
  EXPECT_EQ(ReadAll(*fromCopy, 10), "first");
}

TEST(ZipFile, IdentifierOutlivesItsArchive) {
  const std::string bytes = BuildZip({{"a", "first", 0}, {"b", "second", 8}});
  // Archives opened one after another tend to reuse the blocks of the last one.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    std::unique_ptr<file_identifier> id;
    {
      auto dir = Open(bytes);
      ASSERT_NE(dir, nullptr);
      std::unique_ptr<i_dir::iterator> it(dir->GetIterator(u"b"));
      ASSERT_NE(it, nullptr);
      // Only the identifier leaves this block; the iterator and the directory are destroyed at its
      // end.
      id.reset(it->GetIdentifier());
    }
    // The same archive opened again is another archive: the old identifier names nothing in it.
    auto again = Open(bytes);
    ASSERT_NE(again, nullptr);
    std::unique_ptr<si_file> member(again->OpenI(id.get(), kFileLockNone));
    EXPECT_EQ(member, nullptr);
    ExpectError(again->GetPendingError(), kErrorFileOpen, "OpenI", 497);
    std::unique_ptr<i_dir::iterator> it(again->GetIterator(id.get()));
    EXPECT_EQ(it, nullptr);
    // Clone and CompareIdentifiers still work on an identifier whose archive is gone.
    std::unique_ptr<file_identifier> copy(id->Clone());
    EXPECT_EQ(again->CompareIdentifiers(id.get(), copy.get()), 0);
  }
}

TEST(ZipFile, DamagedMembersFailAtTheirReads) {
  const std::string text = Text(100000, 9);
  const std::string zip = BuildZip({{"crc", text, 8}, {"data", text, 8}, {"local", "abc", 0}, {"method", "abc", 0}});
  // Locate each member's local header through its central record.
  std::size_t end = zip.size() - 22;
  std::size_t central = Testing::Get32(zip, end + 16);
  std::vector<std::size_t> centralAt, localAt;
  // Each central record is 46 bytes plus the name length at offset 28, whose low byte suffices for
  // these short names. Offset 42 holds the position of the member's local header.
  for (std::size_t p = central; p < end; p += 46 + zip[p + 28]) {
    centralAt.push_back(p);
    localAt.push_back(Testing::Get32(zip, p + 42));
  }
  std::string bad = zip;
  // The CRC is flipped in both the central record (offset 16) and the local header (offset 14), so
  // the mismatch shows only against the data.
  Testing::Put32(bad, centralAt[0] + 16, Testing::Get32(zip, centralAt[0] + 16) ^ 1);  // CRC, both copies
  Testing::Put32(bad, localAt[0] + 14, Testing::Get32(zip, localAt[0] + 14) ^ 1);
  bad[localAt[1] + 30 + 4] = '\xFF';  // first deflate byte: block type 3, which does not exist
  bad[localAt[1] + 30 + 5] = '\xFF';
  // Offset 18 of the local header is the compressed size; 4 disagrees with the central record's 3.
  Testing::Put32(bad, localAt[2] + 18, 4);  // local compressed size differs
  // Offset 10 is the method, and the local header still says stored.
  Testing::Put16(bad, centralAt[3] + 10, 12);  // method 12 in the central record only
  auto dir = Open(bad);
  ASSERT_NE(dir, nullptr);

  std::unique_ptr<si_file> crc(dir->OpenI(u"crc", kFileLockNone));
  std::string buffer(text.size(), '\0');
  std::uint64_t count = 0;
  // One read of the full size delivers all 100000 bytes. The CRC error waits for a further read,
  // which returns 0.
  crc->Read(buffer.data(), buffer.size(), count);
  EXPECT_EQ(count, text.size());  // all bytes come, the check follows on the next read
  EXPECT_FALSE(crc->HasPendingError());
  crc->Read(buffer.data(), 1, count);
  EXPECT_EQ(count, 0u);
  ExpectError(crc->GetPendingError(), kErrorFileCorrupted, "Read", 82);

  std::unique_ptr<si_file> data(dir->OpenI(u"data", kFileLockNone));
  EXPECT_FALSE(data->HasPendingError());
  // The bad block type fails the first read outright: nothing is delivered and the error comes
  // from Read.
  data->Read(buffer.data(), buffer.size(), count);
  EXPECT_EQ(count, 0u);
  ExpectError(data->GetPendingError(), kErrorFileCorrupted, "Read", 141);

  // This mismatch is found at open. OpenI still returns a member and leaves the directory without
  // an error. The error stays pending on the member, whose reads deliver nothing.
  std::unique_ptr<si_file> local(dir->OpenI(u"local", kFileLockNone));
  ASSERT_NE(local, nullptr);
  EXPECT_FALSE(dir->HasPendingError());
  ExpectError(local->GetPendingError(), kErrorFileCorrupted, "ReadLocalHeader", 215);
  local->Read(buffer.data(), 3, count);
  EXPECT_EQ(count, 0u);

  std::unique_ptr<si_file> method(dir->OpenI(u"method", kFileLockNone));
  ASSERT_NE(method, nullptr);
  // The unknown central method is reported by the same local header check, as not supported rather
  // than corrupted.
  ExpectError(method->GetPendingError(), kErrorNotSupported, "ReadLocalHeader", 198);
}

TEST(ZipFile, EndRecordIsFoundBeforeACommentUpToTheLimit) {
  // Up to 65513 comment bytes the end record is found; 65514 and the 16-bit maximum of 65535 must
  // be refused.
  for (std::size_t comment : {0u, 1u, 1000u, 1020u, 1021u, 4000u, 65513u, 65514u, 65535u}) {
    SCOPED_TRACE(comment);
    auto dir = Open(BuildZip({{"m", "member", 8}}, std::string(comment, 'c')));
    EXPECT_EQ(dir != nullptr, comment <= 65513);
  }
  // A zip after other data (a self-extracting layout) opens: offsets count from the archive.
  auto dir = Open(std::string(5000, 'p') + BuildZip({{"m", "member", 8}}, "note"));
  ASSERT_NE(dir, nullptr);
  std::unique_ptr<si_file> file(dir->OpenI(u"m", kFileLockNone));
  EXPECT_EQ(ReadAll(*file, 100), "member");
}

TEST(ZipFile, EndRecordsThatCannotBeUsedAreRefused) {
  const std::string zip = BuildZip({{"a", "aaa", 0}, {"b", "bbb", 0}});
  const std::size_t end = zip.size() - 22;
  struct Case {
    const char* what;
    std::size_t at;
    std::uint16_t value;
  } cases[] = {
      {"this disk 1", 4, 1},          {"central directory on disk 1", 6, 1}, {"entries here differ", 8, 1},
      {"no entries at all", 8, 0},    {"more entries than records", 8, 3},   {"central size too big", 12, 0xFFFF},
      {"central offset too big", 16, 0xFFFF},
  };
  // Each case patches one 16-bit field of the end record: the disk numbers at 4 and 6, the entries
  // on this disk at 8, the central size at 12, or the central offset at 16.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bad = zip;
    Testing::Put16(bad, end + c.at, c.value);
    // The two entry-count cases also patch the total at offset 10. The counts then agree with each
    // other and differ only from the two records actually present.
    if (std::string(c.what) == "no entries at all" || std::string(c.what) == "more entries than records")
      Testing::Put16(bad, end + 10, c.value);
    EXPECT_EQ(Open(bad), nullptr);
  }
  // An offset and size whose 32-bit sum wraps round are refused too.
  std::string wrap = zip;
  // An offset of 0xFFFFFFF0 plus the central size overflows 32 bits.
  Testing::Put32(wrap, end + 16, 0xFFFFFFF0u);
  EXPECT_EQ(Open(wrap), nullptr);
  // An empty file and a lone end record that claims two entries are both refused.
  EXPECT_EQ(Open(std::string()), nullptr);
  EXPECT_EQ(Open(zip.substr(end)), nullptr);  // only an end record
}

TEST(ZipFile, TruncatedAndMutatedArchivesFailCleanly) {
  const std::vector<ZipMember> members = {{"stored", "stored contents", 0}, {"deflated", Text(300, 5), 8}};
  const std::string zip = BuildZip(members);
  // Every strict prefix cuts off at least part of the end record and must be refused.
  for (std::size_t n = 0; n < zip.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(Open(zip.substr(0, n)), nullptr);
  }
  // Every single byte changed: whatever still opens either reads a member's true contents
  // or reports an error.
  int opened = 0, refused = 0;
  for (std::size_t pos = 0; pos < zip.size(); ++pos) {
    for (unsigned char value : {0x00, 0xFF, 0x80}) {
      std::string bad = zip;
      // Writing the value the byte already holds would test the intact archive, so that case is
      // skipped.
      if (static_cast<unsigned char>(bad[pos]) == value) continue;
      bad[pos] = static_cast<char>(value);
      auto dir = Open(bad);
      if (dir == nullptr) {
        ++refused;
        continue;
      }
      ++opened;
      std::unique_ptr<i_dir::iterator> it(dir->GetIterator());
      for (; it != nullptr && !it->HasPendingError(); it->Next()) {
        // Every listed entry must open; errors may come only from reads.
        std::unique_ptr<si_file> file(dir->OpenI(it.get(), kFileLockNone));
        ASSERT_NE(file, nullptr);
        std::string got = ReadAll(*file, 64);
        if (!file->HasPendingError()) {
          EXPECT_TRUE(got == members[0].data || got == members[1].data) << "position " << pos << " value " << int(value);
        }
      }
    }
  }
  // Both outcomes must occur, so the loop exercises both refusal and reading.
  EXPECT_GT(opened, 0);
  EXPECT_GT(refused, 0);
}

TEST(ZipFile, ElfSectionIsFoundWithoutTailSearch) {
  const std::string zip = BuildZip({{"brenvik_tape_hcl_static.msg", "catalogue", 8}});
  for (bool is64 : {true, false}) {
    SCOPED_TRACE(is64 ? "ELF64" : "ELF32");
    // 100 KiB after the section: beyond the reach of the tail search.
    std::string elf = BuildElf(zip, is64, 100000);
    auto dir = Open(elf);
    ASSERT_NE(dir, nullptr);
    std::unique_ptr<si_file> file(dir->OpenI(u"brenvik_tape_hcl_static.msg", kFileLockNone));
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(ReadAll(*file, 4), "catalogue");

    // Broken headers fail the section search without harm.
    const std::size_t shnum = is64 ? 60 : 48, shstrndx = is64 ? 62 : 50, shentsize = is64 ? 58 : 46;
    for (auto [at, value] : std::vector<std::pair<std::size_t, std::uint16_t>>{
             {shstrndx, 3}, {shstrndx, 0xFFFF}, {shentsize, 8}, {shnum, 0}, {shnum, 0xFFFF}, {20, 2}}) {
      SCOPED_TRACE(at);
      std::string bad = elf;
      Testing::Put16(bad, at, value);
      EXPECT_EQ(Open(bad), nullptr);
    }
    // A section table that points past the end, or a name offset past the string table.
    std::string bad = elf;
    // e_shoff is read by its low 32 bits, at 40 for ELF64 or 32 for ELF32. Section entries are 64
    // or 40 bytes each.
    std::size_t table = is64 ? Testing::Get32(elf, 40) : Testing::Get32(elf, 32);
    // The first patch hits sh_name at offset 0 of section entry 2. The second hits that entry's
    // sh_size, at 32 for ELF64 or 20 for ELF32.
    Testing::Put32(bad, table + 2 * (is64 ? 64 : 40), 0x7FFFFFFF);
    EXPECT_EQ(Open(bad), nullptr);
    bad = elf;
    Testing::Put32(bad, table + 2 * (is64 ? 64 : 40) + (is64 ? 32 : 20), 0x7FFFFFFF);  // section size
    EXPECT_EQ(Open(bad), nullptr);
    // A failed section search falls back to the tail search.
    std::string tailed = BuildElf(zip, is64, 0) + zip;
    Testing::Put16(tailed, shstrndx, 0xFFFF);
    EXPECT_NE(Open(tailed), nullptr);
  }
}

}  // namespace
}  // namespace Common
