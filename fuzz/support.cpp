#include "fuzz/support.h"

#include <cstdio>
#include <cstdlib>

#include "core/common/strings.h"

namespace Fuzz {

std::string RefusalText(const Common::Error& error) {
  std::string text = Common::Utf16ToUtf8(Common::FormatErrorText(error));
  // FUZZ_VERBOSE=1 shows each refusal, to see how far a corpus file gets.
  static const bool verbose = std::getenv("FUZZ_VERBOSE") != nullptr;
  if (verbose) std::fprintf(stderr, "refused: %s\n", text.c_str());
  return text;
}

}  // namespace Fuzz
