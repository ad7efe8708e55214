// The bundle of a device's nineteen configured operations: a copy of its configuration and
// one operation per interface, to which every call is forwarded unchanged.

#include <memory>

#include "tarnveld/rsm/mtx/include/configurable_operations.h"
#include "tarnveld/rsm/mtx/include/operation_factories.h"

namespace {

// Implements Mtx::ConfigurableOperations by forwarding, holding one operation object per interface
// method plus its own copy of the configuration. Each forwarding method passes its arguments
// through in the same order and returns the operation's result untouched, so any retry, sense
// handling or out-parameter behaviour comes from the operation objects, not from here.
class ConfigurableOperationsImpl : public Mtx::ConfigurableOperations {
 public:
  // Copies the configuration and builds each operation from its own section of it. The one
  // exception is the element-status operation, which is given the whole configuration. The
  // factories read from the argument c rather than configuration_, so their results do not depend
  // on member initialisation order. Later changes to the caller's object reach neither the copy
  // nor the operations.
  explicit ConfigurableOperationsImpl(const OperationsConfiguration& c)
      : configuration_(c),
        erase_(CreateEraseMediaOperation(c.erase_media)),
        exchange_(CreateExchangeMediaOperation(c.exchange_media)),
        attributes_(CreateGetAttributesValuesOperation(c.get_attributes_values)),
        capabilitiesEx_(CreateGetDeviceCapabilitiesExPageOperation(c.get_device_capabilities_ex_page)),
        capabilities_(CreateGetDeviceCapabilitiesPageOperation(c.get_device_capabilities_page)),
        inquiry_(CreateGetDeviceInquiryDataOperation(c.get_device_inquiry_data)),
        serial_(CreateGetDeviceSerialNumberOperation(c.get_device_serial_number)),
        type_(CreateGetDeviceTypeOperation(c.get_device_type)),
        assignments_(CreateGetElementAssignmentsPageOperation(c.get_element_assignments_page)),
        elementStatus_(CreateGetElementStatusOperation(c)),
        densities_(CreateGetSupportedDensitiesOperation(c.get_supported_densities)),
        writeProtection_(CreateGetWriteProtectionInfoOperation(c.get_write_protection_info)),
        inventory_(CreateInventoryOperation(c.inventory)),
        load_(CreateLoadMediaToDriveOperation(c.load_media_to_drive)),
        move_(CreateMoveMediaOperation(c.move_media)),
        rewind_(CreateRewindMediaOperation(c.rewind_media)),
        testUnitReady_(CreateTestUnitReadyOperation(c.test_unit_ready)),
        unloadFromChanger_(CreateUnloadMediaFromChangerOperation(c.unload_media_from_changer)),
        unloadFromDrive_(CreateUnloadMediaFromDriveOperation(c.unload_media_from_drive)) {}

  // Returns a reference into this object's copy, valid only as long as the bundle lives. It
  // reports what the operations were built from, and editing the caller's configuration afterwards
  // does not change it.
  const OperationsConfiguration& GetConfiguration() const override { return configuration_; }

  // Each forwarder below dereferences its operation pointer without a check, so every factory used
  // in the constructor must have returned a non-null operation.
  Scsi::Result::AutoPtr GetDeviceInquiryData(Scsi::Device& device, Scsi::InquiryInfo& info) override {
    return inquiry_->GetDeviceInquiryData(device, info);
  }
  Scsi::Result::AutoPtr GetDeviceSerialNumber(Scsi::Device& device, std::string& serial) override {
    return serial_->GetDeviceSerialNumber(device, serial);
  }
  // start, count and the two flags reach the element-status operation unchanged. Splitting into
  // several commands, if any, is decided there.
  Scsi::Result::AutoPtr GetElementStatus(Scsi::Device& device, std::uint16_t start, std::uint32_t count, bool dvcid,
                                         bool curdata, std::vector<Scsi::ElementStatus>& elements) override {
    return elementStatus_->GetElementStatus(device, start, count, dvcid, curdata, elements);
  }
  Scsi::Result::AutoPtr Inventory(Scsi::Device& device, bool no_bar_code) override {
    return inventory_->Inventory(device, no_bar_code);
  }
  Scsi::Result::AutoPtr RewindMedia(Scsi::Device& device) override { return rewind_->RewindMedia(device); }
  Scsi::Result::AutoPtr TestUnitReady(Scsi::Device& device) override { return testUnitReady_->TestUnitReady(device); }
  Scsi::Result::AutoPtr LoadMediaToDrive(Scsi::Device& device) override { return load_->LoadMediaToDrive(device); }
  Scsi::Result::AutoPtr UnloadMediaFromDrive(Scsi::Device& device) override {
    return unloadFromDrive_->UnloadMediaFromDrive(device);
  }
  Scsi::Result::AutoPtr UnloadMediaFromChanger(Scsi::Device& device, std::uint16_t element_address) override {
    return unloadFromChanger_->UnloadMediaFromChanger(device, element_address);
  }
  Scsi::Result::AutoPtr GetElementAssignmentsPage(Scsi::Device& device,
                                                  Scsi::ElementAssignments& assignments) override {
    return assignments_->GetElementAssignmentsPage(device, assignments);
  }
  Scsi::Result::AutoPtr GetDeviceCapabilitiesPage(Scsi::Device& device,
                                                  Scsi::DeviceCapabilities& capabilities) override {
    return capabilities_->GetDeviceCapabilitiesPage(device, capabilities);
  }
  Scsi::Result::AutoPtr GetDeviceCapabilitiesExPage(Scsi::Device& device,
                                                    Scsi::DeviceCapabilitiesEx& capabilities) override {
    return capabilitiesEx_->GetDeviceCapabilitiesExPage(device, capabilities);
  }
  Scsi::Result::AutoPtr GetAttributesValues(Scsi::Device& device, Scsi::MamAttributesList& attributes) override {
    return attributes_->GetAttributesValues(device, attributes);
  }
  Scsi::Result::AutoPtr MoveMedia(Scsi::Device& device, std::uint16_t source, std::uint16_t destination) override {
    return move_->MoveMedia(device, source, destination);
  }
  // The second destination comes before the first in the parameter list, and that order is kept
  // when forwarding. A caller that swaps them moves the media to the wrong elements.
  Scsi::Result::AutoPtr ExchangeMedia(Scsi::Device& device, std::uint16_t source, std::uint16_t second_destination,
                                      std::uint16_t first_destination) override {
    return exchange_->ExchangeMedia(device, source, second_destination, first_destination);
  }
  Scsi::Result::AutoPtr GetSupportedDensities(Scsi::Device& device, bool media,
                                              std::vector<Scsi::DensityInfo>& densities) override {
    return densities_->GetSupportedDensities(device, media, densities);
  }
  Scsi::Result::AutoPtr GetWriteProtectionInfo(Scsi::Device& device, bool& write_protected) override {
    return writeProtection_->GetWriteProtectionInfo(device, write_protected);
  }
  // The only forwarder that returns a plain number instead of a Scsi::Result, so a caller cannot
  // see sense data from this call.
  std::uint32_t GetDeviceType(Scsi::Device& device) override { return type_->GetDeviceType(device); }
  Scsi::Result::AutoPtr EraseMedia(Scsi::Device& device, bool short_erase) override {
    return erase_->EraseMedia(device, short_erase);
  }

 private:
  // Stored by value so GetConfiguration can hand out a stable reference that the caller's object
  // cannot change.
  OperationsConfiguration configuration_;
  std::shared_ptr<Mtx::EraseMediaOperation> erase_;
  std::shared_ptr<Mtx::ExchangeMediaOperation> exchange_;
  std::shared_ptr<Mtx::GetAttributesValuesOperation> attributes_;
  std::shared_ptr<Mtx::GetDeviceCapabilitiesExPageOperation> capabilitiesEx_;
  std::shared_ptr<Mtx::GetDeviceCapabilitiesPageOperation> capabilities_;
  std::shared_ptr<Mtx::GetDeviceInquiryDataOperation> inquiry_;
  std::shared_ptr<Mtx::GetDeviceSerialNumberOperation> serial_;
  std::shared_ptr<Mtx::GetDeviceTypeOperation> type_;
  std::shared_ptr<Mtx::GetElementAssignmentsPageOperation> assignments_;
  // Built from the full configuration, unlike its siblings, so any section it reads counts for
  // this operation.
  std::shared_ptr<Mtx::GetElementStatusOperation> elementStatus_;
  std::shared_ptr<Mtx::GetSupportedDensitiesOperation> densities_;
  std::shared_ptr<Mtx::GetWriteProtectionInfoOperation> writeProtection_;
  std::shared_ptr<Mtx::InventoryOperation> inventory_;
  std::shared_ptr<Mtx::LoadMediaToDriveOperation> load_;
  std::shared_ptr<Mtx::MoveMediaOperation> move_;
  std::shared_ptr<Mtx::RewindMediaOperation> rewind_;
  std::shared_ptr<Mtx::TestUnitReadyOperation> testUnitReady_;
  std::shared_ptr<Mtx::UnloadMediaFromChangerOperation> unloadFromChanger_;
  std::shared_ptr<Mtx::UnloadMediaFromDriveOperation> unloadFromDrive_;
};

}  // namespace

// The implementation sits in an anonymous namespace, so this factory is the only way other files
// can get one. It is returned through the interface type.
std::shared_ptr<Mtx::ConfigurableOperations> CreateConfigurableOperations(
    const OperationsConfiguration& configuration) {
  return std::make_shared<ConfigurableOperationsImpl>(configuration);
}
