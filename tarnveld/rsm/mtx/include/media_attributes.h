#pragma once
// The medium auxiliary memory of the loaded cartridge, its cartridge information and its
// write protection, read once: the getters never talk to the device.

#include <cstdint>
#include <memory>
#include <string>

#include "core/common/noncopyable.h"
#include "tarnveld/rsm/mtx/include/cartridge_info.h"
#include "tarnveld/rsm/mtx/include/configurable_operations.h"
#include "tarnveld/rsm/mtx/include/media_type.h"

namespace Mtx {

// A missing attribute (or one with fewer value bytes than a number reads) gives an empty
// text, 0 or Unspecified. Texts are trimmed of white space. The setters change nothing.
class MediaAttributes : private Common::NonCopyable {
 public:
  virtual ~MediaAttributes() = default;
  virtual std::string GetManufacturer() const = 0;      // 0x0400
  virtual std::string GetSerialNumber() const = 0;      // 0x0401
  virtual std::uint32_t GetLength() const = 0;          // 0x0402
  virtual std::uint32_t GetWidth() const = 0;           // 0x0403
  virtual std::string GetManufactureDate() const = 0;   // 0x0406
  virtual MediaType GetMediaType() const = 0;           // 0x0408
  virtual std::uint16_t GetMediaTypeInformation() const = 0;  // 0x0409
  virtual std::string GetLastWriteTime() const = 0;     // 0x0804
  virtual CartridgeInfo GetCartridgeInfo() const = 0;
  virtual bool IsWriteProtected() const = 0;
  virtual std::uint64_t GetRemainingCapacity() const = 0;  // 0x0000
  virtual std::string GetApplicationVendor() const = 0;    // 0x0800
  virtual void SetApplicationVendor(const std::string& value) = 0;
  virtual std::string GetApplicationName() const = 0;      // 0x0801
  virtual void SetApplicationName(const std::string& value) = 0;
  virtual std::string GetApplicationVersion() const = 0;   // 0x0802
  virtual void SetApplicationVersion(const std::string& value) = 0;
  virtual std::string GetTextLabel() const = 0;            // 0x0803
  virtual void SetTextLabel(const std::string& value) = 0;
  virtual std::string GetBarcode() const = 0;              // 0x0806
  virtual void SetBarcode(const std::string& value) = 0;
  virtual std::string GetHostName() const = 0;             // 0x0807
  virtual void SetHostName(const std::string& value) = 0;
  virtual std::string GetMediaPool() const = 0;            // 0x0808
  virtual void SetMediaPool(const std::string& value) = 0;
};

}  // namespace Mtx

// Reads the loaded cartridge: its attributes, the densities of the medium (capacity from
// attribute 0x0001 when they give none) and the write protection. Null when READ ATTRIBUTE
// delivers no attribute at all (sense data, or a reply without any): there is nothing to show.
// Other failed reads leave the values missing; only errors of the requests themselves propagate.
std::unique_ptr<Mtx::MediaAttributes> CreateMediaAttributes(
    Scsi::Device& device, const std::shared_ptr<Mtx::ConfigurableOperations>& operations);
