/*
 * Tests the tracer stub through its entry pointers, mostly in child processes run by EXPECT_EXIT,
 * so that assertion reports and counts can be matched against exact stderr text. RecordingTracer
 * appends each call it receives, and its own destruction, to a string the caller owns. NewStub
 * builds heap stubs that share the process stub's entries and start with a count of 0, as another
 * module would hold one. Tests that set BRENVIK_SAFE_ASSERT to 4 expect each assertion to print a
 * line and then let the call go on.
 */
#include "logging/include/tracer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/common/error.h"
#include "core/testing/process_state.h"
#include "ext/include/logging/log.h"

namespace Logging {
namespace {

using ::testing::ExitedWithCode;
using ::testing::StrEq;

// Records what reaches it and when it is destroyed.
struct RecordingTracer : Tracer {
  explicit RecordingTracer(std::string& log) : log_(log) {}
  ~RecordingTracer() override { log_ += "deleted;"; }
  void Trace(std::uint32_t id, std::uint16_t a, std::uint16_t b, std::uint64_t v) override {
    log_ += "trace " + std::to_string(id) + "," + std::to_string(a) + "," + std::to_string(b) + "," +
            std::to_string(v) + ";";
  }
  void TraceEx(std::uint32_t id, std::uint16_t, std::uint16_t, std::uint64_t, std::uint64_t v2, std::uint32_t v3) override {
    log_ += "traceex " + std::to_string(id) + "," + std::to_string(v2) + "," + std::to_string(v3) + ";";
  }
  void TraceError(std::uint32_t level, const Common::Error* e) override {
    log_ += "error " + std::to_string(level) + "," + std::to_string(e->GetCode()) + ";";
  }
  // A reference to the test's string, so the entry that the destructor appends stays readable
  // after a Release deletes the tracer.
  std::string& log_;
};

// A heap stub with the process stub's entries, as another module would hold one.
TracerStub* NewStub(Tracer* tracer, bool owns) {
  TracerStub* s = GetTracerStub();
  return new TracerStub{s->AddRefEntry, s->ReleaseEntry, s->TraceEntry, s->TraceExEntry, s->TraceErrorEntry,
                        TRACER_STUB_SIGNATURE, {0}, tracer, owns};
}

TEST(Tracing, NeverEnabledAndTheDummyTracerIsSilent) {
  for (std::uint32_t level = 0; level <= 6; ++level) {
    EXPECT_FALSE(IsTraceEnabled("tape_scsi", level));
    EXPECT_FALSE(IsTraceEnabled(nullptr, level));
  }
  // Every call with the process-wide stub: nothing printed, the count unchanged.
  auto traceEverything = [] {
    TracerStub* stub = GetTracerStub();
    std::int64_t before = stub->RefCount.load();
    Common::Error e(0x40001, "x", Common::SourceFile{"t", 0}.At("f", 1));
    stub->AddRefEntry(stub);
    stub->TraceEntry(stub, "tape_scsi", 1, 2, 3, 4);
    stub->TraceExEntry(stub, nullptr, 1, 2, 3, 4, 5, 6);
    stub->TraceErrorEntry(stub, "tape_scsi", 4, &e);
    stub->ReleaseEntry(stub);
    TraceValue("tape_scsi", 1, 42);
    LogFormat("tape_scsi", 4, "value %d", 7);
    TraceLocation where;
    SourceLocation(where, "tarnveld/x", "Func", 12);
    LogFormat(4, "tape_scsi", "Invalid list of attribute values.", &where);
    std::fprintf(stderr, "count %lld->%lld\n", static_cast<long long>(before),
                 static_cast<long long>(stub->RefCount.load()));
    std::exit(0);
  };
  // Stderr must be exactly this one line, so any output from the trace, error or log calls would
  // fail the test. AddRef followed by Release leaves the process stub's count at its starting 1.
  EXPECT_EXIT(traceEverything(), ExitedWithCode(0), StrEq("count 1->1\n"));
}

TEST(Tracing, StubEntriesReachTheTracer) {
  std::string log;
  TracerStub* stub = NewStub(new RecordingTracer(log), true);
  Common::Error e(0x1E30002, "driver", Common::SourceFile{"t", 0}.At("f", 1));
  stub->TraceEntry(stub, "tape_scsi", 7, 0xFFFF, 2, 99);
  stub->TraceExEntry(stub, "tape_scsi", 8, 1, 2, 3, 4, 5);
  stub->TraceErrorEntry(stub, nullptr, 4, &e);
  stub->AddRefEntry(stub);
  EXPECT_EQ(stub->ReleaseEntry(stub), 1);  // the extra reference
  // TraceEx records only the id, value2 and value3, and the uint16 0xFFFF shows as 65535.
  EXPECT_EQ(log, "trace 7,65535,2,99;traceex 8,4,5;error 4," + std::to_string(0x1E30002) + ";");
  // With the count back at 0, this release is the owner's. Release deletes the stub and, because
  // the stub owns it, the RecordingTracer too, whose destructor appends the eight characters
  // checked next.
  EXPECT_EQ(stub->ReleaseEntry(stub), 0);  // the owner's: stub and owned tracer go
  EXPECT_EQ(log.substr(log.size() - 8), "deleted;");

  // A stub that does not own its tracer leaves it alone.
  std::string log2;
  RecordingTracer kept(log2);
  TracerStub* borrowing = NewStub(&kept, false);
  EXPECT_EQ(borrowing->ReleaseEntry(borrowing), 0);
  // kept is destroyed only when the test ends, so its log is still empty here; Release deleted
  // only the borrowing stub.
  EXPECT_EQ(log2, "");
}

TEST(Tracing, WrongSignatureIsReportedByEveryOperation) {
  const Common::Testing::ScopedEnv assertMode("BRENVIK_SAFE_ASSERT", "4");
  auto useBadStub = [] {
    std::string log;
    RecordingTracer tracer(log);
    TracerStub* stub = NewStub(&tracer, false);
    // One above the valid signature, so every entry's check fails while the stub stays non-null.
    stub->Signature = 0x62737275;
    Common::Error e(0x1, "x", Common::SourceFile{"t", 0}.At("f", 1));
    stub->AddRefEntry(stub);
    stub->TraceEntry(stub, nullptr, 1, 2, 3, 4);
    stub->TraceExEntry(stub, nullptr, 1, 2, 3, 4, 5, 6);
    stub->TraceErrorEntry(stub, nullptr, 1, &e);
    stub->ReleaseEntry(stub);  // back to 0: one owner left
    // The report does not stop the operations.
    std::fprintf(stderr, "%s\n", log.c_str());
    std::exit(0);
  };
  const std::string prefix =
      "Assertion failed: me && me->Signature == TRACER_STUB_SIGNATURE, file ../../logging/include/tracer, line ";
  // The reports follow the order of the calls, each with the number its operation passes. The log
  // printed after them shows that all three trace calls still reached the tracer.
  EXPECT_EXIT(useBadStub(), ExitedWithCode(0),
              StrEq(prefix + "100\n" + prefix + "122\n" + prefix + "130\n" + prefix + "138\n" + prefix +
                    "108\ntrace 1,2,3,4;traceex 1,5,6;error 1,1;\n"));
}

TEST(Tracing, ReleaseBelowZeroIsReported) {
  const Common::Testing::ScopedEnv assertMode("BRENVIK_SAFE_ASSERT", "4");
  auto overRelease = [] {
    std::string log;
    RecordingTracer tracer(log);
    // A stack stub whose count is already below zero. Release is called directly because the
    // entries are null. Since the previous count, -1, is not 0, Release reports it and returns
    // without deleting.
    TracerStub stub{nullptr, nullptr, nullptr, nullptr, nullptr, TRACER_STUB_SIGNATURE, {-1}, &tracer, false};
    std::int64_t n = TracerStub::Release(&stub);
    std::fprintf(stderr, "previous %lld\n", static_cast<long long>(n));
    std::exit(0);
  };
  EXPECT_EXIT(overRelease(), ExitedWithCode(0),
              StrEq("Assertion failed: n >= 0, file ../../logging/include/tracer, line 111\nprevious -1\n"));
}

TEST(Tracing, ProcessStubSurvivesEveryRelease) {
  const Common::Testing::ScopedEnv assertMode("BRENVIK_SAFE_ASSERT", "4");
  auto releaseOften = [] {
    TracerStub* stub = GetTracerStub();
    for (int i = 0; i < 4; ++i) stub->ReleaseEntry(stub);
    Common::Error e(0x1, "x", Common::SourceFile{"t", 0}.At("f", 1));
    stub->TraceErrorEntry(stub, "tape_scsi", 1, &e);
    std::fprintf(stderr, "alive %d\n", stub->Signature == TRACER_STUB_SIGNATURE ? 1 : 0);
    std::exit(0);
  };
  // Starting from 1, the four releases return 1, 0, -1 and -2. The last two are reported, hence
  // EndsWith, and the process stub stays usable because Release never deletes it.
  EXPECT_EXIT(releaseOften(), ExitedWithCode(0), testing::EndsWith("alive 1\n"));
}

TEST(LogFormat, NullFormatIsReportedAndTheCallGoesOn) {
  const Common::Testing::ScopedEnv assertMode("BRENVIK_SAFE_ASSERT", "4");
  auto logNull = [] {
    LogFormat("tape_scsi", 4, nullptr);
    TraceLocation where;
    SourceLocation(where, "p", "f", 1);
    LogFormat(4, nullptr, nullptr, &where);
    std::fprintf(stderr, "went on\n");
    std::exit(0);
  };
  // Both LogFormat forms must report the null format and return, so the line after them still
  // prints.
  EXPECT_EXIT(logNull(), ExitedWithCode(0),
              StrEq("Assertion failed: format, file ext/include/logging/log, line 155\n"
                    "Assertion failed: format, file ext/include/logging/log, line 245\nwent on\n"));
}

TEST(Tracing, SourceLocationFillsTheRecord) {
  TraceLocation where{};
  SourceLocation(where, "tarnveld/rsm/scsi/impl/erase", "Erase", 77);
  // SourceLocation stores the pointers it is given; EXPECT_STREQ compares the text they point to.
  EXPECT_STREQ(where.path, "tarnveld/rsm/scsi/impl/erase");
  EXPECT_STREQ(where.function, "Erase");
  EXPECT_EQ(where.line, 77u);
}

}  // namespace
}  // namespace Logging
