#pragma once
// REPORT SUPPORTED OPERATION CODES (MAINTENANCE IN, service action 0x0C): the commands a
// device supports and, with RCTD, their time-outs.

#include <cstdint>
#include <memory>
#include <vector>

#include "tarnveld/rsm/scsi/include/command.h"

namespace Scsi {

struct SupportedOperation {
  std::uint8_t OperationCode = 0;
  std::uint32_t ServiceAction = 0;         // 0 when none applies
  std::uint32_t NominalTimeout = 0;        // seconds; 0 without a time-outs descriptor
  std::uint32_t RecommendedTimeout = 0;    // seconds; 0 without a time-outs descriptor
  std::vector<std::uint8_t> CdbUsageData;  // one-command form only
};

namespace Commands {

class ReportSupportedOperations : public CommandBase {
 public:
  virtual void SetRctd(dword value) = 0;                    // byte 2 bit 7
  virtual void SetReportingOptions(dword value) = 0;        // byte 2 bits 0-2
  virtual void SetRequestedOperationCode(dword value) = 0;  // byte 3
  virtual void SetRequestedServiceAction(dword value) = 0;  // bytes 4-5
  // The reported commands in reply order; never raises.
  virtual std::vector<SupportedOperation> GetSupportedOperations() = 0;
};

}  // namespace Commands

// CDB A3 0C 00 00 00 00 with the allocation length in bytes 6-9; a data buffer of that size.
std::unique_ptr<Commands::ReportSupportedOperations> CreateReportSupportedOperationsCommand(dword dataLength);

}  // namespace Scsi
