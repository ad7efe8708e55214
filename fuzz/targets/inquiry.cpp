// INQUIRY: the standard data and the unit serial number page, parsed from the reply.
#include "fuzz/scsi_reply.h"
#include "tarnveld/rsm/scsi/include/commands/inquiry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > Fuzz::kMaxInput) return -1;
  Fuzz::ReplyDevice device(data, size);
  Fuzz::Refusable([&] {
    auto command = Scsi::CreateInquiryCommand();
    Fuzz::ExecuteAndParse(*command, device, [&] { command->GetInquiryData(); });
  });
  Fuzz::Refusable([&] {
    auto command = Scsi::CreateInquiryUnitSerialNumberCommand();
    Fuzz::ExecuteAndParse(*command, device, [&] { command->GetSerialNumber(); });
  });
  return 0;
}
