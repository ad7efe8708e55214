#pragma once
// A device double at the SCSI layer's request seam: every request it creates answers with
// the fuzz input, as a device would fill the data buffer (no more than the transfer
// length), and with the sense data it was given. The commands then parse that reply
// through their own code, exactly as they parse a real device's.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz/support.h"
#include "tarnveld/rsm/scsi/include/command.h"
#include "tarnveld/rsm/scsi/include/device.h"

namespace Fuzz {

class ReplyDevice final : public Scsi::Device {
 public:
  ReplyDevice(const std::uint8_t* data, std::size_t size, Scsi::SENSE_DATA sense = {})
      : data_(data), size_(size), sense_(sense) {}

  Scsi::DeviceIdentifier GetIdentifier() const override {
    Scsi::DeviceIdentifier id;
    id.path = u"/dev/fuzz";
    return id;
  }

  std::unique_ptr<Scsi::DeviceRequest> CreateRequest(Scsi::dword, const Scsi::CommandBuffer&,
                                                     Scsi::CommandBuffer& buffer) override {
    ++requests;
    return std::make_unique<Request>(*this, buffer);
  }

  bool RefusesVolumeTags() const override { return refusesVolumeTags_; }
  void SetRefusesVolumeTags() override { refusesVolumeTags_ = true; }

  std::size_t requests = 0;

 private:
  class Request final : public Scsi::DeviceRequest {
   public:
    Request(const ReplyDevice& device, Scsi::CommandBuffer& buffer) : device_(device), buffer_(buffer) {}
    Scsi::SENSE_DATA Process(Scsi::dword) override {
      const std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>({device_.size_, buffer_.length, buffer_.bytes.size()}));
      std::copy(device_.data_, device_.data_ + n, buffer_.bytes.begin());
      return device_.sense_;
    }
    void Cancel() override {}

   private:
    const ReplyDevice& device_;
    Scsi::CommandBuffer& buffer_;
  };

  const std::uint8_t* data_;
  std::size_t size_;
  Scsi::SENSE_DATA sense_;
  bool refusesVolumeTags_ = false;
};

// Executes the command on the device, prints its data as the command trace does, and
// when the reply carries no sense data runs the parse step on it. The trace text of a
// buffer that a reply grew beyond 8 KiB is left out: it describes every descriptor the
// reply's length claims, zeros included, and would only slow every run down.
inline constexpr std::uint64_t kMaxTracedBuffer = 8192;

template <class Parse>
void ExecuteAndParse(Scsi::CommandBase& command, Scsi::Device& device, Parse&& parse) {
  Scsi::Result::AutoPtr result = command.Execute(device, 60);
  if (command.GetData().length <= kMaxTracedBuffer) command.PrintData();
  if (result->HasSense())
    RefusalText(result->GetError());
  else
    parse();
}

}  // namespace Fuzz
