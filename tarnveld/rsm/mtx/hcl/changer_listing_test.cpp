// The lines of one slot for every medium type code, including codes no library element can
// carry (the code field has three bits), which a fake slot reports.
#include "tarnveld/rsm/mtx/hcl/changer_listing.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tarnveld/rsm/mtx/hcl/section_steps.h"
#include "tarnveld/rsm/mtx/hcl/tee_test_support.h"

namespace Hcl {
namespace {

// Media whose GetBarcode returns the text it was built with.
class FakeMedia : public Mtx::Media {
 public:
  explicit FakeMedia(std::string barcode) : barcode_(std::move(barcode)) {}
  std::string GetBarcode() const override { return barcode_; }

 private:
  std::string barcode_;
};

// Drive slot whose answers are fixed at construction: fullness, the raw medium type code (cast
// without a check, so codes past the named ones reach MediaTypeName), barcode and drive serial.
// The index is always 7, which is why every expected line reads "Slot 7".
class FakeDriveSlot : public Mtx::DriveSlot {
 public:
  FakeDriveSlot(bool full, std::uint32_t type, std::string barcode, std::string serial)
      : full_(full), type_(type), barcode_(std::move(barcode)), serial_(std::move(serial)) {}
  bool IsFull() override { return full_; }
  Mtx::MediaType GetMediaType() override { return static_cast<Mtx::MediaType>(type_); }
  std::shared_ptr<Mtx::Media> GetMedia() override { return std::make_shared<FakeMedia>(barcode_); }
  std::uint32_t GetIndex() const override { return 7; }
  // Only the fourth field, the serial, varies; PrintDriveSlot prints nothing else of this info.
  Mtx::DeviceInfo GetDriveInfo() override { return {"VENDOR", "PRODUCT", "", serial_}; }

 private:
  bool full_;
  std::uint32_t type_;
  std::string barcode_;
  std::string serial_;
};

using ChangerListingTest = Testing::TeeFixture;

TEST_F(ChangerListingTest, SlotLinesNameTheMediumTypeAndWarnWhereTheLibraryDoesNotTellIt) {
  const std::string warning =
      "[ WARN   ]       Changer does not return the media type. Issues may occur with distinguishing WORM and "
      "cleaning tapes from data tapes.\n";
  // Codes 6 and 7 expect "unknown" with the warning, and 8 and 9 expect "unknown" without it,
  // matching PrintSlot's check of exactly 0, 6 and 7.
  const struct {
    std::uint32_t type;
    const char* name;
    bool warns;
  } cases[] = {{0, "unspecified", true}, {1, "data", false},     {2, "cleaning", false}, {3, "diagnostic", false},
               {4, "WORM", false},       {5, "microcode", false}, {6, "unknown", true},   {7, "unknown", true},
               {8, "unknown", false},    {9, "unknown", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    FakeDriveSlot slot(true, c.type, "TAPE01", "SER1");
    // Captured() keeps growing across iterations, so the offset taken before printing limits each
    // comparison to this case's lines.
    const std::size_t start = Captured().size();
    PrintSlot(slot);
    EXPECT_EQ(Captured().substr(start), std::string("[ INFO   ]     Slot 7\n"
                                                    "[ INFO   ]       Barcode: 'TAPE01'\n"
                                                    "[ INFO   ]       Media type: '") +
                                            c.name + "'\n" + (c.warns ? warning : ""));
  }
}

TEST_F(ChangerListingTest, DriveSlotLinesAddTheDriveSerialNumberOfAFullSlot) {
  const struct {
    const char* what;
    bool full;
    const char* serial;
    const char* expected;
  } cases[] = {
      {"empty", false, "SER1", "[ INFO   ]     Slot 7: empty\n"},
      {"full", true, "SER1",
       "[ INFO   ]     Slot 7\n[ INFO   ]       Barcode: ''\n[ INFO   ]       Media type: 'data'\n"
       "[ INFO   ]     Assigned with tape drive: 'SER1'\n"},
      {"full, no serial", true, "",
       "[ INFO   ]     Slot 7\n[ INFO   ]       Barcode: ''\n[ INFO   ]       Media type: 'data'\n"
       "[ INFO   ]     Assigned with tape drive: ''\n[ WARN   ]     Serial number at drive slot is empty.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Type 1 keeps the medium-type warning out of the expected text, and the empty barcode prints
    // as ''. In the empty case the serial is given but never printed, because PrintDriveSlot
    // returns after PrintSlot's one line.
    FakeDriveSlot slot(c.full, 1, "", c.serial);
    const std::size_t start = Captured().size();
    PrintDriveSlot(slot);
    EXPECT_EQ(Captured().substr(start), c.expected);
  }
}

}  // namespace
}  // namespace Hcl
