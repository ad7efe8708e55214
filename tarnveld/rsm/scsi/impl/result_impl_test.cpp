/*
 * Exercises results built from sense data: the error chain and text that MakeError produces, the
 * predicates with and without sense, erase progress, the mapping of ASC 0x30 to the
 * incompatible-medium error, conversion of descriptor and fixed sense data, and the base64 forms.
 * The helpers build SENSE_DATA from leading bytes and CommandBuffer objects whose counted length
 * may differ from the vector size, so the tests reach the boundary cases of ConvertSenseData.
 */
#include "tarnveld/rsm/scsi/impl/result_impl.h"

#include <gtest/gtest.h>

#include <initializer_list>

namespace Scsi {
namespace {

// Sets only the listed leading bytes; the rest stay as SENSE_DATA leaves them.
SENSE_DATA Sense(std::initializer_list<int> bytes) {
  SENSE_DATA s;
  int i = 0;
  for (int b : bytes) s.bytes[i++] = static_cast<std::uint8_t>(b);
  return s;
}

// The vector is zero-padded up to length, but it is never cut, so length can be smaller than the
// vector, as in the five-byte case.
CommandBuffer Raw(std::initializer_list<int> bytes, std::size_t length) {
  CommandBuffer buf;
  for (int b : bytes) buf.bytes.push_back(static_cast<std::uint8_t>(b));
  buf.bytes.resize(std::max(buf.bytes.size(), length));
  buf.length = length;
  return buf;
}

constexpr Common::SourceFile kTest{"tarnveld/rsm/scsi/impl/result_impl_test", 0x5000};

TEST(ScsiResult, UnitAttentionImportExport) {
  // Key 6 with ASC/ASCQ 0x28/0x01 is both a unit attention and an import/export access, but not
  // becoming ready (2/0x04/0x01).
  auto r = MakeError(kTest.At("T", 1), Sense({0x70, 0, 0x06, 0, 0, 0, 0, 0x0A, 0, 0, 0, 0, 0x28, 0x01}), u"SCSI command");
  EXPECT_TRUE(r->HasSense());
  EXPECT_TRUE(r->IsUnitAttention());
  EXPECT_TRUE(r->IsImportExportElementAccessed());
  EXPECT_FALSE(r->IsBecomingReady());
  Common::Error e = r->GetError();
  EXPECT_EQ(e.GetCode(), kErrorCommandFinished);
  ASSERT_NE(e.GetHead()->reason, nullptr);
  EXPECT_EQ(e.GetHead()->reason->code, kErrorOperationFailed);
  std::string text = Common::Utf16ToUtf8(Common::FormatErrorText(e));
  // rfind at position 0 checks that the text starts with the outer error line, where
  // kErrorCommandFinished prints as 0x1e30008.
  EXPECT_EQ(text.rfind("Error 0x1e30008: SCSI command\n", 0), 0u) << text;
  EXPECT_NE(text.find("| error 0x1e30003: A SCSI operation has failed. SENSE data description:\n"
                      "|   Error code = 0x70\n"),
            std::string::npos)
      << text;
  // The inner error carries the fixed MakeError location and not the caller's location.
  EXPECT_NE(text.find("| file: tarnveld/rsm/scsi/impl/result_impl:73\n| function: MakeError"), std::string::npos);
}

TEST(ScsiResult, PredicatesWithoutSense) {
  // The Valid bit alone is no sense: success.
  auto valid = MakeError(kTest.At("T", 1), Sense({0x80}), u"x");
  EXPECT_FALSE(valid->HasSense());
  EXPECT_FALSE(valid->GetError().Failed());
  EXPECT_EQ(valid->GetSense().bytes[0], 0);  // not stored

  // Byte 0 is zero, so HasSense is false, but IsBecomingReady still matches because it only
  // compares the triple.
  ResultImpl becoming(Sense({0x00, 0, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x04, 0x01}), Common::Error());
  EXPECT_FALSE(becoming.HasSense());
  EXPECT_TRUE(becoming.IsBecomingReady());
  EXPECT_FALSE(becoming.IsUnitAttention());
  ResultImpl ua(Sense({0x00, 0, 0x06}), Common::Error());
  EXPECT_FALSE(ua.IsUnitAttention());  // needs sense
}

TEST(ScsiResult, EraseProgress) {
  struct Case {
    int key, hi, lo;
    bool erasing;
    float progress;
  };
  // 0x4000 gives 25 and 0x8000 gives 50; key 6 is not an erase, so it gives 0; 0xFFFF stays under
  // 100.
  const Case cases[] = {{0, 0x40, 0x00, true, 25.0f}, {2, 0x80, 0x00, true, 50.0f}, {6, 0x40, 0x00, false, 0.0f},
                        {0, 0xFF, 0xFF, true, 65535.0f * 100.0f / 65536.0f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    // Bytes 16-17 take hi and lo, which GetProgress reads; the triple is key c.key with ASC/ASCQ
    // 0x00/0x18.
    ResultImpl r(Sense({0x70, 0, c.key, 0, 0, 0, 0, 0x0A, 0, 0, 0, 0, 0x00, 0x18, 0, 0x80, c.hi, c.lo}), Common::Error());
    EXPECT_EQ(r.IsEraseInProgress(), c.erasing);
    EXPECT_FLOAT_EQ(r.GetProgress(), c.progress);
    EXPECT_LT(r.GetProgress(), 100.0f);
  }
  ResultImpl rewind(Sense({0x70, 0, 0x02, 0, 0, 0, 0, 0x0A, 0, 0, 0, 0, 0x00, 0x1A}), Common::Error());
  EXPECT_TRUE(rewind.IsRewindInProgress());
  // Only an erase reports progress, so a rewind in progress still gives 0.
  EXPECT_EQ(rewind.GetProgress(), 0.0f);
}

TEST(ScsiResult, OtherPredicates) {
  ResultImpl invalid(Sense({0x70, 0, 0x05, 0, 0, 0, 0, 0x0A, 0, 0, 0, 0, 0x24, 0x00}), Common::Error());
  EXPECT_TRUE(invalid.IsInvalidFieldInCdb());
  ResultImpl seq1(Sense({0x70, 0, 0x00, 0, 0, 0, 0, 0x0A, 0, 0, 0, 0, 0x04, 0x19}), Common::Error());
  ResultImpl seq2(Sense({0x70, 0, 0x02, 0, 0, 0, 0, 0x0A, 0, 0, 0, 0, 0x04, 0x8E}), Common::Error());
  // ASCQ 0x19 counts only with key 0, and ASCQ 0x8E only with key 2.
  ResultImpl notSeq(Sense({0x70, 0, 0x02, 0, 0, 0, 0, 0x0A, 0, 0, 0, 0, 0x04, 0x19}), Common::Error());
  EXPECT_TRUE(seq1.IsOperatingInSequentialMode());
  EXPECT_TRUE(seq2.IsOperatingInSequentialMode());
  EXPECT_FALSE(notSeq.IsOperatingInSequentialMode());
}

TEST(ScsiResult, IncompatibleMediumGroup) {
  // 0x03, 0x13 and 0x07 are outside the incompatible-medium list, so they give the general
  // operation-failed code.
  const std::pair<int, Common::ErrorCode> cases[] = {{0x00, kErrorIncompatibleMedium}, {0x01, kErrorIncompatibleMedium},
                                                     {0x12, kErrorIncompatibleMedium}, {0x0C, kErrorIncompatibleMedium},
                                                     {0x03, kErrorOperationFailed},    {0x13, kErrorOperationFailed},
                                                     {0x07, kErrorOperationFailed}};
  for (auto [ascq, code] : cases) {
    SCOPED_TRACE(ascq);
    auto r = MakeError(kTest.At("T", 1), Sense({0x70, 0, 0x02, 0, 0, 0, 0, 0x0A, 0, 0, 0, 0, 0x30, ascq}), u"x");
    EXPECT_EQ(r->GetError().GetHead()->reason->code, code);
  }
}

TEST(ConvertSenseData, DescriptorAndFixedFormats) {
  struct Case {
    const char* name;
    CommandBuffer raw;
    SENSE_DATA expected;
  };
  // Byte 0 0x72 with 0x80 in the information descriptor gives 0xF2; its field ends in 0x12 0x34,
  // which lands in bytes 5-6.
  const Case cases[] = {
      {"descriptor header only", Raw({0x72, 0x02, 0x04, 0x01, 0, 0, 0, 0}, 8),
       Sense({0x72, 0, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x04, 0x01})},
      {"information descriptor", Raw({0x72, 0x03, 0x11, 0x00, 0, 0, 0, 12, 0x00, 0x0A, 0x80, 0, 0, 0, 0, 0, 0, 0, 0x12, 0x34}, 20),
       Sense({0xF2, 0, 0x03, 0, 0, 0x12, 0x34, 12, 0, 0, 0, 0, 0x11, 0x00})},
      {"length beyond what was returned",
       Raw({0x72, 0x03, 0x11, 0x00, 0, 0, 0, 40, 0x00, 0x0A, 0x80, 0, 0, 0, 0, 0, 0, 0, 0x12, 0x34, 0x02, 0x06, 0, 0, 0x80, 1, 2}, 20),
       Sense({0xF2, 0, 0x03, 0, 0, 0x12, 0x34, 40, 0, 0, 0, 0, 0x11, 0x00})},
      {"all descriptor kinds",
       Raw({0x73, 0x00, 0x00, 0x18, 0, 0, 0, 36,
            0x01, 0x0A, 0, 0, 0, 0, 0, 0, 0xA, 0xB, 0xC, 0xD,   // command-specific
            0x02, 0x06, 0, 0, 0x80, 0x40, 0x00, 0,              // sense key specific
            0x03, 0x02, 0, 0x77,                                // field replaceable unit
            0x04, 0x02, 0, 0xE0,                                // stream: FM, EOM, ILI
            0x09, 0x02, 1, 2},                                  // unknown, skipped
           44),
       Sense({0x73, 0, 0xE0, 0, 0, 0, 0, 36, 0xA, 0xB, 0xC, 0xD, 0x00, 0x18, 0x77, 0x80, 0x40, 0x00})},
      {"stream descriptor cut off stops the walk", Raw({0x72, 0x05, 0x24, 0x00, 0, 0, 0, 6, 0x09, 0x02, 0, 0, 0x04, 0x02}, 14),
       Sense({0x72, 0, 0x05, 0, 0, 0, 0, 6, 0, 0, 0, 0, 0x24, 0x00})},
      {"fixed, long buffer", Raw({0x70, 0, 0x06, 1, 2, 3, 4, 0x0A, 5, 6, 7, 8, 0x28, 0x00, 9, 10, 11, 12, 0xEE}, 252),
       Sense({0x70, 0, 0x06, 1, 2, 3, 4, 0x0A, 5, 6, 7, 8, 0x28, 0x00, 9, 10, 11, 12})},
      {"fixed, five bytes", Raw({0x70, 1, 2, 3, 4, 5, 6, 7}, 5), Sense({0x70, 1, 2, 3, 4})},
      {"nothing", Raw({}, 0), Sense({})},
      {"short descriptor is copied as is", Raw({0x72, 1, 2, 3, 4, 5, 6}, 7), Sense({0x72, 1, 2, 3, 4, 5, 6})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SENSE_DATA got = ConvertSenseData(c.raw);
    EXPECT_EQ(std::vector<int>(got.bytes, got.bytes + 18), std::vector<int>(c.expected.bytes, c.expected.bytes + 18));
  }
  // Descriptor-format sense converted this way feeds the predicates that read fixed byte
  // positions.
  ResultImpl r(ConvertSenseData(Raw({0x72, 0x02, 0x04, 0x01, 0, 0, 0, 0}, 8)), Common::Error());
  EXPECT_TRUE(r.IsBecomingReady());
}

TEST(EncodeBase64, Forms) {
  const std::uint8_t abc[] = {0x61, 0x62, 0x63, 0x64, 0xFF};
  EXPECT_EQ(EncodeBase64(abc, 3), "YWJj");
  EXPECT_EQ(EncodeBase64(abc, 1), "YQ==");
  EXPECT_EQ(EncodeBase64(abc, 2), "YWI=");
  // Five bytes give one full group and a two-byte remainder with a single '='.
  EXPECT_EQ(EncodeBase64(abc, 5), "YWJjZP8=");
  EXPECT_EQ(EncodeBase64(abc, 0), "");
}

}  // namespace
}  // namespace Scsi
