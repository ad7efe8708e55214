#pragma once
// Answers that may pass: ABORTED COMMAND, UNIT ATTENTION and HARDWARE ERROR, and a request that
// failed on its way (a time-out, a host or driver failure). A question whose answer may pass is
// asked once more; only questions go through AskOnceMore, never a command that changes
// something (a move, a load or unload, an erase, a write, a mode select). The one exception is
// the plain LOAD with which the drive question asks a drive what it holds: it is part of that
// question, and sending it again loads nothing that the first one did not.
#include <memory>
#include <type_traits>
#include <utility>

#include "core/common/error.h"
#include "tarnveld/rsm/scsi/include/result.h"
#include "tarnveld/rsm/scsi/include/sense.h"

namespace Scsi {

// Sense data whose key is ABORTED COMMAND, UNIT ATTENTION or HARDWARE ERROR.
bool MayPass(const SENSE_DATA& sense);
// A thrown SenseError whose sense may pass, or the error of a request that failed (the SCSI
// layer's "cannot execute" anywhere in its chain). Any other error will not pass.
bool MayPass(const Common::Error& error);

// The answer of `question`, asked once more when the first answer may pass: sense data that may
// pass, a result carrying it, or a thrown error that may pass. The second answer stands,
// whatever it is; an error that will not pass is thrown at once.
template <typename Question>
auto AskOnceMore(Question&& question) -> std::invoke_result_t<Question&> {
  using Answer = std::invoke_result_t<Question&>;
  try {
    if constexpr (std::is_void_v<Answer>) {
      question();
      return;
    } else {
      Answer answer = question();
      if constexpr (std::is_same_v<Answer, SENSE_DATA>) {
        if (!MayPass(answer)) return answer;
      } else if constexpr (std::is_same_v<Answer, Result::AutoPtr>) {
        if (!answer->HasSense() || !MayPass(answer->GetSense())) return answer;
      } else {
        return answer;
      }
    }
  } catch (const Common::Error& error) {
    if (!MayPass(error)) throw;
  }
  return question();
}

}  // namespace Scsi
