// READ BLOCK LIMITS: the limits parsed from the reply.
#include "fuzz/scsi_reply.h"
#include "tarnveld/rsm/scsi/include/commands/read_block_limits.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > Fuzz::kMaxInput) return -1;
  Fuzz::ReplyDevice device(data, size);
  Fuzz::Refusable([&] {
    auto command = Scsi::CreateReadBlockLimitsCommand();
    Fuzz::ExecuteAndParse(*command, device, [&] { command->GetBlockLimits(); });
  });
  return 0;
}
