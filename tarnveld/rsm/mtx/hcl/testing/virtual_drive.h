#pragma once
// A drive of the virtual library, for tests that ask it directly.
#include <memory>

#include "tarnveld/rsm/common/include/devices_configuration.h"
#include "tarnveld/rsm/mtx/include/computer.h"
#include "tarnveld/rsm/scsi/include/computer.h"

namespace Hcl::Testing {

// The computer of the virtual library loaded now and its drive at `path`; made after the library
// is loaded and gone before it is unloaded. Making the drive reads its identity.
struct VirtualDrive {
  explicit VirtualDrive(const char16_t* path = u"/dev/st0")
      : computer(::CreateComputer(std::shared_ptr<Scsi::Computer>(Scsi::CreateComputer()), DevicesConfiguration{})) {
    Scsi::DeviceIdentifier id;
    id.path = path;
    drive = computer->GetDrive(id);
  }

  std::unique_ptr<Mtx::Computer> computer;
  std::shared_ptr<Mtx::Drive> drive;
};

}  // namespace Hcl::Testing
