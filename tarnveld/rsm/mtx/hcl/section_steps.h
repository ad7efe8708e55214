#pragma once
// The frame every device test runs in: its section, the current-section pointer and the
// three catch handlers; and the guarded device call, whose error the test then judges.
#include <string>
#include <utility>

#include "core/common/error.h"
#include "tarnveld/rsm/mtx/hcl/section.h"

namespace Hcl {

// Opens the section, runs the steps inside the handlers and ends the section with its verdict.
template <typename Steps>
void RunSection(const std::string& device, const char* title, bool nonCritical, Steps&& steps) {
  Section section(device.c_str(), title, nonCritical ? 1 : 0);
  CurrentSection = &section;
  try {
    std::forward<Steps>(steps)();
  } catch (const Common::Error& error) {
    Section::OnError(section, error);
  } catch (const FatalError& error) {
    Section::OnFatalError(section, error);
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
