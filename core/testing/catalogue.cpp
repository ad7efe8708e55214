#include "core/testing/catalogue.h"

#include <fstream>
#include <iterator>
#include <vector>

#include "core/common/messages.h"

namespace Common::Testing {

namespace {
bool ReadBuildCatalogue(std::vector<std::uint8_t>& image) {
  std::ifstream in(BRENVIK_TEST_CATALOGUE, std::ios::binary);
  if (!in) return false;
  image.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}
}  // namespace

void UseBuildCatalogue() { Detail::SetCatalogueSource(&ReadBuildCatalogue); }

const char* BuildCataloguePath() { return BRENVIK_TEST_CATALOGUE; }

}  // namespace Common::Testing
