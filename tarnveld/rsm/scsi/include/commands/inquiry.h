#pragma once
// INQUIRY: the standard data of a device and its unit serial number page.

#include <cstdint>
#include <memory>
#include <string>

#include "tarnveld/rsm/scsi/include/command.h"

namespace Scsi {

// The 6-byte INQUIRY command block.
struct CDB6INQUIRY3 {
  std::uint8_t bytes[6];
};

// Standard INQUIRY data as the device returns it.
struct INQUIRYDATA {
  std::uint8_t bytes[96];
};

// The unit serial number page (vital product data page 0x80).
struct VPD_SERIAL_NUMBER_PAGE {
  std::uint8_t bytes[255];
};

// The parsed standard INQUIRY data.
struct InquiryInfo {
  std::uint32_t deviceType = 32;  // 32: no or unknown device type
  std::uint8_t qualifier = 0;
  std::uint8_t typeModifier = 0;
  bool removableMedia = false;
  std::uint8_t ansiVersion = 0;
  std::uint8_t ecmaVersion = 0;
  std::uint8_t isoVersion = 0;
  std::uint8_t responseDataFormat = 0;
  bool hiSupport = false;
  bool normAca = false;
  bool terminateTask = false;
  bool aerc = false;
  bool addr16 = false;
  bool addr32 = false;
  bool ackReqQ = false;
  bool mediumChanger = false;
  bool multiPort = false;
  bool enclosureServices = false;
  bool softReset = false;
  bool commandQueue = false;
  bool transferDisable = false;
  bool linkedCommands = false;
  bool synchronous = false;
  bool wide16Bit = false;
  bool wide32Bit = false;
  bool relativeAddressing = false;
  std::string vendor;    // bytes up to the first zero byte, blanks kept
  std::string product;
  std::string revision;
  std::uint16_t versionDescriptors[8] = {};  // each the two bytes as they stand in the data
};

// The parsed unit serial number page.
struct UnitSerialNumber {
  std::uint8_t deviceType = 32;
  std::uint8_t qualifier = 0;
  std::string serialNumber;  // raw bytes, blanks kept
};

namespace Commands {

class Inquiry : public CommandBase {
 public:
  // Parses whatever the data buffer holds; the caller checks the result first.
  virtual InquiryInfo GetInquiryData() const = 0;
};

class InquiryUnitSerialNumber : public CommandBase {
 public:
  virtual UnitSerialNumber GetSerialNumber() const = 0;
};

}  // namespace Commands

// Standard INQUIRY: CDB 12 00 00 00 60 00, 96-byte buffer.
std::unique_ptr<Commands::Inquiry> CreateInquiryCommand();
// Unit serial number page: CDB 12 01 80 00 FF 00, 255-byte buffer.
std::unique_ptr<Commands::InquiryUnitSerialNumber> CreateInquiryUnitSerialNumberCommand();

}  // namespace Scsi
