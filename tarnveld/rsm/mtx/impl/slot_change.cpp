// The monitor's element comparison and change text.

#include "tarnveld/rsm/mtx/impl/slot_change.h"

#include "core/common/strings.h"

namespace Mtx {

// Compares the texts byte for byte, without trimming, so a tag that differs only in trailing
// blanks counts as changed here even though FormatSlotChange then shows no piece for it.
bool IsSlotChanged(const Scsi::ElementStatus& previous, const Scsi::ElementStatus& current) {
  const Scsi::ElementStatus& a = previous;
  const Scsi::ElementStatus& b = current;
  return a.Type != b.Type || a.Address != b.Address || a.IsFull != b.IsFull || a.IsException != b.IsException ||
         a.IsMediaAccessible != b.IsMediaAccessible || a.IsMediaPlacedByOperator != b.IsMediaPlacedByOperator ||
         a.PrimaryTag != b.PrimaryTag || a.AlternateTag != b.AlternateTag || a.VendorId != b.VendorId ||
         a.ProductId != b.ProductId || a.SerialNumber != b.SerialNumber || a.MediaType != b.MediaType;
}

namespace {

// Appends a piece only when the two shown values differ as text. Callers pass trimmed texts, so a
// difference in padding alone adds nothing, and every piece ends with "'; ".
void AddPiece(std::string& out, const char* label, const std::string& previous, const char* separator,
              const std::string& current) {
  if (previous == current) return;
  out += label;
  out += previous;
  out += separator;
  out += current;
  out += "'; ";
}

// Turns a flag into "1" or "0" so that AddPiece can compare and show it like any other text.
std::string Flag(bool value) { return value ? "1" : "0"; }

}  // namespace

std::string FormatSlotChange(const Scsi::ElementStatus& previous, const Scsi::ElementStatus& current) {
  const Scsi::ElementStatus& a = previous;
  const Scsi::ElementStatus& b = current;
  using Common::Trim;
  // The heading always uses the current address. The address has no piece of its own, so a change
  // of address alone gives only the heading: 4096 to 4097 yields "State of slot 4097 changed: ".
  std::string out = "State of slot " + std::to_string(b.Address) + " changed: ";
  // The labels and their irregular separators are those the log has always shown.
  AddPiece(out, "  IsFull: '", Flag(a.IsFull), "' ->'", Flag(b.IsFull));
  // Numbers go through std::to_string, so Type 0 to 2 prints "  Type: '0' -> '2'; ". Pieces always
  // appear in the order of these calls, and the tests depend on that order.
  AddPiece(out, "  Type: '", std::to_string(a.Type), "' -> '", std::to_string(b.Type));
  AddPiece(out, "  AlternateTag: '", Trim(a.AlternateTag), "' -> '", Trim(b.AlternateTag));
  AddPiece(out, "  PrimaryTag: '", Trim(a.PrimaryTag), "' -> '", Trim(b.PrimaryTag));
  AddPiece(out, "  IsMediaPlacedByOperator: '", Flag(a.IsMediaPlacedByOperator), "' -> '",
           Flag(b.IsMediaPlacedByOperator));
  AddPiece(out, "  IsException: '", Flag(a.IsException), "' -> '", Flag(b.IsException));
  AddPiece(out, "  IsMediaAccessible: '", Flag(a.IsMediaAccessible), "' ->' ", Flag(b.IsMediaAccessible));
  AddPiece(out, "  MediaType: '", std::to_string(a.MediaType), "' -> '", std::to_string(b.MediaType));
  AddPiece(out, "  ProductId: '", Trim(a.ProductId), "'-> '", Trim(b.ProductId));
  AddPiece(out, "  SerialNumber: '", Trim(a.SerialNumber), "' -> '", Trim(b.SerialNumber));
  AddPiece(out, "  VendorId: '", Trim(a.VendorId), "' -> '", Trim(b.VendorId));
  return out;
}

}  // namespace Mtx
