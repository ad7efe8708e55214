/*
 * Writes test sections to the log and merges each section's result into a per-device table. A
 * Section prints its title when built, collects info, warning and error lines through the free
 * functions or its own Error(), and prints its verdict when destroyed. Its status only rises, from
 * kResultOk through warnings to errors. On destruction an erroring non-critical section is stored
 * as warnings, while HasErrors stays set. FatalError gathers a message to be thrown, and
 * PrintSummary and GetSummaryText read Results once the sections have ended.
 */
#include "tarnveld/rsm/mtx/hcl/section.h"

#include <algorithm>
#include <ostream>

namespace Hcl {

const ColoredText kTestPrefix{"[ TEST   ] ", Green};
const ColoredText kInfoPrefix{"[ INFO   ] ", Blue};
const ColoredText kWarnPrefix{"[ WARN   ] ", Yellow};
const ColoredText kErrorPrefix{"[ ERROR  ] ", Red};
const ColoredText kPassedPrefix{"[ PASSED ] ", Green};
const ColoredText kFailedPrefix{"[ FAILED ] ", Red};

// Keyed by std::map, so the summary lists devices in byte order of their names; StoreResult only
// ever raises an entry.
std::map<std::string, std::int32_t> Results;
bool HasErrors = false;
Section* CurrentSection = nullptr;
// Starts as success until Guarded records a failing call.
Common::Error LastError = Common::SuccessError();

namespace {

// Any value other than kResultOk or kResultWarnings reads as errors, for example 2 gives "Finished
// with errors.".
const char* SummaryText(std::int32_t result) {
  switch (result) {
    case kResultOk:
      return "Successful.";
    case kResultWarnings:
      return "Finished with warnings.";
    default:
      return "Finished with errors.";
  }
}

Manipulator SummaryColour(std::int32_t result) {
  switch (result) {
    case kResultOk:
      return Green;
    case kResultWarnings:
      return Yellow;
    default:
      return Red;
  }
}

}  // namespace

// The stream sits behind a shared_ptr, so a copy made before text is added, or by throw and catch,
// still reads all of it.
FatalError::FatalError() : text_(std::make_shared<std::ostringstream>()) {}

FatalError& FatalError::operator<<(const char* text) {
  *text_ << text;
  return *this;
}

FatalError& FatalError::operator<<(std::uint32_t number) {
  *text_ << number;
  return *this;
}

// The manipulator is called on the stream itself, so std::endl adds a line end to the message.
FatalError& FatalError::operator<<(Manipulator manipulator) {
  manipulator(*text_);
  return *this;
}

FatalError& FatalError::operator<<(const Common::Error& error) {
  *text_ << Common::Utf16ToUtf8(Common::FormatErrorText(error));
  return *this;
}

// Escaped the same way as device names in the summary, so control bytes land in the text as
// visible escapes.
FatalError& FatalError::operator<<(const DeviceText& text) {
  *text_ << EscapeDeviceText(text.text);
  return *this;
}

std::string FatalError::GetMessage() const { return text_->str(); }

// Every section starts at kResultOk; the empty line before the title separates it from earlier
// output.
Section::Section(const char* device, const char* title, std::int32_t nonCritical)
    : title_(title), device_(device), status_(kResultOk), nonCritical_(nonCritical) {
  LogStream& tee = Log();
  tee << std::endl;
  PrintPrefix(tee, kTestPrefix) << title_ << std::endl;
}

Section::~Section() {
  LogStream& tee = Log();
  std::int32_t result;
  // The errors case is split on criticality. For example, nonCritical 1 with status 2 prints the
  // WARN prefix and stores 1, while HasErrors, already set by Error(), stays true.
  if (status_ == kResultErrors && nonCritical_ != 0) {
    PrintPrefix(tee, kWarnPrefix);
    result = kResultWarnings;
  } else if (status_ == kResultErrors) {
    PrintPrefix(tee, kFailedPrefix);
    result = kResultErrors;
  } else {
    PrintPrefix(tee, kPassedPrefix);
    // Status 0 or 1 passes through unchanged, so a warned section prints PASSED yet stores 1 for
    // its device.
    result = status_;
  }
  // The verdict prefix is printed with nothing after it, so the verdict line ends in the prefix's
  // blank before the line end.
  StoreResult(*this, result);
  tee << std::endl;
}

LogStream& Section::Error() {
  // Set outright rather than raised, since errors is the highest status.
  status_ = kResultErrors;
  HasErrors = true;
  return PrintPrefix(Log(), kErrorPrefix);
}

void Section::OnError(Section& section, const Common::Error& error) {
  section.Error() << Common::Utf16ToUtf8(Common::FormatErrorText(error)) << std::endl;
}

void Section::OnFatalError(Section& section, const FatalError& error) {
  section.Error() << error.GetMessage() << std::endl;
}

void Section::OnUnknownException(Section& section) {
  section.Error() << "Internal error: unknown exception." << std::endl;
}

// The section argument is not used; an info line never changes a verdict.
LogStream& Info(Section*) { return PrintPrefix(Log(), kInfoPrefix); }

LogStream& Warn(Section* section) {
  // A warning never lowers a section that already has errors.
  if (section != nullptr) section->status_ = std::max(section->status_, std::int32_t{kResultWarnings});
  return PrintPrefix(Log(), kWarnPrefix);
}

LogStream& Error(Section* section) {
  // Inside a section the section's own Error() does the work; outside any section only the
  // run-wide flag is set, and no device result changes.
  if (section != nullptr) return section->Error();
  HasErrors = true;
  return PrintPrefix(Log(), kErrorPrefix);
}

void StoreResult(const Section& section, std::int32_t result) { StoreResult(section.GetDevice(), result); }

void StoreResult(const std::string& device, std::int32_t result) {
  // emplace inserts only for a new device. For example, stored 2 and then 0 keeps 2, while stored
  // 0 and then 1 becomes 1.
  auto [entry, inserted] = Results.emplace(device, result);
  if (!inserted) entry->second = std::max(entry->second, result);
}

// With no results this writes just the final empty line.
void PrintSummary() {
  LogStream& tee = Log();
  for (const auto& [device, result] : Results) {
    tee << DeviceText(device) << ": " << ColoredText(SummaryText(result), SummaryColour(result)) << std::endl;
  }
  tee << std::endl;
}

std::string GetSummaryText() {
  // Unlike PrintSummary, no results give an empty string rather than a single line end.
  if (Results.empty()) return {};
  std::string text;
  for (const auto& [device, result] : Results) {
    text += EscapeDeviceText(device);
    text += ": ";
    text += SummaryText(result);
    text += '\n';
  }
  text += '\n';
  return text;
}

}  // namespace Hcl
