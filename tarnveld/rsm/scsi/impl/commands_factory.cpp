/*
 * Serves every command type through the single CommandsFactory interface. Each method forwards to
 * the matching free Create* function and passes any length argument through unchanged. The class
 * holds no state, so the one const instance returned by GetCommandsFactory can be shared by every
 * caller.
 */
#include "tarnveld/rsm/scsi/include/commands_factory.h"

namespace Scsi {

namespace {

class CommandsFactoryImpl : public CommandsFactory {
 public:
  std::unique_ptr<Command> CreateGenericCdb6(dword operationCode) const override {
    // Only the low byte of the operation code is used; 0x1FF gives a CDB with operation code 0xFF.
    return CreateGenericCdb6Command(static_cast<std::uint8_t>(operationCode & 0xFF));
  }
  // TEST UNIT READY (0x00) and REWIND (0x01) have no setters of their own and are built as generic
  // 6-byte CDBs.
  std::unique_ptr<Command> CreateTestUnitReady() const override { return CreateGenericCdb6Command(0x00); }
  std::unique_ptr<Command> CreateRewind() const override { return CreateGenericCdb6Command(0x01); }
  std::unique_ptr<Commands::Erase> CreateErase() const override { return CreateEraseCommand(); }
  std::unique_ptr<Commands::Format> CreateFormat() const override { return CreateFormatCommand(); }
  std::unique_ptr<Commands::ExchangeMedia> CreateExchangeMedia() const override { return CreateExchangeMediaCommand(); }
  std::unique_ptr<Commands::InitializeElementStatus> CreateInitializeElementStatus() const override {
    return CreateInitializeElementStatusCommand();
  }
  std::unique_ptr<Commands::Inquiry> CreateInquiry() const override { return CreateInquiryCommand(); }
  std::unique_ptr<Commands::InquiryUnitSerialNumber> CreateInquiryUnitSerialNumber() const override {
    return CreateInquiryUnitSerialNumberCommand();
  }
  // For the commands that read data, the length sets the data buffer size and the CDB's allocation
  // length; a length of 0 gives an empty buffer, as the REPORT SUPPORTED OPERATION CODES tests
  // show.
  std::unique_ptr<Commands::ModeSense> CreateModeSense(dword allocationLength) const override {
    return CreateModeSenseCommand(allocationLength);
  }
  std::unique_ptr<Commands::ModeSenseElementAssignments> CreateModeSenseElementAssignments() const override {
    return CreateModeSenseElementAssignmentsCommand();
  }
  std::unique_ptr<Commands::ModeSenseDeviceCapabilities> CreateModeSenseDeviceCapabilities() const override {
    return CreateModeSenseDeviceCapabilitiesCommand();
  }
  std::unique_ptr<Commands::ModeSenseDeviceCapabilitiesEx> CreateModeSenseDeviceCapabilitiesEx() const override {
    return CreateModeSenseDeviceCapabilitiesExCommand();
  }
  std::unique_ptr<Commands::MoveMedium> CreateMoveMedium() const override { return CreateMoveMediumCommand(); }
  std::unique_ptr<Commands::ReadAttributeCodes> CreateReadAttributeCodes(dword length) const override {
    return CreateReadAttributeCodesCommand(length);
  }
  std::unique_ptr<Commands::ReadAttributesValues> CreateReadAttributesValues(dword length) const override {
    return CreateReadAttributesValuesCommand(length);
  }
  std::unique_ptr<Commands::ReadBlockLimits> CreateReadBlockLimits() const override { return CreateReadBlockLimitsCommand(); }
  std::unique_ptr<Commands::ReadElementStatus> CreateReadElementStatus(dword length) const override {
    return CreateReadElementStatusCommand(length);
  }
  std::unique_ptr<Commands::ReportDencitySupport> CreateReportDencitySupport(dword length) const override {
    return CreateReportDencitySupportCommand(length);
  }
  std::unique_ptr<Commands::ReportMediumTypeSupport> CreateReportMediumTypeSupport(dword length) const override {
    return CreateReportMediumTypeSupportCommand(length);
  }
  std::unique_ptr<Commands::RequestSense> CreateRequestSense() const override { return CreateRequestSenseCommand(); }
  std::unique_ptr<Commands::StartStopOnSsc> CreateStartStopOnSsc() const override { return CreateStartStopOnSscCommand(); }
  std::unique_ptr<Commands::StartStopOnSbc> CreateStartStopOnSbc() const override { return CreateStartStopOnSbcCommand(); }
  std::unique_ptr<Commands::StartStopOnSmc> CreateStartStopOnSmc() const override { return CreateStartStopOnSmcCommand(); }
  std::unique_ptr<Commands::WriteFilemarks> CreateWriteFilemarks() const override { return CreateWriteFilemarksCommand(); }
  std::unique_ptr<Commands::ReportSupportedOperations> CreateReportSupportedOperations(dword length) const override {
    return CreateReportSupportedOperationsCommand(length);
  }
};

// Built during start-up, destroyed at exit.
const CommandsFactoryImpl g_factory;

}  // namespace

// Every call returns the same const instance, so callers may keep the reference.
const CommandsFactory& GetCommandsFactory() { return g_factory; }

}  // namespace Scsi
