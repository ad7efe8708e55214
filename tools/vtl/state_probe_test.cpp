// The library's part of the unit tests' process-state check: a change of its clock or of the
// loaded library is named, and putting the state back undoes it.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/testing/process_state.h"
#include "tools/vtl/vtl.h"

namespace {

TEST(VtlStateProbeTest, TheClockAndTheLoadedLibraryAreComparedAndPutBack) {
  if (vtl_test_state() & 2) GTEST_SKIP() << "a library was loaded before the test (VTL_CONFIG)";
  const bool runs = vtl::FastTime();
  struct Case {
    const char* what;
    std::function<void()> change;
    std::string named;
  };
  const Case cases[] = {
      {"clock", [&] { vtl::SetFastTime(!runs); },
       std::string("virtual tape library clock ") + (runs ? "runs became stopped" : "stopped became runs")},
      {"library", [] { vtl::LoadLibrary(vtl::LibrariesDirectory() + "/standalone.json"); },
       "virtual tape library none became loaded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Common::Testing::ProcessStateSnapshot before;
    c.change();
    EXPECT_EQ(before.Differences(), std::vector<std::string>{c.named});
    before.Restore();
    EXPECT_EQ(before.Differences(), std::vector<std::string>{});
  }
}

}  // namespace
