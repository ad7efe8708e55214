#pragma once
// What the tests of library moves read back from the virtual library's command log: the tapes
// moved, loaded and unloaded, in the order the commands were sent.
#include <string>
#include <vector>

#include "tools/vtl/vtl.h"

namespace Hcl::Testing {

// "move A B" for a MOVE MEDIUM from element A to element B, "load" and "unload" for START STOP
// UNIT, since the log was last cleared; commands a unit attention turned away (and that were
// sent again) are left out.
inline std::vector<std::string> TapeCommands() {
  std::vector<std::string> sent;
  for (const vtl::CommandRecord& record : vtl::CommandLog()) {
    if (record.sense_key == 6) continue;
    if (record.cdb[0] == 0xA5) {
      sent.push_back("move " + std::to_string(record.cdb[4] << 8 | record.cdb[5]) + " " +
                     std::to_string(record.cdb[6] << 8 | record.cdb[7]));
    } else if (record.cdb[0] == 0x1B) {
      sent.push_back(record.cdb[4] & 0x01 ? "load" : "unload");
    }
  }
  return sent;
}

}  // namespace Hcl::Testing
