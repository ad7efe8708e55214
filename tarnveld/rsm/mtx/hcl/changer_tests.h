#pragma once
// The library's inventory listing and the eject through an import/export slot.
#include <memory>
#include <string>

#include "tarnveld/rsm/mtx/hcl/test_runner.h"
#include "tarnveld/rsm/mtx/include/changer.h"

namespace Hcl {

// Section "Inventory": the storage, import/export and drive slots with their contents.
void TestInventory(const TestRunner& runner, const std::string& name,
                   const std::shared_ptr<Mtx::Changer>& changer);

// Section "Ejecting from changer." (non-critical): a tape from a storage slot to a free
// import/export slot, then out of the library through it. The tape is not brought back; after a
// move that failed, one the library reports in neither slot is named with where it is.
void TestChangerEject(const TestRunner& runner, const std::string& name,
                      const std::shared_ptr<Mtx::Changer>& changer);

}  // namespace Hcl
