#pragma once
// Tracing a command's failure that the caller goes past.

#include "tarnveld/rsm/scsi/include/result.h"

namespace Scsi {

// Hands the result's error to the tracer on the "tape_scsi" channel at level 4.
void TraceError(const Result& result);

}  // namespace Scsi
