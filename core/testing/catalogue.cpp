#include "core/testing/catalogue.h"

namespace Common::Testing {

const char* BuildCataloguePath() { return BRENVIK_TEST_CATALOGUE; }

const char* BuildResourceArchivePath() { return BRENVIK_TEST_RESOURCE_ZIP; }

}  // namespace Common::Testing
