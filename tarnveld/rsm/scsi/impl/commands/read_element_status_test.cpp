/*
 * Tests the READ ELEMENT STATUS command: how setters build its CDB, how the allocation length
 * grows, how a reply in the data buffer becomes ElementStatus records and printed text, and how
 * the preparation pass probes a device and resizes the command. Replies are built byte by byte:
 * Descriptor and PutT10 fill one element descriptor, Reply wraps descriptors in page headers and
 * the report header, and WithReply copies the result into a new command's buffer. The preparation
 * pass runs against a ScriptedDevice that records each CDB and length. The fixture at the end runs
 * probe and command against the virtual library of VtlSession and reads back its per-node command
 * log.
 */
#include "tarnveld/rsm/scsi/include/commands/read_element_status.h"

#include <cstring>
#include <functional>

#include "tarnveld/rsm/scsi/impl/commands/vtl_session_test_util.h"

namespace Scsi {
namespace {

// Builds READ ELEMENT STATUS replies.
struct Page {
  // Element type code written to the page header; the tests use 2 for storage slots, 3 for
  // import/export and 4 for drives, which prints as 4(data transfer).
  std::uint8_t type;
  // Set the PVolTag (0x80) and AVolTag (0x40) bits of the page header; Reply does not check that
  // the descriptors really contain the tags.
  bool pv, av;
  // Descriptor length written to the page header; each descriptor should have this size, because
  // the page's byte count is computed as descriptors times length.
  std::uint16_t length;
  std::vector<Bytes> descriptors;
};

// Zero-filled descriptor of `length` bytes, which must be at least 10: address big-endian in bytes
// 0-1, flags in byte 2, medium type in byte 9. In these tests flag 0x01 reads back as IsFull and
// 0x09 as full and accessible, so the default is a full slot.
Bytes Descriptor(std::uint16_t length, std::uint16_t address, std::uint8_t flags = 0x01, std::uint8_t medium = 1) {
  Bytes d(length, 0);
  d[0] = static_cast<std::uint8_t>(address >> 8);
  d[1] = static_cast<std::uint8_t>(address);
  d[2] = flags;
  d[9] = medium;
  return d;
}

// Copies the characters of `text` without a terminating zero; the caller keeps `at + text.size()`
// inside `d`.
void Put(Bytes& d, std::size_t at, const std::string& text) { std::memcpy(&d[at], text.data(), text.size()); }

// A T10 identification descriptor at `at`: header, vendor, product, serial.
void PutT10(Bytes& d, std::size_t at, std::uint8_t identifierLength = 34) {
  // Header: code set 2 in the first byte, identifier type 1 in the second, identifier length in
  // the fourth. The data at at+4 is 8 vendor bytes, 16 product bytes and a 10-byte serial, so the
  // default length 34 = 8 + 16 + 10 covers all three and `d` must reach at+38.
  d[at] = 2;
  d[at + 1] = 1;
  d[at + 3] = identifierLength;
  Put(d, at + 4, "VENDOR  ");
  Put(d, at + 12, "PRODUCT-6       ");
  Put(d, at + 28, "SER0000042");
}

// Builds a full reply: an 8-byte report header with the element count in bytes 2-3 and the body
// size in bytes 5-7, then an 8-byte header and the descriptors for each page. One page with one
// 90-byte descriptor gives a body of 8 + 90 = 98 bytes, printed as 0x00000062. A non-negative
// `available` replaces the counted elements, so a header can announce fewer elements than the
// pages hold.
Bytes Reply(std::vector<Page> pages, std::int32_t available = -1) {
  Bytes body;
  std::size_t elements = 0;
  for (const Page& p : pages) {
    // Page byte count, stored as three big-endian bytes in page header bytes 5-7; byte 4 stays
    // reserved.
    const std::size_t count = p.descriptors.size() * p.length;
    body.insert(body.end(), {p.type, static_cast<std::uint8_t>((p.pv ? 0x80 : 0) | (p.av ? 0x40 : 0)),
                             static_cast<std::uint8_t>(p.length >> 8), static_cast<std::uint8_t>(p.length), 0,
                             static_cast<std::uint8_t>(count >> 16), static_cast<std::uint8_t>(count >> 8),
                             static_cast<std::uint8_t>(count)});
    for (const Bytes& d : p.descriptors) body.insert(body.end(), d.begin(), d.end());
    elements += p.descriptors.size();
  }
  if (available >= 0) elements = static_cast<std::size_t>(available);
  // Bytes 0-1 (first element address reported) and byte 4 stay zero.
  Bytes r(8 + body.size(), 0);
  r[2] = static_cast<std::uint8_t>(elements >> 8);
  r[3] = static_cast<std::uint8_t>(elements);
  r[5] = static_cast<std::uint8_t>(body.size() >> 16);
  r[6] = static_cast<std::uint8_t>(body.size() >> 8);
  r[7] = static_cast<std::uint8_t>(body.size());
  std::copy(body.begin(), body.end(), r.begin() + 8);
  return r;
}

// A command whose buffer holds `reply`, with the data length `length` (the reply's own size by default).
std::unique_ptr<Commands::ReadElementStatus> WithReply(const Bytes& reply, std::int64_t length = -1) {
  // The buffer is sized for at least the reply, so the copy fits. The data length then limits how
  // much the parser may read, which lets a test cut a reply short without changing its headers.
  auto c = CreateReadElementStatusCommand(static_cast<dword>(reply.size()));
  std::memcpy(c->GetData().bytes.data(), reply.data(), reply.size());
  c->GetData().length = length < 0 ? reply.size() : static_cast<std::uint64_t>(length);
  return c;
}

std::uint32_t AllocationLength(const CommandBase& c) {
  const auto& b = c.GetCdb().bytes;
  // Allocation length as the CDB holds it: 24 bits, big-endian, in bytes 7-9.
  return (b[7] << 16) | (b[8] << 8) | b[9];
}

TEST(ReadElementStatus, CreationAndPrintedCdb) {
  auto c = CreateReadElementStatusCommand(0);
  // Defaults: VolTag bit 0x10 in byte 1, one element in bytes 4-5, DeviceID 0x01 and CurData 0x02
  // in byte 6, and allocation length 0x8A = 138.
  EXPECT_EQ(CdbOf(c->GetCdb()), (Bytes{0xB8, 0x10, 0, 0, 0, 1, 0x03, 0, 0, 0x8A, 0, 0}));
  EXPECT_EQ(c->GetData().length, 138u);
  EXPECT_EQ(c->PrintCdb(),
            "Operation: READ_ELEMENT_STATUS\nOperationCode: 0xB8\nElementType: 0x00\nVolTag: 0x01\n"
            "LogicalUnitNumber: 0x00\nStartingElementAddress[2]: [0x00 0x00 ]\nNumberOfElements[2]: [0x00 0x01 ]\n"
            "DeviceID: 0x01\nCurData: 0x01\nReserved1: 0x00\nAllocationLength[3]: [0x00 0x00 0x8A(\x8A) ]\n"
            "Reserved2: 0x00\nControl: 0x00\n");
  EXPECT_TRUE(c->GetElementStatus().empty());  // nothing executed yet
}

TEST(ReadElementStatus, AllocationOnlyGrows) {
  struct Case {
    dword created;
    std::vector<std::uint16_t> counts;
    std::uint32_t length;
  };
  // The expected lengths fit 8 + 130 bytes per element: 10 elements give 8 + 1300 = 1308, 0xFFFF
  // give 8 + 130 * 65535 = 8519558, and zero elements still give 138. A length set at creation or
  // by an earlier call is never reduced, so 200 stays 200 for one element, and 10 then 1 stays
  // 1308.
  const Case cases[] = {
      {0, {1}, 138},      {0, {0}, 138},  {0, {10}, 1308}, {0, {0xFFFF}, 8519558},
      {0, {10, 1}, 1308}, {200, {}, 200}, {200, {1}, 200}, {5000, {10}, 5000},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << k.created << " then " << k.counts.size() << " counts");
    auto c = CreateReadElementStatusCommand(k.created);
    for (std::uint16_t n : k.counts) c->SetNumberOfElements(n);
    // Data length, buffer size and CDB allocation length must all agree after the last call.
    EXPECT_EQ(c->GetData().length, k.length);
    EXPECT_GE(c->GetData().bytes.size(), k.length);
    EXPECT_EQ(AllocationLength(*c), k.length);
  }
}

TEST(ReadElementStatus, SettersKeepTheOtherBits) {
  auto c = CreateReadElementStatusCommand(0);
  c->SetElementType(0x12);  // four bits
  c->SetVolTag(0);
  c->SetStartingElementAddress(0x1234);
  c->SetNumberOfElements(0x0102);
  c->SetDeviceId(2);
  // Byte 1 keeps only the low four bits of the element type, so 0x12 leaves 2, and SetVolTag(0)
  // cleared the tag bit 0x10.
  EXPECT_EQ(c->GetCdb().bytes[1], 0x02);
  c->SetVolTag(3);
  // SetVolTag(3) sets only the tag bit 0x10 and leaves the element type alone.
  EXPECT_EQ(c->GetCdb().bytes[1], 0x12);
  // Byte 6 started as 0x03; SetDeviceId(2) left the DeviceID bit 0x01 clear and kept CurData 0x02.
  EXPECT_EQ(c->GetCdb().bytes[6], 0x02);
  c->SetCurData(0);
  c->SetDeviceId(1);
  EXPECT_EQ(c->GetCdb().bytes[6], 0x01);
  EXPECT_EQ(c->GetCdb().bytes[2], 0x12);
  EXPECT_EQ(c->GetCdb().bytes[3], 0x34);
  EXPECT_EQ(c->GetCdb().bytes[4], 0x01);
  EXPECT_EQ(c->GetCdb().bytes[5], 0x02);
}

TEST(ReadElementStatus, RepliesWithoutACompleteDescriptorGiveNoRecord) {
  const Bytes oneSlot = Reply({{2, false, false, 16, {Descriptor(16, 0x1000)}}});
  Bytes zeroElements = oneSlot;
  // Byte 3 is the low byte of the element count; byte 2 is already zero for one element.
  zeroElements[3] = 0;
  Bytes zeroByteCount = oneSlot;
  // Byte 8 + 7 is the low byte of the first page's byte count (16), so the page announces no
  // descriptor bytes.
  zeroByteCount[8 + 7] = 0;
  const struct {
    const char* name;
    Bytes reply;
    std::int64_t length;
  } cases[] = {
      {"seven bytes", oneSlot, 7},
      {"no element available", zeroElements, -1},
      {"page without descriptor bytes", zeroByteCount, -1},
      {"descriptor length 11", Reply({{2, false, false, 11, {Bytes(11, 1)}}}), -1},
      {"descriptor cut by the end of data", oneSlot, static_cast<std::int64_t>(oneSlot.size() - 1)},
  };
  // Seven bytes cannot hold the 8-byte report header. An 11-byte descriptor is shorter than the
  // shortest accepted one, which is 12 bytes. The last case ends the data one byte before the end
  // of the 32-byte reply.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = WithReply(k.reply, k.length);
    EXPECT_TRUE(c->GetElementStatus().empty());
  }
  // The unchanged reply gives one record, so each empty result above comes from the field that was
  // altered.
  EXPECT_EQ(WithReply(oneSlot)->GetElementStatus().size(), 1u);
}

TEST(ReadElementStatus, DescriptorsWithAndWithoutIdentificationHeader) {
  // Without device identifiers a changer answers 12 bytes (no identification header) or 16
  // (a zeroed header); with them, a drive element carries its T10 identity after the header.
  const auto zeroedHeader = [](Bytes d) { return d; };
  // Code set 2 and identifier type 1 but identifier length 0: a T10 header with nothing after it,
  // which must not produce a serial.
  const auto emptyT10 = [](Bytes d) {
    d[12] = 2;
    d[13] = 1;
    return d;
  };
  // 12 + 38 bytes of header and identifier fill the 50-byte case exactly.
  const auto identity = [](Bytes d) {
    PutT10(d, 12);
    return d;
  };
  const struct {
    const char* name;
    std::uint8_t type;
    std::uint16_t length;
    std::function<Bytes(Bytes)> fill;
    const char* serial;
  } cases[] = {
      {"slot, 12 bytes", 2, 12, zeroedHeader, ""},
      {"slot, 15 bytes", 2, 15, zeroedHeader, ""},
      {"slot, 16 bytes, zeroed header", 2, 16, zeroedHeader, ""},
      {"drive, 12 bytes", 4, 12, zeroedHeader, ""},
      {"drive, 15 bytes", 4, 15, zeroedHeader, ""},
      {"drive, 16 bytes, zeroed header", 4, 16, zeroedHeader, ""},
      {"drive, 16 bytes, T10 header without identifier", 4, 16, emptyT10, ""},
      {"drive, 50 bytes, T10 identity", 4, 50, identity, "SER0000042"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // The first descriptor is full and accessible (flags 0x09, medium 1) and the second is empty
    // (0x08, medium 0), so both flag states are checked at every length.
    const Bytes first = k.fill(Descriptor(k.length, 0x1000, 0x09, 1));
    const Bytes second = k.fill(Descriptor(k.length, 0x1001, 0x08, 0));
    const auto records = WithReply(Reply({{k.type, false, false, k.length, {first, second}}}))->GetElementStatus();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].Type, k.type);
    EXPECT_EQ(records[0].Address, 0x1000);
    EXPECT_TRUE(records[0].IsFull);
    EXPECT_TRUE(records[0].IsMediaAccessible);
    EXPECT_EQ(records[0].MediaType, 1u);
    EXPECT_EQ(records[0].SerialNumber, k.serial);
    EXPECT_TRUE(records[0].PrimaryTag.empty());
    EXPECT_EQ(records[1].Address, 0x1001);
    EXPECT_FALSE(records[1].IsFull);
  }
}

TEST(ReadElementStatus, PagesAreWalkedUpToTheAnnouncedCount) {
  const Bytes reply =
      Reply({{2, false, false, 16, {Descriptor(16, 0x1000), Descriptor(16, 0x1001)}},
             {4, false, false, 16, {Descriptor(16, 0x100), Descriptor(16, 0x101), Descriptor(16, 0x102)}}});
  auto all = WithReply(reply)->GetElementStatus();
  ASSERT_EQ(all.size(), 5u);
  const std::uint16_t addresses[] = {0x1000, 0x1001, 0x100, 0x101, 0x102};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(all[i].Address, addresses[i]);
    EXPECT_EQ(all[i].Type, i < 2 ? 2u : 4u);
    EXPECT_TRUE(all[i].IsFull);
    EXPECT_EQ(all[i].MediaType, 1u);
  }
  // The data ends four bytes into the second descriptor of the second page.
  const std::size_t cut = 8 + 8 + 32 + 8 + 16 + 4;
  // Cut = 8 report header + 8 slot page header + 32 for two slots + 8 drive page header + 16 for
  // one drive + 4 = 76, so three complete descriptors remain.
  EXPECT_EQ(WithReply(reply, cut)->GetElementStatus().size(), 3u);
  // A header that announces fewer elements stops the walk after the page that reaches them.
  EXPECT_EQ(WithReply(Reply({{2, false, false, 16, {Descriptor(16, 1), Descriptor(16, 2)}},
                             {4, false, false, 16, {Descriptor(16, 3)}}},
                            2))
                ->GetElementStatus()
                .size(),
            2u);
}

TEST(ReadElementStatus, VolumeTags) {
  // 52 = 12 + 36 + 4: a 36-byte primary tag field starts at byte 12 and is followed by four spare
  // bytes.
  Bytes slot = Descriptor(52, 0x1000);
  Put(slot, 12, "VOL001L6                        ");
  slot[44] = 0;  // reserved bytes after the 32-byte label
  auto records = WithReply(Reply({{2, true, false, 52, {slot}}}))->GetElementStatus();
  ASSERT_EQ(records.size(), 1u);
  // Bytes 44-47 are zero, and the expected tag stops after the 32 label characters, trailing
  // spaces included.
  EXPECT_EQ(records[0].PrimaryTag, "VOL001L6                        ");
  EXPECT_TRUE(records[0].AlternateTag.empty());

  Bytes full(52, 0);
  full = Descriptor(52, 0x1001);
  for (int i = 0; i < 36; ++i) full[12 + i] = 'A';
  records = WithReply(Reply({{2, true, false, 52, {full}}}))->GetElementStatus();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].PrimaryTag, std::string(36, 'A'));  // at most 36 bytes

  // A 40-byte descriptor cannot hold a 36-byte tag starting at byte 12, so a page that announces
  // tags still gives an empty one.
  records = WithReply(Reply({{2, true, false, 40, {Descriptor(40, 0x1002)}}}))->GetElementStatus();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records[0].PrimaryTag.empty());

  // 84 = 12 + 36 + 36: primary tag at byte 12, alternate tag at byte 48.
  Bytes both = Descriptor(84, 0x1003);
  Put(both, 12, "PRIMARY");
  Put(both, 48, "ALTERNATE");
  records = WithReply(Reply({{2, true, true, 84, {both}}}))->GetElementStatus();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].PrimaryTag, "PRIMARY");
  EXPECT_EQ(records[0].AlternateTag, "ALTERNATE");
}

TEST(ReadElementStatus, DriveIdentifiers) {
  // Identification behind the primary tag although the page announces alternate tags.
  Bytes drive = Descriptor(86, 0x100);
  // 86 = 12 + 36 + 38: the T10 identifier starts at byte 48, where an alternate tag would begin.
  // An identifier after both tags, at 84, would not fit in 86 bytes.
  Put(drive, 12, "VOL002L6");
  PutT10(drive, 48);
  auto records = WithReply(Reply({{4, true, true, 86, {drive}}}))->GetElementStatus();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].VendorId, "VENDOR  ");
  EXPECT_EQ(records[0].ProductId, "PRODUCT-6       ");
  EXPECT_EQ(records[0].SerialNumber, "SER0000042");
  EXPECT_EQ(records[0].PrimaryTag, "VOL002L6");
  EXPECT_TRUE(records[0].AlternateTag.empty());

  // On a storage page the same bytes give no identifiers.
  records = WithReply(Reply({{2, true, true, 86, {drive}}}))->GetElementStatus();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records[0].VendorId.empty());
  EXPECT_TRUE(records[0].SerialNumber.empty());


  // An ASCII identifier fills the serial number only, cut at its first zero byte.
  Bytes ascii = Descriptor(32, 0x102);
  // Code set 2, identifier type 0 and identifier length 12 in byte 15; the serial text starts at
  // byte 16 and zeros follow it.
  ascii[12] = 2;
  ascii[13] = 0;
  ascii[15] = 12;
  Put(ascii, 16, "SERIAL9");
  records = WithReply(Reply({{4, false, false, 32, {ascii}}}))->GetElementStatus();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].SerialNumber, "SERIAL9");
  EXPECT_TRUE(records[0].VendorId.empty());

  // Code set 1 (binary) is not understood.
  ascii[12] = 1;
  // Same descriptor with code set 1 in byte 12.
  records = WithReply(Reply({{4, false, false, 32, {ascii}}}))->GetElementStatus();
  EXPECT_TRUE(records[0].SerialNumber.empty());
}

// The standard layout (tags, then the identifier): the identifier's length decides how far
// the product and the serial reach, from 8 bytes up.
TEST(ReadElementStatus, T10IdentityFollowsTheIdentifierLength) {
  // Vendor and product take the first 8 and 16 identifier bytes and the serial takes the rest.
  // Length 30 leaves 30 - 24 = 6 serial characters. Length 20 cuts the product to 12 characters
  // and leaves no serial. Length 8 gives the vendor only, and below 8 no T10 identifier is
  // decoded.
  const struct {
    std::uint8_t length;
    const char* serial;
    const char* vendor;
    const char* product;
    const char* printedSerial;  // as the printed descriptor shows it; nullptr: no T10 identifier
  } cases[] = {
      {34, "SER0000042", "VENDOR  ", "PRODUCT-6       ", "SER0000042"},
      {44, "SERIAL-OF-20-CHARS-X", "VENDOR  ", "PRODUCT-6       ", "SERIAL-OF-20-CHARS-X"},
      {30, "SER0000042", "VENDOR  ", "PRODUCT-6       ", "SER000"},
      {20, "SER0000042", "VENDOR  ", "PRODUCT-6   ", ""},
      {8, "SER0000042", "VENDOR  ", "", ""},
      {7, "SER0000042", "", "", nullptr},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(static_cast<int>(k.length));
    // 134 bytes: two 36-byte tags after byte 12 put the identifier header at 84 and its data at
    // 88, with room for a 44-byte identifier and 2 more bytes.
    Bytes d = Descriptor(84 + 4 + 44 + 2, 0x101);
    PutT10(d, 84, k.length);
    // Overwrites the serial area at 84 + 28, so the 44-byte case carries a 20-character serial
    // that ends exactly at 88 + 44.
    Put(d, 84 + 28, k.serial);
    auto c = WithReply(Reply({{4, true, true, static_cast<std::uint16_t>(d.size()), {d}}}));
    auto records = c->GetElementStatus();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].VendorId, k.vendor);
    EXPECT_EQ(records[0].ProductId, k.product);
    EXPECT_EQ(records[0].SerialNumber, k.printedSerial ? k.printedSerial : "");
    const std::string text = c->PrintData();
    // The remainder is d.size() - 88 - length, for example 134 - 88 - 34 = 12 bytes for the full
    // identity.
    if (k.printedSerial) {
      EXPECT_NE(text.find(std::string("      SerialNumber: ") + k.printedSerial + "\n"), std::string::npos) << text;
      // The remainder starts right after the identifier.
      EXPECT_NE(text.find("Data[" + std::to_string(d.size() - 88 - k.length) + " bytes]"), std::string::npos) << text;
    } else {
      EXPECT_EQ(text.find("IDENTIFICATION_DESCRIPTOR_DATA_T10"), std::string::npos) << text;
    }
  }
}

TEST(ReadElementStatus, ImportExportFlagsOnlyOnImportExportPages) {
  // Flags 0xFF set every bit of byte 2, with medium type 2. The import/export-specific flags read
  // back only on an import/export page (type 3).
  const Bytes flags = Descriptor(16, 0x10, 0xFF, 2);
  auto ie = WithReply(Reply({{3, false, false, 16, {flags}}}))->GetElementStatus();
  auto slot = WithReply(Reply({{2, false, false, 16, {flags}}}))->GetElementStatus();
  ASSERT_EQ(ie.size(), 1u);
  ASSERT_EQ(slot.size(), 1u);
  for (const ElementStatus* s : {&ie[0], &slot[0]}) {
    EXPECT_TRUE(s->IsFull);
    EXPECT_TRUE(s->IsException);
    EXPECT_TRUE(s->IsMediaAccessible);
    EXPECT_EQ(s->MediaType, 2u);
  }
  EXPECT_TRUE(ie[0].IsMediaPlacedByOperator && ie[0].IsExportEnabled && ie[0].IsImportEnabled && ie[0].IsCmc &&
              ie[0].IsOir);
  EXPECT_FALSE(slot[0].IsMediaPlacedByOperator || slot[0].IsExportEnabled || slot[0].IsImportEnabled || slot[0].IsCmc ||
               slot[0].IsOir);
}

TEST(ReadElementStatus, PrintedReply) {
  // 90 = 12 + 36 + 38 + 4: with no alternate tag the identifier sits at 48, and four bytes remain
  // after it.
  Bytes drive = Descriptor(90, 0x0100, 0x09, 1);
  Put(drive, 12, "VOL002L6");
  PutT10(drive, 48);
  // Byte 88 is the third of the four remaining bytes and prints as 0x41(A) in the remainder.
  drive[88] = 0x41;
  auto c = WithReply(Reply({{4, true, false, 90, {drive}}}));
  EXPECT_EQ(c->PrintData(),
            "ELEMENT_STATUS_DATA_HEADER\n{\n  FirstElementAddressReported: 0x0000\n"
            "  NumberOfElementsAvailable: 0x0001\n  Reserved: 0x00\n  ByteCountOfReportAvailable: 0x00000062\n}\n"
            "ELEMENT_STATUS_ENTRY\n{\n  ElementTypeCode: 4(data transfer)\n  Reserved1: 0\n  Reserved2: 0\n"
            "  PVolTag: true\n  AVolTag: false\n  ElementDescriptorLength: 0x005A\n  Reserved3: 0\n"
            "  ByteCountOfDescriptorDataAvailable: 0x0000005A\n\n"
            "  ELEMENT_STATUS_DESCRIPTOR\n  {\n    ElementAddress: 0x0100\n    Full: true\n    Reserved1: false\n"
            "    Except: false\n    Access: true\n    Reserved2: 0\n    MediumType: 1(data)\n"
            "    PVolTag: \"VOL002L6\"\n"
            "    IDENTIFICATION_DESCRIPTOR_HEADER\n    {\n      CodeSet: 0x0002\n      Reserved1: 0x0000\n"
            "      IdentifierType: 0x0001\n      Reserved2: 0x0000\n      Reserved3: 0x0000\n"
            "      IdentifierLength: 0x0022\n    }\n"
            "    IDENTIFICATION_DESCRIPTOR_DATA_T10\n    {\n      VendorId: VENDOR  \n"
            "      ProductId: PRODUCT-6       \n      SerialNumber: SER0000042\n    }\n"
            "    Remain data in descriptor.\n    {\n      Data[4 bytes]: 0x00 0x00 0x41(A) 0x00 \n    }\n"
            "  }\n}\n");
}

TEST(ReadElementStatus, PreparationPass) {
  // A reply that is only the 8-byte report header, announcing `byteCount` report bytes in bytes
  // 5-7.
  auto probeReply = [](std::uint32_t byteCount) {
    Bytes r(8, 0);
    r[5] = static_cast<std::uint8_t>(byteCount >> 16);
    r[6] = static_cast<std::uint8_t>(byteCount >> 8);
    r[7] = static_cast<std::uint8_t>(byteCount);
    return r;
  };
  // The new length is byteCount + 8 for the header. It is kept only when larger than the current
  // 1308 and is capped at 0xFFFFFF. So 4000 gives 4008, 100 gives 108 and leaves 1308, 0xFFFFF8
  // gives exactly 0xFFFFFF, and 0xFFFFFF would give 0x1000007 but stays 0xFFFFFF.
  const struct {
    std::uint32_t byteCount;
    std::uint32_t length;
  } cases[] = {
      {4000, 4008},          // grows
      {100, 1308},           // already long enough
      {0xFFFFF8, 0xFFFFFF},  // reaches the 24-bit limit exactly
      {0xFFFFFF, 0xFFFFFF},  // clamped, not wrapped
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.byteCount);
    ScriptedDevice device({probeReply(k.byteCount)});
    auto c = CreateReadElementStatusCommand(0);
    c->SetElementType(2);
    c->SetVolTag(0);
    c->SetStartingElementAddress(0x1000);
    c->SetNumberOfElements(10);
    c->SetDeviceId(0);
    // The scripted probe reply carries no sense, so the pass reports none.
    EXPECT_FALSE(c->AdjustAllocationLength(device, 60)->HasSense());
    ASSERT_EQ(device.cdbs.size(), 1u);
    // The probe asks for every element type with tags, and copies start, count and flags.
    EXPECT_EQ(device.cdbs[0], (Bytes{0xB8, 0x10, 0x10, 0x00, 0x00, 0x0A, 0x02, 0x00, 0x05, 0x1C, 0, 0}));
    // The probe uses the command's current 1308-byte allocation, which is also 0x00051C in its
    // CDB. Its byte 6 is 0x02 because SetDeviceId(0) cleared DeviceID while CurData stayed set.
    EXPECT_EQ(device.lengths[0], 1308u);
    EXPECT_EQ(c->GetData().length, k.length);
    EXPECT_EQ(AllocationLength(*c), k.length);
    EXPECT_EQ(c->GetCdb().bytes[1], 0x02);  // this command keeps its own element type and tag bit
  }
}

class ReadElementStatusOnLibrary : public VtlSession {
 protected:
  // What the changer model does: preparation pass, then the command itself.
  std::vector<ElementStatus> ReadAll(Device& device) {
    // Start 0 and count 0xFFFF request every element and raise the allocation to 8519558 before
    // the probe.
    auto c = CreateReadElementStatusCommand(0);
    c->SetStartingElementAddress(0);
    c->SetNumberOfElements(0xFFFF);
    c->SetDeviceId(1);
    c->SetCurData(1);
    // The probe may enlarge the allocation or, after a refusal, drop volume tags; Execute comes
    // after it so that it uses the adjusted CDB.
    auto probe = c->AdjustAllocationLength(device, 60);
    EXPECT_FALSE(probe->HasSense());
    auto result = c->Execute(device, 60);
    EXPECT_FALSE(result->HasSense());
    // Kept for tests that check the printed reply.
    text_ = c->PrintData();
    return c->GetElementStatus();
  }
  std::string text_;
};

TEST_F(ReadElementStatusOnLibrary, EveryElementOfTheSmallLibrary) {
  auto records = ReadAll(*changer_);
  ASSERT_EQ(records.size(), 16u);
  auto cdbs = Cdbs("/dev/sg0");
  ASSERT_EQ(cdbs.size(), 2u);
  // Byte 1 is 0x10, meaning all element types with volume tags; bytes 7-9 are 0x81FF86 = 8519558.
  EXPECT_EQ(cdbs[0], (Bytes{0xB8, 0x10, 0, 0, 0xFF, 0xFF, 0x03, 0x81, 0xFF, 0x86, 0, 0}));
  EXPECT_EQ(cdbs[1], cdbs[0]);  // the report fits the 8,519,558 bytes already asked for
  EXPECT_EQ(records[0].Type, 1u);
  std::size_t slots = 0, full = 0;
  for (const ElementStatus& r : records) {
    if (r.Type == 2) {
      ++slots;
      full += r.IsFull;
      if (r.Address == 0x1000) {
        EXPECT_EQ(r.PrimaryTag.substr(0, 8), "VOL001L6");
      }
    }
  }
  EXPECT_EQ(slots, 12u);
  EXPECT_EQ(full, 6u);
  // In ascending address order: transport 0, import/export 0x10, drives 0x100, slots 0x1000.
  const ElementStatus& ie = records[1];
  EXPECT_EQ(ie.Type, 3u);
  EXPECT_EQ(ie.Address, 0x10);
  EXPECT_TRUE(ie.IsFull);
  EXPECT_EQ(ie.PrimaryTag.substr(0, 8), "VOL006L6");
  EXPECT_EQ(records[2].Type, 4u);
  EXPECT_EQ(records[2].Address, 0x100);
  EXPECT_EQ(records[2].VendorId, "VIRTUAL ");
  EXPECT_EQ(records[2].SerialNumber, "VDRV000001");
  EXPECT_EQ(records[3].SerialNumber, "VDRV000002");
  // Records 2 and 3 are the two drives, so the twelve slots start at index 4.
  EXPECT_EQ(records[4].Address, 0x1000);
  EXPECT_NE(text_.find("  ElementTypeCode: 4(data transfer)\n"), std::string::npos);
}

TEST_F(ReadElementStatusOnLibrary, SerialsLongerThanTenCharactersAreKeptWhole) {
  LoadText(R"({"drives": [{"st": 0, "sg": 1, "serial": "VDRV0000000000000017"}, {"st": 1, "sg": 2, "serial": "VDRV3"}],
               "changers": [{"sg": 0, "storage": {"first": 4096, "count": 2}, "drive_first": 256, "drives": [0, 1]}]})");
  auto records = ReadAll(*changer_);
  std::vector<std::string> serials;
  for (const ElementStatus& r : records)
    if (r.Type == 4) serials.push_back(r.SerialNumber);
  // The 20-character serial comes back whole, and the short one comes back padded with spaces to
  // the same 20 characters.
  EXPECT_EQ(serials, (std::vector<std::string>{"VDRV0000000000000017", "VDRV3               "}));
}

TEST_F(ReadElementStatusOnLibrary, AlternateTagsAnnouncedButOmittedOnDrives) {
  LoadText(R"({"drives": [{"st": 0, "sg": 1, "serial": "VDRV000007"}],
               "changers": [{"sg": 0, "storage": {"first": 4096, "count": 2}, "drive_first": 256, "drives": [0],
                             "alternate_tags": true, "avoltag_announced_omitted": true}]})");
  // The changer sets AVolTag on its drive page but leaves the alternate tag out; the serial must
  // still be found and no alternate tag made up.
  auto records = ReadAll(*changer_);
  const ElementStatus* drive = nullptr;
  for (const ElementStatus& r : records)
    if (r.Type == 4) drive = &r;
  ASSERT_NE(drive, nullptr);
  EXPECT_EQ(drive->SerialNumber, "VDRV000007");
  EXPECT_TRUE(drive->AlternateTag.empty());
}

TEST_F(ReadElementStatusOnLibrary, ChangerWithoutBarcodeReader) {
  LoadText(R"({"drives": [{"st": 0, "sg": 1}],
               "changers": [{"sg": 0, "storage": {"first": 4096, "count": 3}, "drive_first": 256, "drives": [0],
                             "barcode_reader": false}],
               "cartridges": [{"barcode": "VOL001L6", "changer": 0, "slot": 1}]})");
  // Slot 0x1001 holds the cartridge, so it reads as full even though the changer reports no label.
  auto records = ReadAll(*changer_);
  const auto slot = std::find_if(records.begin(), records.end(), [](const ElementStatus& r) { return r.Address == 0x1001; });
  ASSERT_NE(slot, records.end());
  EXPECT_TRUE(slot->IsFull);
  EXPECT_TRUE(slot->PrimaryTag.empty());
  auto cdbs = Cdbs("/dev/sg0");
  ASSERT_EQ(cdbs.size(), 3u);
  EXPECT_EQ(cdbs[0][1], 0x10);  // the probe with volume tags, refused
  EXPECT_EQ(cdbs[1][1], 0x00);  // once more without
  EXPECT_EQ(cdbs[2][1], 0x00);  // and the command itself follows
  // The device remembers the refusal: the next read asks without volume tags at once.
  vtl::ClearCommandLog();
  EXPECT_EQ(ReadAll(*changer_).size(), records.size());
  cdbs = Cdbs("/dev/sg0");
  ASSERT_EQ(cdbs.size(), 2u);
  EXPECT_EQ(cdbs[0][1], 0x00);
  EXPECT_EQ(cdbs[1][1], 0x00);
  // Another device of the same node has not been refused yet.
  vtl::ClearCommandLog();
  auto other = CreateDevice(Id(u"/dev/sg0"));
  ReadAll(*other);
  // Three CDBs again: the new device probes with tags first, is refused, and retries without them.
  EXPECT_EQ(Cdbs("/dev/sg0").size(), 3u);
}

TEST_F(ReadElementStatusOnLibrary, SenseOfTheProbeLeavesTheCommandAsItWas) {
  // Refused with and without volume tags.
  vtl::AddFault(R"({"node": "/dev/sg0", "opcode": 184, "sense": [5, 36, 0], "times": 2})");
  // Sense key 5 with additional sense code 36 (0x24) is ILLEGAL REQUEST, INVALID FIELD IN CDB. The
  // fault applies twice to opcode 184 (0xB8), so both the tagged probe and its retry fail.
  auto c = CreateReadElementStatusCommand(0);
  c->SetNumberOfElements(10);
  auto result = c->AdjustAllocationLength(*changer_, 60);
  ASSERT_TRUE(result->HasSense());
  EXPECT_TRUE(result->IsInvalidFieldInCdb());
  // The command keeps its 1308-byte allocation and its tag bit 0x10; the failed probe changes
  // neither.
  EXPECT_EQ(c->GetData().length, 1308u);
  EXPECT_EQ(AllocationLength(*c), 1308u);
  EXPECT_EQ(c->GetCdb().bytes[1], 0x10);
  // Only the two refused probes were sent, and the command itself was not.
  EXPECT_EQ(Cdbs("/dev/sg0").size(), 2u);
}

}  // namespace
}  // namespace Scsi
