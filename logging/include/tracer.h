#pragma once
// The tracing interface: a process-wide tracer reached through a stub record of function
// pointers, so that code on either side of a module boundary shares one tracer object.
// In this program the tracer is a no-op and tracing is never enabled.

#include <atomic>
#include <cstdarg>
#include <cstdint>

namespace Common {
class Error;
}

namespace Logging {

// Trace levels.
enum TraceLevel : std::uint32_t {
  kTraceDebug = 1,
  kTraceInformation = 2,
  kTraceWarning = 3,
  kTraceError = 4,
  kTraceCritical = 5,
};

class Tracer {
 public:
  virtual ~Tracer() = default;
  virtual void Trace(std::uint32_t id, std::uint16_t a, std::uint16_t b, std::uint64_t value) = 0;
  virtual void TraceEx(std::uint32_t id, std::uint16_t a, std::uint16_t b, std::uint64_t value1,
                       std::uint64_t value2, std::uint32_t value3) = 0;
  virtual void TraceError(std::uint32_t level, const Common::Error* error) = 0;
};

// "trsb" in memory.
inline constexpr std::uint32_t TRACER_STUB_SIGNATURE = 0x62737274;

struct TracerStub {
  void (*AddRefEntry)(TracerStub* me);
  std::int64_t (*ReleaseEntry)(TracerStub* me);  // returns the previous count
  void (*TraceEntry)(TracerStub* me, const char* component, std::uint32_t id, std::uint16_t a, std::uint16_t b,
                     std::uint64_t value);
  void (*TraceExEntry)(TracerStub* me, const char* component, std::uint32_t id, std::uint16_t a, std::uint16_t b,
                       std::uint64_t value1, std::uint64_t value2, std::uint32_t value3);
  void (*TraceErrorEntry)(TracerStub* me, const char* component, std::uint32_t level, const Common::Error* error);
  std::uint32_t Signature;
  std::atomic<std::int64_t> RefCount;  // extra references: 0 means one owner
  Tracer* TracerObject;
  bool OwnsTracer;

  // The operations behind the entries. Each reports a stub that is missing or has a
  // wrong signature as an assertion.
  static void AddRef(TracerStub* me);
  // Drops one reference; the last one deletes the stub (heap-allocated) and the tracer
  // it owns.
  static std::int64_t Release(TracerStub* me);
  static void Trace(TracerStub* me, const char* component, std::uint32_t id, std::uint16_t a, std::uint16_t b,
                    std::uint64_t value);
  static void TraceEx(TracerStub* me, const char* component, std::uint32_t id, std::uint16_t a, std::uint16_t b,
                      std::uint64_t value1, std::uint64_t value2, std::uint32_t value3);
  static void TraceError(TracerStub* me, const char* component, std::uint32_t level, const Common::Error* error);
};

// Where a trace was made.
struct TraceLocation {
  const char* path;
  const char* function;
  std::uint32_t line;
};

// The process-wide stub, with the no-op tracer; never released.
TracerStub* GetTracerStub();

// Whether tracing is enabled for the channel (or none) and level: always false here.
bool IsTraceEnabled(const char* component, std::uint32_t level);

// The sinks of the printf-style trace calls; both do nothing.
void LogV(const char* component, std::uint32_t level, const char* format, va_list args);
void LogWideV(const char* component, std::uint32_t level, const char16_t* format, va_list args);
// Traces a number; does nothing.
void TraceValue(const char* component, std::uint32_t level, std::uint64_t value);

void SourceLocation(TraceLocation& out, const char* path, const char* function, std::uint32_t line);

}  // namespace Logging
