/*
 * Runs SCSI commands through per-attempt device requests and prints command blocks readably.
 * ExecuteCommand makes a ScsiCommandRequest and stores it in the command's weak pointer under the
 * command's mutex before calling Process, so a Cancel from another thread can reach it. Process
 * loops over at most ten transfers. Each transfer gets a fresh DeviceRequest, kept in current_
 * under currentMutex_ so the request's own Cancel can abort it. Unit attention is resent at once
 * and becoming-ready sense is resent after a pause. Driver errors are rethrown wrapped with the
 * CDB and the start of the data buffer. CdbPrinter and the generic 6-byte command supply the
 * printed CDB text.
 */
#include "tarnveld/rsm/scsi/impl/commands/command_impl.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "core/common/messages.h"
#include "core/common/strings.h"
#include "ext/include/logging/log.h"
#include "logging/include/tracer.h"

namespace Scsi {

namespace {

constexpr Common::SourceFile kSource{kCommandImplPath, Common::LocationConstant(kCommandImplPath)};
// Upper bound on transfers in one Process call. The tests show that ten unit attentions give ten
// transfers and the last result is returned still flagged as unit attention.
constexpr int kMaxTransfers = 10;
// Pause after each becoming-ready answer, the last attempt included. In the tests, a drive that is
// always becoming ready causes ten transfers and ten 10-second sleeps.
constexpr std::uint32_t kBecomingReadyPauseMs = 10000;
constexpr const char* kChannel = "tape_scsi";
// Bytes of the data buffer shown in a driver-failure text. 4096 bytes encode to 5464 Base64
// characters.
constexpr std::uint64_t kRawDataInErrorLimit = 4096;

// Only the low byte is printed, so 0x1AB gives "0xAB". The eight-character buffer fits the five
// characters "0xAB" plus the terminator.
std::string Hex2(unsigned value) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02X", value & 0xFF);
  return buf;
}

// One execution of a command. It holds references to the device and the command, so both must
// outlive it. Its canceled_ flag is separate from the command's own flag.
class ScsiCommandRequest : public CommandRequest {
 public:
  ScsiCommandRequest(dword direction, Device& device, CommandBase& command)
      : direction_(direction), device_(device), command_(command) {}

  Result::AutoPtr Process(dword timeoutSeconds) override {
    Result::AutoPtr result = CreateEmptyResult();
    // Taken once, so every attempt starts from the length the caller set, whatever an earlier
    // attempt left in data.length.
    const std::uint64_t length = command_.GetData().length;
    for (int attempt = 1; attempt <= kMaxTransfers; ++attempt) {
      // Cancellation is checked before the request is built, before it is sent and after it
      // returns. A cancel between these points raises kErrorCanceled with the device name.
      ThrowIfCanceled(canceled_.load(), device_, kSource.At("ThrowIfCanceled", 129));
      CommandBuffer& data = command_.GetData();
      data.length = length;
      // A short vector is enlarged and zero-filled. A longer one is kept as it is, because the
      // length, not the vector size, decides how much is transferred.
      if (data.bytes.size() < length) data.bytes.resize(length, 0);
      // Stored under the mutex, which replaces the previous attempt's request, so Cancel always
      // sees the transfer now in flight.
      SetCurrent(device_.CreateRequest(direction_, command_.GetCdb(), data));
      ThrowIfCanceled(canceled_.load(), device_, kSource.At("ThrowIfCanceled", 129));
      if (Logging::IsTraceEnabled(kChannel, 1))
        Logging::LogFormat(kChannel, 1, "Scsi command started on device '%s':\n%s", Common::Utf16ToUtf8(Label()).c_str(),
                           command_.PrintCdb().c_str());

      SENSE_DATA sense;
      // A driver error is not retried: it leaves the loop at once as kErrorCommandFinished, with
      // the original error attached as its reason.
      try {
        sense = current_->Process(timeoutSeconds);
      } catch (const Common::Error& driverError) {
        throw DriverFailure(driverError);
      }
      ThrowIfCanceled(canceled_.load(), device_, kSource.At("ThrowIfCanceled", 129));
      if (Logging::IsTraceEnabled(kChannel, 1))
        Logging::LogFormat(kChannel, 1, "SCSI command finished on device '%s' with result:\nSense: %s\nData:%s\nRawData:%s",
                           Common::Utf16ToUtf8(Label()).c_str(), FormatSenseDescription(sense).c_str(),
                           command_.PrintData().c_str(), RawData().c_str());

      String text = Common::FormatMessage(u"SCSI command finished on device '{0}'", Label());
      // Sense becomes the result. Sense that stands for no failure leaves GetError() not Failed,
      // and the check below then returns it.
      result = MakeError(kSource.At("Process", 97), sense, text);
      const bool becomingReady = result->IsBecomingReady();
      // Any other sense is the final answer. Only unit attention and becoming ready go round the
      // loop again.
      if (!result->IsUnitAttention() && !becomingReady) return result;
      if (becomingReady) Common::SleepMilliseconds(kBecomingReadyPauseMs);
    }
    // Reached only when all ten attempts answered with unit attention or becoming ready. The last
    // of those results goes back unchanged.
    return result;
  }

  // The flag is set before current_ is read, so a request created after this point is stopped by
  // the next ThrowIfCanceled. The copy lets the device request be cancelled outside the lock.
  void Cancel() override {
    canceled_.store(true);
    std::shared_ptr<DeviceRequest> current;
    {
      std::lock_guard<std::mutex> lock(currentMutex_);
      current = current_;
    }
    if (current) current->Cancel();
  }

 private:
  String Label() const { return device_.GetIdentifier().ToString(); }

  void SetCurrent(std::unique_ptr<DeviceRequest> request) {
    std::lock_guard<std::mutex> lock(currentMutex_);
    current_ = std::move(request);
  }

  // Base64 of the data buffer, as many bytes as its length says.
  std::string RawData() const {
    const CommandBuffer& data = command_.GetData();
    // An empty buffer gives an empty string, so the trace shows nothing after "RawData:".
    return data.length == 0 ? std::string() : EncodeBase64(data.bytes.data(), data.length);
  }

  // The error text carries the start of the data buffer and its whole length: a report of
  // several megabytes must not become an error text of several more.
  std::string RawDataForError() const {
    const CommandBuffer& data = command_.GetData();
    if (data.length == 0) return std::string();
    // Example: an 8519558-byte buffer shows its first 4096 bytes, followed by " (8519558 bytes)".
    const std::uint64_t shown = std::min<std::uint64_t>(data.length, kRawDataInErrorLimit);
    return EncodeBase64(data.bytes.data(), static_cast<std::size_t>(shown)) + " (" + std::to_string(data.length) +
           " bytes)";
  }

  // Builds the text from the device label, the printed CDB and the shortened data buffer, with the
  // driver's error as the reason. The caller throws the result.
  Common::Error DriverFailure(const Common::Error& reason) const {
    std::string raw = RawDataForError();
    String text = Common::FormatMessage(u"SCSI command failed on device '{0}':\n{1}\n\nRawData:{2}",
                                        {Label(), Common::Utf8ToUtf16(command_.PrintCdb()), Common::Widen(raw.c_str())});
    Common::Error e(kErrorCommandFinished, text.c_str(), kSource.At("Process", 85));
    e.AddReason(reason);
    return e;
  }

  dword direction_;
  Device& device_;
  CommandBase& command_;
  std::atomic<bool> canceled_{false};
  std::shared_ptr<DeviceRequest> current_;
  std::mutex currentMutex_;
};

// Six bytes, so CommandImpl gives the generic command a CDB length of 6.
struct CDB6GENERIC {
  std::uint8_t bytes[6];
};

// A 6-byte command with data flowing from the device. Its data buffer starts at length 0, so
// nothing is transferred unless the caller sets a length.
class GenericCDB6InputCommand : public InputCommand<Command, CDB6GENERIC, unsigned char> {
 public:
  // The other five bytes start at zero, as the all-zero print in the tests shows.
  explicit GenericCDB6InputCommand(std::uint8_t operationCode) { CdbBytes()[0] = operationCode; }

  void SetImmediate(std::uint32_t value) override {
    // Only bit 0 of value counts and the other bits of byte 1 stay. With byte 1 at 0xE0, value 3
    // gives 0xE1 and value 2 gives 0xE0.
    CdbBytes()[1] = static_cast<std::uint8_t>((CdbBytes()[1] & ~1u) | (value & 1u));
  }

  std::string PrintCdb() const override {
    const std::uint8_t* b = CdbBytes();
    // Byte 1 holds Immediate in bit 0, four unique bits in bits 1–4 and the LUN in bits 5–7. Byte
    // 5 holds Link in bit 0, Flag in bit 1, Reserved in bits 2–5 and the vendor bits in bits 6–7.
    return CdbPrinter("CDB6GENERIC")
        .Field("OperationCode", b[0])
        .Field("Immediate", b[1] & 1)
        .Field("CommandUniqueBits", (b[1] >> 1) & 0x0F)
        .Field("LogicalUnitNumber", b[1] >> 5)
        .Bytes("CommandUniqueBytes", b + 2, 3)
        .Field("Link", b[5] & 1)
        .Field("Flag", (b[5] >> 1) & 1)
        .Field("Reserved", (b[5] >> 2) & 0x0F)
        .Field("VendorUnique", b[5] >> 6)
        .str();
  }
};

}  // namespace

CdbPrinter& CdbPrinter::Field(const char* name, unsigned value) {
  out_ << name << ": " << Hex2(value) << "\n";
  return *this;
}

CdbPrinter& CdbPrinter::Bytes(const char* name, const std::uint8_t* bytes, std::size_t count) {
  out_ << name << "[" << count << "]: [";
  for (std::size_t i = 0; i < count; ++i) {
    out_ << Hex2(bytes[i]);
    // Any byte above 0x1F is followed by its character in parentheses, including 0x7F and 0x80.
    // Control bytes up to 0x1F show only their hex value.
    if (bytes[i] > 0x1F) out_ << '(' << static_cast<char>(bytes[i]) << ')';
    out_ << ' ';
  }
  out_ << "]\n";
  return *this;
}

// Throws only when the flag is set. The error carries the caller's location, so the formatted
// error names the function that checked.
void ThrowIfCanceled(bool canceled, const Device& device, const Common::ErrorLocation& location) {
  if (!canceled) return;
  String text = Common::FormatMessage(Common::GetMessageText(Common::MessageId::ScsiRequestCanceled),
                                      device.GetIdentifier().ToString());
  throw Common::Error(kErrorCanceled, text.c_str(), location);
}

std::shared_ptr<CommandRequest> CreateCommandRequest(dword direction, Device& device, CommandBase& command) {
  return std::make_shared<ScsiCommandRequest>(direction, device, command);
}

// running is set before Process, so Cancel can reach the request while it runs. Because the
// pointer is weak, it expires once this function returns and the request is destroyed.
Result::AutoPtr ExecuteCommand(CommandBase& command, dword direction, Device& device, dword timeoutSeconds,
                               std::weak_ptr<CommandRequest>& running, std::mutex& runningMutex) {
  std::shared_ptr<CommandRequest> request = CreateCommandRequest(direction, device, command);
  {
    std::lock_guard<std::mutex> lock(runningMutex);
    running = request;
  }
  return request->Process(timeoutSeconds);
}

std::unique_ptr<Command> CreateGenericCdb6Command(std::uint8_t operationCode) {
  return std::make_unique<GenericCDB6InputCommand>(operationCode);
}

}  // namespace Scsi
