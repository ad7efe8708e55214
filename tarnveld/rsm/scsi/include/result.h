#pragma once
// The outcome of one SCSI command: its sense data and the error built from it.

#include <memory>
#include <string>

#include "core/common/error.h"
#include "core/common/noncopyable.h"
#include "tarnveld/rsm/scsi/include/command_buffer.h"
#include "tarnveld/rsm/scsi/include/sense.h"

namespace Scsi {

// Codes of the SCSI layer.
enum : Common::ErrorCode {
  kErrorCannotOpen = 0x1E30001,
  kErrorCannotExecute = 0x1E30002,
  kErrorOperationFailed = 0x1E30003,
  kErrorCanceled = 0x1E30006,
  kErrorCommandFinished = 0x1E30008,
  kErrorIncompatibleMedium = 0x1E30009,
  kErrorInvalidElementStatus = 0x1E3001E,
  kErrorInvalidDensity = 0x1E3001F,
  kErrorInvalidModeSense = 0x1E30020,
};

class Result : private Common::NonCopyable {
 public:
  using AutoPtr = std::unique_ptr<Result>;
  virtual ~Result() = default;

  virtual Common::Error GetError() const = 0;
  virtual bool HasSense() const = 0;
  virtual bool IsImportExportElementAccessed() const = 0;
  virtual bool IsInvalidFieldInCdb() const = 0;
  virtual bool IsUnitAttention() const = 0;
  virtual bool IsBecomingReady() const = 0;
  virtual bool IsEraseInProgress() const = 0;
  virtual bool IsRewindInProgress() const = 0;
  virtual float GetProgress() const = 0;
  virtual bool IsOperatingInSequentialMode() const = 0;
  virtual SENSE_DATA GetSense() const = 0;
};

// The error of a result with sense data, thrown with the sense it came from: a caller that
// catches it as a Common::Error sees the result's error unchanged, one that asks can tell an
// answer that may pass from one that will not.
class SenseError : public Common::Error {
 public:
  explicit SenseError(const Result& result) : Common::Error(result.GetError()), sense_(result.GetSense()) {}
  const SENSE_DATA& Sense() const { return sense_; }

 private:
  SENSE_DATA sense_;
};

// The result of a command that reported no sense data: a success.
Result::AutoPtr CreateEmptyResult();

// The result for the returned sense data: a success when it holds no sense; otherwise
// the error (code 0x1E30008, the caller's text and location) with the sense description
// as its reason.
Result::AutoPtr MakeError(const Common::ErrorLocation& location, const SENSE_DATA& sense, const String& text);

// Converts the sense bytes the driver returned (descriptor or fixed format) to the fixed format.
SENSE_DATA ConvertSenseData(const CommandBuffer& raw);

// Standard Base64 with padding, no line breaks.
std::string EncodeBase64(const std::uint8_t* bytes, std::size_t count);

}  // namespace Scsi
