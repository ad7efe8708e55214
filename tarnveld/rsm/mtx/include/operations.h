#pragma once
// The nineteen device operations of the changer model. Each sends one SCSI command (or a
// command and a short follow-up) with the time-out the device configuration gives it.
//
// The rule for every operation: the device comes first, then the inputs, then the
// out-parameter; the result of the last command executed is returned. Sense data is never
// thrown: it comes back in the result, and the out-parameter is written only when the result
// has no sense data. Errors of the request itself (a node that cannot be opened, a failed or
// cancelled request) propagate as Common::Error.

#include <cstdint>
#include <string>
#include <vector>

#include "core/common/noncopyable.h"
#include "tarnveld/rsm/scsi/include/commands/inquiry.h"
#include "tarnveld/rsm/scsi/include/commands/mode_sense.h"
#include "tarnveld/rsm/scsi/include/commands/read_attributes.h"
#include "tarnveld/rsm/scsi/include/commands/read_element_status.h"
#include "tarnveld/rsm/scsi/include/commands/report_density_support.h"
#include "tarnveld/rsm/scsi/include/device.h"
#include "tarnveld/rsm/scsi/include/result.h"

namespace Mtx {

// The time-out, in seconds, of every SCSI command an operation executes.
class OperationWithTimeout {
 public:
  explicit OperationWithTimeout(std::uint32_t seconds = 0) : timeout(seconds) {}
  std::uint32_t timeout;
};

class EraseMediaOperation {
 public:
  // short_erase true: LONG 0; false: a long erase.
  virtual Scsi::Result::AutoPtr EraseMedia(Scsi::Device& device, bool short_erase) = 0;
  virtual ~EraseMediaOperation() = default;
};

class ExchangeMediaOperation {
 public:
  // The CDB carries source, first_destination, second_destination in that order.
  virtual Scsi::Result::AutoPtr ExchangeMedia(Scsi::Device& device, std::uint16_t source,
                                              std::uint16_t second_destination, std::uint16_t first_destination) = 0;
  virtual ~ExchangeMediaOperation() = default;
};

class GetAttributesValuesOperation {
 public:
  // Appends to `attributes` while reading (it is not cleared), also when sense data ends it.
  virtual Scsi::Result::AutoPtr GetAttributesValues(Scsi::Device& device, Scsi::MamAttributesList& attributes) = 0;
  virtual ~GetAttributesValuesOperation() = default;
};

class GetDeviceCapabilitiesExPageOperation {
 public:
  virtual Scsi::Result::AutoPtr GetDeviceCapabilitiesExPage(Scsi::Device& device,
                                                            Scsi::DeviceCapabilitiesEx& capabilities) = 0;
  virtual ~GetDeviceCapabilitiesExPageOperation() = default;
};

class GetDeviceCapabilitiesPageOperation {
 public:
  virtual Scsi::Result::AutoPtr GetDeviceCapabilitiesPage(Scsi::Device& device,
                                                          Scsi::DeviceCapabilities& capabilities) = 0;
  virtual ~GetDeviceCapabilitiesPageOperation() = default;
};

class GetDeviceInquiryDataOperation : private Common::NonCopyable {
 public:
  virtual ~GetDeviceInquiryDataOperation() = default;
  virtual Scsi::Result::AutoPtr GetDeviceInquiryData(Scsi::Device& device, Scsi::InquiryInfo& info) = 0;
};

class GetDeviceSerialNumberOperation {
 public:
  // The serial number text of page 0x80 without leading and trailing white space.
  virtual Scsi::Result::AutoPtr GetDeviceSerialNumber(Scsi::Device& device, std::string& serial) = 0;
  virtual ~GetDeviceSerialNumberOperation() = default;
};

class GetDeviceTypeOperation {
 public:
  // The peripheral device type, or 32 when INQUIRY ends with sense data.
  virtual std::uint32_t GetDeviceType(Scsi::Device& device) = 0;
  virtual ~GetDeviceTypeOperation() = default;
};

class GetElementAssignmentsPageOperation {
 public:
  virtual Scsi::Result::AutoPtr GetElementAssignmentsPage(Scsi::Device& device,
                                                          Scsi::ElementAssignments& assignments) = 0;
  virtual ~GetElementAssignmentsPageOperation() = default;
};

class GetElementStatusOperation {
 public:
  // `count` is sent as its low 16 bits.
  virtual Scsi::Result::AutoPtr GetElementStatus(Scsi::Device& device, std::uint16_t start, std::uint32_t count,
                                                 bool dvcid, bool curdata,
                                                 std::vector<Scsi::ElementStatus>& elements) = 0;
  virtual ~GetElementStatusOperation() = default;
};

class GetSupportedDensitiesOperation {
 public:
  // media true: the densities of the loaded medium; false: those the drive supports.
  virtual Scsi::Result::AutoPtr GetSupportedDensities(Scsi::Device& device, bool media,
                                                      std::vector<Scsi::DensityInfo>& densities) = 0;
  virtual ~GetSupportedDensitiesOperation() = default;
};

class GetWriteProtectionInfoOperation {
 public:
  virtual Scsi::Result::AutoPtr GetWriteProtectionInfo(Scsi::Device& device, bool& write_protected) = 0;
  virtual ~GetWriteProtectionInfoOperation() = default;
};

class InventoryOperation {
 public:
  virtual Scsi::Result::AutoPtr Inventory(Scsi::Device& device, bool no_bar_code) = 0;
  virtual ~InventoryOperation() = default;
};

class LoadMediaToDriveOperation {
 public:
  virtual Scsi::Result::AutoPtr LoadMediaToDrive(Scsi::Device& device) = 0;
  virtual ~LoadMediaToDriveOperation() = default;
};

class MoveMediaOperation {
 public:
  virtual Scsi::Result::AutoPtr MoveMedia(Scsi::Device& device, std::uint16_t source, std::uint16_t destination) = 0;
  virtual ~MoveMediaOperation() = default;
};

class RewindMediaOperation {
 public:
  // Waits while the drive reports a rewind in progress, at most the operation's time-out.
  virtual Scsi::Result::AutoPtr RewindMedia(Scsi::Device& device) = 0;
  virtual ~RewindMediaOperation() = default;
};

class TestUnitReadyOperation {
 public:
  virtual Scsi::Result::AutoPtr TestUnitReady(Scsi::Device& device) = 0;
  virtual ~TestUnitReadyOperation() = default;
};

class UnloadMediaFromChangerOperation {
 public:
  virtual Scsi::Result::AutoPtr UnloadMediaFromChanger(Scsi::Device& device, std::uint16_t element_address) = 0;
  virtual ~UnloadMediaFromChangerOperation() = default;
};

class UnloadMediaFromDriveOperation {
 public:
  virtual Scsi::Result::AutoPtr UnloadMediaFromDrive(Scsi::Device& device) = 0;
  virtual ~UnloadMediaFromDriveOperation() = default;
};

}  // namespace Mtx
