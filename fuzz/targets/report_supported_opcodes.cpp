// REPORT SUPPORTED OPERATION CODES: the all-commands list with time-outs and the
// one-command form, parsed from the reply.
#include "fuzz/scsi_reply.h"
#include "tarnveld/rsm/scsi/include/commands/report_supported_operations.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > Fuzz::kMaxInput) return -1;
  Fuzz::ReplyDevice device(data, size);
  for (Scsi::dword options : {0u, 1u, 2u}) {
    Fuzz::Refusable([&] {
      auto command = Scsi::CreateReportSupportedOperationsCommand(8192);
      command->SetRctd(1);
      command->SetReportingOptions(options);
      command->SetRequestedOperationCode(0x08);
      command->SetRequestedServiceAction(0);
      Fuzz::ExecuteAndParse(*command, device, [&] { command->GetSupportedOperations(); });
    });
  }
  return 0;
}
