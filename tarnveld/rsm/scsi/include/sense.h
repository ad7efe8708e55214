#pragma once
// Fixed-format sense data, the names of SCSI codes, and the readable sense description.

#include <cstddef>
#include <cstdint>
#include <string>

namespace Scsi {

// The 18-byte fixed-format sense data.
struct SENSE_DATA {
  std::uint8_t bytes[18] = {};

  std::uint8_t ErrorCode() const { return bytes[0] & 0x7F; }
  bool Valid() const { return (bytes[0] & 0x80) != 0; }
  std::uint8_t SenseKey() const { return bytes[2] & 0x0F; }
  std::uint8_t Asc() const { return bytes[12]; }
  std::uint8_t Ascq() const { return bytes[13]; }
  // Sense is present when the response code is not 0.
  bool HasSense() const { return ErrorCode() != 0; }
};

const char* GetSenseKeyName(unsigned key);
const char* GetAscName(unsigned asc);
const char* GetAscAscqText(unsigned asc, unsigned ascq);
const char* GetDeviceTypeName(unsigned type);
const char* GetElementTypeName(std::uint32_t type);
const char* GetMediumTypeName(std::uint32_t type);

// "0xAB" per byte, "(c)" after a byte above 0x1F, then the separator.
std::string FormatBytes(const std::uint8_t* first, const std::uint8_t* last, const char* separator);

// The sixteen-line description of sense data, each line ending with "\n".
std::string FormatSenseDescription(const SENSE_DATA& sense);

}  // namespace Scsi
