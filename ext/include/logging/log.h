#pragma once
// The printf-style trace calls. Callers ask Logging::IsTraceEnabled first; the entries
// then go to the process-wide tracer.

#include <cstdint>

#include "logging/include/tracer.h"

namespace Logging {

// Traces a formatted line on a component's channel.
void LogFormat(const char* component, std::uint32_t level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Traces a formatted line with the location of the call (see SourceLocation).
void LogFormat(std::uint32_t level, const char* component, const char* format, const TraceLocation* location, ...);

}  // namespace Logging
