#pragma once
// The changer's identity test and the listings of a library's slots.
#include <list>
#include <memory>
#include <string>

#include "tarnveld/rsm/mtx/hcl/test_runner.h"
#include "tarnveld/rsm/mtx/include/changer.h"
#include "tarnveld/rsm/mtx/include/slot.h"

namespace Hcl {

// Section "Inquiry": vendor, product, revision and serial number of the changer.
void TestChangerInquiry(const TestRunner& runner, const std::string& name,
                        const std::shared_ptr<Mtx::Changer>& changer);

// The changer's slots of one kind, in ascending element address.
std::list<std::shared_ptr<Mtx::Slot>> GetStorageSlots(Mtx::Changer& changer);
std::list<std::shared_ptr<Mtx::DriveSlot>> GetDriveSlots(Mtx::Changer& changer);
std::list<std::shared_ptr<Mtx::ImportSlot>> GetImportSlots(Mtx::Changer& changer);

// The name printed for a medium type value: "data", "WORM", ... or "unknown".
const char* MediaTypeName(Mtx::MediaType type);

// One slot's lines: its address, and for a full slot the barcode and the medium type.
void PrintSlot(Mtx::Container& slot);
// The same for a drive slot, with the serial number of the drive the library reports there.
void PrintDriveSlot(Mtx::DriveSlot& slot);

// The listings of the inventory test, printed in the running section. A library without
// storage or drive slots fails the test; one without import/export slots only warns.
void PrintStorageSlots(Mtx::Changer& changer);
void PrintImportSlots(Mtx::Changer& changer);
void PrintDriveSlots(Mtx::Changer& changer);

}  // namespace Hcl
