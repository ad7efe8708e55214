// A tape drive of the changer model: thin steps over the drive's configured operations.

#include <memory>
#include <string>
#include <vector>

#include "core/common/messages.h"
#include "core/common/strings.h"
#include "logging/include/tracer.h"
#include "tarnveld/rsm/mtx/impl/helpers.h"
#include "tarnveld/rsm/mtx/include/drive.h"
#include "tarnveld/rsm/mtx/include/errors.h"
#include "tarnveld/rsm/scsi/include/trace_error.h"

namespace {

constexpr const char* kPath = "tarnveld/rsm/mtx/impl/drive_impl";
constexpr Common::SourceFile kSource{kPath, Common::LocationConstant(kPath)};
constexpr const char* kChannel = "tape_scsi";

using Mtx::Detail::RaiseIfSense;

class DriveImpl : public Mtx::Drive {
 public:
  DriveImpl(const std::shared_ptr<Scsi::Device>& device, const std::shared_ptr<Mtx::ConfigurableOperations>& operations)
      : device_(device), operations_(operations) {
    if (!device_ || !operations_)
      throw Common::Error(Mtx::kErrorInvalidArgument, Common::MessageId::InvalidArgument, kSource.At("DriveImpl", 105));
  }

  Scsi::DeviceIdentifier GetIdentifier() const override { return device_->GetIdentifier(); }

  // A drive without a readable serial number page still has an identity: the serial
  // number stays empty.
  Mtx::DeviceInfo GetInfo() override {
    std::shared_ptr<Scsi::Device> device = device_;
    Scsi::InquiryInfo inquiry;
    RaiseIfSense(*operations_->GetDeviceInquiryData(*device, inquiry));
    Mtx::DeviceInfo info;
    info.Vendor = Common::Trim(inquiry.vendor);
    info.Product = Common::Trim(inquiry.product);
    info.Revision = Common::Trim(inquiry.revision);
    operations_->GetDeviceSerialNumber(*device, info.SerialNumber);
    return info;
  }

  bool IsReady() override {
    std::shared_ptr<Scsi::Device> device = device_;
    Scsi::Result::AutoPtr result = operations_->TestUnitReady(*device);
    if (!result->HasSense()) return true;
    if (Logging::IsTraceEnabled(kChannel, 1)) {
      const Common::Error error = result->GetError();
      Logging::TracerStub* stub = Logging::GetTracerStub();
      stub->TraceErrorEntry(stub, kChannel, 1, &error);
    }
    return false;
  }

  bool HoldsCleaningCartridge() override {
    std::shared_ptr<Scsi::Device> device = device_;
    const Scsi::SENSE_DATA sense = operations_->TestUnitReady(*device)->GetSense();
    return sense.HasSense() && sense.SenseKey() == 2 && sense.Asc() == 0x30 && sense.Ascq() == 0x03;
  }

  std::unique_ptr<Mtx::MediaAttributes> GetMediaAttributes() override {
    std::shared_ptr<Scsi::Device> device = device_;
    return CreateMediaAttributes(*device, operations_);
  }

  Mtx::CartridgeInfo GetCartridgeInfo() override {
    std::shared_ptr<Scsi::Device> device = device_;
    std::vector<Scsi::DensityInfo> densities;
    RaiseIfSense(*operations_->GetSupportedDensities(*device, false, densities));
    return ::GetCartridgeInfo(densities);
  }

  void LoadMedia() override {
    std::shared_ptr<Scsi::Device> device = device_;
    RaiseIfSense(*operations_->LoadMediaToDrive(*device));
  }

  void UnloadMedia() override {
    std::shared_ptr<Scsi::Device> device = device_;
    RaiseIfSense(*operations_->UnloadMediaFromDrive(*device));
  }

  // The rewinds around the erase are best effort: their failures are only traced. A failed
  // erase is raised and sends no second rewind.
  void Erase(bool short_erase) override {
    std::shared_ptr<Scsi::Device> device = device_;
    TraceIfSense(*operations_->RewindMedia(*device));
    RaiseIfSense(*operations_->EraseMedia(*device, short_erase));
    TraceIfSense(*operations_->RewindMedia(*device));
  }

  void Rewind() override {
    std::shared_ptr<Scsi::Device> device = device_;
    RaiseIfSense(*operations_->RewindMedia(*device));
  }

 private:
  static void TraceIfSense(const Scsi::Result& result) {
    if (result.HasSense()) Scsi::TraceError(result);
  }

  std::shared_ptr<Scsi::Device> device_;
  std::shared_ptr<Mtx::ConfigurableOperations> operations_;
};

}  // namespace

std::unique_ptr<Mtx::Drive> CreateDrive(const std::shared_ptr<Scsi::Device>& device,
                                        const std::shared_ptr<Mtx::ConfigurableOperations>& operations) {
  return std::make_unique<DriveImpl>(device, operations);
}
