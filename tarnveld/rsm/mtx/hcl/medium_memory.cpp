#include "tarnveld/rsm/mtx/hcl/medium_memory.h"

#include <utility>

#include "core/common/error.h"
#include "tarnveld/rsm/mtx/hcl/medium_kinds.h"
#include "tarnveld/rsm/scsi/include/may_pass.h"

namespace Hcl {

namespace {

// `read` (a Try... read of the drive, which gives back the value received with its answer's sense
// data), asked once more on an answer that may pass; the last value `delivered` accepts, else
// `received` as given.
template <typename Value, typename Read, typename Delivered>
Value Received(Read&& read, Delivered&& delivered, Value received, Scsi::SENSE_DATA* lastAnswer) {
  try {
    const Scsi::SENSE_DATA sense = Scsi::AskOnceMore([&] {
      Value value{};
      const Scsi::SENSE_DATA answer = read(value);
      if (delivered(value)) received = std::move(value);
      return answer;
    });
    if (lastAnswer) *lastAnswer = sense;
  } catch (const Common::Error&) {
    // A read that failed on its way: what came before it stands.
  }
  return received;
}

}  // namespace

Mtx::MediaType ReceivedSparedMediumType(Mtx::Drive& drive) {
  return Received(
      [&drive](Mtx::MediaType& type) { return drive.TryReadMediumType(type); }, IsSparedKind, Mtx::MediaType::Data,
      nullptr);
}

std::string ReceivedMemoryBarcode(Mtx::Drive& drive, Scsi::SENSE_DATA* lastAnswer) {
  return Received(
      [&drive](std::string& barcode) { return drive.TryReadMediumBarcode(barcode); },
      [](const std::string& barcode) { return !barcode.empty(); }, std::string(), lastAnswer);
}

}  // namespace Hcl
