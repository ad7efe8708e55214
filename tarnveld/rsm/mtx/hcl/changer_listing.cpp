/*
 * Prints a tape library's identity and its slot inventory into the running section's log. The
 * three Get*Slots helpers turn the changer's out-parameter listing calls into returned lists. The
 * Print*Slots listings walk those lists and hand each element to PrintSlot, or to PrintDriveSlot,
 * which calls PrintSlot and then adds the drive's serial number. Every line goes to Info or Warn
 * of CurrentSection, so these functions must run inside a section's steps, as TestChangerInquiry
 * does through RunSection. Missing storage or drive slots end the listing by throwing Fail;
 * missing import slots only warn.
 */
#include "tarnveld/rsm/mtx/hcl/changer_listing.h"

#include <ostream>

#include "tarnveld/rsm/mtx/hcl/devices.h"
#include "tarnveld/rsm/mtx/hcl/section_steps.h"

namespace Hcl {

// The runner argument is not used; the section body reads the changer's DeviceInfo once and prints
// its four text fields, each passed through DeviceText.
void TestChangerInquiry(const TestRunner&, const std::string& name,
                        const std::shared_ptr<Mtx::Changer>& changer) {
  RunSection(name, "Inquiry", false, [&] {
    const Mtx::DeviceInfo info = changer->GetInfo();
    Info(CurrentSection) << "Vendor:         " << DeviceText(info.Vendor) << std::endl;
    Info(CurrentSection) << "Product:        " << DeviceText(info.Product) << std::endl;
    Info(CurrentSection) << "Version :       " << DeviceText(info.Revision) << std::endl;
    Info(CurrentSection) << "Serial Number: " << DeviceText(info.SerialNumber) << std::endl;
  });
}

// Each of these three fills a new, empty list through the changer's out-parameter call and returns
// it, so callers get the changer's order unchanged and an empty list when the changer reports none
// of that kind.
std::list<std::shared_ptr<Mtx::Slot>> GetStorageSlots(Mtx::Changer& changer) {
  std::list<std::shared_ptr<Mtx::Slot>> slots;
  changer.GetSlots(slots);
  return slots;
}

std::list<std::shared_ptr<Mtx::DriveSlot>> GetDriveSlots(Mtx::Changer& changer) {
  std::list<std::shared_ptr<Mtx::DriveSlot>> slots;
  changer.GetDriveSlots(slots);
  return slots;
}

std::list<std::shared_ptr<Mtx::ImportSlot>> GetImportSlots(Mtx::Changer& changer) {
  std::list<std::shared_ptr<Mtx::ImportSlot>> slots;
  changer.GetImportSlots(slots);
  return slots;
}

// Switches on the raw integer rather than on enumerators, so any value gets a name: 0 to 5 map to
// their own names, and every other value, such as 6, 7 or 9, gives "unknown".
const char* MediaTypeName(Mtx::MediaType type) {
  switch (static_cast<std::uint32_t>(type)) {
    case 0: return "unspecified";
    case 1: return "data";
    case 2: return "cleaning";
    case 3: return "diagnostic";
    case 4: return "WORM";
    case 5: return "microcode";
    default: return "unknown";
  }
}

// An empty slot gets a single line and returns before GetMedia is called. A full slot gets three
// lines; type 6 then prints 'unknown' plus the warning, while 8 prints 'unknown' without it,
// because only 0, 6 and 7 warn.
void PrintSlot(Mtx::Container& slot) {
  if (!slot.IsFull()) {
    Info(CurrentSection) << "    Slot " << slot.GetIndex() << ": empty" << std::endl;
    return;
  }
  Info(CurrentSection) << "    Slot " << slot.GetIndex() << std::endl;
  const std::shared_ptr<Mtx::Media> media = slot.GetMedia();
  Info(CurrentSection) << "      Barcode: '" << DeviceText(media->GetBarcode()) << "'" << std::endl;
  const Mtx::MediaType type = slot.GetMediaType();
  Info(CurrentSection) << "      Media type: '" << MediaTypeName(type) << "'" << std::endl;
  // Unspecified, and the two values after microcode, say that the library does not tell the
  // kind of the tape.
  const std::uint32_t value = static_cast<std::uint32_t>(type);
  if (value == 0 || value == 6 || value == 7) {
    Warn(CurrentSection) << "      Changer does not return the media type. Issues may occur with "
                            "distinguishing WORM and cleaning tapes from data tapes."
                         << std::endl;
  }
}

void PrintDriveSlot(Mtx::DriveSlot& slot) {
  PrintSlot(slot);
  // The early return keeps GetDriveInfo from being asked about an empty slot, whose PrintSlot line
  // already said "empty".
  if (!slot.IsFull()) return;
  const Mtx::DeviceInfo info = slot.GetDriveInfo();
  Info(CurrentSection) << "    Assigned with tape drive: '" << DeviceText(info.SerialNumber) << "'"
                       << std::endl;
  if (info.SerialNumber.empty()) Warn(CurrentSection) << "    Serial number at drive slot is empty." << std::endl;
}

void PrintStorageSlots(Mtx::Changer& changer) {
  const auto slots = GetStorageSlots(changer);
  // Fail is thrown before the heading, so a changer without storage slots prints no "Storage
  // slots:" line; PrintDriveSlots does the same for drive slots.
  if (slots.empty()) throw Fail("Changer has no storage slots. It is not possible to mount tapes.");
  Info(CurrentSection) << "  Storage slots:" << std::endl;
  for (const auto& slot : slots) PrintSlot(*slot);
}

void PrintImportSlots(Mtx::Changer& changer) {
  const auto slots = GetImportSlots(changer);
  if (slots.empty()) {
    Warn(CurrentSection) << "Changer has no import slots." << std::endl;
    return;
  }
  Info(CurrentSection) << "  Import slots:" << std::endl;
  for (const auto& slot : slots) PrintSlot(*slot);
}

void PrintDriveSlots(Mtx::Changer& changer) {
  const auto slots = GetDriveSlots(changer);
  if (slots.empty()) throw Fail("Changer has no drive slots. It is not possible to mount tapes.");
  Info(CurrentSection) << "  Drive slots:" << std::endl;
  for (const auto& slot : slots) PrintDriveSlot(*slot);
}

}  // namespace Hcl
