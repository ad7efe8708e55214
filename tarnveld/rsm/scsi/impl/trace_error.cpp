/*
 * Sends a result's error to the tracer's error entry as component "tape_scsi" at level 4.
 */
#include "tarnveld/rsm/scsi/include/trace_error.h"

#include "logging/include/tracer.h"

namespace Scsi {

void TraceError(const Result& result) {
  const Common::Error error = result.GetError();
  Logging::TracerStub* stub = Logging::GetTracerStub();
  stub->TraceErrorEntry(stub, "tape_scsi", 4, &error);
}

}  // namespace Scsi
