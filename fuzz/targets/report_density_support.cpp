// REPORT DENSITY SUPPORT: the length probe, the density descriptors and, with the
// medium-type bit, the medium type descriptors parsed from the reply.
#include "fuzz/scsi_reply.h"
#include "tarnveld/rsm/scsi/include/commands/report_density_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > Fuzz::kMaxInput) return -1;
  Fuzz::ReplyDevice device(data, size);
  Fuzz::Refusable([&] {
    auto command = Scsi::CreateReportDencitySupportCommand(4096);
    command->SetMedia(1);
    Scsi::Result::AutoPtr probe = command->AdjustAllocationLength(device, 60);
    if (probe->HasSense()) return;
    Fuzz::ExecuteAndParse(*command, device, [&] { command->GetDencities(); });
  });
  Fuzz::Refusable([&] {
    auto command = Scsi::CreateReportMediumTypeSupportCommand(4096);
    Fuzz::ExecuteAndParse(*command, device, [&] { command->GetMediumTypes(); });
  });
  return 0;
}
