/*
 * Lists a changer's elements as flat records and prints them one line each. ListInventory fetches
 * the drive, storage and import/export slots from the changer, and Add turns each group into
 * numbered records. FormatInventory renders those records as text.
 */
#include "tests/mtx/inventory_listing.h"

#include <list>
#include <memory>

namespace {

template <class SlotType>
void Add(std::vector<ListedElement>& out, const std::list<std::shared_ptr<SlotType>>& slots, const char* prefix,
         std::uint32_t firstNumber, bool importExport) {
  std::uint32_t number = firstNumber;
  for (const auto& slot : slots) {
    ListedElement e;
    // The key is the prefix plus a running number, for example D0, D1 for drives and S1, S2 for
    // slots.
    e.key = prefix + std::to_string(number++);
    e.importExport = importExport;
    e.address = slot->GetIndex();
    e.full = slot->IsFull();
    e.mediaType = static_cast<std::uint32_t>(slot->GetMediaType());
    if (e.full) e.barcode = slot->GetMedia()->GetBarcode();
    // This is a compile-time choice, so only drive slots fill in the drive identity.
    if constexpr (std::is_same_v<SlotType, Mtx::DriveSlot>) e.drive = slot->GetDriveInfo();
    out.push_back(std::move(e));
  }
}

}  // namespace

std::vector<ListedElement> ListInventory(Mtx::Changer& changer) {
  std::list<std::shared_ptr<Mtx::DriveSlot>> drives;
  std::list<std::shared_ptr<Mtx::Slot>> slots;
  std::list<std::shared_ptr<Mtx::ImportSlot>> imports;
  changer.GetDriveSlots(drives);
  changer.GetSlots(slots);
  changer.GetImportSlots(imports);
  std::vector<ListedElement> out;
  Add(out, drives, "D", 0, false);
  Add(out, slots, "S", 1, false);
  // Import/export slots continue the storage numbering: with 10 storage slots, the first
  // import/export slot is S11.
  Add(out, imports, "S", static_cast<std::uint32_t>(slots.size()) + 1, true);
  return out;
}

std::string FormatInventory(const std::vector<ListedElement>& elements) {
  std::string out;
  for (const ListedElement& e : elements) {
    out += e.key + (e.importExport ? " IMPORT/EXPORT" : "") + ":" + (e.full ? "Full" : "Empty");
    if (e.full) out += " :VolumeTag=" + e.barcode + " :MediaType=" + std::to_string(e.mediaType);
    // The Drive part is printed only when the vendor or the serial number is non-empty.
    if (!e.drive.Vendor.empty() || !e.drive.SerialNumber.empty())
      out += " :Drive=" + e.drive.Vendor + " " + e.drive.Product + " (" + e.drive.SerialNumber + ")";
    out += "\n";
  }
  return out;
}
