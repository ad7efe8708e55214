#pragma once
// SCSI commands as objects: each owns its command block and data buffer, executes on a
// device with a time-out and returns a result.

#include <memory>
#include <string>

#include "core/common/noncopyable.h"
#include "tarnveld/rsm/scsi/include/device.h"
#include "tarnveld/rsm/scsi/include/result.h"

namespace Scsi {

class CommandBase : private Common::NonCopyable {
 public:
  virtual ~CommandBase() = default;
  // One execution with retries. Sense data is returned in the result; cancellation,
  // driver failures and device errors are thrown.
  virtual Result::AutoPtr Execute(Device& device, dword timeoutSeconds) = 0;
  virtual void Cancel() = 0;
  virtual CommandBuffer& GetCdb() const = 0;
  virtual const CommandBuffer& GetData() const = 0;
  virtual CommandBuffer& GetData() = 0;
  virtual std::string PrintCdb() const = 0;
  virtual std::string PrintData() const = 0;
};

// A command with an Immediate bit (the generic 6-byte command, FORMAT MEDIUM).
class Command : public CommandBase {
 public:
  virtual void SetImmediate(std::uint32_t value) = 0;
};

// One execution of a command: transfers with retries.
class CommandRequest : private Common::NonCopyable {
 public:
  virtual ~CommandRequest() = default;
  virtual Result::AutoPtr Process(dword timeoutSeconds) = 0;
  virtual void Cancel() = 0;
};

std::shared_ptr<CommandRequest> CreateCommandRequest(dword direction, Device& device, CommandBase& command);

// Throws 0x1E30006 naming the device when the flag is set.
void ThrowIfCanceled(bool canceled, const Device& device, const Common::ErrorLocation& location);

// The generic 6-byte command with a caller's operation code (TEST UNIT READY is 0x00,
// REWIND 0x01).
std::unique_ptr<Command> CreateGenericCdb6Command(std::uint8_t operationCode);

}  // namespace Scsi
