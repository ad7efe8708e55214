#pragma once
// Test sections: a titled block of output with one verdict, and the worst verdict per
// device collected for the summary.
#include <cstdint>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "core/common/error.h"
#include "tarnveld/rsm/mtx/hcl/log_stream.h"

namespace Hcl {

// Line prefixes, eleven characters each, the last a blank.
extern const ColoredText kTestPrefix;    // "[ TEST   ] ", green
extern const ColoredText kInfoPrefix;    // "[ INFO   ] ", blue
extern const ColoredText kWarnPrefix;    // "[ WARN   ] ", yellow
extern const ColoredText kErrorPrefix;   // "[ ERROR  ] ", red
extern const ColoredText kPassedPrefix;  // "[ PASSED ] ", green
extern const ColoredText kFailedPrefix;  // "[ FAILED ] ", red

// Results of a section and of a device.
enum : std::int32_t { kResultOk = 0, kResultWarnings = 1, kResultErrors = 2 };

// What a test throws when a check fails: the collected text becomes its error line.
// Copies share one text.
class FatalError {
 public:
  FatalError();
  FatalError& operator<<(const char* text);
  FatalError& operator<<(std::uint32_t number);
  FatalError& operator<<(Manipulator manipulator);  // std::endl: a line end
  // The error's text form.
  FatalError& operator<<(const Common::Error& error);
  FatalError& operator<<(const DeviceText& text);
  std::string GetMessage() const;

 private:
  std::shared_ptr<std::ostringstream> text_;
};

class Section {
 public:
  // Prints an empty line and the title after the test prefix.
  Section(const char* device, const char* title, std::int32_t nonCritical);
  // Prints the verdict and records the result for the device.
  ~Section();
  Section(const Section&) = delete;
  Section& operator=(const Section&) = delete;

  // Prints the error prefix; the section and the run count as having errors.
  LogStream& Error();

  // The catch handlers of a test, used in this order.
  static void OnError(Section& section, const Common::Error& error);
  static void OnFatalError(Section& section, const FatalError& error);
  static void OnUnknownException(Section& section);

  const std::string& GetTitle() const { return title_; }
  const std::string& GetDevice() const { return device_; }
  std::int32_t GetStatus() const { return status_; }
  std::int32_t GetNonCritical() const { return nonCritical_; }

 private:
  friend LogStream& Warn(Section* section);
  std::string title_;
  std::string device_;
  std::int32_t status_;
  std::int32_t nonCritical_;
};

// Prints the info prefix; the section is not changed.
LogStream& Info(Section* section);
// Prints the warning prefix; the section has warnings.
LogStream& Warn(Section* section);
// Prints the error prefix; the section, when there is one, has errors, and the run has errors
// either way: outside any section no verdict takes the line.
LogStream& Error(Section* section);

// Keeps the worse of the device's stored result and this one: for the section's device, or for
// a device whose earlier sections a later finding makes worse.
void StoreResult(const Section& section, std::int32_t result);
void StoreResult(const std::string& device, std::int32_t result);

// Prints one line per device with its worst result, then an empty line.
void PrintSummary();
// The summary as plain text; empty when no section ran.
std::string GetSummaryText();

// Device display name -> worst result, in byte order of the names.
extern std::map<std::string, std::int32_t> Results;
// Set when an error line is printed; never cleared.
extern bool HasErrors;
// The section of the running test.
extern Section* CurrentSection;
// The outcome of the last guarded device call.
extern Common::Error LastError;

}  // namespace Hcl
