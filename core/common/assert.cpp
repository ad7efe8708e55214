#include "core/common/assert.h"

#include <cstdio>

namespace Common {

void OnAssertionFailed(const char* expression, const char* file, int line) noexcept {
  std::fprintf(stderr, "Assertion failed: %s, file %s, line %d\n", expression ? expression : "",
               file ? file : "", line);
}

}  // namespace Common
