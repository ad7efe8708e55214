#pragma once
// Small helpers shared by the changer model's objects.

#include "tarnveld/rsm/scsi/include/result.h"

namespace Mtx::Detail {

// --- Result rule (drive, changer, slots) ---

// Throws the result's own error, unchanged, when it carries sense data.
void RaiseIfSense(const Scsi::Result& result);

}  // namespace Mtx::Detail
