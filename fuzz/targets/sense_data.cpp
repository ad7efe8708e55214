// Sense data: the bytes as the sense buffer of a transfer (fixed or descriptor format),
// converted and judged the way a command's transfer does it, and as the data of REQUEST
// SENSE.
//
// The sense buffer is not sent through a command's execution: a "becoming ready" answer
// makes the command pause ten seconds before it tries again, and the virtual clock that
// could skip the pause also moves the clocks of libFuzzer.
#include <algorithm>

#include "fuzz/scsi_reply.h"
#include "tarnveld/rsm/scsi/include/commands/request_sense.h"
#include "tarnveld/rsm/scsi/include/result.h"

namespace {

// The driver hands back at most this much sense data.
constexpr std::size_t kSenseBufferSize = 252;
constexpr Common::ErrorLocation kLocation{0, "fuzz/sense_data", "LLVMFuzzerTestOneInput", 1};

void Judge(const Scsi::SENSE_DATA& sense) {
  Scsi::FormatSenseDescription(sense);
  Scsi::Result::AutoPtr result = Scsi::MakeError(kLocation, sense, u"SCSI command finished on device '/dev/fuzz'");
  result->IsUnitAttention();
  result->IsBecomingReady();
  result->IsImportExportElementAccessed();
  result->IsInvalidFieldInCdb();
  result->IsEraseInProgress();
  result->IsRewindInProgress();
  result->GetProgress();
  result->IsOperatingInSequentialMode();
  if (result->HasSense()) Fuzz::RefusalText(result->GetError());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > Fuzz::kMaxInput) return -1;
  Scsi::CommandBuffer raw(kSenseBufferSize);
  raw.length = std::min(size, kSenseBufferSize);
  std::copy(data, data + raw.length, raw.bytes.begin());
  Judge(Scsi::ConvertSenseData(raw));

  Fuzz::ReplyDevice device(data, size);
  Fuzz::Refusable([&] {
    auto command = Scsi::CreateRequestSenseCommand();
    Fuzz::ExecuteAndParse(*command, device, [&] { Judge(command->GetSenseData()); });
  });
  return 0;
}
