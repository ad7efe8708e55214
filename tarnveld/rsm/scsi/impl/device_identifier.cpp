/*
 * Orders device identifiers so they can serve as map keys, and turns them into text: mode 0 shows
 * only the path, and any other mode appends the path, target and LUN ids in decimal.
 */
#include <cstdio>
#include <tuple>

#include "core/common/messages.h"
#include "tarnveld/rsm/scsi/include/command_buffer.h"

namespace Scsi {

namespace {
String Number(unsigned value) {
  char buf[24];
  // The value is widened to long long so %lli prints the unsigned value in decimal without a sign.
  std::snprintf(buf, sizeof buf, "%lli", static_cast<long long>(value));
  return Common::Widen(buf);
}
}  // namespace

bool operator<(const DeviceIdentifier& a, const DeviceIdentifier& b) {
  // char16_t compares as unsigned 16-bit; a proper prefix orders first.
  return std::tie(a.path, a.addressingMode, a.pathId, a.targetId, a.lun) <
         std::tie(b.path, b.addressingMode, b.pathId, b.targetId, b.lun);
}

String FormatDeviceIdentifier(const DeviceIdentifier& id) {
  return Common::FormatMessage(u"{0}, path={1}, target={2}, lun={3}",
                               {id.path, Number(id.pathId), Number(id.targetId), Number(id.lun)});
}

String DeviceIdentifier::ToString() const { return addressingMode == 0 ? path : FormatDeviceIdentifier(*this); }

}  // namespace Scsi
