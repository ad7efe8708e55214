/*
 * Returns the test catalogue path fixed at compile time by BRENVIK_TEST_CATALOGUE.
 */
#include "core/testing/catalogue.h"

namespace Common::Testing {

const char* BuildCataloguePath() { return BRENVIK_TEST_CATALOGUE; }

}  // namespace Common::Testing
