#pragma once
// Cartridge format and capacity, chosen from the density descriptors of REPORT DENSITY SUPPORT.

#include <cstdint>
#include <string>
#include <vector>

#include "tarnveld/rsm/scsi/include/commands/report_density_support.h"

namespace Mtx {

struct CartridgeInfo {
  std::string Type;    // "LTO", or the descriptor's assigning organization
  std::string Format;  // LTO generation ("LTO5", ...), or the descriptor's description
  std::uint32_t Capacity = 0;  // MiB for LTO4 and later; otherwise as the device reports it
};

}  // namespace Mtx

// The descriptor with the largest capacity (the first among equals) as cartridge
// information. Throws 0x1FB0005 for an empty list.
Mtx::CartridgeInfo GetCartridgeInfo(const std::vector<Scsi::DensityInfo>& densities);
