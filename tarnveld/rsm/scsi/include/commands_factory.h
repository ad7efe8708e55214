/*
 * Declares the abstract factory through which code obtains every SCSI command object, one creator
 * per command type. Each creator returns a std::unique_ptr to the command's interface from its
 * header. A caller creates a command, fills its fields through that interface's setters and then
 * runs it. Creators that take a length use it as the allocation length of the reply.
 * GetCommandsFactory hands out a const reference, so only the const creators can be called through
 * it.
 */
#pragma once
// The process-wide factory of every SCSI command object.

#include <memory>

#include "core/common/noncopyable.h"
#include "tarnveld/rsm/scsi/include/command.h"
#include "tarnveld/rsm/scsi/include/commands/erase.h"
#include "tarnveld/rsm/scsi/include/commands/format_medium.h"
#include "tarnveld/rsm/scsi/include/commands/initialize_element_status.h"
#include "tarnveld/rsm/scsi/include/commands/inquiry.h"
#include "tarnveld/rsm/scsi/include/commands/mode_sense.h"
#include "tarnveld/rsm/scsi/include/commands/move_medium.h"
#include "tarnveld/rsm/scsi/include/commands/read_attributes.h"
#include "tarnveld/rsm/scsi/include/commands/read_block_limits.h"
#include "tarnveld/rsm/scsi/include/commands/read_element_status.h"
#include "tarnveld/rsm/scsi/include/commands/report_density_support.h"
#include "tarnveld/rsm/scsi/include/commands/report_supported_operations.h"
#include "tarnveld/rsm/scsi/include/commands/request_sense.h"
#include "tarnveld/rsm/scsi/include/commands/start_stop.h"
#include "tarnveld/rsm/scsi/include/commands/write_filemarks.h"

namespace Scsi {

// Every creator returns a new command with its preset fields; the caller owns it.
class CommandsFactory : private Common::NonCopyable {
 public:
  // Virtual so that an implementation is destroyed through the base; the private NonCopyable base
  // keeps the factory from being copied.
  virtual ~CommandsFactory() = default;
  // The only creator that returns the bare Command interface: the operation code is its one input,
  // and no typed setters come with it.
  virtual std::unique_ptr<Command> CreateGenericCdb6(dword operationCode) const = 0;
  virtual std::unique_ptr<Command> CreateTestUnitReady() const = 0;
  virtual std::unique_ptr<Command> CreateRewind() const = 0;
  virtual std::unique_ptr<Commands::Erase> CreateErase() const = 0;
  virtual std::unique_ptr<Commands::Format> CreateFormat() const = 0;
  virtual std::unique_ptr<Commands::ExchangeMedia> CreateExchangeMedia() const = 0;
  virtual std::unique_ptr<Commands::InitializeElementStatus> CreateInitializeElementStatus() const = 0;
  virtual std::unique_ptr<Commands::Inquiry> CreateInquiry() const = 0;
  virtual std::unique_ptr<Commands::InquiryUnitSerialNumber> CreateInquiryUnitSerialNumber() const = 0;
  virtual std::unique_ptr<Commands::ModeSense> CreateModeSense(dword allocationLength) const = 0;
  virtual std::unique_ptr<Commands::ModeSenseElementAssignments> CreateModeSenseElementAssignments() const = 0;
  virtual std::unique_ptr<Commands::ModeSenseDeviceCapabilities> CreateModeSenseDeviceCapabilities() const = 0;
  virtual std::unique_ptr<Commands::ModeSenseDeviceCapabilitiesEx> CreateModeSenseDeviceCapabilitiesEx() const = 0;
  virtual std::unique_ptr<Commands::MoveMedium> CreateMoveMedium() const = 0;
  virtual std::unique_ptr<Commands::ReadAttributeCodes> CreateReadAttributeCodes(dword length) const = 0;
  virtual std::unique_ptr<Commands::ReadAttributesValues> CreateReadAttributesValues(dword length) const = 0;
  virtual std::unique_ptr<Commands::ReadBlockLimits> CreateReadBlockLimits() const = 0;
  // Too small a length cuts the report short; the returned command's AdjustAllocationLength asks
  // the device for the full size, and SetNumberOfElements can also grow it.
  virtual std::unique_ptr<Commands::ReadElementStatus> CreateReadElementStatus(dword length) const = 0;
  virtual std::unique_ptr<Commands::ReportDencitySupport> CreateReportDencitySupport(dword length) const = 0;
  virtual std::unique_ptr<Commands::ReportMediumTypeSupport> CreateReportMediumTypeSupport(dword length) const = 0;
  virtual std::unique_ptr<Commands::RequestSense> CreateRequestSense() const = 0;
  // Operation code 0x1B has three forms: Ssc for a tape drive (LOAD UNLOAD), Smc for a changer
  // element and Sbc for a block device, each with its own bits in byte 4.
  virtual std::unique_ptr<Commands::StartStopOnSsc> CreateStartStopOnSsc() const = 0;
  virtual std::unique_ptr<Commands::StartStopOnSbc> CreateStartStopOnSbc() const = 0;
  virtual std::unique_ptr<Commands::StartStopOnSmc> CreateStartStopOnSmc() const = 0;
  virtual std::unique_ptr<Commands::WriteFilemarks> CreateWriteFilemarks() const = 0;
  // Set RCTD on the returned command to receive time-outs; without it both time-outs stay 0.
  virtual std::unique_ptr<Commands::ReportSupportedOperations> CreateReportSupportedOperations(dword length) const = 0;
};

// The process-wide factory.
const CommandsFactory& GetCommandsFactory();

}  // namespace Scsi
