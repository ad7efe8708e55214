/*
 * Swaps the tracer stub's error entry for a recorder of its last call, then checks that TraceError
 * makes exactly one call with component "tape_scsi", the error trace level and the outer error
 * code. The RecordingStub object restores the original entry when it is destroyed.
 */
#include "tarnveld/rsm/scsi/include/trace_error.h"

#include <gtest/gtest.h>

#include <string>

#include "logging/include/tracer.h"

namespace Scsi {
namespace {

// Call count and arguments of the last recorded error trace; reset by each RecordingStub.
struct Traced {
  int calls = 0;
  std::string component;
  std::uint32_t level = 0;
  Common::ErrorCode code = 0;
};
Traced g_traced;

void RecordTraceError(Logging::TracerStub*, const char* component, std::uint32_t level, const Common::Error* error) {
  ++g_traced.calls;
  g_traced.component = component != nullptr ? component : "<none>";
  g_traced.level = level;
  g_traced.code = error != nullptr ? error->GetCode() : 0;
}

// The process-wide stub's error entry replaced for the test's lifetime.
class RecordingStub {
 public:
  // Saves the current entry before replacing it, so the destructor can restore it for later tests.
  RecordingStub() : stub_(Logging::GetTracerStub()), saved_(stub_->TraceErrorEntry) {
    g_traced = Traced{};
    stub_->TraceErrorEntry = RecordTraceError;
  }
  ~RecordingStub() { stub_->TraceErrorEntry = saved_; }

 private:
  Logging::TracerStub* stub_;
  decltype(Logging::TracerStub::TraceErrorEntry) saved_;
};

TEST(ScsiTraceError, GoesToTheScsiChannelAtErrorLevel) {
  constexpr Common::SourceFile kTest{"tarnveld/rsm/scsi/impl/trace_error_test", 0x7100};
  SENSE_DATA sense;
  const std::uint8_t bytes[] = {0x70, 0, 0x06, 0, 0, 0, 0, 0x0A, 0, 0, 0, 0, 0x29, 0x00};
  for (std::size_t i = 0; i < sizeof bytes; ++i) sense.bytes[i] = bytes[i];
  const Result::AutoPtr result = MakeError(kTest.At("T", 1), sense, u"SCSI command");

  // Installed after MakeError, so the call count covers only TraceError.
  RecordingStub recording;
  TraceError(*result);
  EXPECT_EQ(g_traced.calls, 1);
  EXPECT_EQ(g_traced.component, "tape_scsi");
  EXPECT_EQ(g_traced.level, Logging::kTraceError);
  // The traced code is that of the outer error, not that of the inner error holding the sense
  // description.
  EXPECT_EQ(g_traced.code, kErrorCommandFinished);
}

}  // namespace
}  // namespace Scsi
