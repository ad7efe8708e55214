#include "tarnveld/rsm/mtx/hcl/test_runner.h"

namespace Hcl {

std::int64_t ElapsedMilliseconds(const Common::DateTime& start, const Common::DateTime& end) {
  const std::int64_t seconds = static_cast<std::int64_t>(end.ToTimeT()) - static_cast<std::int64_t>(start.ToTimeT());
  return seconds * 1000 +
         (static_cast<std::int64_t>(end.GetMilliseconds()) - static_cast<std::int64_t>(start.GetMilliseconds()));
}

}  // namespace Hcl
