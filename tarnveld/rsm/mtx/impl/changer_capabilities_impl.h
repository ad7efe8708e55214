#pragma once
// Builds the capability objects of a changer from the parsed mode pages.

#include <memory>

#include "tarnveld/rsm/mtx/include/changer_capabilities.h"
#include "tarnveld/rsm/scsi/include/commands/mode_sense.h"

// From a successfully read device capabilities page.
std::shared_ptr<Mtx::ChangerCapabilities> CreateChangerCapabilities(const Scsi::DeviceCapabilities& page);

// From the extended page as read (all false after a failed read) and whether the read succeeded.
std::shared_ptr<Mtx::ExtendedChangerCapabilities> CreateExtendedChangerCapabilities(
    const Scsi::DeviceCapabilitiesEx& page, bool available);
