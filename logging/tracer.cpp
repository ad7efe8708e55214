/*
 * Implements the stub entries and the process-wide tracer stub. Each static entry checks the stub,
 * then forwards the call to its Tracer object, and skips the call when that object is null. The
 * process stub g_stub points at a do-nothing DummyTracer that it does not own, and it starts with
 * one extra reference. Heap stubs built with the same entries are deleted when their owner's last
 * Release runs. The trace query and the log sinks always report nothing.
 */
#include "logging/include/tracer.h"

#include <cstdlib>

#include "core/common/assert.h"

namespace Logging {

namespace {

constexpr const char* kTracerSource = "../../logging/include/tracer";
constexpr const char* kSignatureCheck = "me && me->Signature == TRACER_STUB_SIGNATURE";

class DummyTracer final : public Tracer {
 public:
  ~DummyTracer() override {}
  void Trace(std::uint32_t, std::uint16_t, std::uint16_t, std::uint64_t) override {}
  void TraceEx(std::uint32_t, std::uint16_t, std::uint16_t, std::uint64_t, std::uint64_t, std::uint32_t) override {}
  void TraceError(std::uint32_t, const Common::Error*) override {}
};

// Reports a missing stub or a wrong signature; false when there is no stub to work on.
bool CheckStub(const TracerStub* me, int line) {
  // A non-null stub with a wrong signature is reported but still returns true, so the caller goes
  // on to use it; only a null stub stops the operation. The line argument is the number the report
  // names beside kTracerSource.
  if (me == nullptr || me->Signature != TRACER_STUB_SIGNATURE) Common::OnAssertionFailed(kSignatureCheck, kTracerSource, line);
  return me != nullptr;
}

DummyTracer g_dummyTracer;

// RefCount starts at 1 here, while heap stubs start at 0. OwnsTracer is false, so neither Release
// nor StubExit ever deletes g_dummyTracer.
TracerStub g_stub{&TracerStub::AddRef,  &TracerStub::Release,   &TracerStub::Trace, &TracerStub::TraceEx,
                  &TracerStub::TraceError, TRACER_STUB_SIGNATURE, {1},               &g_dummyTracer,
                  false};

// At exit the tracer goes only when the stub owns it (the dummy one is not owned).
struct StubExit {
  ~StubExit() {
    if (g_stub.OwnsTracer) {
      delete g_stub.TracerObject;
      g_stub.TracerObject = nullptr;
    }
  }
} g_stubExit;

}  // namespace

void TracerStub::AddRef(TracerStub* me) {
  if (!CheckStub(me, 100)) return;
  me->RefCount.fetch_add(1, std::memory_order_relaxed);
}

std::int64_t TracerStub::Release(TracerStub* me) {
  if (!CheckStub(me, 108)) return 0;
  // fetch_sub returns the count from before the decrement, and the caller gets that value back.
  // For example, a heap stub made with 0 and given one AddRef returns 1 on its first Release and 0
  // on its second, which deletes it.
  std::int64_t n = me->RefCount.fetch_sub(1, std::memory_order_acq_rel);
  if (n < 0) Common::OnAssertionFailed("n >= 0", kTracerSource, 111);
  // The process-wide stub is a static object: it outlives every release.
  if (n == 0 && me != &g_stub) {
    if (me->OwnsTracer) delete me->TracerObject;
    delete me;
  }
  return n;
}

void TracerStub::Trace(TracerStub* me, const char*, std::uint32_t id, std::uint16_t a, std::uint16_t b,
                       std::uint64_t value) {
  if (!CheckStub(me, 122) || me->TracerObject == nullptr) return;
  me->TracerObject->Trace(id, a, b, value);
}

void TracerStub::TraceEx(TracerStub* me, const char*, std::uint32_t id, std::uint16_t a, std::uint16_t b,
                         std::uint64_t value1, std::uint64_t value2, std::uint32_t value3) {
  if (!CheckStub(me, 130) || me->TracerObject == nullptr) return;
  me->TracerObject->TraceEx(id, a, b, value1, value2, value3);
}

void TracerStub::TraceError(TracerStub* me, const char*, std::uint32_t level, const Common::Error* error) {
  if (!CheckStub(me, 138) || me->TracerObject == nullptr) return;
  me->TracerObject->TraceError(level, error);
}

TracerStub* GetTracerStub() { return &g_stub; }

bool IsTraceEnabled(const char*, std::uint32_t) { return false; }

void LogV(const char*, std::uint32_t, const char*, va_list) {}

void LogWideV(const char*, std::uint32_t, const char16_t*, va_list) {}

void TraceValue(const char*, std::uint32_t, std::uint64_t) {}

void SourceLocation(TraceLocation& out, const char* path, const char* function, std::uint32_t line) {
  out.path = path;
  out.function = function;
  out.line = line;
}

}  // namespace Logging
