#pragma once
// The devices of the machine as the tool lists them: every tape library with the drives that
// sit in its drive slots (paired by serial number), then every other tape drive on its own.
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/common/error.h"
#include "core/common/strings.h"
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

// Vendor, product, revision and the serial number in parentheses; a name in `shared` (one that
// more than one device of its discovery reports) is followed by " at " and the device node.
std::string GetDeviceName(Mtx::Device& device, const std::set<std::string>& shared);

// The names that occur more than once in `names`.
std::set<std::string> FindSharedNames(const std::vector<std::string>& names);
// `name` as it is, or with " at <node>" when it is one of `shared`.
std::string QualifyDeviceName(const std::string& name, const Scsi::DeviceIdentifier& id,
                              const std::set<std::string>& shared);

std::vector<std::shared_ptr<Mtx::Drive>> CollectDrives(
    Drovant::Enumerator<std::shared_ptr<Mtx::Drive>>& enumerator);
std::vector<std::shared_ptr<Mtx::Changer>> CollectChangers(
    Drovant::Enumerator<std::shared_ptr<Mtx::Changer>>& enumerator);

// What the user is told when discovery ends, before the device list.
struct DiscoveryNote {
  enum class Kind {
    BusyDrive,        // `text` is a tape drive node that another program holds: it is not listed
    AmbiguousSerial,  // `text` is a serial number reported by more than one drive or drive slot
    PairingFailed,    // `text` names the library whose drive slots could not be read
  };
  Kind kind;
  std::string text;
  Common::Error error;  // why the pairing failed
};

// A library's entry without its drives, and what its drive slots report.
struct LibrarySlots {
  DeviceGroup group;
  std::vector<std::pair<std::uint32_t, String>> serials;  // element address, trimmed serial number
  std::vector<std::shared_ptr<Mtx::DriveSlot>> slots;     // the drive slots, in the order of `serials`
  bool failed = false;
  Common::Error error;
};

// The drive slots of one library that no drive of the run is paired with. A standalone drive may
// be the drive in one of them, holding the cartridge the library reports there.
struct UnpairedDriveSlots {
  std::string library;  // the library's display name
  std::shared_ptr<Mtx::Changer> changer;
  std::vector<std::shared_ptr<Mtx::DriveSlot>> slots;
  // The drive slots could not be read at pairing: which there are is not known.
  bool unread = false;
};

// Reads the serial number each drive slot of the changer reports. A failure is kept in the result
// (the library then pairs no drive).
LibrarySlots ReadLibrarySlots(const std::shared_ptr<Mtx::Changer>& changer, std::string name);
DeviceGroup MakeDriveGroup(const std::shared_ptr<Mtx::Drive>& drive, std::string name);

// What one discovery found: the device list, and the display names its devices share (the
// names GetDeviceName qualifies for them).
struct FoundDevices {
  std::vector<DeviceGroup> groups;
  std::set<std::string> sharedNames;
  // Per library with a drive slot that took no drive, or whose drive slots could not be read.
  std::vector<UnpairedDriveSlots> unpaired;
};

// One entry per changer in enumeration order, then one per drive that no changer took. A drive
// slot takes the drive that reports its serial number only when that serial is unique: exactly
// one drive of the machine and no other drive slot report it. An empty serial number (or one of
// blanks only) pairs nothing: those drives stay on their own. The notes say which serial numbers
// were not unique, which libraries could not be paired and, first, which tape drive nodes were
// skipped because another program holds them. `unpaired` keeps, per library, the drive slots that
// took no drive (all of them, unknown, when its drive slots could not be read). Errors of the enumerations and of the
// display names go on to the caller.
FoundDevices FindDevices(Mtx::Computer& computer, std::vector<DiscoveryNote>& notes);

}  // namespace Hcl
