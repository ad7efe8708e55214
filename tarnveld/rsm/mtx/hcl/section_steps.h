#pragma once
// The frame every device test runs in: its section, the current-section pointer and the
// catch handlers; and the guarded device call, whose error the test then judges.
#include <string>
#include <utility>

#include "core/common/error.h"
#include "core/common/stop_request.h"
#include "core/common/strings.h"
#include "tarnveld/rsm/mtx/hcl/section.h"

namespace Hcl {

// Runs `steps` inside the running section: an error they throw becomes the section's error
// line, and what follows in the section still runs. Whether they passed.
template <typename Steps>
bool Attempt(Steps&& steps) {
  try {
    std::forward<Steps>(steps)();
    return true;
  } catch (const Common::Error& error) {
    Section::OnError(*CurrentSection, error);
  } catch (const FatalError& error) {
    Section::OnFatalError(*CurrentSection, error);
  }
  return false;
}

// Opens the section, runs the steps inside the handlers and ends the section with its verdict.
// A stop of the run fails the section and goes on, out of the section, to the code that puts
// things back.
template <typename Steps>
void RunSection(const std::string& device, const char* title, bool nonCritical, Steps&& steps) {
  Section section(device.c_str(), title, nonCritical ? 1 : 0);
  CurrentSection = &section;
  try {
    Attempt(std::forward<Steps>(steps));
  } catch (const Common::RunStopped&) {
    section.Error() << "The test was stopped before its end." << std::endl;
    CurrentSection = nullptr;
    throw;
  } catch (...) {
    Section::OnUnknownException(section);
  }
  CurrentSection = nullptr;
}

// Runs one device call and keeps its outcome in LastError: success, or the error it threw.
template <typename Call>
void Guarded(Call&& call) {
  LastError = Common::SuccessError();
  try {
    std::forward<Call>(call)();
  } catch (const Common::Error& error) {
    LastError = error;
  }
}

// The error's text form, as an error line shows it.
inline std::string ErrorText(const Common::Error& error) {
  return Common::Utf16ToUtf8(Common::FormatErrorText(error));
}

// A line about something that went wrong while the test puts things back: an ERROR line of the
// running section, which then fails; outside any section, where no verdict can take it, a WARN.
inline LogStream& ProblemLine() { return CurrentSection != nullptr ? CurrentSection->Error() : Warn(nullptr); }

// The error's text form and, on the next line, the sentence.
inline FatalError FailWith(const Common::Error& error, const char* sentence) {
  FatalError fatal;
  fatal << error << std::endl << sentence;
  return fatal;
}

inline FatalError Fail(const char* sentence) {
  FatalError fatal;
  fatal << sentence;
  return fatal;
}

}  // namespace Hcl
