// A tape drive of the changer model: thin steps over the drive's configured operations.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/common/messages.h"
#include "core/common/strings.h"
#include "logging/include/tracer.h"
#include "tarnveld/rsm/mtx/impl/helpers.h"
#include "tarnveld/rsm/mtx/include/drive.h"
#include "tarnveld/rsm/mtx/include/errors.h"
#include "tarnveld/rsm/scsi/include/commands_factory.h"
#include "tarnveld/rsm/scsi/include/trace_error.h"

namespace {

constexpr const char* kPath = "tarnveld/rsm/mtx/impl/drive_impl";
constexpr Common::SourceFile kSource{kPath, Common::LocationConstant(kPath)};
constexpr const char* kChannel = "tape_scsi";
// MODE SENSE of the medium configuration page of a tape drive (page 1Dh, no subpage): the
// page's byte 2 bit 0 (WORMM) says the loaded medium is in WORM mode.
constexpr std::uint32_t kMediumConfigurationPage = 0x1D00;
constexpr std::uint8_t kWormMode = 0x01;
constexpr std::uint32_t kModeSenseAllocation = 255;
// The medium memory attribute that holds the cartridge's barcode.
constexpr std::uint32_t kBarcode = 0x0806;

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
  // number stays empty. The operations ask the inquiry and the page once more when the answer
  // may pass; a request that fails twice is thrown.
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

  Scsi::SENSE_DATA TestUnitReady() override {
    std::shared_ptr<Scsi::Device> device = device_;
    return operations_->TestUnitReady(*device)->GetSense();
  }

  Scsi::Result::AutoPtr TryPlainLoad() override {
    std::shared_ptr<Scsi::Device> device = device_;
    std::unique_ptr<Scsi::Commands::StartStopOnSsc> command = Scsi::GetCommandsFactory().CreateStartStopOnSsc();
    command->SetLoad(1);
    const std::uint32_t timeout = operations_->GetConfiguration().load_media_to_drive.timeout;
    return command->Execute(*device, timeout);
  }

  Scsi::SENSE_DATA TryReadMediumIdentity(std::string& barcode, Mtx::MediaType& type) override {
    std::shared_ptr<Scsi::Device> device = device_;
    Scsi::MamAttributesList attributes;
    const Scsi::Result::AutoPtr result = operations_->GetAttributesValues(*device, attributes);
    barcode.clear();
    const auto found = std::find_if(attributes.begin(), attributes.end(),
                                    [](const Scsi::MamAttribute& attribute) { return attribute.Id == kBarcode; });
    if (found != attributes.end()) barcode = Common::Trim(std::string(found->Value.begin(), found->Value.end()));
    type = Mtx::Detail::MediumTypeAttribute(attributes);
    return result->GetSense();
  }

  Scsi::SENSE_DATA TryReadWormMode(bool& worm) override {
    worm = false;
    std::shared_ptr<Scsi::Device> device = device_;
    std::unique_ptr<Scsi::Commands::ModeSense> command =
        Scsi::GetCommandsFactory().CreateModeSense(kModeSenseAllocation);
    command->SetPageCode(kMediumConfigurationPage);
    command->SetPageControl(0);
    command->SetBlockDescriptors(false);
    // With the time-out of the drive's other MODE SENSE, the write protection one.
    const std::uint32_t timeout = operations_->GetConfiguration().get_write_protection_info.timeout;
    const Scsi::SENSE_DATA sense = command->Execute(*device, timeout)->GetSense();
    if (sense.HasSense()) return sense;
    // The mode data length (header byte 0) says how much the drive returned; the page follows
    // the header and the block descriptors it announces.
    const Scsi::CommandBuffer& data = std::as_const(*command).GetData();
    const std::size_t received = std::min<std::uint64_t>(data.length, data.bytes.size());
    if (received < 4) return sense;
    const std::size_t length = std::min<std::size_t>(received, data.bytes[0] + 1u);
    const std::size_t page = 4u + data.bytes[3];
    if (length < page + 3) return sense;
    const std::uint8_t* p = data.bytes.data() + page;
    worm = (p[0] & 0x3F) == (kMediumConfigurationPage >> 8) && p[1] >= 1 && (p[2] & kWormMode) != 0;
    return sense;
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
