#pragma once
// The kind of a medium: the medium type codes of changer element descriptors, passed
// through unchanged (values beyond Microcode included).

#include <cstdint>

namespace Mtx {

enum class MediaType : std::uint32_t {
  Unspecified = 0,
  Data = 1,
  Cleaning = 2,
  Diagnostic = 3,
  Worm = 4,
  Microcode = 5,
};

}  // namespace Mtx
