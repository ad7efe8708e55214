#pragma once
// READ ELEMENT STATUS: the state of a medium changer's elements (transport, slots,
// import/export slots, drives) with their volume tags and drive identities.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tarnveld/rsm/scsi/include/command.h"

namespace Scsi {

// One element as the reply reports it.
struct ElementStatus {
  std::uint32_t Type = 0;  // element type code of its page
  std::uint16_t Address = 0;
  bool IsFull = false;
  bool IsException = false;
  bool IsMediaAccessible = false;
  // The import/export flags; false on elements of other types.
  bool IsMediaPlacedByOperator = false;
  bool IsExportEnabled = false;
  bool IsImportEnabled = false;
  bool IsCmc = false;
  bool IsOir = false;
  // Bytes up to the first zero byte, blanks kept; empty when absent.
  std::string PrimaryTag;
  std::string AlternateTag;
  std::string VendorId;
  std::string ProductId;
  std::string SerialNumber;
  std::uint32_t MediaType = 0;
};

namespace Commands {

class ReadElementStatus : public CommandBase {
 public:
  virtual void SetVolTag(std::uint32_t value) = 0;                    // byte 1 bit 4
  virtual void SetElementType(std::uint32_t value) = 0;               // byte 1 bits 0-3
  virtual void SetStartingElementAddress(std::uint16_t address) = 0;  // bytes 2-3
  // Bytes 4-5; grows the data buffer and the allocation length to 130 bytes per element
  // plus the 8-byte header when they are smaller (never shrinks them).
  virtual void SetNumberOfElements(std::uint16_t count) = 0;
  virtual void SetCurData(std::uint32_t value) = 0;   // byte 6 bit 1
  virtual void SetDeviceId(std::uint32_t value) = 0;  // byte 6 bit 0
  // One record per element descriptor of the reply, in reply order.
  virtual std::vector<ElementStatus> GetElementStatus() = 0;
  // Asks the device how long the full report is and enlarges this command to it; returns
  // the result of that probe.
  virtual Result::AutoPtr AdjustAllocationLength(Device& device, dword timeoutSeconds) = 0;
};

}  // namespace Commands

// CDB B8 10 00 00 00 01 03 with an allocation length of max(dataLength, 138).
std::unique_ptr<Commands::ReadElementStatus> CreateReadElementStatusCommand(dword dataLength);

}  // namespace Scsi
