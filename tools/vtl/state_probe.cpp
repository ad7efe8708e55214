// Adds the virtual library's clock and its loaded library to what the unit tests' check of the
// process state compares after every test: a test that turns the clock on or loads a library
// puts it back. Linked into each unit-test executable that links the library.
#include "core/testing/process_state.h"
#include "tools/vtl/vtl.h"

namespace {

constexpr int kClockRuns = 1;
constexpr int kLibraryLoaded = 2;

const bool kAdded = [] {
  Common::Testing::AddProcessStateProbe(
      {"virtual tape library clock", [] { return vtl_test_state() & kClockRuns ? "runs" : "stopped"; },
       [](const std::string& was) {
         vtl_set_test_state((was == "runs" ? kClockRuns : 0) | (vtl_test_state() & kLibraryLoaded));
       }});
  // A library unloaded by the test cannot be loaded again here; one it loaded is unloaded.
  Common::Testing::AddProcessStateProbe(
      {"virtual tape library", [] { return vtl_test_state() & kLibraryLoaded ? "loaded" : "none"; },
       [](const std::string& was) {
         vtl_set_test_state((vtl_test_state() & kClockRuns) | (was == "loaded" ? kLibraryLoaded : 0));
       }});
  return true;
}();

}  // namespace
