// The monitor's element comparison and change text.

#include "tarnveld/rsm/mtx/impl/slot_change.h"

#include <gtest/gtest.h>

#include <functional>

namespace Mtx {
namespace {

// The baseline is a full, accessible data cartridge at address 4096. Every other field keeps its
// default, so the other texts are empty and the other flags are false.
Scsi::ElementStatus FullStorage() {
  Scsi::ElementStatus e;
  e.Type = 2;
  e.Address = 4096;
  e.IsFull = true;
  e.IsMediaAccessible = true;
  e.PrimaryTag = "VOL001L6";
  e.MediaType = 1;
  return e;
}

// A default state differs in every field that FullStorage sets, as a first report does. The unset
// fields, such as the alternate tag, give no piece.
TEST(SlotChange, FirstSightOfAFullStorageElement) {
  EXPECT_EQ(FormatSlotChange(Scsi::ElementStatus{}, FullStorage()),
            "State of slot 4096 changed:   IsFull: '0' ->'1';   Type: '0' -> '2';   PrimaryTag: '' -> 'VOL001L6'; "
            "  IsMediaAccessible: '0' ->' 1';   MediaType: '0' -> '1'; ");
}

TEST(SlotChange, EachFieldItsPieceInOrder) {
  // Each case changes one field of a fresh copy and states whether IsSlotChanged must notice it
  // and which single piece the text must hold.
  struct Case {
    const char* name;
    std::function<void(Scsi::ElementStatus&)> change;
    bool reported;
    const char* text;  // after "State of slot N changed: "
  };
  const Case cases[] = {
      {"full", [](auto& e) { e.IsFull = false; }, true, "  IsFull: '1' ->'0'; "},
      {"type", [](auto& e) { e.Type = 3; }, true, "  Type: '2' -> '3'; "},
      {"alternate tag", [](auto& e) { e.AlternateTag = "ALT"; }, true, "  AlternateTag: '' -> 'ALT'; "},
      {"primary tag", [](auto& e) { e.PrimaryTag = "VOL002L6"; }, true, "  PrimaryTag: 'VOL001L6' -> 'VOL002L6'; "},
      {"placed by operator", [](auto& e) { e.IsMediaPlacedByOperator = true; }, true,
       "  IsMediaPlacedByOperator: '0' -> '1'; "},
      {"exception", [](auto& e) { e.IsException = true; }, true, "  IsException: '0' -> '1'; "},
      {"accessible", [](auto& e) { e.IsMediaAccessible = false; }, true, "  IsMediaAccessible: '1' ->' 0'; "},
      {"medium type", [](auto& e) { e.MediaType = 2; }, true, "  MediaType: '1' -> '2'; "},
      {"product", [](auto& e) { e.ProductId = "ULTRIUM-6"; }, true, "  ProductId: ''-> 'ULTRIUM-6'; "},
      {"serial", [](auto& e) { e.SerialNumber = "S1"; }, true, "  SerialNumber: '' -> 'S1'; "},
      {"vendor", [](auto& e) { e.VendorId = "VIRTUAL"; }, true, "  VendorId: '' -> 'VIRTUAL'; "},
      // Compared but without a piece of its own.
      {"address", [](auto& e) { e.Address = 4097; }, true, ""},
      // Not compared at all.
      {"export enabled", [](auto& e) { e.IsExportEnabled = true; }, false, ""},
      {"import enabled", [](auto& e) { e.IsImportEnabled = true; }, false, ""},
      {"cmc", [](auto& e) { e.IsCmc = true; }, false, ""},
      {"oir", [](auto& e) { e.IsOir = true; }, false, ""},
  };
  // A fresh copy for each case keeps the changes from piling up, so at most one piece appears.
  // Comparing a state with itself must never count as a change.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Scsi::ElementStatus before = FullStorage();
    Scsi::ElementStatus after = before;
    c.change(after);
    // The cases that are not compared still format to the bare heading, because their shown values
    // are equal.
    EXPECT_EQ(IsSlotChanged(before, after), c.reported);
    EXPECT_FALSE(IsSlotChanged(after, after));
    // The heading uses after.Address, so the address case expects "State of slot 4097 changed: "
    // with nothing after it.
    EXPECT_EQ(FormatSlotChange(before, after),
              "State of slot " + std::to_string(after.Address) + " changed: " + c.text);
  }
}

TEST(SlotChange, TextsShownWithoutPaddingAndNeverAsFormat) {
  Scsi::ElementStatus before = FullStorage();
  Scsi::ElementStatus after = before;
  // The format specifiers must come out literally, and the surrounding blanks must disappear from
  // both the compared and the shown text.
  after.PrimaryTag = "  %s%n%x  ";
  after.VendorId = "VIRTUAL ";
  EXPECT_EQ(FormatSlotChange(before, after),
            "State of slot 4096 changed:   PrimaryTag: 'VOL001L6' -> '%s%n%x';   VendorId: '' -> 'VIRTUAL'; ");
  // Padding alone is no piece.
  after = before;
  // These bytes differ from the baseline, so IsSlotChanged would report a change even though the
  // text below has no piece.
  after.PrimaryTag = "VOL001L6   ";
  EXPECT_EQ(FormatSlotChange(before, after), "State of slot 4096 changed: ");
}

}  // namespace
}  // namespace Mtx
