#pragma once
// The identity of a SCSI device and the byte buffers of a command.

#include <cstdint>
#include <vector>

#include "core/common/strings.h"

namespace Scsi {

// Names a SCSI device; the key under which devices are listed, cached and opened.
struct DeviceIdentifier {
  std::uint8_t addressingMode = 0;  // 0: by device node path, the only mode supported
  String path;                      // the device node, e.g. /dev/sg3
  std::uint8_t pathId = 0;
  std::uint8_t targetId = 0;
  std::uint8_t lun = 0;

  // The label that names the device in messages: the path, or for other addressing
  // modes "path, path=P, target=T, lun=L".
  String ToString() const;

  friend bool operator==(const DeviceIdentifier&, const DeviceIdentifier&) = default;
  friend bool operator<(const DeviceIdentifier& a, const DeviceIdentifier& b);
};

String FormatDeviceIdentifier(const DeviceIdentifier& id);

// A byte vector with the length that counts: the CDB length for a command block, the
// transfer length for a data buffer (the vector may be longer).
struct CommandBuffer {
  std::vector<std::uint8_t> bytes;
  std::uint64_t length = 0;

  CommandBuffer() = default;
  explicit CommandBuffer(std::size_t size) : bytes(size), length(size) {}
  std::uint8_t* data() { return bytes.data(); }
  const std::uint8_t* data() const { return bytes.data(); }
};

}  // namespace Scsi
