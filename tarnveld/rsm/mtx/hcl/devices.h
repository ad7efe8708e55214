#pragma once
// The devices of the machine as the tool lists them: every tape library with the drives that
// sit in its drive slots (paired by serial number), then every other tape drive on its own.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tarnveld/rsm/mtx/include/changer.h"
#include "tarnveld/rsm/mtx/include/computer.h"
#include "tarnveld/rsm/mtx/include/drive.h"

namespace Hcl {

// One entry of the device list.
struct DeviceGroup {
  std::string name;                      // display name of the changer, or of a standalone drive
  std::shared_ptr<Mtx::Changer> changer;  // null for a standalone drive
  // Keyed by the element address of the drive slot holding the drive; key 0 alone for a
  // standalone drive.
  std::map<std::uint32_t, std::shared_ptr<Mtx::Drive>> drives;
};

// Vendor, product, revision and the serial number in parentheses.
std::string GetDeviceName(Mtx::Device& device);

std::vector<std::shared_ptr<Mtx::Drive>> CollectDrives(
    Drovant::Enumerator<std::shared_ptr<Mtx::Drive>>& enumerator);
std::vector<std::shared_ptr<Mtx::Changer>> CollectChangers(
    Drovant::Enumerator<std::shared_ptr<Mtx::Changer>>& enumerator);

// The changer's entry: each drive slot takes the first candidate whose serial number equals
// the one the slot reports, and that drive leaves the candidates. When reading or pairing the
// slots fails, the entry has no drives and the candidates are left as they were.
DeviceGroup MakeChangerGroup(const std::shared_ptr<Mtx::Changer>& changer,
                             std::vector<std::shared_ptr<Mtx::Drive>>& candidates);
DeviceGroup MakeDriveGroup(const std::shared_ptr<Mtx::Drive>& drive);

// One entry per changer in enumeration order, then one per drive that no changer took.
// Errors of the enumerations and of the display names go on to the caller.
std::vector<DeviceGroup> FindDevices(Mtx::Computer& computer);

}  // namespace Hcl
