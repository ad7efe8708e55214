// READ ELEMENT STATUS: the length probe that enlarges the command, then the element pages
// and descriptors parsed from the reply.
#include <algorithm>
#include <vector>

#include "fuzz/scsi_reply.h"
#include "tarnveld/rsm/scsi/include/commands/read_element_status.h"

namespace {

// The probe answers with the report's byte count (header bytes 5 to 7), and the command
// grows its buffer to it, up to 16 MiB. A reply holds at most kMaxInput bytes, so a larger
// claim only adds zeros, which every run would allocate and parse: the probe's answer may
// claim no more than a reply can hold. The reply to the command itself stays unchanged.
std::vector<std::uint8_t> ProbeReply(const std::uint8_t* data, std::size_t size) {
  constexpr std::uint32_t kHeader = 8;
  std::vector<std::uint8_t> reply(data, data + size);
  if (reply.size() < kHeader) return reply;
  const std::uint32_t claimed = (reply[5] << 16) | (reply[6] << 8) | reply[7];
  const std::uint32_t allowed = std::min<std::uint32_t>(claimed, Fuzz::kMaxInput - kHeader);
  reply[5] = static_cast<std::uint8_t>(allowed >> 16);
  reply[6] = static_cast<std::uint8_t>(allowed >> 8);
  reply[7] = static_cast<std::uint8_t>(allowed);
  return reply;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > Fuzz::kMaxInput) return -1;
  const std::vector<std::uint8_t> probeReply = ProbeReply(data, size);
  Fuzz::ReplyDevice probeDevice(probeReply.data(), probeReply.size());
  Fuzz::ReplyDevice device(data, size);
  Fuzz::Refusable([&] {
    auto command = Scsi::CreateReadElementStatusCommand(0);
    command->SetVolTag(1);
    command->SetDeviceId(1);
    command->SetNumberOfElements(16);
    Scsi::Result::AutoPtr probe = command->AdjustAllocationLength(probeDevice, 60);
    if (probe->HasSense()) return;
    Fuzz::ExecuteAndParse(*command, device, [&] { command->GetElementStatus(); });
  });
  return 0;
}
