#pragma once
// Slot objects over one element address of a changer; each shares the changer's device and
// operations, so it outlives the changer object. Null device or operations: 0x1FB0001.

#include <cstdint>
#include <memory>

#include "tarnveld/rsm/mtx/include/configurable_operations.h"
#include "tarnveld/rsm/mtx/include/slot.h"

std::unique_ptr<Mtx::Slot> CreateSlot(const std::shared_ptr<Scsi::Device>& device, std::uint32_t address,
                                      const std::shared_ptr<Mtx::ConfigurableOperations>& operations);
std::unique_ptr<Mtx::DriveSlot> CreateDriveSlot(const std::shared_ptr<Scsi::Device>& device, std::uint32_t address,
                                                const std::shared_ptr<Mtx::ConfigurableOperations>& operations);
std::unique_ptr<Mtx::ImportSlot> CreateImportSlot(const std::shared_ptr<Scsi::Device>& device, std::uint32_t address,
                                                  const std::shared_ptr<Mtx::ConfigurableOperations>& operations);
std::unique_ptr<Mtx::Transport> CreateTransport(const std::shared_ptr<Scsi::Device>& device, std::uint32_t address,
                                               const std::shared_ptr<Mtx::ConfigurableOperations>& operations);
