#include "tarnveld/rsm/mtx/hcl/devices.h"

#include <list>

#include "core/common/strings.h"
#include "tarnveld/rsm/mtx/include/slot.h"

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

}  // namespace

std::string GetDeviceName(Mtx::Device& device) { return FormatDeviceName(device.GetInfo()); }

std::vector<std::shared_ptr<Mtx::Drive>> CollectDrives(
    Drovant::Enumerator<std::shared_ptr<Mtx::Drive>>& enumerator) {
  return Collect(enumerator);
}

std::vector<std::shared_ptr<Mtx::Changer>> CollectChangers(
    Drovant::Enumerator<std::shared_ptr<Mtx::Changer>>& enumerator) {
  return Collect(enumerator);
}

DeviceGroup MakeChangerGroup(const std::shared_ptr<Mtx::Changer>& changer,
                             std::vector<std::shared_ptr<Mtx::Drive>>& candidates) {
  DeviceGroup group;
  group.changer = changer;
  group.name = GetDeviceName(*changer);
  // The pairing works on a copy of the candidates, so that a failure part-way leaves the
  // drives it had already taken to be listed on their own.
  std::vector<std::shared_ptr<Mtx::Drive>> left = candidates;
  std::map<std::uint32_t, std::shared_ptr<Mtx::Drive>> drives;
  try {
    std::list<std::shared_ptr<Mtx::DriveSlot>> slots;
    changer->GetDriveSlots(slots);
    for (const auto& slot : slots) {
      const String wanted = Common::Utf8ToUtf16(slot->GetDriveInfo().SerialNumber);
      for (auto it = left.begin(); it != left.end(); ++it) {
        if (Common::Utf8ToUtf16((*it)->GetInfo().SerialNumber) != wanted) continue;
        drives.emplace(slot->GetIndex(), *it);
        left.erase(it);
        break;
      }
    }
  } catch (const Common::Error&) {
    return group;
  }
  group.drives = std::move(drives);
  candidates = std::move(left);
  return group;
}

DeviceGroup MakeDriveGroup(const std::shared_ptr<Mtx::Drive>& drive) {
  DeviceGroup group;
  group.name = GetDeviceName(*drive);
  group.drives.emplace(0u, drive);
  return group;
}

std::vector<DeviceGroup> FindDevices(Mtx::Computer& computer) {
  std::vector<std::shared_ptr<Mtx::Drive>> candidates;
  {
    auto drives = computer.EnumerateDrives();
    candidates = CollectDrives(*drives);
  }
  std::vector<std::shared_ptr<Mtx::Changer>> changers;
  {
    auto enumerator = computer.EnumerateChangers();
    changers = CollectChangers(*enumerator);
  }
  std::vector<DeviceGroup> groups;
  for (const auto& changer : changers) groups.push_back(MakeChangerGroup(changer, candidates));
  for (const auto& drive : candidates) groups.push_back(MakeDriveGroup(drive));
  return groups;
}

}  // namespace Hcl
