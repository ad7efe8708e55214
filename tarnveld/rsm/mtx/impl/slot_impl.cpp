// Storage, drive and import/export slots and transport elements: each question reads the one
// element.

#include "tarnveld/rsm/mtx/impl/slot_impl.h"

#include "core/common/strings.h"
#include "tarnveld/rsm/mtx/impl/helpers.h"
#include "tarnveld/rsm/mtx/include/errors.h"

namespace {

// Every error raised here carries this path. At() adds the method name and the value that SlotKind
// gives for it.
constexpr const char* kPath = "tarnveld/rsm/mtx/impl/slot_impl";
constexpr Common::SourceFile kSource{kPath, Common::LocationConstant(kPath)};

// Where each kind raises its errors.
struct SlotKind {
  // The location values for each kind's constructor and GetMedia errors. The tests check them, so
  // changing one changes what callers see.
  const char* constructor;
  std::uint32_t constructorLine;
  std::uint32_t getMediaLine;
};
// These are constexpr objects at namespace scope, so they can be bound as template reference
// arguments. Each kind gets its own SlotBase instantiation, even though the code is the same.
constexpr SlotKind kStorage{"SlotImpl", 91, 119};
constexpr SlotKind kDrive{"DriveSlotImpl", 176, 201};
constexpr SlotKind kImport{"ImportSlotImpl", 271, 296};
constexpr SlotKind kTransport{"TransportImpl", 331, 356};

// Keeps a copy of the element from the read that created it. Its bar code stays the same after the
// cartridge later moves or is replaced.
class MediaImpl : public Mtx::Media {
 public:
  explicit MediaImpl(const Scsi::ElementStatus& element) : element_(element) {}
  // Trim drops the blanks that pad the tag, for example a 32-byte tag holding "VOL001L6".
  std::string GetBarcode() const override { return Common::Trim(element_.PrimaryTag); }

 private:
  Scsi::ElementStatus element_;
};

// The behaviour the three kinds share.
template <class Interface, const SlotKind& kKind>
class SlotBase : public Interface {
 public:
  SlotBase(const std::shared_ptr<Scsi::Device>& device, std::uint32_t address,
           const std::shared_ptr<Mtx::ConfigurableOperations>& operations)
      : device_(device), address_(address), operations_(operations) {
    // Either null pointer is refused here, so Read can dereference both later without checks.
    if (!device_ || !operations_)
      throw Common::Error(Mtx::kErrorInvalidArgument, Common::MessageId::InvalidArgument,
                          kSource.At(kKind.constructor, kKind.constructorLine));
  }

  // Nothing is cached: each question sends a new read of this one element, so the same object sees
  // the changes an operator makes.
  bool IsFull() override { return Read(false).IsFull; }

  Mtx::MediaType GetMediaType() override { return static_cast<Mtx::MediaType>(Read(false).MediaType); }

  // The emptiness check and the medium both come from one read, so the medium always matches the
  // state that was checked.
  std::shared_ptr<Mtx::Media> GetMedia() override {
    const Scsi::ElementStatus element = Read(false);
    if (!element.IsFull)
      throw Common::Error(Mtx::kErrorSlotEmpty, Common::MessageId::SlotEmpty,
                          kSource.At("GetMedia", kKind.getMediaLine));
    return std::make_shared<MediaImpl>(element);
  }

  // This is the only question that sends no command to the device.
  std::uint32_t GetIndex() const override { return address_; }

 protected:
  // Only the drive slot asks for device identifiers. Errors from the read, such as sense data or
  // an address the library does not report, pass through unchanged.
  Scsi::ElementStatus Read(bool withDriveIdentity) {
    const std::shared_ptr<Scsi::Device> device = device_;  // held for the whole call
    return GetElementStatus(*operations_, *device, address_, withDriveIdentity);
  }

 private:
  std::shared_ptr<Scsi::Device> device_;
  std::uint32_t address_;
  std::shared_ptr<Mtx::ConfigurableOperations> operations_;
};

using SlotImpl = SlotBase<Mtx::Slot, kStorage>;
using ImportSlotImpl = SlotBase<Mtx::ImportSlot, kImport>;
using TransportImpl = SlotBase<Mtx::Transport, kTransport>;

class DriveSlotImpl : public SlotBase<Mtx::DriveSlot, kDrive> {
 public:
  using SlotBase::SlotBase;
  // Only vendor, product and serial number are filled, each trimmed. Revision keeps the default
  // value from DeviceInfo.
  Mtx::DeviceInfo GetDriveInfo() override {
    const Scsi::ElementStatus element = Read(true);
    Mtx::DeviceInfo info;
    info.Vendor = Common::Trim(element.VendorId);
    info.Product = Common::Trim(element.ProductId);
    info.SerialNumber = Common::Trim(element.SerialNumber);
    return info;
  }
};

}  // namespace

// Each factory returns the public interface over its own instantiation, so errors carry that
// kind's name and location values.
std::unique_ptr<Mtx::Slot> CreateSlot(const std::shared_ptr<Scsi::Device>& device, std::uint32_t address,
                                      const std::shared_ptr<Mtx::ConfigurableOperations>& operations) {
  return std::make_unique<SlotImpl>(device, address, operations);
}

std::unique_ptr<Mtx::DriveSlot> CreateDriveSlot(const std::shared_ptr<Scsi::Device>& device, std::uint32_t address,
                                                const std::shared_ptr<Mtx::ConfigurableOperations>& operations) {
  return std::make_unique<DriveSlotImpl>(device, address, operations);
}

std::unique_ptr<Mtx::ImportSlot> CreateImportSlot(const std::shared_ptr<Scsi::Device>& device, std::uint32_t address,
                                                  const std::shared_ptr<Mtx::ConfigurableOperations>& operations) {
  return std::make_unique<ImportSlotImpl>(device, address, operations);
}

// Transport elements share SlotBase unchanged, and a transport error names TransportImpl.
std::unique_ptr<Mtx::Transport> CreateTransport(const std::shared_ptr<Scsi::Device>& device, std::uint32_t address,
                                               const std::shared_ptr<Mtx::ConfigurableOperations>& operations) {
  return std::make_unique<TransportImpl>(device, address, operations);
}
