#pragma once
// What every command object shares: the two buffers, the link to the running request,
// cancellation and the readable printing of command blocks.

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include "tarnveld/rsm/scsi/include/command.h"

namespace Scsi {

inline constexpr const char* kCommandImplPath = "tarnveld/rsm/scsi/impl/commands/command_impl";

// Builds the readable form of a command block: "Operation: NAME", then one line per field.
class CdbPrinter {
 public:
  explicit CdbPrinter(const char* structure) { out_ << "Operation: " << structure << "\n"; }
  // A field of up to eight bits, as 0x and two upper-case digits.
  CdbPrinter& Field(const char* name, unsigned value);
  // A byte array, "Name[N]: [0xAB(c) ...]".
  CdbPrinter& Bytes(const char* name, const std::uint8_t* bytes, std::size_t count);
  // Any text line.
  CdbPrinter& Line(const std::string& line) {
    out_ << line << "\n";
    return *this;
  }
  std::string str() const { return out_.str(); }

 private:
  std::ostringstream out_;
};

// Runs one execution of a command through a fresh request, observed by `running`.
Result::AutoPtr ExecuteCommand(CommandBase& command, dword direction, Device& device, dword timeoutSeconds,
                               std::weak_ptr<CommandRequest>& running, std::mutex& runningMutex);

// Implements the operations every command shares. Cdb is the command-block structure
// (its size is the CDB length), Data the returned-data structure.
template <typename Interface, typename Cdb, typename Data>
class CommandImpl : public Interface {
 public:
  CommandImpl() : cdb_(sizeof(Cdb)) {}

  Result::AutoPtr Execute(Device& device, dword timeoutSeconds) override {
    return ExecuteCommand(*this, GetDirection(), device, timeoutSeconds, running_, runningMutex_);
  }

  void Cancel() override {
    canceled_.store(true);
    std::shared_ptr<CommandRequest> request;
    {
      std::lock_guard<std::mutex> lock(runningMutex_);
      request = running_.lock();
    }
    if (request) request->Cancel();
  }

  CommandBuffer& GetCdb() const override { return cdb_; }
  const CommandBuffer& GetData() const override { return data_; }
  CommandBuffer& GetData() override { return data_; }
  std::string PrintData() const override { return std::string(); }

  virtual dword GetDirection() const = 0;

 protected:
  std::uint8_t* CdbBytes() const { return cdb_.bytes.data(); }
  bool IsCanceled() const { return canceled_.load(); }

  mutable CommandBuffer cdb_;
  CommandBuffer data_;
  std::weak_ptr<CommandRequest> running_;
  std::mutex runningMutex_;
  std::atomic<bool> canceled_{false};
};

// A command whose data, if any, flows from the device to the host.
template <typename Interface, typename Cdb, typename Data>
class InputCommand : public CommandImpl<Interface, Cdb, Data> {
 public:
  dword GetDirection() const override { return kDirectionFromDevice; }
};

}  // namespace Scsi
