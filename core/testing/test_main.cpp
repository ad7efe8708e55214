// Entry of the unit-test executables. Texts come the real way: the executables that need
// them carry the resource archive in their own ".zip" section.
#include <gmock/gmock.h>

int main(int argc, char** argv) {
  testing::InitGoogleMock(&argc, argv);
  // Children of death tests re-execute the binary, so process-wide state starts fresh.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  return RUN_ALL_TESTS();
}
