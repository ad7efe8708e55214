#pragma once
// Tests of one tape drive: its identity, unloading and reloading the tape, a full erase, and
// the attributes of the cartridge in it.
#include <functional>
#include <memory>
#include <string>

#include "tarnveld/rsm/mtx/hcl/test_runner.h"
#include "tarnveld/rsm/mtx/include/drive.h"

namespace Hcl {

// Section "Inquiry": vendor, product, revision and serial number of the drive, then a WARN
// with `warning` when it is not empty.
void TestDriveInquiry(const TestRunner& runner, const std::string& name, const std::shared_ptr<Mtx::Drive>& drive,
                      const std::string& warning = {});
// Section "Ejecting tape from drive." (non-critical): unload, then load again. A loaded cartridge
// for which `whySpared` gives a reason (see SkipForSparedTape) is neither unloaded nor loaded.
void TestDriveEject(const TestRunner& runner, const std::string& name, const std::shared_ptr<Mtx::Drive>& drive,
                    const std::function<std::string()>& whySpared = {});
// Section "Erase" (non-critical): a long erase of the whole tape; skipped with a warning that
// gives `whySpared` when it is not empty (see SkipForSparedTape).
void TestErase(const TestRunner& runner, const std::string& name, const std::shared_ptr<Mtx::Drive>& drive,
               const std::string& whySpared);
// Section "Tape (MAM) attributes." (non-critical): one line per attribute of the cartridge.
void TestTapeAttributes(const TestRunner& runner, const std::string& name,
                        const std::shared_ptr<Mtx::Drive>& drive);

}  // namespace Hcl
