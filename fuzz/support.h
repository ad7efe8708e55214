#pragma once
// What every target shares: the refusal it expects and the handling the product gives it.

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/common/error.h"
#include "fuzz/fuzz_target.h"

namespace Fuzz {

// The error's text as the product shows it to the user.
std::string RefusalText(const Common::Error& error);

// Runs one step of a target: a Common::Error thrown by it is the expected refusal and is
// formatted like the product would; anything else propagates and is a finding.
template <class Step>
void Refusable(Step&& step) {
  try {
    step();
  } catch (const Common::Error& e) {
    RefusalText(e);
  }
}

}  // namespace Fuzz
