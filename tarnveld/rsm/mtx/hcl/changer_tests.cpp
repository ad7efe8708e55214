/*
 * Runs two library test sections through RunSection: one prints the storage, import/export and
 * drive slots, the other moves a tape out of the library. The eject takes the first empty import
 * slot and the first full storage slot, moves the tape between them, checks both slots, then
 * ejects it through the import slot. A failed move or a missing tape in the import slot is
 * reported through Attempt, and any tape not in either slot is named before the section returns. A
 * failed eject throws and ends the section.
 */
#include "tarnveld/rsm/mtx/hcl/changer_tests.h"

#include <ostream>

#include "tarnveld/rsm/mtx/hcl/changer_listing.h"
#include "tarnveld/rsm/mtx/hcl/moved_tapes.h"
#include "tarnveld/rsm/mtx/hcl/section_steps.h"

namespace Hcl {

namespace {

// The error's text alone; `endLine` adds a line end after it (the handler's own line end then
// leaves an empty line).
FatalError FailWithText(const Common::Error& error, bool endLine) {
  FatalError fatal;
  fatal << error;
  if (endLine) fatal << std::endl;
  return fatal;
}

}  // namespace

void TestInventory(const TestRunner&, const std::string& name, const std::shared_ptr<Mtx::Changer>& changer) {
  RunSection(name, "Inventory", false, [&] {
    PrintStorageSlots(*changer);
    PrintImportSlots(*changer);
    PrintDriveSlots(*changer);
  });
}

void TestChangerEject(const TestRunner&, const std::string& name, const std::shared_ptr<Mtx::Changer>& changer) {
  RunSection(name, "Ejecting from changer.", true, [&] {
    std::shared_ptr<Mtx::ImportSlot> importSlot;
    // The first import slot without a tape in enumeration order is used; later empty ones are
    // ignored.
    for (const auto& slot : GetImportSlots(*changer)) {
      if (!slot->IsFull()) {
        importSlot = slot;
        break;
      }
    }
    if (!importSlot) throw Fail("Cannot find an import slot without tape.");
    std::shared_ptr<Mtx::Slot> storageSlot;
    for (const auto& slot : GetStorageSlots(*changer)) {
      if (slot->IsFull()) {
        storageSlot = slot;
        break;
      }
    }
    if (!storageSlot) throw Fail("Cannot find a storage slot with a tape.");
    // Both addresses are read before the move, since MoveMedia takes element indices rather than
    // slot objects.
    const std::uint32_t from = storageSlot->GetIndex();
    const std::uint32_t to = importSlot->GetIndex();
    Info(CurrentSection) << "Moving tape from storage slot '" << from << "' to import slot '" << to << "'."
                         << std::endl;
    // The tape stays in the import slot; one the library reports in neither slot is named.
    MovedTapes tapes(*changer);
    // Guarded leaves the move's error in LastError instead of throwing, so the checks below still
    // run and MovedTapes can still name a misplaced tape.
    tapes.Move(storageSlot, importSlot, [&] { Guarded([&] { changer->MoveMedia(from, to); }); });
    if (LastError.Failed()) {
      const Common::Error moveError = LastError;
      // Attempt reports the failure without leaving the section, so the tape can be named before
      // returning.
      Attempt([&] { throw FailWithText(moveError, true); });
      tapes.NameUnlessIn(*storageSlot, *importSlot);
      return;
    }
    // A storage slot still reported full only warns; the test goes on when the import slot now has
    // a tape.
    if (storageSlot->IsFull()) {
      Warn(CurrentSection) << "After moving the tape to the import slot, the storage slot still has this tape."
                           << std::endl;
    }
    if (!importSlot->IsFull()) {
      Attempt([] { throw Fail("After moving the tape to the import slot, the import slot does not have this tape."); });
      tapes.NameUnlessIn(*storageSlot, *importSlot);
      return;
    }
    Info(CurrentSection) << "Ejecting tape from changer." << std::endl;
    Guarded([&] { changer->EjectMedia(*importSlot); });
    // No line end is added here, unlike the move failure.
    if (LastError.Failed()) throw FailWithText(LastError, false);
    if (importSlot->IsFull()) {
      Warn(CurrentSection) << "After ejecting the tape from the import slot, this tape is still in the slot."
                           << std::endl;
    }
  });
}

}  // namespace Hcl
