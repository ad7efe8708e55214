#pragma once
// Loading the device configuration, opening its files, and finding the record that fits a
// device. Every failure is thrown as a Common::Error.

#include <memory>

#include "core/common/strings.h"
#include "core/include/file/file.h"
#include "tarnveld/rsm/common/include/devices_configuration.h"

// Reads the whole configuration document from the file (the caller owns and closes it).
DevicesConfiguration LoadConfiguration(si_file& file);

// Whether the pattern (ECMAScript, case-insensitive) matches the whole value; an empty
// pattern matches everything.
bool RegexMatch(const String& value, const String& pattern);

// Whether all four patterns of the record match the device's identity.
bool MatchDevice(const DeviceConfiguration& record, const String& serial, const String& vendor, const String& product,
                 const String& revision);

// A copy of the first record that fits the device, or a default record carrying the
// configuration's own operations when none does.
LibraryConfiguration GetLibraryConfiguration(const DevicesConfiguration& configuration, const String& serial,
                                             const String& vendor, const String& product, const String& revision);
DriveConfiguration GetDriveConfiguration(const DevicesConfiguration& configuration, const String& serial,
                                         const String& vendor, const String& product, const String& revision);

// The same over a device identity with the UTF-8 fields SerialNumber, Vendor, Product and
// Revision (Mtx::DeviceInfo).
template <class Info>
LibraryConfiguration GetLibraryConfiguration(const DevicesConfiguration& configuration, const Info& info) {
  return GetLibraryConfiguration(configuration, Common::Utf8ToUtf16(info.SerialNumber),
                                 Common::Utf8ToUtf16(info.Vendor), Common::Utf8ToUtf16(info.Product),
                                 Common::Utf8ToUtf16(info.Revision));
}
template <class Info>
DriveConfiguration GetDriveConfiguration(const DevicesConfiguration& configuration, const Info& info) {
  return GetDriveConfiguration(configuration, Common::Utf8ToUtf16(info.SerialNumber), Common::Utf8ToUtf16(info.Vendor),
                               Common::Utf8ToUtf16(info.Product), Common::Utf8ToUtf16(info.Revision));
}

namespace Rsm {

// "tape_devices.xml" in the configuration folder, or null when it does not open (the
// failure is only traced).
std::unique_ptr<si_file> OpenDevicesConfigurationFile();

// The named regular file in the configuration folder.
std::unique_ptr<si_file> OpenConfigurationFile(const String& name);

// The first configuration source that opens: the given path (relative to the current
// directory; skipped silently when empty or when it does not open), then
// OpenDevicesConfigurationFile, then the resource archive's "tape_devices.xml"; null when
// none opens.
std::unique_ptr<si_file> OpenFirstConfigurationSource(const String& path);

// The configuration read from the first source that opens, or the defaults.
DevicesConfiguration LoadDevicesConfiguration(const String& path);

// Tests only: the folder that stands for the machine's application-data folder; the
// empty text restores the real one.
void SetApplicationDataRootForTesting(const String& path);

}  // namespace Rsm
