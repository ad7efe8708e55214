#include "ext/include/logging/log.h"

#include <cstdarg>

#include "core/common/assert.h"

namespace Logging {

namespace {
constexpr const char* kLogSource = "ext/include/logging/log";
}

void LogFormat(const char* component, std::uint32_t level, const char* format, ...) {
  if (format == nullptr) Common::OnAssertionFailed("format", kLogSource, 155);
  va_list args;
  va_start(args, format);
  LogV(component, level, format, args);
  va_end(args);
}

void LogFormat(std::uint32_t level, const char* component, const char* format, const TraceLocation* location, ...) {
  if (format == nullptr) Common::OnAssertionFailed("format", kLogSource, 245);
  // The tracer's sink takes no location; with the no-op tracer the entry is dropped.
  static_cast<void>(location);
  va_list args;
  va_start(args, location);
  LogV(component, level, format, args);
  va_end(args);
}

}  // namespace Logging
