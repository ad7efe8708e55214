/*
 * Shared helpers for the changer model. They turn a SCSI result that carries sense into a thrown
 * error, map the one-byte medium type attribute to a MediaType, sum up a drive's supported
 * densities as cartridge type, format and capacity, and read the status of one element by address.
 * GetCartridgeInfo picks the density with the largest capacity. For LTO densities it names the
 * format from a fixed table keyed by density code, and converts capacities reported in 10^6-byte
 * units to MiB. GetElementStatus asks for one element, raises any sense, then searches the answer
 * for the requested address.
 */
#include "tarnveld/rsm/mtx/impl/helpers.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "core/common/messages.h"
#include "tarnveld/rsm/mtx/include/cartridge_info.h"
#include "tarnveld/rsm/mtx/include/errors.h"

namespace {

constexpr const char* kPath = "tarnveld/rsm/mtx/impl/helpers";
constexpr Common::SourceFile kSource{kPath, Common::LocationConstant(kPath)};

}  // namespace

namespace Mtx::Detail {

void RaiseIfSense(const Scsi::Result& result) {
  if (result.HasSense()) throw Scsi::SenseError(result);
}

MediaType MediumTypeAttribute(const Scsi::MamAttributesList& attributes) {
  constexpr std::uint32_t kMediumType = 0x0408;
  // Only the first attribute with this identifier is looked at; a later duplicate is ignored.
  const auto found = std::find_if(attributes.begin(), attributes.end(),
                                  [](const Scsi::MamAttribute& attribute) { return attribute.Id == kMediumType; });
  // Any length other than exactly one byte counts as absent, rather than taking the first byte of
  // a longer value.
  if (found == attributes.end() || found->Value.size() != 1) return MediaType::Unspecified;
  switch (found->Value[0]) {
    case 0x00: return MediaType::Data;
    case 0x01: return MediaType::Cleaning;
    case 0x80: return MediaType::Worm;
    default: return MediaType::Unspecified;
  }
}

}  // namespace Mtx::Detail

// --- Cartridge information ---

namespace {

struct LtoFormat {
  std::uint8_t densityCode;
  const char* name;
  bool inMegabytes;  // the reported capacity is in units of 10^6 bytes and is given in MiB
};

// Looked up by PrimaryDensityCode; a code not in the table leaves Format empty and keeps the
// capacity as reported.
constexpr LtoFormat kLtoFormats[] = {
    {0x40, "LTO1", false}, {0x42, "LTO2", false},    {0x44, "LTO3", false},
    {0x46, "LTO4", true},  {0x58, "LTO5", true},     {0x5A, "LTO6", true},
    {0x5C, "LTO7", true},  {0x5D, "LTO8 M8", true},  {0x5E, "LTO8", true},
};

std::uint32_t MegabytesToMebibytes(std::uint32_t megabytes) {
  // The multiplication is done in 64 bits because the product exceeds 32 bits for any input above
  // 4294. For example, 2048 MB gives 2048000000 / 1048576 = 1953 MiB after truncation, and
  // 0xFFFFFFFF gives 4095999999, which still fits in the result.
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(megabytes) * 1000000u / (1u << 20));
}

}  // namespace

Mtx::CartridgeInfo GetCartridgeInfo(const std::vector<Scsi::DensityInfo>& densities) {
  // An empty list would give max_element nothing to dereference, so it is reported as this error
  // instead.
  if (densities.empty())
    throw Common::Error(Mtx::kErrorMediaFormatsUnavailable, Common::MessageId::MediaFormatsUnavailable,
                        kSource.At("GetCartridgeInfo", 77));
  // max_element keeps the first of equal elements.
  const Scsi::DensityInfo& chosen = *std::max_element(
      densities.begin(), densities.end(),
      [](const Scsi::DensityInfo& a, const Scsi::DensityInfo& b) { return a.Capacity < b.Capacity; });
  Mtx::CartridgeInfo info;
  // The organization is searched, not compared, so text around the marker still counts as LTO. Any
  // other organization is passed through with its own description and unconverted capacity.
  if (chosen.AssigningOrganization.find("LTO-CVE") == std::string::npos) {
    info.Type = chosen.AssigningOrganization;
    info.Format = chosen.Description;
    info.Capacity = chosen.Capacity;
    return info;
  }
  info.Type = "LTO";
  info.Capacity = chosen.Capacity;
  for (const LtoFormat& format : kLtoFormats) {
    if (format.densityCode != chosen.PrimaryDensityCode) continue;
    info.Format = format.name;
    if (format.inMegabytes) info.Capacity = MegabytesToMebibytes(chosen.Capacity);
    break;
  }
  return info;
}

// --- Element status of one element (changer, slots) ---

Scsi::ElementStatus GetElementStatus(Mtx::GetElementStatusOperation& operation, Scsi::Device& device,
                                     std::uint32_t address, bool withDriveIdentity) {
  std::vector<Scsi::ElementStatus> elements;
  const Scsi::Result::AutoPtr result = operation.GetElementStatus(device, static_cast<std::uint16_t>(address), 1,
                                                                  withDriveIdentity, true, elements);
  Mtx::Detail::RaiseIfSense(*result);
  // A configured variant may answer with more elements than asked for, up to all of them.
  for (const Scsi::ElementStatus& element : elements)
    if (element.Address == address) return element;
  // Reached when the answer, even one listing several elements, has none whose address equals the
  // requested one.
  throw Common::Error(Mtx::kErrorSlotNotFound, Common::MessageId::SlotNotFound, kSource.At("GetElementStatus", 184));
}
