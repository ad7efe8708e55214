// Slots and media against the virtual tape library.

#include "tarnveld/rsm/mtx/impl/slot_impl.h"

#include <gtest/gtest.h>

#include <functional>

#include "tarnveld/rsm/mtx/impl/vtl_test_fixture.h"
#include "tarnveld/rsm/mtx/include/errors.h"

namespace Mtx::Testing {
namespace {

// The code of the error the call throws, 0 when it returns.
Common::ErrorCode CodeOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const Common::Error& error) {
    return error.GetCode();
  }
  return 0;
}

class SlotTest : public VtlTest {
 protected:
  std::shared_ptr<ConfigurableOperations> Operations(const OperationsConfiguration& c = {}) {
    return CreateConfigurableOperations(c);
  }
  // The READ ELEMENT STATUS commands sent to the changer since the last clear.
  static std::vector<Bytes> ElementReads() {
    std::vector<Bytes> out;
    for (const Sent& s : SentTo(kChangerNode))
      if (s.cdb.at(0) == 0xB8) out.push_back(s.cdb);
    return out;
  }
};

TEST_F(SlotTest, EveryQuestionReadsTheOneElementAfresh) {
  auto slot = CreateSlot(changer_, 0x1000, Operations());
  EXPECT_EQ(slot->GetIndex(), 0x1000u);
  EXPECT_TRUE(ElementReads().empty());  // GetIndex reads nothing

  EXPECT_TRUE(slot->IsFull());
  // A probe for the length of the report, then the report: start 0x1000, one element, CURDATA.
  std::vector<Bytes> reads = ElementReads();
  ASSERT_EQ(reads.size(), 2u);
  for (const Bytes& cdb : reads) {
    EXPECT_EQ(cdb[2] << 8 | cdb[3], 0x1000);
    EXPECT_EQ(cdb[4] << 8 | cdb[5], 1);
    EXPECT_EQ(cdb[6], 0x02);  // CURDATA, no DVCID
  }

  // An operator takes the cartridge out: the same object now answers empty.
  vtl::RemoveCartridge("VOL001L6");
  Clear();
  EXPECT_FALSE(slot->IsFull());
  EXPECT_EQ(ElementReads().size(), 2u);
}

TEST_F(SlotTest, FullEmptyAndCleaningSlots) {
  auto ops = Operations();
  struct Case {
    std::uint32_t address;
    bool full;
    MediaType type;
    const char* barcode;  // nullptr: GetMedia raises "The slot is empty."
  };
  const Case cases[] = {
      {0x1000, true, MediaType::Data, "VOL001L6"},
      {0x1005, false, MediaType::Unspecified, nullptr},
      {0x100B, true, MediaType::Cleaning, "CLN001L1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    auto slot = CreateSlot(changer_, c.address, ops);
    EXPECT_EQ(slot->IsFull(), c.full);
    EXPECT_EQ(slot->GetMediaType(), c.type);
    if (c.barcode) {
      // The library pads the tag with blanks to 32 bytes; the bar code comes without them.
      EXPECT_EQ(slot->GetMedia()->GetBarcode(), c.barcode);
    } else {
      try {
        slot->GetMedia();
        ADD_FAILURE() << "an empty slot gave a medium";
      } catch (const Common::Error& error) {
        EXPECT_EQ(error.GetCode(), kErrorSlotEmpty);
        EXPECT_EQ(Common::Utf16ToUtf8(error.GetText()), "The slot is empty.");
        EXPECT_EQ(error.GetHead()->location.line, 119u);
        EXPECT_STREQ(error.GetHead()->location.path, "tarnveld/rsm/mtx/impl/slot_impl");
      }
    }
  }
}

TEST_F(SlotTest, TheThreeKindsShareTheirAnswers) {
  auto ops = Operations();
  // Import/export element 0x10 holds VOL006L6; drive element 0x100 is empty.
  auto import = CreateImportSlot(changer_, 0x10, ops);
  EXPECT_TRUE(import->IsFull());
  EXPECT_EQ(import->GetMedia()->GetBarcode(), "VOL006L6");
  auto drive = CreateDriveSlot(changer_, 0x100, ops);
  EXPECT_FALSE(drive->IsFull());
  struct Case {
    std::function<void()> call;
    std::uint32_t line;
  };
  for (const Case& c : {Case{[&] { drive->GetMedia(); }, 201}, Case{[&] {
                                                                      vtl::RemoveCartridge("VOL006L6");
                                                                      import->GetMedia();
                                                                    },
                                                                    296}}) {
    SCOPED_TRACE(c.line);
    try {
      c.call();
      ADD_FAILURE() << "no error";
    } catch (const Common::Error& error) {
      EXPECT_EQ(error.GetCode(), kErrorSlotEmpty);
      EXPECT_EQ(error.GetHead()->location.line, c.line);
    }
  }
}

TEST_F(SlotTest, DriveIdentityFromTheElement) {
  auto drive = CreateDriveSlot(changer_, 0x101, Operations());
  const DeviceInfo info = drive->GetDriveInfo();
  EXPECT_EQ(info.Vendor, "VIRTUAL");
  EXPECT_EQ(info.Product, "ULTRIUM-6");
  EXPECT_EQ(info.SerialNumber, "VDRV000002");
  EXPECT_EQ(info.Revision, "");
  // Read with device identifiers.
  std::vector<Bytes> reads = ElementReads();
  ASSERT_FALSE(reads.empty());
  EXPECT_EQ(reads.back()[6], 0x03);
}

TEST_F(SlotTest, MediaIsASnapshot) {
  auto slot = CreateSlot(changer_, 0x1000, Operations());
  auto before = slot->GetMedia();
  vtl::RemoveCartridge("VOL001L6");
  vtl::PlaceCartridge(0, 0x1000, "VOL002L6");
  auto after = slot->GetMedia();
  EXPECT_EQ(before->GetBarcode(), "VOL001L6");
  EXPECT_EQ(after->GetBarcode(), "VOL002L6");
}

TEST_F(SlotTest, AllElementsVariantFindsItsAddressInTheFullList) {
  OperationsConfiguration c;
  c.get_element_status.all_elements = true;
  auto ops = Operations(c);
  auto slot = CreateSlot(changer_, 0x1001, ops);
  EXPECT_EQ(slot->GetMedia()->GetBarcode(), "VOL002L6");
  // The whole library was asked for: start 0, 0xFFFF elements.
  const Bytes cdb = ElementReads().back();
  EXPECT_EQ(cdb[2] << 8 | cdb[3], 0);
  EXPECT_EQ(cdb[4] << 8 | cdb[5], 0xFFFF);
  // An address the library does not report, with both variants.
  for (const auto& operations : {ops, Operations()}) {
    auto missing = CreateSlot(changer_, 0x2000, operations);
    try {
      missing->IsFull();
      ADD_FAILURE() << "an unreported element was found";
    } catch (const Common::Error& error) {
      EXPECT_EQ(error.GetCode(), kErrorSlotNotFound);
      EXPECT_EQ(Common::Utf16ToUtf8(error.GetText()), "The slot cannot be found.");
      EXPECT_STREQ(error.GetHead()->location.path, "tarnveld/rsm/mtx/impl/helpers");
      EXPECT_EQ(error.GetHead()->location.line, 184u);
    }
  }
}

TEST_F(SlotTest, SenseIsRaisedUnchangedAndNothingIsKept) {
  auto slot = CreateSlot(changer_, 0x1000, Operations());
  vtl::AddFault(R"({"node": "/dev/sg0", "opcode": "0xB8", "sense": [4, 64, 0], "times": 1})");
  EXPECT_EQ(CodeOf([&] { slot->IsFull(); }), Scsi::kErrorCommandFinished);
  // The fault is used up: the next question reads again and succeeds.
  EXPECT_TRUE(slot->IsFull());
}

TEST_F(SlotTest, NullDeviceOrOperationsIsRefused) {
  auto ops = Operations();
  struct Case {
    const char* name;
    std::function<void()> create;
    std::uint32_t line;
  };
  const Case cases[] = {
      {"storage, no device", [&] { CreateSlot(nullptr, 1, ops); }, 91},
      {"storage, no operations", [&] { CreateSlot(changer_, 1, nullptr); }, 91},
      {"drive", [&] { CreateDriveSlot(nullptr, 1, ops); }, 176},
      {"import/export", [&] { CreateImportSlot(changer_, 1, nullptr); }, 271},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.create();
      ADD_FAILURE() << "created";
    } catch (const Common::Error& error) {
      EXPECT_EQ(error.GetCode(), kErrorInvalidArgument);
      EXPECT_EQ(error.GetHead()->location.line, c.line);
    }
  }
}

}  // namespace
}  // namespace Mtx::Testing
