#pragma once
// The identity of a changer or drive: the INQUIRY texts and the unit serial number.

#include <string>

#include "tarnveld/rsm/scsi/include/device.h"

namespace Mtx {

// Byte strings (UTF-8), leading and trailing white space removed.
struct DeviceInfo {
  std::string Vendor;
  std::string Product;
  std::string Revision;
  std::string SerialNumber;  // empty when a drive's serial number page cannot be read
};

}  // namespace Mtx

// The identity of any device, before its configuration is known: INQUIRY and the unit
// serial number page, each with a fixed time-out of 300 s. Sense data in either reply is
// thrown as the result's error.
Mtx::DeviceInfo GetDeviceInfo(Scsi::Device& device);

// "Vendor Product Revision (Serial)", the fields as they are; empty fields keep their
// separators.
std::string FormatDeviceName(const Mtx::DeviceInfo& info);
