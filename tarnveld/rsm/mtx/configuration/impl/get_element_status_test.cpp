/*
 * Runs the configured element status read against the virtual library's changer. It checks the
 * READ ELEMENT STATUS blocks each combination of variants sends, the elements returned, and that
 * the caller's list survives sense on either request. Every operation is built through
 * CreateGetElementStatusOperation with a time-out of 77, so every request logged must carry 77.
 */
#include <gtest/gtest.h>

#include "tarnveld/rsm/mtx/impl/vtl_test_fixture.h"
#include "tarnveld/rsm/mtx/include/operation_factories.h"

namespace Mtx::Testing {
namespace {

class GetElementStatusTest : public VtlTest {
 protected:
  static std::shared_ptr<GetElementStatusOperation> Create(bool overrideCurdata, bool disableDriveInfo,
                                                           bool allElements) {
    OperationsConfiguration configuration;
    // Order follows GetElementStatusConfiguration: override_curdata, all_elements, timeout,
    // disable_drive_info; the 77 is the timeout expected on each Sent.
    configuration.get_element_status = {overrideCurdata, allElements, 77, disableDriveInfo};
    return CreateGetElementStatusOperation(configuration);
  }
};

TEST_F(GetElementStatusTest, VariantsRewriteTheRequest) {
  const struct {
    const char* name;
    bool overrideCurdata, disableDriveInfo, allElements;
    std::uint16_t start;
    std::uint32_t count;
    bool dvcid, curdata;
    Bytes cdb;  // probe and main request alike
  } cases[] = {
      {"plain", false, false, false, 0x1000, 4, true, false,
       {0xB8, 0x10, 0x10, 0x00, 0x00, 0x04, 0x01, 0x00, 0x02, 0x10, 0, 0}},
      {"plain, curdata", false, false, false, 0x1000, 4, false, true,
       {0xB8, 0x10, 0x10, 0x00, 0x00, 0x04, 0x02, 0x00, 0x02, 0x10, 0, 0}},
      {"count cut to 16 bits", false, false, false, 0x1000, 0x10002, false, false,
       {0xB8, 0x10, 0x10, 0x00, 0x00, 0x02, 0x00, 0x00, 0x01, 0x0C, 0, 0}},
      {"override curdata", true, false, false, 0x1000, 4, true, true,
       {0xB8, 0x10, 0x10, 0x00, 0x00, 0x04, 0x01, 0x00, 0x02, 0x10, 0, 0}},
      {"drive info disabled", false, true, false, 0x1000, 4, true, true,
       {0xB8, 0x10, 0x10, 0x00, 0x00, 0x04, 0x02, 0x00, 0x02, 0x10, 0, 0}},
      {"all elements", false, false, true, 0x1000, 1, true, true,
       {0xB8, 0x10, 0x00, 0x00, 0xFF, 0xFF, 0x03, 0x81, 0xFF, 0x86, 0, 0}},
      {"all three", true, true, true, 0x1000, 1, true, true,
       {0xB8, 0x10, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x81, 0xFF, 0x86, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from Clear, so SentTo holds only the two requests of that case.
    Clear();
    std::vector<Scsi::ElementStatus> elements;
    Scsi::Result::AutoPtr result = Create(c.overrideCurdata, c.disableDriveInfo, c.allElements)
                                       ->GetElementStatus(*changer_, c.start, c.count, c.dvcid, c.curdata, elements);
    EXPECT_FALSE(result->HasSense());
    // The all-elements cases show start 0x1000 replaced by 0 and the count by 0xFFFF; the other
    // variants differ from plain only in the byte carrying dvcid and curdata, and the 0x10002 case
    // shows the count cut to 2.
    EXPECT_EQ((std::vector<Sent>{{c.cdb, 77}, {c.cdb, 77}}), SentTo(kChangerNode));
  }
}

TEST_F(GetElementStatusTest, ReturnsTheElementsAsked) {
  // Pre-sized to 5, so finding 2 afterwards shows the list is replaced rather than kept or
  // appended to.
  std::vector<Scsi::ElementStatus> elements(5);
  Scsi::Result::AutoPtr result = Create(false, false, false)->GetElementStatus(*changer_, 0x1001, 2, false, true, elements);
  ASSERT_FALSE(result->HasSense());
  ASSERT_EQ(2u, elements.size());
  EXPECT_EQ(0x1001, elements[0].Address);
  EXPECT_TRUE(elements[0].IsFull);
  // The fixture's library holds VOL002L6 at 0x1001; the tag is compared after Common::Trim.
  EXPECT_EQ("VOL002L6", Common::Trim(elements[0].PrimaryTag));
  EXPECT_EQ(0x1002, elements[1].Address);
}

TEST_F(GetElementStatusTest, AllElementsVariantReadsTheWholeLibrary) {
  std::vector<Scsi::ElementStatus> elements;
  // Start 0x1005 and count 1 are overridden, so all 16 elements come back, the one at 0x1005 among
  // them.
  Scsi::Result::AutoPtr result = Create(false, false, true)->GetElementStatus(*changer_, 0x1005, 1, false, true, elements);
  ASSERT_FALSE(result->HasSense());
  EXPECT_EQ(16u, elements.size()) << "transport, 12 slots, 1 import/export slot, 2 drives";
  EXPECT_TRUE(std::any_of(elements.begin(), elements.end(), [](const auto& e) { return e.Address == 0x1005; }));
}

TEST_F(GetElementStatusTest, ProbeWithSenseSendsNothingMore) {
  // 184 is 0xB8, the opcode of READ ELEMENT STATUS, so the first request, the preparation pass,
  // gets sense.
  vtl::AddFault(R"({"opcode": 184, "sense": [5, 36, 0]})");
  std::vector<Scsi::ElementStatus> elements(1);
  // A marker element: it survives only if the list is left alone.
  elements[0].Address = 0xBEEF;
  Scsi::Result::AutoPtr result = Create(false, false, false)->GetElementStatus(*changer_, 0x1000, 1, true, true, elements);
  EXPECT_TRUE(result->HasSense());
  // Only the preparation pass reaches the changer; the main request is never sent.
  EXPECT_EQ(1u, SentTo(kChangerNode).size());
  ASSERT_EQ(1u, elements.size());
  EXPECT_EQ(0xBEEF, elements[0].Address);
}

TEST_F(GetElementStatusTest, MainRequestWithSenseLeavesTheList) {
  // nth 2 puts the sense on the second 0xB8, the main request, after a good preparation pass.
  vtl::AddFault(R"({"opcode": 184, "nth": 2, "sense": [4, 68, 0]})");
  std::vector<Scsi::ElementStatus> elements(1);
  elements[0].Address = 0xBEEF;
  Scsi::Result::AutoPtr result = Create(false, false, false)->GetElementStatus(*changer_, 0x1000, 1, true, true, elements);
  EXPECT_TRUE(result->HasSense());
  // Both requests are sent, yet the list keeps its marker because the elements are copied only
  // after a good main request.
  EXPECT_EQ(2u, SentTo(kChangerNode).size());
  ASSERT_EQ(1u, elements.size());
  EXPECT_EQ(0xBEEF, elements[0].Address);
}

}  // namespace
}  // namespace Mtx::Testing
