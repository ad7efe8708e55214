#pragma once
// A tape library (SCSI medium changer): its slot lists, inventory, moves, exchanges, opening an
// import/export slot for the operator, and its capabilities. Results with sense data are thrown
// as the result's error unchanged, except where said.

#include <cstdint>
#include <list>
#include <memory>

#include "tarnveld/rsm/mtx/include/changer_capabilities.h"
#include "tarnveld/rsm/mtx/include/configurable_operations.h"
#include "tarnveld/rsm/mtx/include/device.h"
#include "tarnveld/rsm/mtx/include/slot.h"

namespace Mtx {

class Changer : public Device {
 public:
  // Each list is emptied, then filled with one object per element address of its kind, in
  // ascending order. The element address assignment is read once per changer object.
  virtual void GetSlots(std::list<std::shared_ptr<Slot>>& slots) = 0;
  virtual void GetDriveSlots(std::list<std::shared_ptr<DriveSlot>>& slots) = 0;
  virtual void GetImportSlots(std::list<std::shared_ptr<ImportSlot>>& slots) = 0;
  virtual void GetTransports(std::list<std::shared_ptr<Transport>>& transports) = 0;
  // "Index" is the library's own element address; outside the kind's range: 0x1FB0003.
  virtual std::shared_ptr<Slot> GetSlotByIndex(std::uint32_t address) = 0;
  virtual std::shared_ptr<DriveSlot> GetDriveSlotByIndex(std::uint32_t address) = 0;
  virtual std::shared_ptr<ImportSlot> GetImportSlotByIndex(std::uint32_t address) = 0;
  // With bar-code scanning, and once more without it when that fails.
  virtual void Inventory() = 0;
  virtual void MoveMedia(std::uint32_t source, std::uint32_t destination) = 0;
  // The medium at `source` goes to `first_destination`, the one there to `second_destination`.
  virtual void ExchangeMedia(std::uint32_t source, std::uint32_t second_destination,
                             std::uint32_t first_destination) = 0;
  // Opens the import/export element for the operator; 0x1FB0009 when the library lists its
  // commands without the one that opens it.
  virtual void EjectMedia(ImportSlot& slot) = 0;
  // Read once; a failed read is thrown and read again next time.
  virtual std::shared_ptr<ChangerCapabilities> GetCapabilities() = 0;
  // Read once, never thrown: a library without the page gets an object that is not available.
  virtual std::shared_ptr<ExtendedChangerCapabilities> GetExtendedCapabilities() = 0;
};

}  // namespace Mtx

// Throws 0x1FB0001 for a null device or operations object.
std::unique_ptr<Mtx::Changer> CreateChanger(const std::shared_ptr<Scsi::Device>& device,
                                            const std::shared_ptr<Mtx::ConfigurableOperations>& operations);
