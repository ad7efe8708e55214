#pragma once
// What the tests of library moves read back from the virtual library's command log: the tapes
// moved, loaded and unloaded, in the order the commands were sent.
#include <cstdint>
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

// The commands that would erase, write or load cartridge `barcode` (ERASE, FORMAT MEDIUM, WRITE,
// WRITE FILEMARKS, a LOAD), sent while a drive held it, as "<node> <opcode>".
inline std::vector<std::string> CommandsThatWouldChange(const std::string& barcode) {
  std::vector<std::string> sent;
  for (const vtl::CommandRecord& record : vtl::CommandLog()) {
    if (record.cartridge != barcode || record.cdb.empty()) continue;
    const std::uint8_t op = record.cdb[0];
    const bool load = op == 0x1B && record.cdb.size() > 4 && (record.cdb[4] & 0x01) != 0;
    if (op == 0x04 || op == 0x0A || op == 0x10 || op == 0x19 || load) {
      sent.push_back(record.node + " " + std::to_string(op));
    }
  }
  return sent;
}

// Whether two tape contents hold the same records and filemarks.
inline bool SameContents(const std::vector<vtl::TapeObject>& a, const std::vector<vtl::TapeObject>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].filemark != b[i].filemark || a[i].data != b[i].data) return false;
  }
  return true;
}

}  // namespace Hcl::Testing
