#pragma once
// The elements of a tape library: storage slots, drive slots, import/export slots and medium
// transport elements, and the cartridge found in one. A slot keeps no state: every question reads its element afresh.

#include <cstdint>
#include <memory>
#include <string>

#include "core/common/noncopyable.h"
#include "tarnveld/rsm/mtx/include/device_info.h"
#include "tarnveld/rsm/mtx/include/media_type.h"

namespace Mtx {

// A cartridge as its element reported it when the object was made.
class Media : private Common::NonCopyable {
 public:
  virtual ~Media() = default;
  // The primary volume tag without leading and trailing white space; empty without one.
  virtual std::string GetBarcode() const = 0;
};

class Container : private Common::NonCopyable {
 public:
  virtual ~Container() = default;
  virtual bool IsFull() = 0;
  // The element's medium type, also when it is empty.
  virtual MediaType GetMediaType() = 0;
  // 0x1FB0004 when the element is empty.
  virtual std::shared_ptr<Media> GetMedia() = 0;
  // The element address.
  virtual std::uint32_t GetIndex() const = 0;
};

class Slot : public Container {};

class ImportSlot : public Container {};

// A medium transport element (the library's picker): a tape stays in it only when a move stopped
// half-way.
class Transport : public Container {};

class DriveSlot : public Container {
 public:
  // The drive's identity from the element (vendor, product, serial); Revision is always empty.
  virtual DeviceInfo GetDriveInfo() = 0;
};

}  // namespace Mtx
