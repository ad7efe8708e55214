/*
 * Builds and runs the tape ERASE command from its CDB bit fields. Without the synchronous flag,
 * Execute sends it once like any input command. With the flag, SyncErase sends it and then polls
 * REQUEST SENSE until the drive no longer reports an erase in progress, the caller's time-out
 * passes, or a cancel is seen. Progress is traced each time it grows by more than 1.0. An all-zero
 * final sense is turned into an empty result.
 */
#include "tarnveld/rsm/scsi/include/commands/erase.h"

#include <chrono>
#include <cstdio>
#include <string>

#include "core/common/messages.h"
#include "core/common/strings.h"
#include "ext/include/logging/log.h"
#include "tarnveld/rsm/scsi/impl/commands/command_impl.h"
#include "tarnveld/rsm/scsi/include/commands/request_sense.h"

namespace Scsi {

struct ERASE {
  std::uint8_t bytes[6];
};

namespace {

constexpr const char* kPath = "tarnveld/rsm/scsi/impl/commands/erase";
constexpr Common::SourceFile kSource{kPath, 0x54D3CE64C4C82FF3ULL};
constexpr Common::SourceFile kCommandImplSource{kCommandImplPath, Common::LocationConstant(kCommandImplPath)};
constexpr const char* kChannel = "tape_scsi";
// Each REQUEST SENSE poll gets this time-out, whatever the caller gave for the erase.
constexpr dword kPollTimeoutSeconds = 300;
// Can be changed with SetPollInterval. Zero means polls follow one another with no sleep.
constexpr std::uint32_t kDefaultPollIntervalMs = 1000;

// Clears the field, then writes value masked to the field width. Example: SetMethod(5) masks 5
// with 3 to 1 and sets bit 4 of byte 2, giving 0x10.
void SetBits(std::uint8_t& byte, unsigned shift, unsigned mask, std::uint32_t value) {
  byte = static_cast<std::uint8_t>((byte & ~(mask << shift)) | ((value & mask) << shift));
}

// Sense that does not stand for a failure of the command that returned it.
bool IsHarmlessSense(const Result& result) {
  const unsigned key = result.GetSense().SenseKey();
  return result.IsEraseInProgress() || key == 0 || key == 1;
}

void TraceEraseProgress(float progress) {
  char buf[64];
  // "%g" prints 12.5 as "12.5" and 40.0 as "40".
  std::snprintf(buf, sizeof buf, "%g", static_cast<double>(progress));
  String text =
      Common::FormatMessage(Common::GetMessageText(Common::MessageId::ScsiEraseProgress), Common::Utf8ToUtf16(buf));
  Logging::TraceLocation where{kPath, "TraceEraseProgress", 169};
  Logging::LogFormat(2, kChannel, "%s", &where, Common::Utf16ToUtf8(text).c_str());
}

class EraseCommand : public InputCommand<Commands::Erase, ERASE, unsigned char> {
 public:
  // 0x19 is the ERASE operation code, and the other CDB bytes start at zero.
  EraseCommand() { CdbBytes()[0] = 0x19; }

  // Byte 1: Long in bit 0, Immediate in bit 1. Byte 2: Vcm in bit 0, Smd in bit 1, Method in bits
  // 4–5.
  void SetLong(std::uint32_t value) override { SetBits(CdbBytes()[1], 0, 1, value); }
  void SetImmediate(std::uint32_t value) override { SetBits(CdbBytes()[1], 1, 1, value); }
  void SetMethod(std::uint32_t value) override { SetBits(CdbBytes()[2], 4, 3, value); }
  void SetVcm(std::uint32_t value) override { SetBits(CdbBytes()[2], 0, 1, value); }
  void SetSmd(std::uint32_t value) override { SetBits(CdbBytes()[2], 1, 1, value); }
  void SetSynchronous(bool synchronous) override { synchronous_ = synchronous; }
  void SetPollInterval(std::uint32_t milliseconds) override { pollIntervalMs_ = milliseconds; }

  Result::AutoPtr Execute(Device& device, dword timeoutSeconds) override {
    if (synchronous_) return SyncErase(device, timeoutSeconds);
    return InputCommand::Execute(device, timeoutSeconds);
  }

  std::string PrintCdb() const override {
    const std::uint8_t* b = CdbBytes();
    return CdbPrinter("ERASE")
        .Field("OperationCode", b[0])
        .Field("Long", b[1] & 1)
        .Field("Immediate", (b[1] >> 1) & 1)
        .Field("Reserved1", (b[1] >> 2) & 7)
        .Field("LogicalUnitNumber", b[1] >> 5)
        .Field("Vcm", b[2] & 1)
        .Field("Smd", (b[2] >> 1) & 1)
        .Field("Reserved2", (b[2] >> 2) & 3)
        .Field("Method", (b[2] >> 4) & 3)
        .Field("Reserved3", b[2] >> 6)
        .Bytes("Reserved4", b + 3, 2)
        .Field("Control", b[5])
        .str();
  }

  // Virtual, so the synchronous path can be overridden as a whole.
  virtual Result::AutoPtr SyncErase(Device& device, dword timeoutSeconds) {
    using Clock = std::chrono::steady_clock;
    // Set before the erase is sent, so the time the erase command itself takes counts against the
    // caller's time-out.
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(timeoutSeconds);
    CheckCanceled(device);
    Result::AutoPtr erase = InputCommand::Execute(device, timeoutSeconds);
    const bool immediate = (CdbBytes()[1] & 0x02) != 0;
    // A drive that refuses an immediate erase at once has nothing in progress to poll:
    // the refusal is the answer (REQUEST SENSE would then report no sense).
    if (erase->HasSense() && (!immediate || !IsHarmlessSense(*erase))) return erase;

    Logging::LogFormat(kChannel, 2, "Pooling erase operation completion.");
    std::unique_ptr<Commands::RequestSense> requestSense = CreateRequestSenseCommand();
    float lastProgress = 0.0f;
    Result::AutoPtr final;
    for (;;) {
      CheckCanceled(device);
      Result::AutoPtr polled = requestSense->Execute(device, kPollTimeoutSeconds);
      // From here on, the result is taken from the polls and the erase's own answer is dropped.
      erase.reset();
      // If REQUEST SENSE itself fails with any sense other than erase in progress, that failure
      // becomes the result.
      if (polled->HasSense() && !polled->IsEraseInProgress()) {
        Logging::LogFormat(kChannel, 2, "Request Sense Failed.");
        final = std::move(polled);
        break;
      }
      // Built from the sense data that REQUEST SENSE returned, which describes the state of the
      // erase.
      Result::AutoPtr state =
          MakeError(kSource.At("SyncErase", 117), requestSense->GetSenseData(), u"Erase operation result:");
      polled.reset();
      Logging::LogFormat(kChannel, 1, "Device sense: %s",
                         Common::Utf16ToUtf8(Common::FormatErrorText(state->GetError())).c_str());
      // The loop ends when the drive reports no sense or sense other than erase in progress.
      if (!state->HasSense() || !state->IsEraseInProgress()) {
        Logging::LogFormat(kChannel, 2, "Erase operation finished.");
        final = std::move(state);
        break;
      }
      if (Detail::AdvanceEraseProgress(lastProgress, state->GetProgress())) TraceEraseProgress(lastProgress);
      if (pollIntervalMs_ != 0) Common::SleepMilliseconds(pollIntervalMs_);
      CheckCanceled(device);
      // The caller's time-out bounds the whole erase: a drive that keeps reporting an erase
      // in progress gets no more polls, and the caller sees that state as the failure.
      if (Clock::now() > deadline) {
        final = std::move(state);
        break;
      }
    }
    const SENSE_DATA sense = final->GetSense();
    // A final sense of all zeros becomes an empty result, so the caller sees a plain success.
    if (sense.SenseKey() == 0 && sense.Asc() == 0 && sense.Ascq() == 0) return CreateEmptyResult();
    return final;
  }

 private:
  void CheckCanceled(const Device& device) const {
    // Uses command_impl's source and its ThrowIfCanceled tag, so a cancel during polling reports
    // the same location as a cancel inside Process.
    ThrowIfCanceled(IsCanceled(), device, kCommandImplSource.At("ThrowIfCanceled", 127));
  }

  bool synchronous_ = false;
  std::uint32_t pollIntervalMs_ = kDefaultPollIntervalMs;
};

}  // namespace

namespace Detail {
// Reports progress only when it exceeds the last traced value by more than 1.0. From 0, 1.0 gives
// false and 1.5 gives true and becomes the new mark. A drop or a NaN gives false, because the
// comparison fails.
bool AdvanceEraseProgress(float& lastTraced, float progress) {
  if (!(progress - lastTraced > 1.0f)) return false;
  lastTraced = progress;
  return true;
}
}  // namespace Detail

std::unique_ptr<Commands::Erase> CreateEraseCommand() { return std::make_unique<EraseCommand>(); }

}  // namespace Scsi
