/*
 * Tests READ BLOCK LIMITS: the fresh CDB and buffer, decoding and printing of hand-made replies up
 * to all ones, and one exchange with a simulated drive whose limits are configured.
 */
#include "tarnveld/rsm/scsi/include/commands/read_block_limits.h"

#include <cstring>

#include "tarnveld/rsm/scsi/impl/commands/vtl_session_test_util.h"

namespace Scsi {
namespace {

// Copies exactly six bytes, so every reply given here must have at least six.
void SetReply(Commands::ReadBlockLimits& c, Bytes reply) { std::memcpy(c.GetData().bytes.data(), reply.data(), 6); }

TEST(ReadBlockLimits, FreshCommand) {
  auto c = CreateReadBlockLimitsCommand();
  EXPECT_EQ(CdbOf(c->GetCdb()), (Bytes{0x05, 0, 0, 0, 0, 0}));
  EXPECT_EQ(c->GetData().length, 6u);
  EXPECT_EQ(c->PrintCdb(),
            "READ_BLOCK_LIMITS:\n  OperationCode: 0x05\n  Reserved[4]: 0x00 0x00 0x00 0x00 \n  Control: 0x00\n");
  // An all-zero buffer decodes to exponent 0, so the granularity is 2^0 = 1.
  BlockLimits limits = c->GetBlockLimits();
  EXPECT_EQ(limits.Granularity, 1u);
  EXPECT_EQ(limits.Minimum, 0u);
  EXPECT_EQ(limits.Maximum, 0u);
}

TEST(ReadBlockLimits, ParsesAndPrintsReplies) {
  struct Case {
    Bytes reply;
    std::uint32_t granularity, minimum, maximum;
    const char* text;
  };
  // Byte 0 of 2 gives granularity 4, and bytes 1 to 3 of 04 00 00 give a maximum of 0x040000 =
  // 262144. All ones give exponent 31, reserved bits 7 and the largest minimum and maximum.
  const Case cases[] = {
      {{0, 0, 0, 0, 0, 1},
       1,
       1,
       0,
       "BLOCK_LIMITS:\n  Granularity: 0x00\n  Reserved: 0x00\n  Minimum: 0x0001\n  Maximum: 0x00000000\n"},
      {{2, 4, 0, 0, 0, 1},
       4,
       1,
       262144,
       "BLOCK_LIMITS:\n  Granularity: 0x02\n  Reserved: 0x00\n  Minimum: 0x0001\n  Maximum: 0x00040000\n"},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
       0x80000000u,
       0xFFFF,
       0xFFFFFF,
       "BLOCK_LIMITS:\n  Granularity: 0x1F\n  Reserved: 0x07\n  Minimum: 0xFFFF\n  Maximum: 0x00FFFFFF\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    auto c = CreateReadBlockLimitsCommand();
    SetReply(*c, k.reply);
    BlockLimits limits = c->GetBlockLimits();
    EXPECT_EQ(limits.Granularity, k.granularity);
    EXPECT_EQ(limits.Minimum, k.minimum);
    EXPECT_EQ(limits.Maximum, k.maximum);
    EXPECT_EQ(c->PrintData(), k.text);
  }
}

class ReadBlockLimitsOnLibrary : public VtlSession {};

TEST_F(ReadBlockLimitsOnLibrary, ReadsTheDriveLimits) {
  // The simulated drive answers with the configured minimum 4 and maximum 524288, which the test
  // then expects back.
  LoadText(R"({"drives": [{"st": 0, "sg": 1, "min_block": 4, "max_block": 524288}], "changers": []})");
  auto c = CreateReadBlockLimitsCommand();
  auto result = c->Execute(*drive_, 30);
  EXPECT_FALSE(result->HasSense());
  BlockLimits limits = c->GetBlockLimits();
  EXPECT_EQ(limits.Minimum, 4u);
  EXPECT_EQ(limits.Maximum, 524288u);
  EXPECT_EQ(limits.Granularity, 1u);
  ASSERT_EQ(Log().size(), 1u);
  EXPECT_EQ(Log()[0].cdb, (Bytes{0x05, 0, 0, 0, 0, 0}));
  // The transfer length equals the six-byte reply size.
  EXPECT_EQ(Log()[0].dxfer_len, 6u);
}

}  // namespace
}  // namespace Scsi
