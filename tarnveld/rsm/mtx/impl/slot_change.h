#pragma once
// How the changer monitor compares an element with its last accepted state, and the one-line
// text it logs for a change. Pure functions.

#include <string>

#include "tarnveld/rsm/scsi/include/commands/read_element_status.h"

namespace Mtx {

// Whether the element differs from the previous state in type, address, full, exception,
// accessible, placed by operator, any of the five texts (byte for byte) or medium type. The
// export-enabled, import-enabled, CMC and OIR flags are not compared.
bool IsSlotChanged(const Scsi::ElementStatus& previous, const Scsi::ElementStatus& current);

// "State of slot <address> changed: " followed by one piece per differing field (texts compared
// and shown without leading and trailing white space). The text is data, never a format.
std::string FormatSlotChange(const Scsi::ElementStatus& previous, const Scsi::ElementStatus& current);

}  // namespace Mtx
