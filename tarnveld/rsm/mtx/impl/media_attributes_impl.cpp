// The attributes of the loaded cartridge, read once by the builder.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/common/strings.h"
#include "tarnveld/rsm/mtx/impl/helpers.h"
#include "tarnveld/rsm/mtx/include/media_attributes.h"

namespace {

// Attribute identifiers read by this class; the medium type attribute is not listed, because
// MediumTypeAttribute does its own lookup.
enum : std::uint32_t {
  kRemainingCapacity = 0x0000,
  kMaximumCapacity = 0x0001,
  kManufacturer = 0x0400,
  kMediumSerialNumber = 0x0401,
  kMediumLength = 0x0402,
  kMediumWidth = 0x0403,
  kManufactureDate = 0x0406,
  kMediumTypeInformation = 0x0409,
  kApplicationVendor = 0x0800,
  kApplicationName = 0x0801,
  kApplicationVersion = 0x0802,
  kTextLabel = 0x0803,
  kLastWriteTime = 0x0804,
  kBarcode = 0x0806,
  kHostName = 0x0807,
  kMediaPool = 0x0808,
};

// The first attribute with the identifier, or null.
const Scsi::MamAttribute* Find(const Scsi::MamAttributesList& list, std::uint32_t id) {
  // A linear scan that returns the first match, so a duplicate identifier later in the list is
  // never seen.
  for (const Scsi::MamAttribute& attribute : list)
    if (attribute.Id == id) return &attribute;
  return nullptr;
}

// A missing attribute gives an empty string, the same as one that is all blanks once trimmed.
std::string Text(const Scsi::MamAttributesList& list, std::uint32_t id) {
  const Scsi::MamAttribute* attribute = Find(list, id);
  if (!attribute) return {};
  // The bytes are copied as they are, so an embedded zero byte stays in the string; only leading
  // and trailing blanks go.
  return Common::Trim(std::string(attribute->Value.begin(), attribute->Value.end()));
}

// Big-endian from the first `width` value bytes. A value shorter than that counts as
// missing: a truncated number would be a wrong one.
std::uint64_t Number(const Scsi::MamAttributesList& list, std::uint32_t id, std::size_t width) {
  const Scsi::MamAttribute* attribute = Find(list, id);
  // A missing attribute and a too-short one both give 0, which a caller cannot tell apart from a
  // stored zero.
  if (!attribute || attribute->Value.size() < width) return 0;
  std::uint64_t value = 0;
  // Bytes past `width` are ignored: for 00 00 03 C0 FF with width 4, the loop yields 0x3C0 = 960.
  for (std::size_t i = 0; i < width; ++i) value = (value << 8) | attribute->Value[i];
  return value;
}

// Holds the attribute list read once at creation, plus the derived cartridge info and
// write-protection flag. Every getter decodes from that stored copy, so nothing is sent to the
// device after Read.
class MediaAttributesImpl : public Mtx::MediaAttributes {
 public:
  std::string GetManufacturer() const override { return Text(attributes_, kManufacturer); }
  std::string GetSerialNumber() const override { return Text(attributes_, kMediumSerialNumber); }
  std::uint32_t GetLength() const override { return static_cast<std::uint32_t>(Number(attributes_, kMediumLength, 4)); }
  std::uint32_t GetWidth() const override { return static_cast<std::uint32_t>(Number(attributes_, kMediumWidth, 4)); }
  std::string GetManufactureDate() const override { return Text(attributes_, kManufactureDate); }
  Mtx::MediaType GetMediaType() const override { return Mtx::Detail::MediumTypeAttribute(attributes_); }
  std::uint16_t GetMediaTypeInformation() const override {
    return static_cast<std::uint16_t>(Number(attributes_, kMediumTypeInformation, 2));
  }
  std::string GetLastWriteTime() const override { return Text(attributes_, kLastWriteTime); }
  Mtx::CartridgeInfo GetCartridgeInfo() const override { return cartridge_; }
  bool IsWriteProtected() const override { return writeProtected_; }
  std::uint64_t GetRemainingCapacity() const override { return Number(attributes_, kRemainingCapacity, 8); }
  std::string GetApplicationVendor() const override { return Text(attributes_, kApplicationVendor); }
  // The setters have empty bodies, so the getters keep returning what was read from the cartridge.
  void SetApplicationVendor(const std::string&) override {}
  std::string GetApplicationName() const override { return Text(attributes_, kApplicationName); }
  void SetApplicationName(const std::string&) override {}
  std::string GetApplicationVersion() const override { return Text(attributes_, kApplicationVersion); }
  void SetApplicationVersion(const std::string&) override {}
  std::string GetTextLabel() const override { return Text(attributes_, kTextLabel); }
  void SetTextLabel(const std::string&) override {}
  std::string GetBarcode() const override { return Text(attributes_, kBarcode); }
  void SetBarcode(const std::string&) override {}
  std::string GetHostName() const override { return Text(attributes_, kHostName); }
  void SetHostName(const std::string&) override {}
  std::string GetMediaPool() const override { return Text(attributes_, kMediaPool); }
  void SetMediaPool(const std::string&) override {}

  // The builder's steps; the results of the three reads are not raised. False when the
  // cartridge delivered no attribute; nothing more is read then.
  bool Read(Scsi::Device& device, Mtx::ConfigurableOperations& operations) {
    // The returned result is not examined. An empty list is the only signal checked, whether the
    // cartridge has no memory or the read failed.
    operations.GetAttributesValues(device, attributes_);
    if (attributes_.empty()) return false;
    std::vector<Scsi::DensityInfo> densities;
    Scsi::Result::AutoPtr result = operations.GetSupportedDensities(device, true, densities);
    // Sense or an empty density list leaves cartridge_ default-constructed, so Type and Format
    // stay empty.
    if (!result->HasSense() && !densities.empty()) cartridge_ = ::GetCartridgeInfo(densities);
    // Releases the density result here, before the write-protection query is sent.
    result.reset();
    // A zero capacity, from no usable density or from a density reporting 0, falls back to the
    // maximum-capacity attribute.
    if (cartridge_.Capacity == 0) {
      const std::uint64_t maximum = Number(attributes_, kMaximumCapacity, 8);
      // Only the low 32 bits are kept: 0x0000000100000400 becomes 0x400.
      if (maximum != 0) cartridge_.Capacity = static_cast<std::uint32_t>(maximum);
    }
    // The returned result is dropped; when the query is refused, writeProtected_ keeps its initial
    // false.
    operations.GetWriteProtectionInfo(device, writeProtected_);
    return true;
  }

 private:
  Scsi::MamAttributesList attributes_;
  // Filled only by Read; it stays default-constructed when no density could be read.
  Mtx::CartridgeInfo cartridge_;
  bool writeProtected_ = false;
};

}  // namespace

// Returns null when the cartridge delivered no attributes, so callers must check the pointer
// before use.
std::unique_ptr<Mtx::MediaAttributes> CreateMediaAttributes(
    Scsi::Device& device, const std::shared_ptr<Mtx::ConfigurableOperations>& operations) {
  auto attributes = std::make_unique<MediaAttributesImpl>();
  if (!attributes->Read(device, *operations)) return nullptr;
  return attributes;
}
