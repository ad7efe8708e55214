#pragma once
// Cleaning, diagnostic, WORM and microcode cartridges that a library reports in drive slots no
// drive of the run is paired with. The library can tell such a cartridge apart, but a drive that
// could not be paired is tested on its own: it may be the drive in that slot, with the cartridge
// in it, and must then get no erase, write or load.
#include <optional>
#include <string>
#include <vector>

#include "tarnveld/rsm/mtx/hcl/devices.h"
#include "tarnveld/rsm/mtx/include/drive.h"
#include "tarnveld/rsm/mtx/include/media_type.h"

namespace Hcl {

class UnpairedCartridges {
 public:
  explicit UnpairedCartridges(std::vector<UnpairedDriveSlots> libraries = {});

  // Why the cartridge in `drive`, a drive tested on its own, gets no erase, write or load (the
  // sentence the skipped tests warn with), or empty. Empty at once, without a command, while no
  // library reports such a cartridge in a drive slot that took no drive. Otherwise the drive is
  // asked for its cartridge's barcode (medium memory, asked once more after an answer that may
  // pass): "medium not present" holds none of them; a barcode that is the volume tag of one of
  // them makes the cartridge that kind; a cartridge without a volume tag, a drive slot that
  // cannot be read, or a barcode that cannot be read leaves the drive's cartridge not told apart
  // from it, and spared too. The drive slots are read once, when first needed; those that pairing
  // could not read are read again then, and count as holding such a cartridge while they stay
  // unreadable.
  std::string WhySpared(Mtx::Drive& drive);

 private:
  // A drive slot that no drive is paired with and that may hold a cartridge to spare.
  struct Suspect {
    std::string library;
    std::uint32_t address = 0;  // of the drive slot
    bool unread = false;        // its status, or with `anySlot` the library's slots, cannot be read
    bool anySlot = false;       // the library's drive slots are not known: any one of them
    Mtx::MediaType kind = Mtx::MediaType::Unspecified;
    std::string label;  // the cartridge's volume tag; empty without one
  };

  void ReadSlots();
  static std::string Describe(const Suspect& suspect);

  std::vector<UnpairedDriveSlots> libraries_;
  std::optional<std::vector<Suspect>> suspects_;
};

}  // namespace Hcl
