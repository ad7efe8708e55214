#pragma once
// REPORT DENSITY SUPPORT: the densities, or with the medium-type bit the medium types, that a
// tape drive (or, with the media bit, its loaded medium) supports.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tarnveld/rsm/scsi/include/command.h"

namespace Scsi {

// One density support descriptor. The texts keep their full width, blanks and zero bytes included.
struct DensityInfo {
  std::uint8_t PrimaryDensityCode = 0;
  std::uint8_t SecondaryDensityCode = 0;
  bool WriteToMediaOk = false;
  bool Default = false;
  std::uint32_t BitsPerMm = 0;
  std::uint16_t MediaWidth = 0;
  std::uint16_t Tracks = 0;
  std::uint32_t Capacity = 0;
  std::string AssigningOrganization;  // 8 bytes
  std::string DensityName;            // 8 bytes
  std::string Description;            // 20 bytes
};

// One medium type descriptor.
struct MediaInfo {
  std::uint32_t MediumType = 0;
  std::array<std::uint8_t, 9> PrimaryDensityCodes{};
  std::uint16_t MediaWidth = 0;
  std::uint16_t MediumLength = 0;
  std::string AssigningOrganization;  // 8 bytes
  std::string MediumTypeName;         // 8 bytes
  std::string Description;            // 20 bytes
};

namespace Commands {

class ReportDencitySupport : public CommandBase {
 public:
  virtual void SetMedia(dword value) = 0;  // byte 1 bit 0
  // The descriptors in reply order; throws 0x1E3001F for a reply without a complete one.
  virtual std::vector<DensityInfo> GetDencities() = 0;
  // Asks the device for the reply length with a 4096-byte probe and enlarges this command
  // to it; returns the probe's result.
  virtual Result::AutoPtr AdjustAllocationLength(Device& device, dword timeoutSeconds) = 0;
};

class ReportMediumTypeSupport : public CommandBase {
 public:
  virtual void SetMedia(dword value) = 0;  // byte 1 bit 0
  // The descriptors in reply order; throws 0x1E3001F for a reply without a complete one or
  // with more than nine density codes in a descriptor.
  virtual std::vector<MediaInfo> GetMediumTypes() = 0;
};

}  // namespace Commands

// The data length is taken modulo 65536; the buffer has at least 4 bytes.
std::unique_ptr<Commands::ReportDencitySupport> CreateReportDencitySupportCommand(dword dataLength);
std::unique_ptr<Commands::ReportMediumTypeSupport> CreateReportMediumTypeSupportCommand(dword dataLength);

}  // namespace Scsi
