// Entry of the unit-test executables. Texts come the real way: the executables that need
// them carry the resource archive in their own ".zip" section. Every test must leave the
// process as it found it, so that each passes run alone, in any order, or all in one process.
#include <gmock/gmock.h>

#include <string>

#include "core/testing/process_state.h"
#include "core/testing/temp_dir.h"

// Defined where the executable links the virtual tape library.
extern "C" int vtl_test_state(void) __attribute__((weak));
extern "C" void vtl_set_test_state(int state) __attribute__((weak));

int main(int argc, char** argv) {
  testing::InitGoogleMock(&argc, argv);
  // Children of death tests re-execute the binary, so process-wide state starts fresh.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Made before the check starts: its variable is part of the environment every test finds.
  const Common::Testing::ScratchRootScope scratch;
  if (vtl_test_state && vtl_set_test_state) {
    Common::Testing::AddProcessStateProbe(
        {"virtual tape library (1 clock runs, 2 library loaded)", [] { return std::to_string(vtl_test_state()); },
         [](const std::string& state) { vtl_set_test_state(std::stoi(state)); }});
  }
  Common::Testing::InstallProcessStateCheck();
  return RUN_ALL_TESTS();
}
