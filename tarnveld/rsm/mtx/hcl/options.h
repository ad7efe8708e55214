#pragma once
// The tool's command line: the default tests for every device and the switches of a run.
#include <cstdint>
#include <map>
#include <string>

#include "core/common/strings.h"
#include "include/tarnveld/common/optional.h"
#include "tarnveld/rsm/scsi/include/command_buffer.h"

namespace Hcl {

struct ChangerTests {
  bool inquiry = true;
  bool inventory = true;
  bool move = true;
  Scsi::DeviceIdentifier changer;  // empty in the template
};

struct DriveTests {
  bool erase = false;
  std::uint64_t dataSize = 0;  // bytes of the read/write test; 0 disables it
  bool tapeAttributes = true;
};

// The tests of one device group.
struct DeviceTests {
  bool eject = true;
  Optional<ChangerTests> changerTests;  // empty for a standalone drive
  Optional<DriveTests> driveTests;      // empty when no drive of the group is tested
  // The drives to test by the element address of their drive slot; 0 for a standalone drive.
  std::map<std::uint32_t, Scsi::DeviceIdentifier> driveIds;
};

// The default read/write size, 5 GiB.
inline constexpr std::uint64_t kDefaultDataSize = 5368709120ULL;

struct Options {
  Options();

  const DeviceTests& GetTemplate() const { return templateTests; }
  String GetMtxConfigurationPath() const { return mtxConfiguration; }
  bool GetPause() const { return pause; }
  bool GetCheckAllDevices() const { return checkAllDevices; }
  bool GetSilent() const { return silent; }
  bool GetSendReport() const { return sendReport; }
  std::string GetSenderName() const { return senderName; }
  std::string GetSenderEmail() const { return senderEmail; }

  DeviceTests templateTests;  // the tests every device starts with
  String mtxConfiguration;
  bool pause = true;
  bool checkAllDevices = false;
  bool silent = false;
  bool sendReport = true;
  std::string senderName;
  std::string senderEmail;
};

// Text the user gave, as an option's value (which the command line decoded from UTF-8) or as
// an answer typed at a question (the terminal's bytes, decoded here the same way; so are the
// bytes of device identities), in the UTF-8 that the report holds: invalid sequences and
// unpaired surrogates become U+FFFD.
std::string UserText(const String& text);
std::string UserText(const std::string& bytes);

// Parses the process arguments. "--help" prints the help on the console and ends the
// process with status 0. An unknown option or a "--data-size" that is not a size throws
// Common::Error 0xA "Failed to parse command line.".
Options ParseCommandLine(int argc, const char* const* argv);

// A size in bytes: a decimal, "0x" hexadecimal or "0" octal number with an optional last
// letter k, M, G or T (either case). -1 when the text is not a size, is negative or does
// not fit in a signed 64-bit number.
std::int64_t ParseSize(const std::string& text);

// The size with the largest binary unit it reaches (k to T), "%g"-style: 5G, 1.5k, 1000.
std::string FormatSize(std::uint64_t bytes);

}  // namespace Hcl
