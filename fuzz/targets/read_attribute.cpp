// READ ATTRIBUTE: the attribute identifier list, one reply's attributes, and the reading
// of all attributes command after command, parsed from the reply.
#include "fuzz/scsi_reply.h"
#include "tarnveld/rsm/scsi/include/commands/read_attributes.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > Fuzz::kMaxInput) return -1;
  Fuzz::ReplyDevice device(data, size);
  Fuzz::Refusable([&] {
    auto command = Scsi::CreateReadAttributeCodesCommand(4096);
    Fuzz::ExecuteAndParse(*command, device, [&] { command->GetAttributeCodes(); });
  });
  Fuzz::Refusable([&] {
    auto command = Scsi::CreateReadAttributesValuesCommand(4096);
    Fuzz::ExecuteAndParse(*command, device, [&] {
      for (const Scsi::MamAttribute& a : command->GetAttributes()) Scsi::GetMamAttributeName(a.Id);
    });
  });
  Fuzz::Refusable([&] {
    auto command = Scsi::CreateReadAttributesValuesCommand(4096);
    Scsi::MamAttributesList list;
    Scsi::Result::AutoPtr result = command->ReadAllAttributes(device, 60, list);
    if (result->HasSense()) Fuzz::RefusalText(result->GetError());
  });
  return 0;
}
