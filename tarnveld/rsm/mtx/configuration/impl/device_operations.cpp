// The configured device operations that are one SCSI command each (rewind: a command and
// its polling). Every operation executes its command with its configured time-out, writes
// its out-parameter only from a reply without sense data and returns the result. The identity
// reads (inquiry data, serial number, device type) are asked once more when the answer may pass.

#include <algorithm>
#include <chrono>
#include <memory>

#include "core/common/strings.h"
#include "tarnveld/rsm/mtx/include/operation_factories.h"
#include "tarnveld/rsm/scsi/include/commands_factory.h"
#include "tarnveld/rsm/scsi/include/may_pass.h"

namespace {

// Builds one object per configurable device operation and hands each out as a shared pointer to
// its Mtx interface through the Create functions at the end. Every class privately inherits
// OperationWithTimeout, whose `timeout` is passed to each Execute call; classes that need more
// settings copy them from their configuration at construction. A call takes a command from the
// shared commands factory and sets its fields from the call's arguments or the configuration. It
// then executes the command against the passed device and returns the result, sometimes after
// copying the parsed reply into the caller's out-parameter. Only the rewind and test-unit-ready
// operations keep a command object from one call to the next; all others build a fresh one per
// call.
const Scsi::CommandsFactory& Factory() { return Scsi::GetCommandsFactory(); }

// Allocation lengths given to the factories that build the variable-length reads: attribute
// values, supported densities and the mode sense used for the write-protect flag.
constexpr std::uint32_t kAttributesAllocation = 4096;
constexpr std::uint32_t kDensitiesAllocation = 4096;
constexpr std::uint32_t kModeSenseAllocation = 255;
// Pause between TEST UNIT READY polls in RewindMedia; the time-out there is compared in seconds,
// so a time-out of T seconds leaves room for at most 10·T pauses.
constexpr std::uint32_t kRewindPollMs = 100;
// Attribute identifiers that GetAttributesValues removes from the list when the configuration
// excludes the barcode or the medium serial.
constexpr std::uint32_t kAttributeBarcode = 0x0806;
constexpr std::uint32_t kAttributeMediumSerial = 0x0401;
// Returned by GetDeviceType in place of a device type when the inquiry ends with sense data; since
// that method returns no result object, this value is the only sign of the failure.
constexpr std::uint32_t kNoDeviceType = 32;

// Sends one exchange command for the source and two destination element addresses and returns the
// device's result unchecked. The interface passes the second destination before the first, and
// each is set to its matching field, so swapped arguments at a call site swap the destinations.
class ExchangeMediaOperationConfigurable : public Mtx::ExchangeMediaOperation, private Mtx::OperationWithTimeout {
 public:
  explicit ExchangeMediaOperationConfigurable(const ExchangeMediaConfiguration& c) : OperationWithTimeout(c.timeout) {}
  Scsi::Result::AutoPtr ExchangeMedia(Scsi::Device& device, std::uint16_t source, std::uint16_t second_destination,
                                      std::uint16_t first_destination) override {
    std::unique_ptr<Scsi::Commands::ExchangeMedia> command = Factory().CreateExchangeMedia();
    command->SetSourceElementAddress(source);
    command->SetSecondDestinationElementAddress(second_destination);
    command->SetFirstDestinationElementAddress(first_destination);
    return command->Execute(device, timeout);
  }
};

// Reads the cartridge's attributes into the caller's list and, only when the read ends without
// sense data, strips the identifiers the configuration excludes.
class GetAttributesValuesOperationConfigurable : public Mtx::GetAttributesValuesOperation,
                                                 private Mtx::OperationWithTimeout {
 public:
  explicit GetAttributesValuesOperationConfigurable(const GetAttributesValuesConfiguration& c)
      : OperationWithTimeout(c.timeout), configuration_(c) {}
  Scsi::Result::AutoPtr GetAttributesValues(Scsi::Device& device, Scsi::MamAttributesList& attributes) override {
    std::unique_ptr<Scsi::Commands::ReadAttributesValues> command =
        Factory().CreateReadAttributesValues(kAttributesAllocation);
    // The caller's list is passed straight to the read, so on sense data it is returned as the
    // read left it, with no filtering applied.
    Scsi::Result::AutoPtr result = command->ReadAllAttributes(device, timeout, attributes);
    if (result->HasSense()) return result;
    // Removes every entry with the given id, including any the caller had put in the list before
    // the read; the other entries keep their order. Example: ids 0x0401, 0x0806, 0x0401 with the
    // serial excluded leave only 0x0806.
    auto drop = [&attributes](std::uint32_t id) {
      std::erase_if(attributes, [id](const Scsi::MamAttribute& a) { return a.Id == id; });
    };
    if (configuration_.exclude_barcode) drop(kAttributeBarcode);
    if (configuration_.exclude_serial) drop(kAttributeMediumSerial);
    return result;
  }

 private:
  // Copied whole at construction; only the two exclude flags are read here, the time-out being
  // kept by the OperationWithTimeout base.
  GetAttributesValuesConfiguration configuration_;
};

// Mode sense of the extended device capabilities page; the out-parameter is assigned only from a
// reply without sense data, so after a failure the caller's value is left as it was.
class GetDeviceCapabilitiesExPageOperationConfigurable : public Mtx::GetDeviceCapabilitiesExPageOperation,
                                                         private Mtx::OperationWithTimeout {
 public:
  explicit GetDeviceCapabilitiesExPageOperationConfigurable(const GetDeviceCapabilitiesExPageConfiguration& c)
      : OperationWithTimeout(c.timeout) {}
  Scsi::Result::AutoPtr GetDeviceCapabilitiesExPage(Scsi::Device& device,
                                                    Scsi::DeviceCapabilitiesEx& capabilities) override {
    std::unique_ptr<Scsi::Commands::ModeSenseDeviceCapabilitiesEx> command =
        Factory().CreateModeSenseDeviceCapabilitiesEx();
    Scsi::Result::AutoPtr result = command->Execute(device, timeout);
    if (!result->HasSense()) capabilities = command->GetDeviceCapabilitiesEx();
    return result;
  }
};

// Same steps as the extended page above, for the basic device capabilities page.
class GetDeviceCapabilitiesPageOperationConfigurable : public Mtx::GetDeviceCapabilitiesPageOperation,
                                                       private Mtx::OperationWithTimeout {
 public:
  explicit GetDeviceCapabilitiesPageOperationConfigurable(const GetDeviceCapabilitiesPageConfiguration& c)
      : OperationWithTimeout(c.timeout) {}
  Scsi::Result::AutoPtr GetDeviceCapabilitiesPage(Scsi::Device& device,
                                                  Scsi::DeviceCapabilities& capabilities) override {
    std::unique_ptr<Scsi::Commands::ModeSenseDeviceCapabilities> command =
        Factory().CreateModeSenseDeviceCapabilities();
    Scsi::Result::AutoPtr result = command->Execute(device, timeout);
    if (!result->HasSense()) capabilities = command->GetDeviceCapabilities();
    return result;
  }
};

// The inquiry runs through AskOnceMore, which may execute it a second time; both tries use the one
// command object, and the inquiry data is read from it after AskOnceMore has returned.
class GetDeviceInquiryDataOperationConfigurable : public Mtx::GetDeviceInquiryDataOperation,
                                                  private Mtx::OperationWithTimeout {
 public:
  explicit GetDeviceInquiryDataOperationConfigurable(const GetDeviceInquiryDataConfiguration& c)
      : OperationWithTimeout(c.timeout) {}
  Scsi::Result::AutoPtr GetDeviceInquiryData(Scsi::Device& device, Scsi::InquiryInfo& info) override {
    std::unique_ptr<Scsi::Commands::Inquiry> command = Factory().CreateInquiry();
    // The lambda captures the command, device and time-out by reference and is only called inside
    // AskOnceMore, while all three are still alive.
    Scsi::Result::AutoPtr result = Scsi::AskOnceMore([&] { return command->Execute(device, timeout); });
    if (!result->HasSense()) info = command->GetInquiryData();
    return result;
  }
};

class GetDeviceSerialNumberOperationConfigurable : public Mtx::GetDeviceSerialNumberOperation,
                                                   private Mtx::OperationWithTimeout {
 public:
  explicit GetDeviceSerialNumberOperationConfigurable(const GetDeviceSerialNumberConfiguration& c)
      : OperationWithTimeout(c.timeout) {}
  Scsi::Result::AutoPtr GetDeviceSerialNumber(Scsi::Device& device, std::string& serial) override {
    std::unique_ptr<Scsi::Commands::InquiryUnitSerialNumber> command = Factory().CreateInquiryUnitSerialNumber();
    Scsi::Result::AutoPtr result = Scsi::AskOnceMore([&] { return command->Execute(device, timeout); });
    // The caller's string is replaced with a trimmed copy of the reported serial; the test below
    // shows leading and trailing blanks and tabs removed and an all-blank serial becoming empty.
    if (!result->HasSense()) serial = Common::Trim(command->GetSerialNumber().serialNumber);
    return result;
  }
};

// Uses the same inquiry and second try as GetDeviceInquiryData but keeps only the device type
// field, dropping the rest of the data and any sense data.
class GetDeviceTypeOperationConfigurable : public Mtx::GetDeviceTypeOperation, private Mtx::OperationWithTimeout {
 public:
  explicit GetDeviceTypeOperationConfigurable(const GetDeviceTypeConfiguration& c) : OperationWithTimeout(c.timeout) {}
  std::uint32_t GetDeviceType(Scsi::Device& device) override {
    std::unique_ptr<Scsi::Commands::Inquiry> command = Factory().CreateInquiry();
    Scsi::Result::AutoPtr result = Scsi::AskOnceMore([&] { return command->Execute(device, timeout); });
    if (result->HasSense()) return kNoDeviceType;
    return command->GetInquiryData().deviceType;
  }
};

class GetElementAssignmentsPageOperationConfigurable : public Mtx::GetElementAssignmentsPageOperation,
                                                       private Mtx::OperationWithTimeout {
 public:
  explicit GetElementAssignmentsPageOperationConfigurable(const GetElementAssignmentsPageConfiguration& c)
      : OperationWithTimeout(c.timeout) {}
  Scsi::Result::AutoPtr GetElementAssignmentsPage(Scsi::Device& device,
                                                  Scsi::ElementAssignments& assignments) override {
    std::unique_ptr<Scsi::Commands::ModeSenseElementAssignments> command =
        Factory().CreateModeSenseElementAssignments();
    Scsi::Result::AutoPtr result = command->Execute(device, timeout);
    if (!result->HasSense()) assignments = command->GetElementAssignments();
    return result;
  }
};

// Reports the densities the drive supports; the caller's `media` flag is passed straight to the
// command, and on success the caller's vector is replaced, not appended to.
class GetSupportedDensitiesOperationConfigurable : public Mtx::GetSupportedDensitiesOperation,
                                                   private Mtx::OperationWithTimeout {
 public:
  explicit GetSupportedDensitiesOperationConfigurable(const GetSupportedDensitiesConfiguration& c)
      : OperationWithTimeout(c.timeout) {}
  Scsi::Result::AutoPtr GetSupportedDensities(Scsi::Device& device, bool media,
                                              std::vector<Scsi::DensityInfo>& densities) override {
    std::unique_ptr<Scsi::Commands::ReportDencitySupport> command =
        Factory().CreateReportDencitySupport(kDensitiesAllocation);
    command->SetMedia(media);
    Scsi::Result::AutoPtr result = command->Execute(device, timeout);
    if (!result->HasSense()) densities = command->GetDencities();
    return result;
  }
};

class GetWriteProtectionInfoOperationConfigurable : public Mtx::GetWriteProtectionInfoOperation,
                                                    private Mtx::OperationWithTimeout {
 public:
  explicit GetWriteProtectionInfoOperationConfigurable(const GetWriteProtectionInfoConfiguration& c)
      : OperationWithTimeout(c.timeout) {}
  Scsi::Result::AutoPtr GetWriteProtectionInfo(Scsi::Device& device, bool& write_protected) override {
    // Page 0, current values, block descriptors wanted: only the header is read.
    std::unique_ptr<Scsi::Commands::ModeSense> command = Factory().CreateModeSense(kModeSenseAllocation);
    command->SetPageCode(0);
    command->SetPageControl(0);
    command->SetBlockDescriptors(true);
    Scsi::Result::AutoPtr result = command->Execute(device, timeout);
    // Only the header's write-protect flag is taken; the block descriptors and page data inside
    // the allocation are not read.
    if (!result->HasSense()) write_protected = command->GetHeader().writeProtected;
    return result;
  }
};

// One initialize-element-status command; `no_bar_code` is passed straight to the command's
// setting, and the result is returned unchecked.
class InventoryOperationConfigurable : public Mtx::InventoryOperation, private Mtx::OperationWithTimeout {
 public:
  explicit InventoryOperationConfigurable(const InventoryConfiguration& c) : OperationWithTimeout(c.timeout) {}
  Scsi::Result::AutoPtr Inventory(Scsi::Device& device, bool no_bar_code) override {
    std::unique_ptr<Scsi::Commands::InitializeElementStatus> command = Factory().CreateInitializeElementStatus();
    command->SetNoBarCode(no_bar_code);
    return command->Execute(device, timeout);
  }
};

// Unlike UnloadMediaFromDrive, which takes both flags from its configuration, this always sets
// load and reten to 1 and uses nothing from its configuration but the time-out.
class LoadMediaToDriveOperationConfigurable : public Mtx::LoadMediaToDriveOperation,
                                              private Mtx::OperationWithTimeout {
 public:
  explicit LoadMediaToDriveOperationConfigurable(const LoadMediaToDriveConfiguration& c)
      : OperationWithTimeout(c.timeout) {}
  Scsi::Result::AutoPtr LoadMediaToDrive(Scsi::Device& device) override {
    std::unique_ptr<Scsi::Commands::StartStopOnSsc> command = Factory().CreateStartStopOnSsc();
    command->SetLoad(1);
    command->SetReten(1);
    return command->Execute(device, timeout);
  }
};

// One move-medium command from the source to the destination element address; the result is
// returned unchecked.
class MoveMediaOperationConfigurable : public Mtx::MoveMediaOperation, private Mtx::OperationWithTimeout {
 public:
  explicit MoveMediaOperationConfigurable(const MoveMediaConfiguration& c) : OperationWithTimeout(c.timeout) {}
  Scsi::Result::AutoPtr MoveMedia(Scsi::Device& device, std::uint16_t source, std::uint16_t destination) override {
    std::unique_ptr<Scsi::Commands::MoveMedium> command = Factory().CreateMoveMedium();
    command->SetSourceElementAddress(source);
    command->SetDestinationElementAddress(destination);
    return command->Execute(device, timeout);
  }
};

// Keeps one REWIND command for the object's whole lifetime and sets its immediate flag from the
// configuration before every execution.
class RewindMediaOperationConfigurable : public Mtx::RewindMediaOperation, private Mtx::OperationWithTimeout {
 public:
  explicit RewindMediaOperationConfigurable(const RewindMediaConfiguration& c)
      : OperationWithTimeout(c.timeout), immediate_(c.immediate), rewind_(Factory().CreateRewind()) {}

  // While the drive reports a rewind in progress, asks it again with TEST UNIT READY every
  // 100 ms. A drive that never finishes is asked no longer than the operation's time-out;
  // the last answer (still "in progress", with sense data) is then the result.
  Scsi::Result::AutoPtr RewindMedia(Scsi::Device& device) override {
    using Clock = std::chrono::steady_clock;
    // A fresh TEST UNIT READY per call, used only for the polling after the REWIND.
    std::unique_ptr<Scsi::Command> testUnitReady = Factory().CreateTestUnitReady();
    rewind_->SetImmediate(immediate_);
    // Taken before the REWIND is sent, so the time the REWIND itself takes counts against the
    // time-out too.
    const Clock::time_point started = Clock::now();
    Scsi::Result::AutoPtr result = rewind_->Execute(device, timeout);
    while (result->IsRewindInProgress()) {
      // Checked before each pause, so no pause or poll starts once the time-out has passed. With a
      // 5 s time-out at most 50 pauses of 100 ms fit, which bounds the polls to 50.
      if (Clock::now() - started >= std::chrono::seconds(timeout)) break;
      Common::SleepMilliseconds(kRewindPollMs);
      // Each poll is given the whole time-out again; the loop ends at the first reply that is not
      // "rewind in progress", whether that reply is ready or another error.
      result = testUnitReady->Execute(device, timeout);
    }
    return result;
  }

 private:
  // Copied from the configuration and applied to rewind_ on every call.
  bool immediate_;
  std::unique_ptr<Scsi::Command> rewind_;
};

// Keeps one TEST UNIT READY command and executes it on each call with the configured time-out; the
// result is returned unchecked.
class TestUnitReadyOperationConfigurable : public Mtx::TestUnitReadyOperation, private Mtx::OperationWithTimeout {
 public:
  explicit TestUnitReadyOperationConfigurable(const TestUnitReadyConfiguration& c)
      : OperationWithTimeout(c.timeout), command_(Factory().CreateTestUnitReady()) {}
  Scsi::Result::AutoPtr TestUnitReady(Scsi::Device& device) override { return command_->Execute(device, timeout); }

 private:
  std::unique_ptr<Scsi::Command> command_;
};

// Start/stop on the changer for the given element; whether to start and whether to load or eject
// come from the configuration, not from the caller.
class UnloadMediaFromChangerOperationConfigurable : public Mtx::UnloadMediaFromChangerOperation,
                                                    private Mtx::OperationWithTimeout {
 public:
  explicit UnloadMediaFromChangerOperationConfigurable(const UnloadMediaFromChangerConfiguration& c)
      : OperationWithTimeout(c.timeout), isStart_(c.is_start), isLoad_(c.is_load) {}
  Scsi::Result::AutoPtr UnloadMediaFromChanger(Scsi::Device& device, std::uint16_t element_address) override {
    std::unique_ptr<Scsi::Commands::StartStopOnSmc> command = Factory().CreateStartStopOnSmc();
    command->SetElementAddress(element_address);
    command->SetStart(isStart_);
    command->SetLoadEject(isLoad_);
    return command->Execute(device, timeout);
  }

 private:
  bool isStart_;
  bool isLoad_;
};

// Both flags come from the configuration; when both are true it sets the same fields as
// LoadMediaToDrive.
class UnloadMediaFromDriveOperationConfigurable : public Mtx::UnloadMediaFromDriveOperation,
                                                  private Mtx::OperationWithTimeout {
 public:
  explicit UnloadMediaFromDriveOperationConfigurable(const UnloadMediaFromDriveConfiguration& c)
      : OperationWithTimeout(c.timeout), isLoad_(c.is_load), isReten_(c.is_reten) {}
  Scsi::Result::AutoPtr UnloadMediaFromDrive(Scsi::Device& device) override {
    std::unique_ptr<Scsi::Commands::StartStopOnSsc> command = Factory().CreateStartStopOnSsc();
    command->SetLoad(isLoad_);
    command->SetReten(isReten_);
    return command->Execute(device, timeout);
  }

 private:
  bool isLoad_;
  bool isReten_;
};

}  // namespace

// Each Create function builds a new operation object on every call; none is cached, so separate
// callers never share one object.
std::shared_ptr<Mtx::ExchangeMediaOperation> CreateExchangeMediaOperation(
    const ExchangeMediaConfiguration& configuration) {
  return std::make_shared<ExchangeMediaOperationConfigurable>(configuration);
}
std::shared_ptr<Mtx::GetAttributesValuesOperation> CreateGetAttributesValuesOperation(
    const GetAttributesValuesConfiguration& configuration) {
  return std::make_shared<GetAttributesValuesOperationConfigurable>(configuration);
}
std::shared_ptr<Mtx::GetDeviceCapabilitiesExPageOperation> CreateGetDeviceCapabilitiesExPageOperation(
    const GetDeviceCapabilitiesExPageConfiguration& configuration) {
  return std::make_shared<GetDeviceCapabilitiesExPageOperationConfigurable>(configuration);
}
std::shared_ptr<Mtx::GetDeviceCapabilitiesPageOperation> CreateGetDeviceCapabilitiesPageOperation(
    const GetDeviceCapabilitiesPageConfiguration& configuration) {
  return std::make_shared<GetDeviceCapabilitiesPageOperationConfigurable>(configuration);
}
std::shared_ptr<Mtx::GetDeviceInquiryDataOperation> CreateGetDeviceInquiryDataOperation(
    const GetDeviceInquiryDataConfiguration& configuration) {
  return std::make_shared<GetDeviceInquiryDataOperationConfigurable>(configuration);
}
std::shared_ptr<Mtx::GetDeviceSerialNumberOperation> CreateGetDeviceSerialNumberOperation(
    const GetDeviceSerialNumberConfiguration& configuration) {
  return std::make_shared<GetDeviceSerialNumberOperationConfigurable>(configuration);
}
std::shared_ptr<Mtx::GetDeviceTypeOperation> CreateGetDeviceTypeOperation(
    const GetDeviceTypeConfiguration& configuration) {
  return std::make_shared<GetDeviceTypeOperationConfigurable>(configuration);
}
std::shared_ptr<Mtx::GetElementAssignmentsPageOperation> CreateGetElementAssignmentsPageOperation(
    const GetElementAssignmentsPageConfiguration& configuration) {
  return std::make_shared<GetElementAssignmentsPageOperationConfigurable>(configuration);
}
std::shared_ptr<Mtx::GetSupportedDensitiesOperation> CreateGetSupportedDensitiesOperation(
    const GetSupportedDensitiesConfiguration& configuration) {
  return std::make_shared<GetSupportedDensitiesOperationConfigurable>(configuration);
}
std::shared_ptr<Mtx::GetWriteProtectionInfoOperation> CreateGetWriteProtectionInfoOperation(
    const GetWriteProtectionInfoConfiguration& configuration) {
  return std::make_shared<GetWriteProtectionInfoOperationConfigurable>(configuration);
}
std::shared_ptr<Mtx::InventoryOperation> CreateInventoryOperation(const InventoryConfiguration& configuration) {
  return std::make_shared<InventoryOperationConfigurable>(configuration);
}
std::shared_ptr<Mtx::LoadMediaToDriveOperation> CreateLoadMediaToDriveOperation(
    const LoadMediaToDriveConfiguration& configuration) {
  return std::make_shared<LoadMediaToDriveOperationConfigurable>(configuration);
}
std::shared_ptr<Mtx::MoveMediaOperation> CreateMoveMediaOperation(const MoveMediaConfiguration& configuration) {
  return std::make_shared<MoveMediaOperationConfigurable>(configuration);
}
// Each returned rewind operation creates its own REWIND command in its constructor, when this
// function runs.
std::shared_ptr<Mtx::RewindMediaOperation> CreateRewindMediaOperation(const RewindMediaConfiguration& configuration) {
  return std::make_shared<RewindMediaOperationConfigurable>(configuration);
}
std::shared_ptr<Mtx::TestUnitReadyOperation> CreateTestUnitReadyOperation(
    const TestUnitReadyConfiguration& configuration) {
  return std::make_shared<TestUnitReadyOperationConfigurable>(configuration);
}
std::shared_ptr<Mtx::UnloadMediaFromChangerOperation> CreateUnloadMediaFromChangerOperation(
    const UnloadMediaFromChangerConfiguration& configuration) {
  return std::make_shared<UnloadMediaFromChangerOperationConfigurable>(configuration);
}
std::shared_ptr<Mtx::UnloadMediaFromDriveOperation> CreateUnloadMediaFromDriveOperation(
    const UnloadMediaFromDriveConfiguration& configuration) {
  return std::make_shared<UnloadMediaFromDriveOperationConfigurable>(configuration);
}
