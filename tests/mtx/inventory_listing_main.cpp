// Lists every changer's inventory through the changer model; run under the VTL's preload object.

#include <cstdio>

#include "core/common/strings.h"
#include "tarnveld/rsm/mtx/include/computer.h"
#include "tests/mtx/inventory_listing.h"

int main() {
  try {
    auto computer = CreateComputer(std::shared_ptr<Scsi::Computer>(Scsi::CreateComputer()), DevicesConfiguration{});
    auto changers = computer->EnumerateChangers();
    // Each changer prints its path line, then its inventory lines; a Common::Error from any
    // changer stops the walk, and the output of changers already printed stays.
    for (; changers->IsValid(); changers->MoveNext()) {
      auto changer = changers->Value();
      std::printf("Changer %s\n%s", Common::Utf16ToUtf8(changer->GetIdentifier().path).c_str(),
                  FormatInventory(ListInventory(*changer)).c_str());
    }
    return 0;
  } catch (const Common::Error& error) {
    // The error is written to stderr as a single line, and the program exits with status 1.
    std::fprintf(stderr, "%s\n", Common::Utf16ToUtf8(Common::FormatErrorText(error)).c_str());
    return 1;
  }
}
