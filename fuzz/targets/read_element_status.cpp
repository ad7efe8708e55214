// READ ELEMENT STATUS: the length probe that enlarges the command, then the element pages
// and descriptors parsed from the reply.
#include "fuzz/scsi_reply.h"
#include "tarnveld/rsm/scsi/include/commands/read_element_status.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > Fuzz::kMaxInput) return -1;
  Fuzz::ReplyDevice device(data, size);
  Fuzz::Refusable([&] {
    auto command = Scsi::CreateReadElementStatusCommand(0);
    command->SetVolTag(1);
    command->SetDeviceId(1);
    command->SetNumberOfElements(16);
    Scsi::Result::AutoPtr probe = command->AdjustAllocationLength(device, 60);
    if (probe->HasSense()) return;
    Fuzz::ExecuteAndParse(*command, device, [&] { command->GetElementStatus(); });
  });
  return 0;
}
