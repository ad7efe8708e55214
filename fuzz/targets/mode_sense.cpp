// MODE SENSE: the header of the plain command and the three changer pages, each located
// and checked in the reply by its command.
#include "fuzz/scsi_reply.h"
#include "tarnveld/rsm/scsi/include/commands/mode_sense.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > Fuzz::kMaxInput) return -1;
  Fuzz::ReplyDevice device(data, size);
  Fuzz::Refusable([&] {
    auto command = Scsi::CreateModeSenseCommand(255);
    command->SetPageCode(0x3F00);
    Fuzz::ExecuteAndParse(*command, device, [&] { command->GetHeader(); });
  });
  Fuzz::Refusable([&] {
    auto command = Scsi::CreateModeSenseElementAssignmentsCommand();
    Fuzz::ExecuteAndParse(*command, device, [&] { command->GetElementAssignments(); });
  });
  Fuzz::Refusable([&] {
    auto command = Scsi::CreateModeSenseDeviceCapabilitiesCommand();
    Fuzz::ExecuteAndParse(*command, device, [&] { command->GetDeviceCapabilities(); });
  });
  Fuzz::Refusable([&] {
    auto command = Scsi::CreateModeSenseDeviceCapabilitiesExCommand();
    Fuzz::ExecuteAndParse(*command, device, [&] {
      command->GetRawPage();
      command->GetDeviceCapabilitiesEx();
    });
  });
  return 0;
}
