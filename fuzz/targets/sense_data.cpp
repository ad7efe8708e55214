// Sense data: the bytes as the sense buffer of a transfer (fixed or descriptor format,
// converted as the device does, then judged by the command's result) and as the data of
// REQUEST SENSE.
#include <algorithm>

#include "fuzz/scsi_reply.h"
#include "tarnveld/rsm/scsi/include/commands/request_sense.h"
#include "tarnveld/rsm/scsi/include/result.h"
#include "tools/vtl/vtl.h"

namespace {

// The driver hands back at most this much sense data.
constexpr std::size_t kSenseBufferSize = 252;
constexpr Common::ErrorLocation kLocation{0, "fuzz/sense_data", "LLVMFuzzerTestOneInput", 1};

void Judge(const Scsi::Result& result) {
  result.IsImportExportElementAccessed();
  result.IsInvalidFieldInCdb();
  result.IsEraseInProgress();
  result.IsRewindInProgress();
  result.GetProgress();
  result.IsOperatingInSequentialMode();
  if (result.HasSense()) Fuzz::RefusalText(result.GetError());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > Fuzz::kMaxInput) return -1;
  // A reply that says "becoming ready" makes the command pause before it tries again;
  // the virtual clock lets that pause pass at once.
  static const bool fastTime = (vtl::SetFastTime(true), true);
  (void)fastTime;

  Scsi::CommandBuffer raw(kSenseBufferSize);
  raw.length = std::min(size, kSenseBufferSize);
  std::copy(data, data + raw.length, raw.bytes.begin());
  const Scsi::SENSE_DATA sense = Scsi::ConvertSenseData(raw);
  Scsi::FormatSenseDescription(sense);

  Fuzz::ReplyDevice withSense(nullptr, 0, sense);
  Fuzz::Refusable([&] {
    auto command = Scsi::CreateGenericCdb6Command(0x00);
    Judge(*command->Execute(withSense, 60));
  });

  Fuzz::ReplyDevice reply(data, size);
  Fuzz::Refusable([&] {
    auto command = Scsi::CreateRequestSenseCommand();
    Fuzz::ExecuteAndParse(*command, reply, [&] {
      const Scsi::SENSE_DATA received = command->GetSenseData();
      Scsi::FormatSenseDescription(received);
      Judge(*Scsi::MakeError(kLocation, received, u"REQUEST SENSE"));
    });
  });
  return 0;
}
