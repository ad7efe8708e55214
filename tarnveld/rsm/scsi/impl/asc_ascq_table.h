#pragma once
// The table of additional sense code / qualifier descriptions: plain constant data,
// sorted by (asc, ascq) with no pair twice, so that a lookup can search it by halves.

#include <cstddef>
#include <cstdint>

namespace Scsi::Detail {

struct AscAscqEntry {
  std::uint8_t asc;
  std::uint8_t ascq;
  const char* text;
};

extern const AscAscqEntry kAscAscqTable[];
extern const std::size_t kAscAscqTableSize;

}  // namespace Scsi::Detail
