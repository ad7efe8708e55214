#include "tarnveld/rsm/mtx/hcl/devices.h"

#include <algorithm>
#include <list>
#include <map>
#include <set>

#include "core/common/strings.h"
#include "tarnveld/rsm/mtx/include/slot.h"
#include "tarnveld/rsm/scsi/include/may_pass.h"

namespace Hcl {

namespace {

template <typename T>
std::vector<T> Collect(Drovant::Enumerator<T>& enumerator) {
  std::vector<T> out;
  while (enumerator.IsValid()) {
    out.push_back(enumerator.Value());
    enumerator.MoveNext();
  }
  return out;
}

// A serial number as pairing compares it: without the blanks that pad the device's field, so
// that one of blanks only is empty.
String PairingSerial(const std::string& serial) { return Common::Utf8ToUtf16(Common::Trim(serial)); }

}  // namespace

std::set<std::string> FindSharedNames(const std::vector<std::string>& names) {
  std::set<std::string> seen, shared;
  for (const std::string& name : names)
    if (!seen.insert(name).second) shared.insert(name);
  return shared;
}

std::string QualifyDeviceName(const std::string& name, const Scsi::DeviceIdentifier& id,
                              const std::set<std::string>& shared) {
  if (shared.count(name) == 0) return name;
  return name + " at " + Common::Utf16ToUtf8(id.ToString());
}

std::string GetDeviceName(Mtx::Device& device, const std::set<std::string>& shared) {
  return QualifyDeviceName(FormatDeviceName(device.GetInfo()), device.GetIdentifier(), shared);
}

std::vector<std::shared_ptr<Mtx::Drive>> CollectDrives(
    Drovant::Enumerator<std::shared_ptr<Mtx::Drive>>& enumerator) {
  return Collect(enumerator);
}

std::vector<std::shared_ptr<Mtx::Changer>> CollectChangers(
    Drovant::Enumerator<std::shared_ptr<Mtx::Changer>>& enumerator) {
  return Collect(enumerator);
}

LibrarySlots ReadLibrarySlots(const std::shared_ptr<Mtx::Changer>& changer, std::string name) {
  LibrarySlots library;
  library.group.changer = changer;
  library.group.name = std::move(name);
  try {
    // The element address assignment and each slot's status are asked once more when the answer
    // may pass; a failed assignment read is not kept, so the second call reads it again.
    std::list<std::shared_ptr<Mtx::DriveSlot>> slots;
    Scsi::AskOnceMore([&] { changer->GetDriveSlots(slots); });
    for (const auto& slot : slots) {
      const Mtx::DeviceInfo drive = Scsi::AskOnceMore([&] { return slot->GetDriveInfo(); });
      library.serials.emplace_back(slot->GetIndex(), PairingSerial(drive.SerialNumber));
      library.slots.push_back(slot);
    }
  } catch (const Common::Error& error) {
    library.serials.clear();
    library.slots.clear();
    library.failed = true;
    library.error = error;
  }
  return library;
}

DeviceGroup MakeDriveGroup(const std::shared_ptr<Mtx::Drive>& drive, std::string name) {
  DeviceGroup group;
  group.name = std::move(name);
  group.drives.emplace(0u, drive);
  return group;
}

FoundDevices FindDevices(Mtx::Computer& computer, std::vector<DiscoveryNote>& notes) {
  notes.clear();
  std::vector<std::shared_ptr<Mtx::Drive>> candidates;
  {
    std::vector<Scsi::DeviceIdentifier> busy;
    auto drives = computer.EnumerateDrives(busy);
    for (const Scsi::DeviceIdentifier& id : busy)
      notes.push_back({DiscoveryNote::Kind::BusyDrive, Common::Utf16ToUtf8(id.ToString()), Common::Error()});
    candidates = CollectDrives(*drives);
  }
  std::vector<std::shared_ptr<Mtx::Changer>> changers;
  {
    auto enumerator = computer.EnumerateChangers();
    changers = CollectChangers(*enumerator);
  }
  // Devices of one model that report one serial number (a placeholder, or none) would share a
  // display name; each of them is named with its device node instead.
  std::vector<std::string> names;
  for (const auto& changer : changers) names.push_back(FormatDeviceName(changer->GetInfo()));
  std::vector<Mtx::DeviceInfo> driveInfos;
  for (const auto& drive : candidates) {
    // Its inquiry and serial number page are asked once more when the answer may pass (by the
    // drive's operations); a second failure goes on to the caller.
    driveInfos.push_back(drive->GetInfo());
    names.push_back(FormatDeviceName(driveInfos.back()));
  }
  FoundDevices found;
  found.sharedNames = FindSharedNames(names);
  const auto displayName = [&](std::size_t index, const Mtx::Device& device) {
    return QualifyDeviceName(names[index], device.GetIdentifier(), found.sharedNames);
  };

  std::vector<LibrarySlots> libraries;
  for (std::size_t i = 0; i < changers.size(); ++i)
    libraries.push_back(ReadLibrarySlots(changers[i], displayName(i, *changers[i])));

  // How often each serial number is reported, by the machine's drives and by all drive slots:
  // a placeholder serial shared by drives of two libraries must not pair one library's slot
  // with the other library's drive. An empty serial (a slot read without device identifiers, a
  // drive without a serial number page) tells nothing about which drive is which: it is not
  // counted and pairs nothing.
  std::vector<String> driveSerials;
  std::map<String, std::size_t> drivesWith, slotsWith;
  for (const Mtx::DeviceInfo& info : driveInfos) {
    driveSerials.push_back(PairingSerial(info.SerialNumber));
    if (!driveSerials.back().empty()) ++drivesWith[driveSerials.back()];
  }
  for (const LibrarySlots& library : libraries)
    for (const auto& [address, serial] : library.serials)
      if (!serial.empty()) ++slotsWith[serial];

  std::vector<bool> taken(candidates.size(), false);
  std::set<String> ambiguous;
  for (LibrarySlots& library : libraries) {
    for (const auto& [address, serial] : library.serials) {
      if (serial.empty()) continue;
      const std::size_t drives = drivesWith[serial];
      if (drives == 0) continue;  // a drive this machine does not reach
      if (drives > 1 || slotsWith[serial] > 1) {
        if (ambiguous.insert(serial).second)
          notes.push_back({DiscoveryNote::Kind::AmbiguousSerial, Common::Utf16ToUtf8(serial), Common::Error()});
        continue;
      }
      const std::size_t index = static_cast<std::size_t>(
          std::find(driveSerials.begin(), driveSerials.end(), serial) - driveSerials.begin());
      library.group.drives.emplace(address, candidates[index]);
      taken[index] = true;
    }
    if (library.failed)
      notes.push_back({DiscoveryNote::Kind::PairingFailed, library.group.name, library.error});
    UnpairedDriveSlots unpaired{library.group.name, library.group.changer, {}, library.failed};
    for (const auto& slot : library.slots)
      if (library.group.drives.count(slot->GetIndex()) == 0) unpaired.slots.push_back(slot);
    if (unpaired.unread || !unpaired.slots.empty()) found.unpaired.push_back(std::move(unpaired));
  }

  std::vector<DeviceGroup>& groups = found.groups;
  for (LibrarySlots& library : libraries) groups.push_back(std::move(library.group));
  for (std::size_t i = 0; i < candidates.size(); ++i)
    if (!taken[i]) groups.push_back(MakeDriveGroup(candidates[i], displayName(changers.size() + i, *candidates[i])));
  return found;
}

}  // namespace Hcl
