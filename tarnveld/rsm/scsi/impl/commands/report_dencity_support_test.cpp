/*
 * Tests for the density and medium type commands. Some tests write hand-built replies straight
 * into the buffer and check the CDB, the buffer sizes, the parsed fields, the printed text and the
 * errors. Others run against a virtual library session or a scripted device, which check the CDBs
 * sent and the transfer lengths AdjustAllocationLength chooses.
 */
#include <cstring>
#include <functional>

#include "tarnveld/rsm/scsi/impl/commands/vtl_session_test_util.h"
#include "tarnveld/rsm/scsi/include/commands/report_density_support.h"

namespace Scsi {
namespace {

// Overwrites only the start of the buffer, so on a reused command the later bytes are left from
// earlier replies. The buffer must be large enough to hold the reply.
void SetReply(CommandBase& c, const Bytes& reply) {
  ASSERT_LE(reply.size(), c.GetData().bytes.size());
  std::memcpy(c.GetData().bytes.data(), reply.data(), reply.size());
}

// Byte 4 is the low byte of descriptor length 47, byte 9 gives media width 127, and byte 11 gives
// 32 tracks. The name is copied without its terminator, so the rest of its 8-byte field stays
// zero.
Bytes DensityDescriptor(std::uint8_t code, const char* name) {
  Bytes d(52, 0);
  d[0] = code;
  d[1] = code;
  d[2] = 0xA1;  // write ok, default, descriptor length valid
  d[4] = 47;
  d[5] = 0x00, d[6] = 0x3E, d[7] = 0x80;  // 16000 bits per mm
  d[9] = 127;
  d[11] = 0x20;
  d[12] = 0x00, d[13] = 0x24, d[14] = 0x9F, d[15] = 0x00;  // 2400000
  std::memcpy(&d[16], "LTO-CVE ", 8);
  std::memcpy(&d[24], name, std::strlen(name));
  std::memcpy(&d[32], "Ultrium 6/16T       ", 20);
  return d;
}

// available is written big-endian, followed by two zero reserved bytes. It is not derived from the
// descriptors, so a test can announce too much or too little.
Bytes Reply(std::uint16_t available, std::initializer_list<Bytes> descriptors) {
  Bytes r = {static_cast<std::uint8_t>(available >> 8), static_cast<std::uint8_t>(available), 0, 0};
  for (const Bytes& d : descriptors) r.insert(r.end(), d.begin(), d.end());
  return r;
}

// Passes only if call throws a Common::Error with the invalid-density code and text and the given
// function and location id.
void ExpectInvalid(const std::function<void()>& call, const char* function, std::uint64_t id) {
  try {
    call();
    ADD_FAILURE() << "no error";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.GetCode(), kErrorInvalidDensity);
    EXPECT_EQ(e.GetText(), u"Invalid reply to the 'Report Dencity Support' request.");
    EXPECT_STREQ(e.GetHead()->location.function, function);
    EXPECT_EQ(e.GetHead()->location.id, id);
  }
}

TEST(ReportDensitySupport, Creation) {
  struct Case {
    bool mediumType;
    dword length;
    Bytes cdb;
    std::size_t buffer;
  };
  // With length 2, the density CDB asks for 4 bytes while the medium type CDB asks for 2. 0x10010
  // is cut to 16 bits, which leaves 16.
  const Case cases[] = {
      {false, 4096, {0x44, 0, 0, 0, 0, 0, 0, 0x10, 0x00, 0}, 4096},
      {false, 2, {0x44, 0, 0, 0, 0, 0, 0, 0x00, 0x04, 0}, 4},
      {false, 0x10010, {0x44, 0, 0, 0, 0, 0, 0, 0x00, 0x10, 0}, 16},
      {true, 2, {0x44, 0x02, 0, 0, 0, 0, 0, 0x00, 0x02, 0}, 4},
      {true, 4096, {0x44, 0x02, 0, 0, 0, 0, 0, 0x10, 0x00, 0}, 4096},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.length);
    std::unique_ptr<CommandBase> c;
    if (k.mediumType)
      c = CreateReportMediumTypeSupportCommand(k.length);
    else
      c = CreateReportDencitySupportCommand(k.length);
    EXPECT_EQ(CdbOf(c->GetCdb()), k.cdb);
    EXPECT_EQ(c->GetData().length, k.buffer);
    EXPECT_EQ(c->GetData().bytes.size(), k.buffer);
  }
  auto media = CreateReportMediumTypeSupportCommand(2);
  media->SetMedia(1);
  EXPECT_EQ(media->GetCdb().bytes[1], 0x03);
  // Only the low bit counts, so 2 clears Media and leaves MediaType set.
  media->SetMedia(2);
  EXPECT_EQ(media->GetCdb().bytes[1], 0x02);
  EXPECT_EQ(media->PrintCdb(),
            "Operation: REPORT_DENSITY_SUPPORT\nOperationCode: 0x44\nMedia: 0x00\nMediaType: 0x01\nReserved1: 0x00\n"
            "Reserved2[5]: [0x00 0x00 0x00 0x00 0x00 ]\nAllocationLength[2]: [0x00 0x02 ]\nControl: 0x00\n");
}

TEST(ReportDensitySupport, TwoDescriptorsAndTheirText) {
  auto c = CreateReportDencitySupportCommand(4096);
  Bytes name = {'L', 'T', 'O', '-', '6', 'X', 0, 0};
  // 106 announced bytes give two 52-byte descriptors, using 104 bytes; the 2 left over are never
  // taken.
  SetReply(*c, Reply(106, {DensityDescriptor(0x58, "LTO-5"), DensityDescriptor(0x5A, "LTO-6X")}));
  auto list = c->GetDencities();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].PrimaryDensityCode, 0x58);
  EXPECT_EQ(list[1].SecondaryDensityCode, 0x5A);
  EXPECT_TRUE(list[1].WriteToMediaOk);
  EXPECT_TRUE(list[1].Default);
  EXPECT_EQ(list[1].BitsPerMm, 16000u);
  EXPECT_EQ(list[1].MediaWidth, 127);
  EXPECT_EQ(list[1].Tracks, 32);
  EXPECT_EQ(list[1].Capacity, 2400000u);
  EXPECT_EQ(list[1].AssigningOrganization, "LTO-CVE ");
  EXPECT_EQ(list[1].DensityName, std::string("LTO-6X\0\0", 8));
  EXPECT_EQ(list[1].Description, "Ultrium 6/16T       ");

  const std::string text = c->PrintData();
  // rfind from position 0 checks that the text starts with the header.
  EXPECT_EQ(text.rfind("DENSITY_SUPPORT_HEADER\n{\n  AvailableDensitySupportLength:106\n  Reserved:0x00 0x00 \n}\n", 0),
            0u);
  const char* descriptor =
      "DENSITY_SUPPORT_DESCRIPTOR\n{\n  PrimaryDensityCode:0x5A\n  SecondaryDensityCode:0x5A\n"
      "  DescriptorLengthValid:true\n  Reserved:0x00\n  Default:true\n  Duplicated:false\n  WriteToMediaOk:true\n"
      "  DescriptorLength:47\n  BitsPerMm:16000\n  MediaWidth:127\n  Tracks:32\n  Capacity:2400000\n"
      "  AssigningOrganization:0x4C(L) 0x54(T) 0x4F(O) 0x2D(-) 0x43(C) 0x56(V) 0x45(E) 0x20( ) \n"
      "  DensityName:0x4C(L) 0x54(T) 0x4F(O) 0x2D(-) 0x36(6) 0x58(X) 0x00 0x00 \n";
  EXPECT_NE(text.find(descriptor), std::string::npos) << text;
  // 4096 - 4 - 104 = 3988 zero bytes follow the two descriptors, each printed as '0x00 '.
  std::string remainder = "RemainData 3988bytes: [";
  for (int i = 0; i < 3988; ++i) remainder += "0x00 ";
  remainder += "]\n";
  ASSERT_GE(text.size(), remainder.size());
  EXPECT_EQ(text.substr(text.size() - remainder.size()), remainder);
}

TEST(ReportDensitySupport, RepliesWithoutACompleteDescriptor) {
  // This is kSource's value plus 335, the number GetDencities passes.
  constexpr std::uint64_t kGetDencities = 0x65C67BB0D60D5590;
  auto c = CreateReportDencitySupportCommand(4096);
  // No descriptor fits in 2 bytes, and 4092 bytes remain, so this throws. The next reply, 5000,
  // announces more than the buffer holds.
  SetReply(*c, Reply(2, {}));
  ExpectInvalid([&] { c->GetDencities(); }, "GetDencities", kGetDencities);
  SetReply(*c, Reply(5000, {DensityDescriptor(0x58, "LTO-5")}));
  ExpectInvalid([&] { c->GetDencities(); }, "GetDencities", kGetDencities);
  SetReply(*c, Reply(51, {DensityDescriptor(0x58, "LTO-5")}));  // less than one descriptor announced
  ExpectInvalid([&] { c->GetDencities(); }, "GetDencities", kGetDencities);

  // A 4-byte buffer holds only the header, so nothing remains and the result is an empty list, not
  // an error.
  auto headerOnly = CreateReportDencitySupportCommand(4);
  SetReply(*headerOnly, Reply(2, {}));
  EXPECT_TRUE(headerOnly->GetDencities().empty());
  EXPECT_EQ(headerOnly->PrintData(),
            "DENSITY_SUPPORT_HEADER\n{\n  AvailableDensitySupportLength:2\n  Reserved:0x00 0x00 \n}\n"
            "RemainData 0bytes: []\n");

  // 58 / 52 gives one descriptor, which fits in 60 bytes with 4 left over.
  auto cut = CreateReportDencitySupportCommand(60);  // two announced, one fits
  SetReply(*cut, Reply(58, {DensityDescriptor(0x58, "LTO-5")}));
  EXPECT_EQ(cut->GetDencities().size(), 1u);
}

TEST(ReportDensitySupport, MediumTypes) {
  constexpr std::uint64_t kBase = 0x65C67BB0D60D5441;
  auto c = CreateReportMediumTypeSupportCommand(4096);
  Bytes d(56, 0);
  d[0] = 0x18;
  // The count says three, yet all nine code bytes are filled.
  d[4] = 3;
  for (int i = 0; i < 9; ++i) d[5 + i] = static_cast<std::uint8_t>(0x50 + i);
  d[15] = 127;
  // 0x03C0 = 960.
  d[16] = 0x03, d[17] = 0xC0;
  std::memcpy(&d[20], "LTO-CVE ", 8);
  std::memcpy(&d[28], "U-832   ", 8);
  std::memcpy(&d[36], "Ultrium 8           ", 20);
  SetReply(*c, Reply(58, {d}));
  auto list = c->GetMediumTypes();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].MediumType, 0x18u);
  EXPECT_EQ(list[0].PrimaryDensityCodes[8], 0x58);  // all nine copied
  EXPECT_EQ(list[0].MediaWidth, 127);
  EXPECT_EQ(list[0].MediumLength, 960);
  EXPECT_EQ(list[0].MediumTypeName, "U-832   ");
  EXPECT_NE(c->PrintData().find("MEDIUM_TYPE_DESCRIPTOR\n{\n  MediumType:0x18\n  NumberOfDensityCodes:3\n"),
            std::string::npos);

  // A count over nine makes ToMediaInfo throw.
  d[4] = 10;
  SetReply(*c, Reply(58, {d}));
  ExpectInvalid([&] { c->GetMediumTypes(); }, "ToMediaInfo", kBase + 256);
  // No descriptor is taken and 4092 bytes remain, so GetMediumTypes throws before any conversion.
  SetReply(*c, Reply(2, {}));
  ExpectInvalid([&] { c->GetMediumTypes(); }, "GetMediumTypes", kBase + 382);
}

class ReportDensitySupportOnLibrary : public VtlSession {};

TEST_F(ReportDensitySupportOnLibrary, TheDriveDensities) {
  auto c = CreateReportDencitySupportCommand(4096);
  ASSERT_FALSE(c->Execute(*drive_, 60)->HasSense());
  // The allocation 4096 appears as 0x10 0x00 in bytes 7-8.
  EXPECT_EQ(Log().back().cdb, (Bytes{0x44, 0, 0, 0, 0, 0, 0, 0x10, 0, 0}));
  auto list = c->GetDencities();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].DensityName.size(), 8u);
  EXPECT_EQ(list[0].Description.size(), 20u);
  EXPECT_LT(list[0].Capacity, list[1].Capacity);

  auto media = CreateReportDencitySupportCommand(4096);
  media->SetMedia(1);  // the second drive is empty
  auto result = media->Execute(*CreateDevice(Id(u"/dev/sg2")), 60);
  ASSERT_TRUE(result->HasSense());
  EXPECT_EQ(result->GetSense().Asc(), 0x3A);
}

TEST_F(ReportDensitySupportOnLibrary, AdjustAllocationLength) {
  auto c = CreateReportDencitySupportCommand(8192);
  auto result = c->AdjustAllocationLength(*drive_, 60);
  EXPECT_FALSE(result->HasSense());
  // Only the probe runs, with its own 4096 allocation even though the command asked for 8192.
  ASSERT_EQ(Log().size(), 1u);
  EXPECT_EQ(Log()[0].cdb, (Bytes{0x44, 0, 0, 0, 0, 0, 0, 0x10, 0, 0}));
  // A short reply lowers the transfer to 4096; the buffer keeps its size.
  EXPECT_EQ(c->GetData().length, 4096u);
  EXPECT_EQ(c->GetData().bytes.size(), 8192u);
  EXPECT_EQ(c->GetCdb().bytes[7], 0x10);
  EXPECT_EQ(c->GetCdb().bytes[8], 0x00);

  // Opcode 68 is 0x44. The probe fails once, so the command keeps its 16-byte transfer, and the
  // logged probe still carries the Media bit.
  vtl::AddFault(R"({"node": "/dev/sg1", "opcode": 68, "times": 1, "sense": [5, 36, 0]})");
  auto refused = CreateReportDencitySupportCommand(16);
  refused->SetMedia(1);
  result = refused->AdjustAllocationLength(*drive_, 60);
  EXPECT_TRUE(result->HasSense());
  EXPECT_EQ(refused->GetData().length, 16u);
  EXPECT_EQ(Log().back().cdb, (Bytes{0x44, 0x01, 0, 0, 0, 0, 0, 0x10, 0, 0}));
}

TEST(ReportDensitySupport, AdjustAllocationLengthToALongReply) {
  // The scripted reply announces 10000, so the transfer becomes 10004 = 0x2714. lengths records
  // each transfer: 4096 for the probe, then 10004 for the next run.
  ScriptedDevice device({Reply(10000, {})});
  auto c = CreateReportDencitySupportCommand(4096);
  EXPECT_FALSE(c->AdjustAllocationLength(device, 60)->HasSense());
  EXPECT_EQ(c->GetData().length, 10004u);
  EXPECT_GE(c->GetData().bytes.size(), 10004u);
  EXPECT_EQ(c->GetCdb().bytes[7], 0x27);
  EXPECT_EQ(c->GetCdb().bytes[8], 0x14);
  ASSERT_EQ(device.lengths.size(), 1u);
  EXPECT_EQ(device.lengths[0], 4096u);
  ASSERT_FALSE(c->Execute(device, 60)->HasSense());
  EXPECT_EQ(device.lengths[1], 10004u);
}

}  // namespace
}  // namespace Scsi
