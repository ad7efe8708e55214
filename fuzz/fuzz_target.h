#pragma once
// The entry every fuzz target defines. libFuzzer calls it with each input; the replay
// driver (replay_main.cpp) calls it with each file of a corpus.
//
// A target hands the bytes to a parser of outside input through the path the product
// uses and returns. The project's own refusal (a Common::Error thrown or left pending)
// is the expected outcome for a malformed input; a crash, a sanitizer report, any other
// exception or a hang is a finding.

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace Fuzz {

// Inputs beyond this are refused unread: a device reply of 16 MiB is no more
// interesting than one of 64 KiB and only slows every run down.
inline constexpr std::size_t kMaxInput = 65536;

}  // namespace Fuzz
