/*
 * Tests the READ ATTRIBUTE command in its two forms: attribute values and the attribute identifier
 * list. It checks the CDBs they build, how hand-made replies are parsed and printed, how malformed
 * or truncated value lists are cut short, and the attribute name table. On a simulated library
 * session it checks how ReadAllAttributes pages through a cartridge memory and reports sense. The
 * helpers build replies in big-endian wire form and copy them over the start of a command's data
 * buffer, after which the getters parse that buffer.
 */
#include "tarnveld/rsm/scsi/include/commands/read_attributes.h"

#include <cstring>

#include "tarnveld/rsm/scsi/impl/commands/vtl_session_test_util.h"

namespace Scsi {
namespace {

// Overwrites only the first reply.size() bytes of the data buffer; later bytes keep what an
// earlier reply left there, which the identifier-list test relies on. The assertion stops a reply
// longer than the buffer.
void SetReply(CommandBase& c, const Bytes& reply) {
  ASSERT_LE(reply.size(), c.GetData().bytes.size());
  std::memcpy(c.GetData().bytes.data(), reply.data(), reply.size());
}

// Big-endian four bytes, as in the reply header's available-data field; for example 0x1000 gives
// {0x00, 0x00, 0x10, 0x00}.
Bytes Be32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v)};
}

// One attribute in reply form.
Bytes Attribute(std::uint16_t id, std::uint8_t flags, const Bytes& value) {
  // Two-byte identifier, the flags byte, a two-byte value length, then the value;
  // Attribute(0x0400, 0x81, five bytes) gives 04 00 81 00 05 followed by the five bytes.
  Bytes b = {static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), flags,
             static_cast<std::uint8_t>(value.size() >> 8), static_cast<std::uint8_t>(value.size())};
  b.insert(b.end(), value.begin(), value.end());
  return b;
}

// Prefixes the joined attributes with the four-byte available-data length. A negative `available`
// uses the body's true size; any other value lets a test announce more or less than is there.
Bytes ValuesReply(std::initializer_list<Bytes> attributes, std::int64_t available = -1) {
  Bytes body;
  for (const Bytes& a : attributes) body.insert(body.end(), a.begin(), a.end());
  Bytes r = Be32(available < 0 ? static_cast<std::uint32_t>(body.size()) : static_cast<std::uint32_t>(available));
  r.insert(r.end(), body.begin(), body.end());
  return r;
}

TEST(ReadAttribute, CreationAndFirstIdentifier) {
  auto values = CreateReadAttributesValuesCommand(4096);
  // Value service action 0 and the allocation length 4096 (0x1000) in bytes 10 to 13; nothing else
  // is set.
  EXPECT_EQ(CdbOf(values->GetCdb()), (Bytes{0x8C, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0}));
  EXPECT_EQ(values->GetData().length, 4096u);
  EXPECT_TRUE(values->GetAttributes().empty());

  auto small = CreateReadAttributesValuesCommand(4);
  EXPECT_EQ(small->GetCdb().bytes[13], 4);
  // An allocation length of 4 still gets a ten-byte buffer, while the CDB keeps announcing 4.
  EXPECT_EQ(small->GetData().length, 10u);
  EXPECT_EQ(small->GetData().bytes.size(), 10u);

  // Service action 1 asks for the identifier list; a zero length leaves the buffer empty, which
  // the getters and PrintData treat as no attributes.
  auto codes = CreateReadAttributeCodesCommand(0);
  EXPECT_EQ(codes->GetCdb().bytes[1], 0x01);
  EXPECT_TRUE(codes->GetData().bytes.empty());
  EXPECT_TRUE(codes->GetAttributeCodes().empty());
  EXPECT_EQ(codes->PrintData(), "attributes absent.");

  // Only the low 16 bits of 0x10806 reach CDB bytes 8 and 9, giving 0x08 0x06.
  values->SetFirstAttributeIdentifier(0x10806);
  codes->SetFirstAttributeIdentifier(0x0401);
  EXPECT_EQ(values->GetCdb().bytes[8], 0x08);
  EXPECT_EQ(values->GetCdb().bytes[9], 0x06);
  EXPECT_EQ(codes->GetCdb().bytes[8], 0x04);
  EXPECT_EQ(codes->GetCdb().bytes[9], 0x01);
  EXPECT_EQ(values->PrintCdb(),
            "Operation: READ_ATTRIBUTE\nOperationCode: 0x8C\nServiceAction: 0x00\nReserved1: 0x00\n"
            "ElementAddress[2]: [0x00 0x00 ]\nElementTypeCode: 0x00\nReserved2: 0x00\nVolumeNumber: 0x00\n"
            "Reserved3: 0x00\nPartitionNumber: 0x00\nFirstAattributeIdentifier[2]: [0x08 0x06 ]\n"
            "AllocationLength[4]: [0x00 0x00 0x10 0x00 ]\nReserved4: 0x00\nControl: 0x00\n");
}

TEST(ReadAttribute, ValueRepliesAndTheirText) {
  auto c = CreateReadAttributesValuesCommand(4096);
  // Flags 0x81 decode as read-only with format 1, and the ASCII value keeps its trailing space.
  SetReply(*c, ValuesReply({Attribute(0x0400, 0x81, {0x41, 0x43, 0x4D, 0x45, 0x20})}));
  MamAttributesList list = c->GetAttributes();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Id, 0x0400u);
  EXPECT_TRUE(list[0].IsReadOnly);
  EXPECT_EQ(list[0].Format, 1u);
  EXPECT_EQ(list[0].Value, (Bytes{0x41, 0x43, 0x4D, 0x45, 0x20}));
  EXPECT_EQ(c->PrintData(),
            "Attribute:\n  ID: 1024(MTA_MEDIUM_MANUFACTURER)\n  ReadOnly: true\n  Format: 1(ASCIII)\n"
            "  Value: ACME \n");

  // One reply of four attributes with formats 2, 0, 1 and 3. The text value prints its space as
  // "&20#", and the binary value prints each byte as unpadded hex after a space. The ASCII value
  // drops its zero byte, and the unknown format 3 prints like binary.
  SetReply(*c,
           ValuesReply({Attribute(0x0803, 0x02, {0x41, 0x42, 0x20, 0x43}), Attribute(0x0009, 0x00, {0x00, 0x1F, 0xFF}),
                        Attribute(0x0806, 0x01, {0x56, 0x00, 0x31}), Attribute(0x0805, 0x03, {0x0A})}));
  EXPECT_EQ(c->PrintData(),
            "Attribute:\n  ID: 2051(MTA_HOST_USER_MEDIUM_TEXT_LABEL)\n  ReadOnly: false\n  Format: 2(text)\n"
            "  Value: AB&20#C\n"
            "Attribute:\n  ID: 9(unknown)\n  ReadOnly: false\n  Format: 0(binary)\n  Value:  0 1f ff\n"
            "Attribute:\n  ID: 2054(MTA_HOST_BARCODE)\n  ReadOnly: false\n  Format: 1(ASCIII)\n  Value: V1\n"
            "Attribute:\n  ID: 2053(MTA_HOST_TEXT_LOCALIZATION_IDENTIFIER)\n  ReadOnly: false\n"
            "  Format: 3(unknown)\n  Value:  a\n");
}

TEST(ReadAttribute, MalformedValueListsKeepTheAttributesBeforeTheFault) {
  struct Case {
    const char* name;
    Bytes reply;
    dword buffer;
    std::vector<std::uint32_t> ids;
  };
  const Bytes first = Attribute(0x0001, 0, {1, 2});
  Bytes overlong = first;
  // The first attribute takes 7 bytes; with available data set to 12 below, the 5 bytes left
  // cannot hold this second attribute's 14.
  overlong.insert(overlong.end(), {0x04, 0x00, 0x01, 0x00, 0x09, 'A'});  // says 9 value bytes, 1 follows
  Bytes big;
  // Ten attributes of 505 bytes make a 5054-byte reply, which is cut to the 4096-byte buffer. The
  // first 4 + 8 × 505 = 4044 bytes hold eight whole attributes, and the ninth would end at 4549.
  for (int i = 0; i < 10; ++i) {
    Bytes a = Attribute(static_cast<std::uint16_t>(0x1000 + i), 0, Bytes(500, 0x55));
    big.insert(big.end(), a.begin(), a.end());
  }
  const Case cases[] = {
      {"second attribute overruns the count", ValuesReply({overlong}, 12), 4096, {0x0001}},
      {"header only of the second attribute", ValuesReply({first, Bytes{0x04, 0x00}}), 4096, {0x0001}},
      {"available data 0", ValuesReply({}, 0), 4096, {}},
      {"available data beyond the buffer",
       ValuesReply({big}),
       4096,
       {0x1000, 0x1001, 0x1002, 0x1003, 0x1004, 0x1005, 0x1006, 0x1007}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = CreateReadAttributesValuesCommand(k.buffer);
    Bytes reply = k.reply;
    if (reply.size() > k.buffer) reply.resize(k.buffer);  // what the device can transfer
    SetReply(*c, reply);
    std::vector<std::uint32_t> ids;
    // GetAttributes returns the attributes parsed before the first one that does not fit, in reply
    // order.
    for (const MamAttribute& a : c->GetAttributes()) ids.push_back(a.Id);
    EXPECT_EQ(ids, k.ids);
    if (k.ids.empty()) {
      EXPECT_EQ(c->PrintData(), "attributes absent.");
    }
  }
}

TEST(ReadAttribute, IdentifierLists) {
  auto c = CreateReadAttributeCodesCommand(64);
  // Available data 6 covers three two-byte identifiers: 0x0000, 0x0001 and 0x0400. The trailing
  // 0x08 lies past it and is not read.
  SetReply(*c, {0, 0, 0, 6, 0x00, 0x00, 0x00, 0x01, 0x04, 0x00, 0x08});
  EXPECT_EQ(c->GetAttributeCodes(), (std::vector<dword>{0x0000, 0x0001, 0x0400}));
  EXPECT_EQ(c->PrintData(),
            "0 (MTA_DEVICE_REMAINING_CAPACITY_IN_PARTITION)\n1 (MTA_DEVICE_MAXIMUM_CAPACITY_IN_PARTITION)\n"
            "1024 (MTA_MEDIUM_MANUFACTURER)\n");
  SetReply(*c, {0, 0, 0, 4});
  EXPECT_TRUE(c->GetAttributeCodes().empty());  // two identifiers do not count as a list
  // Only the header is rewritten, so the three identifiers come from the bytes the first reply
  // left in the buffer.
  SetReply(*c, {0, 0, 0, 7});
  EXPECT_EQ(c->GetAttributeCodes().size(), 3u);  // the odd byte is ignored

  auto cut = CreateReadAttributeCodesCommand(9);  // the region ends with the buffer
  // The header announces 256 bytes, but only bytes 4 to 7 of the nine-byte buffer form whole
  // identifiers; the last lone byte is dropped.
  SetReply(*cut, {0, 0, 1, 0, 0x04, 0x00, 0x04, 0x01, 0x04});
  EXPECT_EQ(cut->GetAttributeCodes(), (std::vector<dword>{0x0400, 0x0401}));
  // A buffer too short for the four-byte header yields no identifiers.
  auto tiny = CreateReadAttributeCodesCommand(3);
  EXPECT_TRUE(tiny->GetAttributeCodes().empty());
}

TEST(ReadAttribute, Names) {
  const std::pair<std::uint32_t, const char*> cases[] = {
      {0x0000, "MTA_DEVICE_REMAINING_CAPACITY_IN_PARTITION"},
      {0x0008, "MTA_DEVICE_VOLUME_IDENTIFIER"},
      {0x0009, "unknown"},
      {0x0209, "unknown"},
      {0x020A, "MTA_DEVICE_VENDOR_OR_SERIAL_NUMBER_AT_LAST_LOAD"},
      {0x020D, "MTA_DEVICE_VENDOR_OR_SERIAL_NUMBER_AT_LAST_LOAD3"},
      {0x020E, "unknown"},
      {0x0224, "MTA_DEVICE_LOGICAL_POSITION_OF_FIRST_ENCRYPTED_BLOCK"},
      {0x0341, "MTA_DEVICE_PARTITION_USAGE_HISTORY"},
      {0x040A, "MTA_MEDIUM_NUMERIC_SERIAL_NUMBER"},
      {0x040B, "unknown"},
      {0x0805, "MTA_HOST_TEXT_LOCALIZATION_IDENTIFIER"},
      {0x0806, "MTA_HOST_BARCODE"},
      {0x080A, "MTA_HOST_LOAD_UNLOAD_AT_PARTITION"},
      {0x080B, "unknown"},
      {0x10000, "unknown"},
  };
  for (auto [id, name] : cases) EXPECT_STREQ(GetMamAttributeName(id), name) << id;
  int named = 0;
  // Counts every 16-bit identifier whose name is not "unknown".
  for (std::uint32_t id = 0; id <= 0xFFFF; ++id) named += std::string(GetMamAttributeName(id)) != "unknown";
  EXPECT_EQ(named, 42);
}

class ReadAttributeOnLibrary : public VtlSession {
 protected:
  // Loads a cartridge and takes the drive's unit attention away, so that only the commands
  // under test are logged.
  void LoadSettled(const std::string& barcode) {
    vtl::LoadCartridge(0, barcode);
    // Operation code 0x00 is TEST UNIT READY; sending it takes up the unit attention raised by the
    // load, before the log is cleared.
    CreateGenericCdb6Command(0x00)->Execute(*drive_, 60);
    vtl::ClearCommandLog();
  }
  // CDBs logged for /dev/sg1, the generic device behind drive_.
  std::vector<std::vector<std::uint8_t>> Sent() { return Cdbs("/dev/sg1"); }
};

TEST_F(ReadAttributeOnLibrary, GathersEveryAttributeOfASmallMemoryInTwoCommands) {
  LoadSettled("VOL001L6");
  auto c = CreateReadAttributesValuesCommand(4096);
  MamAttributesList list;
  auto result = c->ReadAllAttributes(*drive_, 60, list);
  EXPECT_FALSE(result->HasSense());
  EXPECT_FALSE(result->GetError().Failed());
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], (Bytes{0x8C, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0}));
  ASSERT_FALSE(list.empty());
  // The next command starts at the identifier of the last attribute gathered.
  EXPECT_EQ(sent[1][8], list.back().Id >> 8);
  EXPECT_EQ(sent[1][9], list.back().Id & 0xFF);

  auto codes = CreateReadAttributeCodesCommand(4096);
  ASSERT_FALSE(codes->Execute(*drive_, 60)->HasSense());
  std::vector<dword> ids;
  for (const MamAttribute& a : list) ids.push_back(a.Id);
  // The gathered list matches the identifier list in content and order, so no attribute is lost or
  // repeated across the two commands.
  EXPECT_EQ(ids, codes->GetAttributeCodes());
  bool barcode = false;
  for (const MamAttribute& a : list)
    if (a.Id == 0x0806) barcode = std::string(a.Value.begin(), a.Value.end()).rfind("VOL001L6", 0) == 0;
  EXPECT_TRUE(barcode);
}

TEST_F(ReadAttributeOnLibrary, PagesOnPastTheFirstReplyWithoutLosingAnAttribute) {
  std::string attributes;
  // Forty attributes of 200 bytes each (400 hex characters of 'A' decode to 0xAA) take 40 × 205 =
  // 8200 bytes, twice the 4096-byte buffer, so more than two commands are needed.
  for (int i = 0; i < 40; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "0x%04X", 0x1000 + i);
    attributes +=
        std::string(i ? ", " : "") + "\"" + id + "\": {\"hex\": \"" + std::string(400, 'A') + "\", \"format\": 0}";
  }
  LoadText(R"({"drives": [{"st": 0, "sg": 1}], "changers": [], "cartridges": [{"barcode": "BIG001L6", "drive": 0,
              "attributes": {)" +
           attributes + "}}]}");
  auto c = CreateReadAttributesValuesCommand(4096);
  MamAttributesList list;
  ASSERT_FALSE(c->ReadAllAttributes(*drive_, 60, list)->HasSense());
  EXPECT_GT(Sent().size(), 2u);

  auto codes = CreateReadAttributeCodesCommand(65536);
  ASSERT_FALSE(codes->Execute(*drive_, 60)->HasSense());
  std::vector<dword> ids;
  for (const MamAttribute& a : list) ids.push_back(a.Id);
  EXPECT_EQ(ids, codes->GetAttributeCodes());
  for (const MamAttribute& a : list)
    if (a.Id >= 0x1000) {
      EXPECT_EQ(a.Value, Bytes(200, 0xAA)) << a.Id;
    }
}

TEST_F(ReadAttributeOnLibrary, SenseReplies) {
  vtl::AddCartridge(R"({"barcode": "NOM001L6", "mam": false})");
  LoadSettled("NOM001L6");  // a data cartridge without memory
  auto c = CreateReadAttributesValuesCommand(4096);
  MamAttributesList list;
  // A pre-existing entry shows whether ReadAllAttributes clears or changes the list it is given.
  list.push_back(MamAttribute{0x0800, false, 1, {'X'}});
  auto result = c->ReadAllAttributes(*drive_, 60, list);
  // A cartridge without memory ends the read after one command, with no sense and no error, and
  // leaves the list as it was.
  EXPECT_FALSE(result->HasSense());
  EXPECT_FALSE(result->GetError().Failed());
  EXPECT_EQ(list.size(), 1u);
  EXPECT_EQ(Sent().size(), 1u);

  auto empty = CreateDevice(Id(u"/dev/sg2"));  // the second drive holds no cartridge
  vtl::ClearCommandLog();
  result = c->ReadAllAttributes(*empty, 60, list);
  ASSERT_TRUE(result->HasSense());
  // Sense key 2 is NOT READY and additional sense code 0x3A is medium not present; the list is
  // again left as it was.
  EXPECT_EQ(result->GetSense().SenseKey(), 2);
  EXPECT_EQ(result->GetSense().Asc(), 0x3A);
  EXPECT_EQ(list.size(), 1u);
  EXPECT_EQ(Log().size(), 1u);
}

}  // namespace
}  // namespace Scsi
