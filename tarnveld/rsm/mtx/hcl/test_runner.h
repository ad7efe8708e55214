#pragma once
// What every device test is given, and the time measure of the speed tests.
#include <cstdint>

#include "core/common/time/datetime.h"
#include "tarnveld/rsm/common/include/devices_configuration.h"

namespace Mtx {
class Computer;
}

namespace Hcl {

// Built by the entry for the test loop; it owns neither.
struct TestRunner {
  Mtx::Computer* computer = nullptr;
  DevicesConfiguration* configuration = nullptr;
};

// Milliseconds from start to end; negative when end lies before start.
std::int64_t ElapsedMilliseconds(const Common::DateTime& start, const Common::DateTime& end);

}  // namespace Hcl
