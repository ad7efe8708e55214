#pragma once
// Helpers of the changer and its slots.

#include <cstdint>

#include "tarnveld/rsm/mtx/include/operations.h"

// Throws the result's error when it carries sense data; otherwise nothing happens.
void ThrowIfSense(const Scsi::Result& result);

// The status of the one element at `address`, read with the configured element status
// operation (current data, device identifiers as asked). Sense data is thrown as the result's
// error; an answer without that element is 0x1FB0003.
Scsi::ElementStatus GetElementStatus(Mtx::GetElementStatusOperation& operation, Scsi::Device& device,
                                     std::uint32_t address, bool withDriveIdentity);
