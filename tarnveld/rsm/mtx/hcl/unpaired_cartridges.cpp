/*
 * Finds the cartridges in library drive slots that no drive of the run is paired with, and tells a
 * drive tested on its own why its cartridge is spared. WhySpared calls ReadSlots once, on the
 * first drive asked about, and caches the suspects for later drives. It then compares the drive's
 * barcode with the suspects' labels and builds its message from Describe.
 */
#include "tarnveld/rsm/mtx/hcl/unpaired_cartridges.h"

#include <list>
#include <utility>

#include "core/common/error.h"
#include "tarnveld/rsm/mtx/hcl/cartridge_kind.h"
#include "tarnveld/rsm/mtx/hcl/changer_listing.h"
#include "tarnveld/rsm/mtx/hcl/drive_in_slot.h"
#include "tarnveld/rsm/mtx/hcl/log_stream.h"
#include "tarnveld/rsm/mtx/hcl/medium_memory.h"
#include "tarnveld/rsm/mtx/hcl/tape_labels.h"
#include "tarnveld/rsm/scsi/include/may_pass.h"

namespace Hcl {

namespace {

std::string Quoted(const std::string& text) { return "'" + EscapeDeviceText(text) + "'"; }

}  // namespace

UnpairedCartridges::UnpairedCartridges(std::vector<UnpairedDriveSlots> libraries)
    : libraries_(std::move(libraries)) {}

void UnpairedCartridges::ReadSlots() {
  std::vector<Suspect> suspects;
  for (UnpairedDriveSlots& library : libraries_) {
    // A library's slot list is asked for only while it is unread; once read, it is kept in
    // library.slots.
    if (library.unread) {
      std::list<std::shared_ptr<Mtx::DriveSlot>> slots;
      try {
        Scsi::AskOnceMore([&] { library.changer->GetDriveSlots(slots); });
      } catch (const Common::Error&) {
        // If listing fails, one anySlot suspect stands for every drive slot of the library, and
        // the library stays unread.
        Suspect anySlot;
        anySlot.library = library.library;
        anySlot.unread = anySlot.anySlot = true;
        suspects.push_back(std::move(anySlot));
        continue;
      }
      library.slots.assign(slots.begin(), slots.end());
      library.unread = false;
    }
    for (const auto& slot : library.slots) {
      Suspect suspect;
      suspect.library = library.library;
      suspect.address = slot->GetIndex();
      try {
        const SlotReport report = ReadDriveSlot(*slot);
        // Empty slots and kinds that are not spared are no suspects. A full slot whose label was
        // not read is kept as unread.
        if (!report.full || !IsSparedKind(report.type)) continue;
        suspect.kind = report.type;
        suspect.label = report.label;
        suspect.unread = !report.labelRead;
      } catch (const Common::Error&) {
        suspect.unread = true;
      }
      suspects.push_back(std::move(suspect));
    }
  }
  // Assigned only at the end, so an error other than Common::Error leaves suspects_ unset and the
  // next call reads again.
  suspects_ = std::move(suspects);
}

// For example, an unread suspect at address 3 gives "drive slot '3' of the library 'L', whose
// status cannot be read".
std::string UnpairedCartridges::Describe(const Suspect& suspect) {
  const std::string library = "the library " + Quoted(suspect.library);
  if (suspect.anySlot) return "a drive slot of " + library + ", whose drive slots cannot be read";
  const std::string slot = "drive slot '" + std::to_string(suspect.address) + "' of " + library;
  if (suspect.unread) return slot + ", whose status cannot be read";
  const std::string kind = MediaTypeName(suspect.kind);
  if (suspect.label.empty()) return slot + ", which holds a " + kind + " cartridge without a volume tag";
  return slot + ", which holds the " + kind + " cartridge " + Quoted(suspect.label);
}

std::string UnpairedCartridges::WhySpared(Mtx::Drive& drive) {
  if (libraries_.empty()) return {};
  if (!suspects_) ReadSlots();
  if (suspects_->empty()) return {};
  // A barcode that cannot be read tells the drive's cartridge apart from none of them.
  Scsi::SENSE_DATA sense;
  const std::string barcode = ReadMediumMemory(drive, &sense).barcode;
  const bool barcodeRead = !Unpadded(barcode).empty();
  // No barcode, and the sense says no cartridge is loaded, so there is nothing to spare.
  if (!barcodeRead && NoCartridge(sense)) return {};
  if (barcodeRead) {
    for (const Suspect& suspect : *suspects_) {
      if (!suspect.unread && SameTape(suspect.label, barcode)) return Hcl::WhySpared(suspect.kind);
    }
  }
  std::string places;
  std::size_t count = 0;
  bool noBarcode = false, noLabel = false, unread = false;
  // A labelled suspect is ruled out only when a barcode was read and did not match it above. Every
  // other suspect is listed.
  for (const Suspect& suspect : *suspects_) {
    if (suspect.unread) {
      unread = true;
    } else if (suspect.label.empty()) {
      noLabel = true;
    } else if (!barcodeRead) {
      noBarcode = true;
    } else {
      continue;  // told apart by its volume tag
    }
    places += (places.empty() ? "" : " or in ") + Describe(suspect);
    ++count;
  }
  if (places.empty()) return {};
  std::string reasons;
  const auto reason = [&reasons](bool applies, const char* text) {
    if (applies) reasons += (reasons.empty() ? "" : ", and ") + std::string(text);
  };
  reason(noBarcode, "the drive's medium memory gives no barcode to compare with");
  reason(noLabel, "a cartridge without a volume tag cannot be compared");
  reason(unread, "what the library holds there is not known");
  // With one unread suspect, this reads "...paired with that drive slot, and what the library
  // holds there is not known."
  return "The drive may be the one in " + places + ": no drive of this run is paired with " +
         (count == 1 ? "that drive slot" : "those drive slots") + ", and " + reasons +
         ". Its cartridge is not erased or written to.";
}

}  // namespace Hcl
