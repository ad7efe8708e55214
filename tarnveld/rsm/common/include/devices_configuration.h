#pragma once
// The device configuration records: how particular tape libraries and tape drives are
// treated (SCSI time-outs and variants of each device operation, per-device switches).
// Plain values; default construction gives the one set of defaults, copies are deep.

#include <cstdint>
#include <vector>

#include "core/common/strings.h"

// Time-outs are in seconds and go unchanged to the SCSI command execution.
struct GetElementStatusConfiguration {
  bool override_curdata = false;
  bool all_elements = false;
  std::uint32_t timeout = 300;
  bool disable_drive_info = false;
  bool operator==(const GetElementStatusConfiguration&) const = default;
};

struct EraseMediaConfiguration {
  bool immediate = true;
  std::int32_t method = 0;
  bool long_mode = true;
  std::uint32_t timeout = 86400;
  bool operator==(const EraseMediaConfiguration&) const = default;
};

struct GetDeviceInquiryDataConfiguration {
  std::uint32_t timeout = 300;
  bool operator==(const GetDeviceInquiryDataConfiguration&) const = default;
};

struct GetDeviceSerialNumberConfiguration {
  std::uint32_t timeout = 300;
  bool operator==(const GetDeviceSerialNumberConfiguration&) const = default;
};

struct LoadMediaToDriveConfiguration {
  std::uint32_t timeout = 300;
  bool operator==(const LoadMediaToDriveConfiguration&) const = default;
};

struct RewindMediaConfiguration {
  bool immediate = true;
  std::uint32_t timeout = 300;
  bool operator==(const RewindMediaConfiguration&) const = default;
};

struct TestUnitReadyConfiguration {
  std::uint32_t timeout = 300;
  bool operator==(const TestUnitReadyConfiguration&) const = default;
};

struct InventoryConfiguration {
  std::uint32_t timeout = 300;
  bool operator==(const InventoryConfiguration&) const = default;
};

struct UnloadMediaFromDriveConfiguration {
  bool is_load = false;
  bool is_reten = false;
  std::uint32_t timeout = 3600;
  bool operator==(const UnloadMediaFromDriveConfiguration&) const = default;
};

struct UnloadMediaFromChangerConfiguration {
  bool is_start = false;
  bool is_load = false;
  std::uint32_t timeout = 3600;
  bool operator==(const UnloadMediaFromChangerConfiguration&) const = default;
};

struct GetElementAssignmentsPageConfiguration {
  std::uint32_t timeout = 300;
  bool operator==(const GetElementAssignmentsPageConfiguration&) const = default;
};

struct GetDeviceCapabilitiesPageConfiguration {
  std::uint32_t timeout = 300;
  bool operator==(const GetDeviceCapabilitiesPageConfiguration&) const = default;
};

struct GetDeviceCapabilitiesExPageConfiguration {
  std::uint32_t timeout = 300;
  bool operator==(const GetDeviceCapabilitiesExPageConfiguration&) const = default;
};

struct GetAttributesValuesConfiguration {
  bool exclude_barcode = false;
  bool exclude_serial = false;
  std::uint32_t timeout = 300;
  std::int32_t buffer_size = 4096;
  bool operator==(const GetAttributesValuesConfiguration&) const = default;
};

struct MoveMediaConfiguration {
  bool immediate = true;
  std::uint32_t timeout = 300;
  bool operator==(const MoveMediaConfiguration&) const = default;
};

struct ExchangeMediaConfiguration {
  std::uint32_t timeout = 300;
  bool operator==(const ExchangeMediaConfiguration&) const = default;
};

struct GetSupportedDensitiesConfiguration {
  std::uint32_t timeout = 300;
  bool operator==(const GetSupportedDensitiesConfiguration&) const = default;
};

struct GetWriteProtectionInfoConfiguration {
  std::uint32_t timeout = 300;
  bool operator==(const GetWriteProtectionInfoConfiguration&) const = default;
};

struct GetDeviceTypeConfiguration {
  std::uint32_t timeout = 300;
  bool operator==(const GetDeviceTypeConfiguration&) const = default;
};

// The parameters of the nineteen configurable device operations.
struct OperationsConfiguration {
  GetElementStatusConfiguration get_element_status;
  EraseMediaConfiguration erase_media;
  GetDeviceInquiryDataConfiguration get_device_inquiry_data;
  GetDeviceSerialNumberConfiguration get_device_serial_number;
  LoadMediaToDriveConfiguration load_media_to_drive;
  RewindMediaConfiguration rewind_media;
  TestUnitReadyConfiguration test_unit_ready;
  InventoryConfiguration inventory;
  UnloadMediaFromDriveConfiguration unload_media_from_drive;
  UnloadMediaFromChangerConfiguration unload_media_from_changer;
  GetElementAssignmentsPageConfiguration get_element_assignments_page;
  GetDeviceCapabilitiesPageConfiguration get_device_capabilities_page;
  GetDeviceCapabilitiesExPageConfiguration get_device_capabilities_ex_page;
  GetAttributesValuesConfiguration get_attributes_values;
  MoveMediaConfiguration move_media;
  ExchangeMediaConfiguration exchange_media;
  GetSupportedDensitiesConfiguration get_supported_densities;
  GetWriteProtectionInfoConfiguration get_write_protection_info;
  GetDeviceTypeConfiguration get_device_type;
  bool operator==(const OperationsConfiguration&) const = default;
};

// How a tape drive runs an operation; the file spells the values "auto", "sync", "async".
enum class AsyncMode : std::uint32_t {
  Auto = 0,
  Sync = 1,
  Async = 2,
};

// The head of a device record: four regular expressions over the device's identity (an
// empty one matches everything) and the operation parameters of the matching devices.
struct DeviceConfiguration {
  String vendor;
  String product;
  String revision;
  String serial;
  String display_name;
  OperationsConfiguration operations;
  bool operator==(const DeviceConfiguration&) const = default;
};

// Links the drive with that serial number to the library's drive element of that index.
struct DriveSlotLink {
  std::uint32_t index = 0;
  String serial;
  bool operator==(const DriveSlotLink&) const = default;
};

// A tape library (medium changer).
struct LibraryConfiguration : DeviceConfiguration {
  std::vector<DriveSlotLink> drive_slots;
  // Eject the tape in the drive before moving it from the drive to a slot.
  bool eject_before_unmount = false;
  // Load the tape into the drive after moving it there from a slot.
  bool inject_before_mount = false;
  bool operator==(const LibraryConfiguration&) const = default;
};

// A tape drive.
struct DriveConfiguration : DeviceConfiguration {
  std::uint32_t default_block_size = 0;
  std::uint32_t read_cache_size = 0;
  std::uint32_t write_cache_size = 0;
  AsyncMode set_position = AsyncMode::Auto;
  AsyncMode rewind = AsyncMode::Auto;
  AsyncMode write_filemarks = AsyncMode::Auto;
  AsyncMode skip_filemarks = AsyncMode::Auto;
  bool operator==(const DriveConfiguration&) const = default;
};

// The whole device configuration.
struct DevicesConfiguration {
  bool scan_scsi_adapters = true;
  // The parameters of every device that no record matches; no element of the file sets it.
  OperationsConfiguration operations;
  std::vector<LibraryConfiguration> libraries;
  std::vector<DriveConfiguration> drives;
  bool operator==(const DevicesConfiguration&) const = default;
};
