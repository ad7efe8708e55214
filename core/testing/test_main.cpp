// Entry of the unit-test executables: the generated catalogue is the message source.
#include <gmock/gmock.h>

#include "core/testing/catalogue.h"

int main(int argc, char** argv) {
  Common::Testing::UseBuildCatalogue();
  testing::InitGoogleMock(&argc, argv);
  // Children of death tests re-execute the binary, so process-wide state starts fresh.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  return RUN_ALL_TESTS();
}
