// The identity of a device before its configuration is known, and its display text.

#include "tarnveld/rsm/mtx/include/device_info.h"

#include <memory>

#include "core/common/strings.h"
#include "tarnveld/rsm/mtx/impl/helpers.h"
#include "tarnveld/rsm/scsi/include/commands_factory.h"
#include "tarnveld/rsm/scsi/include/may_pass.h"

namespace {

constexpr std::uint32_t kIdentityTimeoutSeconds = 300;

}  // namespace

// The inquiry and the serial number page are each asked once more when the answer may pass.
Mtx::DeviceInfo GetDeviceInfo(Scsi::Device& device) {
  const Scsi::CommandsFactory& factory = Scsi::GetCommandsFactory();
  std::unique_ptr<Scsi::Commands::Inquiry> inquiry = factory.CreateInquiry();
  Mtx::Detail::RaiseIfSense(*Scsi::AskOnceMore([&] { return inquiry->Execute(device, kIdentityTimeoutSeconds); }));
  const Scsi::InquiryInfo data = inquiry->GetInquiryData();
  Mtx::DeviceInfo info;
  info.Vendor = Common::Trim(data.vendor);
  info.Product = Common::Trim(data.product);
  info.Revision = Common::Trim(data.revision);
  // A device that rejects the unit serial number page is still a device: its serial number
  // stays empty.
  std::unique_ptr<Scsi::Commands::InquiryUnitSerialNumber> serial = factory.CreateInquiryUnitSerialNumber();
  if (!Scsi::AskOnceMore([&] { return serial->Execute(device, kIdentityTimeoutSeconds); })->HasSense())
    info.SerialNumber = Common::Trim(serial->GetSerialNumber().serialNumber);
  return info;
}

std::string FormatDeviceName(const Mtx::DeviceInfo& info) {
  return info.Vendor + " " + info.Product + " " + info.Revision + " (" + info.SerialNumber + ")";
}
