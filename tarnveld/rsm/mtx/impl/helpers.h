#pragma once
// Small helpers shared by the changer model's objects.

#include <cstdint>

#include "tarnveld/rsm/mtx/include/media_type.h"
#include "tarnveld/rsm/mtx/include/operations.h"
#include "tarnveld/rsm/scsi/include/commands/read_attributes.h"
#include "tarnveld/rsm/scsi/include/result.h"

namespace Mtx::Detail {

// --- Result rule (drive, changer, slots) ---

// Throws the result's own error, unchanged, when it carries sense data (as a Scsi::SenseError,
// which keeps the sense).
void RaiseIfSense(const Scsi::Result& result);

// --- Medium memory (drive, attributes) ---

// The medium type attribute (0408h, one byte) among `attributes`: Data for 00h, Cleaning for
// 01h, Worm for 80h; Unspecified without it, with another length or another value.
MediaType MediumTypeAttribute(const Scsi::MamAttributesList& attributes);

}  // namespace Mtx::Detail

// --- Element status of one element (changer, slots) ---

// The status of the one element at `address`, read with the configured element status
// operation (current data, device identifiers as asked). Sense data is thrown as the result's
// error; an answer without that element is 0x1FB0003.
Scsi::ElementStatus GetElementStatus(Mtx::GetElementStatusOperation& operation, Scsi::Device& device,
                                     std::uint32_t address, bool withDriveIdentity);
