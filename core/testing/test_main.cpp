// Entry of the unit-test executables. Texts come the real way: the executables that need
// them carry the resource archive in their own ".zip" section. Every test must leave the
// process as it found it, so that each passes run alone, in any order, or all in one process.
#include <gmock/gmock.h>

#include "core/testing/process_state.h"
#include "core/testing/temp_dir.h"

int main(int argc, char** argv) {
  testing::InitGoogleMock(&argc, argv);
  // Children of death tests re-execute the binary, so process-wide state starts fresh.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Made before the check starts: its variable is part of the environment every test finds.
  const Common::Testing::ScratchRootScope scratch;
  Common::Testing::InstallProcessStateCheck();
  return RUN_ALL_TESTS();
}
