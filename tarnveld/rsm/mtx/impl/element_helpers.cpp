// Helpers of the changer and its slots.

#include "tarnveld/rsm/mtx/impl/element_helpers.h"

#include <vector>

#include "tarnveld/rsm/mtx/include/errors.h"

namespace {

constexpr const char* kPath = "tarnveld/rsm/mtx/impl/helpers";
constexpr Common::SourceFile kSource{kPath, Common::LocationConstant(kPath)};

}  // namespace

void ThrowIfSense(const Scsi::Result& result) {
  if (result.HasSense()) throw result.GetError();
}

Scsi::ElementStatus GetElementStatus(Mtx::GetElementStatusOperation& operation, Scsi::Device& device,
                                     std::uint32_t address, bool withDriveIdentity) {
  std::vector<Scsi::ElementStatus> elements;
  const Scsi::Result::AutoPtr result = operation.GetElementStatus(device, static_cast<std::uint16_t>(address), 1,
                                                                  withDriveIdentity, true, elements);
  ThrowIfSense(*result);
  // A configured variant may answer with more elements than asked for, up to all of them.
  for (const Scsi::ElementStatus& element : elements)
    if (element.Address == address) return element;
  throw Common::Error(Mtx::kErrorSlotNotFound, Common::MessageId::SlotNotFound, kSource.At("GetElementStatus", 184));
}
