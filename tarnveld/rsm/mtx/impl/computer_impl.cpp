// The changer computer: device enumeration, configured device objects and the changer monitor.

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <map>
#include <thread>

#include "core/common/strings.h"
#include "ext/include/logging/log.h"
#include "logging/include/tracer.h"
#include "tarnveld/rsm/common/include/configuration.h"
#include "tarnveld/rsm/mtx/impl/slot_change.h"
#include "tarnveld/rsm/mtx/include/computer.h"
#include "tarnveld/rsm/mtx/include/errors.h"

namespace {

// The path recorded in trace locations and in errors raised here.
constexpr const char* kPath = "tarnveld/rsm/mtx/impl/computer_impl";
constexpr Common::SourceFile kSource{kPath, 0x200DC0250AF24B2FULL};

// The device type the operations must report before a changer or drive object is made.
constexpr std::uint32_t kChangerType = 8;
constexpr std::uint32_t kDriveType = 1;

// The code under which an exception that is not a Common::Error is traced.
constexpr Common::ErrorCode kErrorUnexpected = 0xFFFFFFFF;

// Errors go to the process tracer stub; no trace context is given.
void TraceError(std::uint32_t level, const Common::Error& error) {
  Logging::TracerStub* stub = Logging::GetTracerStub();
  stub->TraceErrorEntry(stub, nullptr, level, &error);
}

// Traces the exception being handled, whatever its type.
void TraceCurrentException(std::uint32_t level, const char* function, std::uint32_t line) {
  try {
    throw;
  } catch (const Common::Error& error) {
    TraceError(level, error);
  } catch (const std::exception& fault) {
    TraceError(level, Common::Error(kErrorUnexpected, fault.what(), kSource.At(function, line)));
  } catch (...) {
    TraceError(level, Common::Error(kErrorUnexpected, "unknown exception", kSource.At(function, line)));
  }
}

// Both arguments are passed to the format in every call; b defaults to an empty string so that
// formats with one %s can be used.
void Log(std::uint32_t level, const char* function, std::uint32_t line, const char* format, const char* a,
         const char* b = "") {
  Logging::TraceLocation location;
  Logging::SourceLocation(location, kPath, function, line);
  Logging::LogFormat(level, nullptr, format, &location, a, b);
}

// The identity is read first because it selects the library record, and the record supplies the
// operations that report the device type. A device of the wrong type raises before any changer
// object is built.
std::shared_ptr<Mtx::Changer> CreateChangerByIdentifier(const std::shared_ptr<Scsi::Computer>& computer,
                                                        const DevicesConfiguration& configuration,
                                                        const Scsi::DeviceIdentifier& id) {
  std::shared_ptr<Scsi::Device> device = computer->GetDevice(id);
  const Mtx::DeviceInfo info = GetDeviceInfo(*device);
  const LibraryConfiguration record = GetLibraryConfiguration(configuration, info);
  std::shared_ptr<Mtx::ConfigurableOperations> operations = CreateConfigurableOperations(record.operations);
  if (operations->GetDeviceType(*device) != kChangerType)
    throw Common::Error(Mtx::kErrorDeviceTypeMismatch, Common::MessageId::DeviceTypeMismatch,
                        kSource.At("CreateChangerByIdentifier", 100));
  return std::shared_ptr<Mtx::Changer>(CreateChanger(device, operations));
}

// The same steps as for changers, but with the drive record and kDriveType.
std::shared_ptr<Mtx::Drive> CreateDriveByIdentifier(const std::shared_ptr<Scsi::Computer>& computer,
                                                    const DevicesConfiguration& configuration,
                                                    const Scsi::DeviceIdentifier& id) {
  std::shared_ptr<Scsi::Device> device = computer->GetDevice(id);
  const Mtx::DeviceInfo info = GetDeviceInfo(*device);
  const DriveConfiguration record = GetDriveConfiguration(configuration, info);
  std::shared_ptr<Mtx::ConfigurableOperations> operations = CreateConfigurableOperations(record.operations);
  if (operations->GetDeviceType(*device) != kDriveType)
    throw Common::Error(Mtx::kErrorDeviceTypeMismatch, Common::MessageId::DeviceTypeMismatch,
                        kSource.At("CreateDriveByIdentifier", 81));
  return std::shared_ptr<Mtx::Drive>(CreateDrive(device, operations));
}

// An enumerator over the identifiers listed when it was made. It holds its own share of the
// SCSI computer and its own configuration copy, so it outlives the computer.
template <class D>
class DeviceEnumeratorImpl : public Drovant::Enumerator<std::shared_ptr<D>> {
 public:
  DeviceEnumeratorImpl(const std::shared_ptr<Scsi::Computer>& computer, const DevicesConfiguration& configuration,
                       std::vector<Scsi::DeviceIdentifier> ids)
      : computer_(computer), configuration_(configuration), ids_(std::move(ids)) {}

  bool IsValid() const override { return position_ < ids_.size(); }

  // Each call builds a new device object, with its own identity read and configuration lookup, so
  // two calls at one position give two objects.
  std::shared_ptr<D> Value() override {
    if (!IsValid())
      throw Common::Error(Mtx::kErrorEnumerationEnded, Common::MessageId::InvalidDeviceEnumerator,
                          kSource.At("Value", 153));
    return CreateDevice(ids_[position_]);
  }

  void MoveNext() override {
    // Stops at the end, so extra calls leave the enumerator invalid instead of moving past it.
    if (IsValid()) ++position_;
  }

  // Rewinds over the same identifiers; devices attached since the enumerator was made are not
  // added.
  void Reset() override { position_ = 0; }

  virtual std::shared_ptr<D> CreateDevice(const Scsi::DeviceIdentifier& id) = 0;

 protected:
  std::shared_ptr<Scsi::Computer> computer_;
  DevicesConfiguration configuration_;

 private:
  std::vector<Scsi::DeviceIdentifier> ids_;
  std::size_t position_ = 0;
};

class DriveEnumeratorImpl : public DeviceEnumeratorImpl<Mtx::Drive> {
 public:
  using DeviceEnumeratorImpl::DeviceEnumeratorImpl;
  std::shared_ptr<Mtx::Drive> CreateDevice(const Scsi::DeviceIdentifier& id) override {
    return CreateDriveByIdentifier(computer_, configuration_, id);
  }
};

class ChangerEnumeratorImpl : public DeviceEnumeratorImpl<Mtx::Changer> {
 public:
  using DeviceEnumeratorImpl::DeviceEnumeratorImpl;
  std::shared_ptr<Mtx::Changer> CreateDevice(const Scsi::DeviceIdentifier& id) override {
    return CreateChangerByIdentifier(computer_, configuration_, id);
  }
};

// The monitor's test for a reply with sense: the response code or the sense key is set.
bool ShowsSense(const Scsi::Result& result) {
  const Scsi::SENSE_DATA sense = result.GetSense();
  return sense.ErrorCode() != 0 || sense.SenseKey() != 0;
}

std::string Label(const Scsi::DeviceIdentifier& id) { return Common::Utf16ToUtf8(id.ToString()); }

void LogSlotChange(const Scsi::ElementStatus& previous, const Scsi::ElementStatus& current) {
  const std::string text = Mtx::FormatSlotChange(previous, current);
  Log(2, "LogSlotChange", 353, "%s", text.c_str());
}

class ComputerImpl : public Mtx::Computer {
 public:
  // The configuration is copied, so later changes to the caller's copy are not seen.
  ComputerImpl(std::shared_ptr<Scsi::Computer> computer, const DevicesConfiguration& configuration)
      : computer_(std::move(computer)), configuration_(configuration) {
    if (!computer_)
      throw Common::Error(Mtx::kErrorInvalidArgument, Common::MessageId::InvalidArgument,
                          kSource.At("ComputerImpl", 266));
  }

  // The thread tests stop_ only once per round, so destruction can wait for a pause and a full
  // round of reads; it must join because the thread uses this object.
  ~ComputerImpl() override {
    stop_.store(true);
    if (monitor_.joinable()) monitor_.join();
  }

  std::unique_ptr<Drovant::Enumerator<std::shared_ptr<Mtx::Drive>>> EnumerateDrives() override {
    std::vector<Scsi::DeviceIdentifier> busy;
    // The busy list is only filled for the call and then thrown away.
    return EnumerateDrives(busy);
  }

  // Identifiers are listed once here; devices are only opened as the enumerator reaches them.
  std::unique_ptr<Drovant::Enumerator<std::shared_ptr<Mtx::Drive>>> EnumerateDrives(
      std::vector<Scsi::DeviceIdentifier>& busy) override {
    std::vector<Scsi::DeviceIdentifier> ids;
    computer_->EnumerateTapeDrives(ids, busy);
    return std::make_unique<DriveEnumeratorImpl>(computer_, configuration_, std::move(ids));
  }

  std::unique_ptr<Drovant::Enumerator<std::shared_ptr<Mtx::Changer>>> EnumerateChangers() override {
    std::vector<Scsi::DeviceIdentifier> ids;
    computer_->EnumerateChangers(ids);
    return std::make_unique<ChangerEnumeratorImpl>(computer_, configuration_, std::move(ids));
  }

  std::shared_ptr<Mtx::Drive> GetDrive(const Scsi::DeviceIdentifier& id) override {
    return CreateDriveByIdentifier(computer_, configuration_, id);
  }

  std::shared_ptr<Mtx::Changer> GetChanger(const Scsi::DeviceIdentifier& id) override {
    return CreateChangerByIdentifier(computer_, configuration_, id);
  }

  void MonitorChangers(Mtx::DeviceChangeCallback callback) override {
    // Calling an empty callback on the thread would end the process.
    if (!callback)
      throw Common::Error(Mtx::kErrorInvalidArgument, Common::MessageId::InvalidArgument,
                          kSource.At("MonitorChangers", __LINE__));
    // A second call while the monitor is running changes nothing, and its callback is dropped; the
    // thread ends only on destruction, so this holds for the object's lifetime.
    if (monitor_.joinable()) return;
    monitor_ = std::thread(&ComputerImpl::MonitorChangersProc, this, std::move(callback));
  }

 private:
  // One watched changer: its own operations and device, and the accepted element states.
  struct ChangerData {
    std::shared_ptr<Mtx::ConfigurableOperations> operations;
    std::shared_ptr<Scsi::Device> device;
    std::map<std::uint32_t, Scsi::ElementStatus> states;
  };
  using ChangerTable = std::map<Scsi::DeviceIdentifier, ChangerData>;

  // The table lives only on the monitor thread, so it needs no locking; each round refreshes the
  // list, checks each changer, then pauses.
  void MonitorChangersProc(Mtx::DeviceChangeCallback callback) {
    ChangerTable table;
    while (!stop_.load()) {
      UpdateChangers(table);
      for (auto& [id, data] : table) {
        // Whatever one changer raises, the others are still read.
        try {
          CheckChanger(id, data, callback);
        } catch (...) {
          TraceCurrentException(4, "MonitorChangersProc", 483);
        }
      }
      Pause();
    }
  }

  // Each element is compared with its last accepted state, or with an all-default state when none
  // is kept; states are only updated when the callback returns true, so refused changes are
  // reported again next round. A changer whose elements cannot be read loses all its states, so
  // every element that differs from the default state is reported once it reads again.
  void CheckChanger(const Scsi::DeviceIdentifier& id, ChangerData& data, const Mtx::DeviceChangeCallback& callback) {
    const std::vector<Scsi::ElementStatus> elements = ReadAllSlots(data);
    if (elements.empty()) {
      data.states.clear();
      Log(3, "MonitorChangersProc", 450, "Cannot read elements from device '%s'", Label(id).c_str());
      return;
    }
    static const Scsi::ElementStatus kEmptyState{};
    std::vector<Mtx::SlotChange> changes;
    for (const Scsi::ElementStatus& element : elements) {
      const auto accepted = data.states.find(element.Address);
      const Scsi::ElementStatus& previous = accepted == data.states.end() ? kEmptyState : accepted->second;
      if (!Mtx::IsSlotChanged(previous, element)) continue;
      changes.push_back({previous, element});
      LogSlotChange(previous, element);
    }
    if (changes.empty() || !callback(id, changes)) return;
    for (const Mtx::SlotChange& change : changes) data.states[change.current.Address] = change.current;
  }

  // Changers no longer listed are dropped with their states; new ones are opened and configured
  // once. Any exception ends this update early and is only traced, so identifiers after the
  // failing one are retried next round.
  void UpdateChangers(ChangerTable& table) const {
    try {
      std::vector<Scsi::DeviceIdentifier> ids;
      computer_->EnumerateChangers(ids);
      std::erase_if(table,
                    [&](const auto& entry) { return std::find(ids.begin(), ids.end(), entry.first) == ids.end(); });
      for (const Scsi::DeviceIdentifier& id : ids) {
        if (table.count(id)) continue;
        // Only medium changers are listed: no device type test.
        ChangerData data;
        data.device = computer_->GetDevice(id);
        const LibraryConfiguration record = GetLibraryConfiguration(configuration_, GetDeviceInfo(*data.device));
        data.operations = CreateConfigurableOperations(record.operations);
        table.emplace(id, std::move(data));
      }
    } catch (...) {
      TraceCurrentException(3, "UpdateChangers", 385);
    }
  }

  // A failed assignment read gives an empty list, which makes CheckChanger forget the changer's
  // states.
  std::vector<Scsi::ElementStatus> ReadAllSlots(const ChangerData& data) const {
    Scsi::ElementAssignments assignments{};
    {
      const Scsi::Result::AutoPtr result = data.operations->GetElementAssignmentsPage(*data.device, assignments);
      if (ShowsSense(*result)) {
        Log(2, "ReadAllSlots", 410, "Element status of device '%s': %s", Label(data.device->GetIdentifier()).c_str(),
            Scsi::FormatSenseDescription(result->GetSense()).c_str());
        return {};
      }
    }
    std::vector<Scsi::ElementStatus> elements;
    // The transport elements are not watched.
    AddElements(data, assignments.firstDataTransfer, assignments.numDataTransfer, elements);
    AddElements(data, assignments.firstImportExport, assignments.numImportExport, elements);
    AddElements(data, assignments.firstStorage, assignments.numStorage, elements);
    // Tags and identity fields are trimmed, so padding alone never counts as a change.
    for (Scsi::ElementStatus& element : elements) {
      for (std::string* text :
           {&element.PrimaryTag, &element.AlternateTag, &element.VendorId, &element.ProductId, &element.SerialNumber})
        *text = Common::Trim(*text);
    }
    return elements;
  }

  // A failed range is logged and left out, while the other ranges are still returned; elements of
  // a left-out range keep their accepted states. The first address is cut to 16 bits before it is
  // sent.
  void AddElements(const ChangerData& data, unsigned int first, unsigned int count,
                   std::vector<Scsi::ElementStatus>& out) const {
    std::vector<Scsi::ElementStatus> read;
    const Scsi::Result::AutoPtr result =
        data.operations->GetElementStatus(*data.device, static_cast<std::uint16_t>(first), count, false, true, read);
    if (ShowsSense(*result)) {
      Log(4, "AddElements", 396, "Element status of device '%s': %s", Label(data.device->GetIdentifier()).c_str(),
          Scsi::FormatSenseDescription(result->GetSense()).c_str());
      return;
    }
    out.insert(out.end(), read.begin(), read.end());
  }

  // One second; a signal does not shorten it.
  static void Pause() {
    timespec remaining{1, 0};
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
  }

  // Shared with every enumerator and device this object hands out, so those keep the SCSI computer
  // alive on their own.
  const std::shared_ptr<Scsi::Computer> computer_;
  const DevicesConfiguration configuration_;
  std::thread monitor_;
  // Written by the destructor and read by the monitor thread, hence atomic.
  std::atomic<bool> stop_{false};
};

}  // namespace

// A null SCSI computer raises kErrorInvalidArgument from the constructor.
std::unique_ptr<Mtx::Computer> CreateComputer(std::shared_ptr<Scsi::Computer> computer,
                                              const DevicesConfiguration& configuration) {
  return std::make_unique<ComputerImpl>(std::move(computer), configuration);
}
