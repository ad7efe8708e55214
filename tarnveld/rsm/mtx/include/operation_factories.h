/*
 * Declares the builders that turn each per-operation record of the device configuration into the
 * matching operation interface of operations.h, handed out as a shared object. Each record
 * supplies the settings, such as the time-out in seconds, that the operation's SCSI commands are
 * sent with. Only the element status builder takes the whole operations record, since the variants
 * wrapped around it depend on more than one setting.
 */
#pragma once
// One factory per configured device operation; each copies what it needs of its record.

#include <memory>

#include "tarnveld/rsm/common/include/devices_configuration.h"
#include "tarnveld/rsm/mtx/include/operations.h"

// Short or long erase is chosen on each call, not by the record.
std::shared_ptr<Mtx::EraseMediaOperation> CreateEraseMediaOperation(const EraseMediaConfiguration& configuration);
std::shared_ptr<Mtx::ExchangeMediaOperation> CreateExchangeMediaOperation(
    const ExchangeMediaConfiguration& configuration);
// The operation built here appends to the caller's list without clearing it, so a caller wanting
// one read's attributes only must pass an empty list.
std::shared_ptr<Mtx::GetAttributesValuesOperation> CreateGetAttributesValuesOperation(
    const GetAttributesValuesConfiguration& configuration);
std::shared_ptr<Mtx::GetDeviceCapabilitiesExPageOperation> CreateGetDeviceCapabilitiesExPageOperation(
    const GetDeviceCapabilitiesExPageConfiguration& configuration);
std::shared_ptr<Mtx::GetDeviceCapabilitiesPageOperation> CreateGetDeviceCapabilitiesPageOperation(
    const GetDeviceCapabilitiesPageConfiguration& configuration);
std::shared_ptr<Mtx::GetDeviceInquiryDataOperation> CreateGetDeviceInquiryDataOperation(
    const GetDeviceInquiryDataConfiguration& configuration);
std::shared_ptr<Mtx::GetDeviceSerialNumberOperation> CreateGetDeviceSerialNumberOperation(
    const GetDeviceSerialNumberConfiguration& configuration);
// This operation answers with a bare device type number instead of a result, so a failed INQUIRY
// shows only as the value 32.
std::shared_ptr<Mtx::GetDeviceTypeOperation> CreateGetDeviceTypeOperation(
    const GetDeviceTypeConfiguration& configuration);
std::shared_ptr<Mtx::GetElementAssignmentsPageOperation> CreateGetElementAssignmentsPageOperation(
    const GetElementAssignmentsPageConfiguration& configuration);
// The plain element status operation, wrapped by the variants the record switches on
// (curdata overridden, drive identities disabled, all elements read).
std::shared_ptr<Mtx::GetElementStatusOperation> CreateGetElementStatusOperation(
    const OperationsConfiguration& configuration);
std::shared_ptr<Mtx::GetSupportedDensitiesOperation> CreateGetSupportedDensitiesOperation(
    const GetSupportedDensitiesConfiguration& configuration);
std::shared_ptr<Mtx::GetWriteProtectionInfoOperation> CreateGetWriteProtectionInfoOperation(
    const GetWriteProtectionInfoConfiguration& configuration);
// Bar-code scanning is chosen on each call; a changer runs the inventory again without scanning
// when the scanning one fails.
std::shared_ptr<Mtx::InventoryOperation> CreateInventoryOperation(const InventoryConfiguration& configuration);
std::shared_ptr<Mtx::LoadMediaToDriveOperation> CreateLoadMediaToDriveOperation(
    const LoadMediaToDriveConfiguration& configuration);
std::shared_ptr<Mtx::MoveMediaOperation> CreateMoveMediaOperation(const MoveMediaConfiguration& configuration);
// The record's time-out also limits how long the operation waits while the drive reports a rewind
// in progress.
std::shared_ptr<Mtx::RewindMediaOperation> CreateRewindMediaOperation(const RewindMediaConfiguration& configuration);
std::shared_ptr<Mtx::TestUnitReadyOperation> CreateTestUnitReadyOperation(
    const TestUnitReadyConfiguration& configuration);
std::shared_ptr<Mtx::UnloadMediaFromChangerOperation> CreateUnloadMediaFromChangerOperation(
    const UnloadMediaFromChangerConfiguration& configuration);
std::shared_ptr<Mtx::UnloadMediaFromDriveOperation> CreateUnloadMediaFromDriveOperation(
    const UnloadMediaFromDriveConfiguration& configuration);
