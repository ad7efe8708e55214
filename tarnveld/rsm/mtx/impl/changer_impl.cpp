// The media changer over its configured operations.

#include <algorithm>
#include <optional>

#include "core/common/messages.h"
#include "core/common/strings.h"
#include "logging/include/tracer.h"
#include "tarnveld/rsm/mtx/impl/changer_capabilities_impl.h"
#include "tarnveld/rsm/mtx/impl/helpers.h"
#include "tarnveld/rsm/mtx/impl/slot_impl.h"
#include "tarnveld/rsm/mtx/include/changer.h"
#include "tarnveld/rsm/mtx/include/errors.h"
#include "tarnveld/rsm/scsi/include/commands_factory.h"

namespace {

constexpr const char* kPath = "tarnveld/rsm/mtx/impl/changer_impl";
constexpr Common::SourceFile kSource{kPath, Common::LocationConstant(kPath)};

// The operation code whose support EjectMedia asks the library about before sending the command
// that opens the element.
constexpr std::uint8_t kStartStopOpcode = 0x1B;
// Timeout and allocation length of that support query.
constexpr Scsi::dword kSupportCheckTimeout = 300;
constexpr Scsi::dword kSupportCheckLength = 4096;

// First address and count of one element kind.
struct Range {
  std::uint32_t first;
  std::uint32_t count;
};

// Half-open range: with first 4096 and count 3, addresses 4096 to 4098 are contained and 4099 is
// not; a count of 0 contains nothing.
bool Contains(const Range& range, std::uint32_t address) {
  return address >= range.first && address < range.first + range.count;
}

// One object per address of the range, up to and including the last 16-bit address.
template <class Interface, class Creator>
void FillList(std::list<std::shared_ptr<Interface>>& list, const Range& range, Creator create) {
  // Addresses stop at 0xFFFF: first 0xFFFE with count 5 gives end 0x10000 and two objects, 0xFFFE
  // and 0xFFFF; a count of 0 gives an empty list.
  const std::uint32_t end = std::min<std::uint32_t>(range.first + range.count, 0x10000);
  for (std::uint32_t address = range.first; address < end; ++address) list.emplace_back(create(address));
}

class ChangerImpl : public Mtx::Changer {
 public:
  ChangerImpl(const std::shared_ptr<Scsi::Device>& device,
              const std::shared_ptr<Mtx::ConfigurableOperations>& operations)
      : device_(device), operations_(operations) {
    // Rejecting a null device or operations here is what lets every other method dereference both
    // without checking.
    if (!device_ || !operations_)
      throw Common::Error(Mtx::kErrorInvalidArgument, Common::MessageId::InvalidArgument,
                          kSource.At("ChangerImpl", 350));
  }

  Scsi::DeviceIdentifier GetIdentifier() const override { return device_->GetIdentifier(); }

  Mtx::DeviceInfo GetInfo() override {
    // A local shared_ptr keeps the device alive for the whole call; the same pattern recurs in the
    // methods below.
    const std::shared_ptr<Scsi::Device> device = device_;
    Scsi::InquiryInfo inquiry;
    // An inquiry failure is raised, while the serial number read below has its result ignored.
    Mtx::Detail::RaiseIfSense(*operations_->GetDeviceInquiryData(*device, inquiry));
    Mtx::DeviceInfo info;
    info.Vendor = Common::Trim(inquiry.vendor);
    info.Product = Common::Trim(inquiry.product);
    info.Revision = Common::Trim(inquiry.revision);
    // A changer without a readable serial number page keeps an empty serial number.
    operations_->GetDeviceSerialNumber(*device, info.SerialNumber);
    return info;
  }

  void GetSlots(std::list<std::shared_ptr<Mtx::Slot>>& slots) override {
    // The list is cleared before the element address assignment is read, so if that read throws,
    // the caller is left with an empty list rather than old entries.
    slots.clear();
    FillList(slots, Storage(),
             [&](std::uint32_t a) { return std::shared_ptr<Mtx::Slot>(CreateSlot(device_, a, operations_)); });
  }

  void GetDriveSlots(std::list<std::shared_ptr<Mtx::DriveSlot>>& slots) override {
    slots.clear();
    FillList(slots, Drives(), [&](std::uint32_t a) {
      return std::shared_ptr<Mtx::DriveSlot>(CreateDriveSlot(device_, a, operations_));
    });
  }

  void GetImportSlots(std::list<std::shared_ptr<Mtx::ImportSlot>>& slots) override {
    slots.clear();
    FillList(slots, Imports(), [&](std::uint32_t a) {
      return std::shared_ptr<Mtx::ImportSlot>(CreateImportSlot(device_, a, operations_));
    });
  }

  void GetTransports(std::list<std::shared_ptr<Mtx::Transport>>& transports) override {
    transports.clear();
    FillList(transports, Transports(), [&](std::uint32_t a) {
      return std::shared_ptr<Mtx::Transport>(CreateTransport(device_, a, operations_));
    });
  }

  std::shared_ptr<Mtx::Slot> GetSlotByIndex(std::uint32_t address) override {
    // The range check may read the element address assignment first, and that read can throw; an
    // address outside storage, such as 4099 for first 4096 and count 3, throws SlotNotFound
    // without any command to the element.
    if (!Contains(Storage(), address)) ThrowSlotNotFound("GetSlotByIndex", 432);
    return CreateSlot(device_, address, operations_);
  }

  std::shared_ptr<Mtx::DriveSlot> GetDriveSlotByIndex(std::uint32_t address) override {
    if (!Contains(Drives(), address)) ThrowSlotNotFound("GetDriveSlotByIndex", 446);
    return CreateDriveSlot(device_, address, operations_);
  }

  std::shared_ptr<Mtx::ImportSlot> GetImportSlotByIndex(std::uint32_t address) override {
    if (!Contains(Imports(), address)) ThrowSlotNotFound("GetImportSlotByIndex", 460);
    return CreateImportSlot(device_, address, operations_);
  }

  void Inventory() override {
    const std::shared_ptr<Scsi::Device> device = device_;
    // A library that cannot scan bar codes is asked once more without; only that error counts.
    if (!operations_->Inventory(*device, false)->HasSense()) return;
    // The sense of the first attempt is dropped; only the second attempt's result can be raised.
    Mtx::Detail::RaiseIfSense(*operations_->Inventory(*device, true));
  }

  void MoveMedia(std::uint32_t source, std::uint32_t destination) override {
    const std::shared_ptr<Scsi::Device> device = device_;
    // Addresses reach the operation as 16-bit element addresses; any sense is raised as an error.
    Mtx::Detail::RaiseIfSense(
        *operations_->MoveMedia(*device, static_cast<std::uint16_t>(source), static_cast<std::uint16_t>(destination)));
  }

  void ExchangeMedia(std::uint32_t source, std::uint32_t second_destination, std::uint32_t first_destination) override {
    const std::shared_ptr<Scsi::Device> device = device_;
    // The three addresses go to the operation in the order they were received: source, second
    // destination, first destination.
    Mtx::Detail::RaiseIfSense(*operations_->ExchangeMedia(*device, static_cast<std::uint16_t>(source),
                                                          static_cast<std::uint16_t>(second_destination),
                                                          static_cast<std::uint16_t>(first_destination)));
  }

  void EjectMedia(Mtx::ImportSlot& slot) override {
    const std::shared_ptr<Scsi::Device> device = device_;
    // A library that cannot list its commands is taken to support the open command.
    auto check = Scsi::GetCommandsFactory().CreateReportSupportedOperations(kSupportCheckLength);
    check->SetReportingOptions(0);
    check->SetRequestedOperationCode(kStartStopOpcode);
    // Only a successful query can refuse the eject: if the query itself fails, the code goes on as
    // if the command were supported.
    if (!check->Execute(*device, kSupportCheckTimeout)->HasSense()) {
      const std::vector<Scsi::SupportedOperation> supported = check->GetSupportedOperations();
      const bool listed = std::any_of(supported.begin(), supported.end(), [](const Scsi::SupportedOperation& op) {
        return op.OperationCode == kStartStopOpcode;
      });
      if (!listed) ThrowNotSupported();
    }

    // A library whose element opens by itself needs no command.
    const std::shared_ptr<Mtx::ExtendedChangerCapabilities> extended = GetExtendedCapabilities();
    // For example, an available page with manual opening required and MoveOpensImport false goes
    // on to send the command; so does a page that could not be read, since then IsAvailable is
    // false.
    if (extended->IsAvailable() && (!extended->RequiredManualOpeningClosedImport() || extended->MoveOpensImport()))
      return;

    // The slot's index is narrowed to 16 bits like the other element addresses.
    const Scsi::Result::AutoPtr result =
        operations_->UnloadMediaFromChanger(*device, static_cast<std::uint16_t>(slot.GetIndex()));
    // The library reports the opened element as a unit attention.
    if (result->HasSense() && !result->IsImportExportElementAccessed()) throw Scsi::SenseError(*result);
  }

  std::shared_ptr<Mtx::ChangerCapabilities> GetCapabilities() override {
    // Only a successful read is cached: RaiseIfSense throws before the assignment, so a failed
    // read is attempted again on the next call.
    if (capabilities_) return capabilities_;
    const std::shared_ptr<Scsi::Device> device = device_;
    Scsi::DeviceCapabilities page{};
    Mtx::Detail::RaiseIfSense(*operations_->GetDeviceCapabilitiesPage(*device, page));
    capabilities_ = CreateChangerCapabilities(page);
    return capabilities_;
  }

  std::shared_ptr<Mtx::ExtendedChangerCapabilities> GetExtendedCapabilities() override {
    if (extendedCapabilities_) return extendedCapabilities_;
    const std::shared_ptr<Scsi::Device> device = device_;
    Scsi::DeviceCapabilitiesEx page{};
    const Common::Error error = operations_->GetDeviceCapabilitiesExPage(*device, page)->GetError();
    // The error is traced only while tracing "tape_scsi" at level 1 is enabled; it is never
    // raised.
    if (error.Failed() && Logging::IsTraceEnabled("tape_scsi", 1)) {
      Logging::TracerStub* stub = Logging::GetTracerStub();
      stub->TraceErrorEntry(stub, "tape_scsi", 1, &error);
    }
    // The result is cached even after a failed read, with IsAvailable false, so the page is asked
    // for once per changer object.
    extendedCapabilities_ =
        CreateExtendedChangerCapabilities(page, error.GetCode() == Common::SuccessError().GetCode());
    return extendedCapabilities_;
  }

 private:
  // The element address assignment, read on first use; a failed read is thrown and not kept.
  const Scsi::ElementAssignments& Assignments() {
    if (!assignments_) {
      const std::shared_ptr<Scsi::Device> device = device_;
      Scsi::ElementAssignments read{};
      Mtx::Detail::RaiseIfSense(*operations_->GetElementAssignmentsPage(*device, read));
      assignments_ = read;
    }
    return *assignments_;
  }
  // Each range reads the cached assignment, so after the first successful read none of these sends
  // a command.
  Range Storage() { return {Assignments().firstStorage, Assignments().numStorage}; }
  Range Drives() { return {Assignments().firstDataTransfer, Assignments().numDataTransfer}; }
  Range Imports() { return {Assignments().firstImportExport, Assignments().numImportExport}; }
  Range Transports() { return {Assignments().firstMediumTransport, Assignments().numMediumTransport}; }

  // Being noreturn lets the ...ByIndex methods fall through to their return statements without an
  // else branch.
  [[noreturn]] static void ThrowSlotNotFound(const char* function, std::uint32_t line) {
    throw Common::Error(Mtx::kErrorSlotNotFound, Common::MessageId::SlotNotFound, kSource.At(function, line));
  }

  [[noreturn]] void ThrowNotSupported() {
    // Naming the changer reads its identity again; a failure there is raised instead.
    const String name = Common::Utf8ToUtf16(FormatDeviceName(GetInfo()));
    // A missing message text gives an empty operation name instead of a null pointer in the
    // formatted message.
    const char16_t* operation = Common::GetMessageText(Common::MessageId::EjectingMedia);
    const String text = Common::FormatMessage(Common::MessageId::ChangerOperationNotSupported,
                                              {name, String(operation ? operation : u"")});
    throw Common::Error(Mtx::kErrorOperationNotSupported, text.c_str(), kSource.At("EjectMedia", 535));
  }

  std::shared_ptr<Scsi::Device> device_;
  std::shared_ptr<Mtx::ConfigurableOperations> operations_;
  // Empty until the first successful Assignments() call; the two capability pointers below stay
  // null until their first read in the getters above.
  std::optional<Scsi::ElementAssignments> assignments_;
  std::shared_ptr<Mtx::ChangerCapabilities> capabilities_;
  std::shared_ptr<Mtx::ExtendedChangerCapabilities> extendedCapabilities_;
};

}  // namespace

std::unique_ptr<Mtx::Changer> CreateChanger(const std::shared_ptr<Scsi::Device>& device,
                                            const std::shared_ptr<Mtx::ConfigurableOperations>& operations) {
  // The constructor's checks run here, so a null argument throws before any pointer is returned.
  return std::make_unique<ChangerImpl>(device, operations);
}
