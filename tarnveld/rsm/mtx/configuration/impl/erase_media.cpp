// The configured erase: asks the drive how long an ERASE may take, so that a configured
// time-out smaller than the drive's own recommendation never cuts a long erase short, then
// sends the ERASE (a long one immediate and polled when configured so).

#include <algorithm>
#include <memory>

#include "logging/include/tracer.h"
#include "tarnveld/rsm/mtx/include/operation_factories.h"
#include "tarnveld/rsm/scsi/include/commands_factory.h"

namespace {

constexpr const char* kChannel = "tape_scsi";
constexpr std::uint32_t kQueryAllocation = 4096;
constexpr std::uint32_t kQueryTimeoutSeconds = 300;
constexpr std::uint8_t kEraseOperationCode = 0x19;
constexpr std::uint32_t kOneCommandNoServiceAction = 1;

class EraseMediaOperationConfigurable : public Mtx::EraseMediaOperation, private Mtx::OperationWithTimeout {
 public:
  explicit EraseMediaOperationConfigurable(const EraseMediaConfiguration& c)
      : OperationWithTimeout(c.timeout), configuration_(c) {}

  Scsi::Result::AutoPtr EraseMedia(Scsi::Device& device, bool short_erase) override {
    const Scsi::CommandsFactory& factory = Scsi::GetCommandsFactory();
    const std::uint32_t eraseTimeout = RecommendedTimeout(factory, device);

    std::unique_ptr<Scsi::Commands::Erase> erase = factory.CreateErase();
    erase->SetMethod(static_cast<std::uint32_t>(configuration_.method) & 3);
    if (short_erase) {
      erase->SetLong(0);
      erase->SetImmediate(0);
    } else {
      erase->SetLong(1);
      erase->SetImmediate(configuration_.immediate);
      erase->SetSynchronous(configuration_.immediate);
    }
    return erase->Execute(device, eraseTimeout);
  }

 private:
  // The configured time-out, raised to the drive's recommended ERASE time-out (first
  // descriptor for ERASE only). A drive that rejects the query leaves the configured value.
  std::uint32_t RecommendedTimeout(const Scsi::CommandsFactory& factory, Scsi::Device& device) const {
    std::uint32_t result = timeout;
    std::unique_ptr<Scsi::Commands::ReportSupportedOperations> query =
        factory.CreateReportSupportedOperations(kQueryAllocation);
    query->SetReportingOptions(kOneCommandNoServiceAction);
    query->SetRequestedOperationCode(kEraseOperationCode);
    query->SetRctd(1);
    Scsi::Result::AutoPtr answer = query->Execute(device, kQueryTimeoutSeconds);
    if (answer->HasSense()) {
      if (Logging::IsTraceEnabled(kChannel, 1)) {
        const Common::Error error = answer->GetError();
        Logging::TracerStub* stub = Logging::GetTracerStub();
        stub->TraceErrorEntry(stub, kChannel, 1, &error);
      }
      return result;
    }
    const std::vector<Scsi::SupportedOperation> operations = query->GetSupportedOperations();
    const auto erase = std::find_if(operations.begin(), operations.end(), [](const Scsi::SupportedOperation& op) {
      return op.OperationCode == kEraseOperationCode;
    });
    if (erase != operations.end()) result = std::max(result, erase->RecommendedTimeout);
    return result;
  }

  EraseMediaConfiguration configuration_;
};

}  // namespace

std::shared_ptr<Mtx::EraseMediaOperation> CreateEraseMediaOperation(const EraseMediaConfiguration& configuration) {
  return std::make_shared<EraseMediaOperationConfigurable>(configuration);
}
