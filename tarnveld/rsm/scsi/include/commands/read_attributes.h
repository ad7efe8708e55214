#pragma once
// READ ATTRIBUTE: the medium auxiliary memory of the cartridge in a tape drive, as the list
// of attribute identifiers or as the attributes themselves.

#include <cstdint>
#include <memory>
#include <vector>

#include "tarnveld/rsm/scsi/include/command.h"

namespace Scsi {

// One attribute as the reply gives it.
struct MamAttribute {
  std::uint32_t Id = 0;
  bool IsReadOnly = false;
  std::uint32_t Format = 0;  // 0 binary, 1 ASCII, 2 text
  std::vector<std::uint8_t> Value;
};

using MamAttributesList = std::vector<MamAttribute>;

// The name of an attribute identifier, "unknown" for those without one.
const char* GetMamAttributeName(std::uint32_t id);

namespace Commands {

// Service action 1: the identifiers of the attributes the medium holds.
class ReadAttributeCodes : public CommandBase {
 public:
  virtual void SetFirstAttributeIdentifier(dword id) = 0;  // bytes 8-9
  virtual std::vector<dword> GetAttributeCodes() = 0;
};

// Service action 0: the attributes themselves.
class ReadAttributesValues : public CommandBase {
 public:
  virtual void SetFirstAttributeIdentifier(dword id) = 0;  // bytes 8-9
  // The attributes of the last reply; a malformed list gives those before the fault.
  virtual MamAttributesList GetAttributes() const = 0;
  // Reads every attribute, command after command, each starting at the last identifier
  // received, and appends the new ones to `list`. ILLEGAL REQUEST, INVALID FIELD IN CDB
  // (no attributes on the medium) comes back as a result without sense data.
  virtual Result::AutoPtr ReadAllAttributes(Device& device, dword timeoutSeconds, MamAttributesList& list) = 0;
};

}  // namespace Commands

// Allocation length `dataLength` in bytes 10-13 and a data buffer of that size.
std::unique_ptr<Commands::ReadAttributeCodes> CreateReadAttributeCodesCommand(dword dataLength);
// Allocation length `dataLength`; the data buffer has at least 10 bytes.
std::unique_ptr<Commands::ReadAttributesValues> CreateReadAttributesValuesCommand(dword dataLength);

}  // namespace Scsi
