// The configured element status read and its variants. The variants only rewrite the
// caller's arguments before the plain read runs, so the order of wrapping does not matter.

#include <memory>
#include <utility>

#include "core/common/messages.h"
#include "tarnveld/rsm/mtx/include/errors.h"
#include "tarnveld/rsm/mtx/include/operation_factories.h"
#include "tarnveld/rsm/scsi/include/commands_factory.h"

namespace {

// Names this file in the Common::Error locations that Checked builds with kSource.At(function,
// line).
constexpr Common::SourceFile kSource{"tarnveld/rsm/mtx/configuration/impl/get_element_status",
                                     0x719171432b7b2c07ULL};

// The innermost operation and the only one that talks to the device; each variant holds it, or
// another variant, through inner_ and only rewrites arguments on the way in.
class GetElementStatusOperationSimple : public Mtx::GetElementStatusOperation, private Mtx::OperationWithTimeout {
 public:
  explicit GetElementStatusOperationSimple(std::uint32_t seconds) : OperationWithTimeout(seconds) {}

  // A preparation pass learns the report's full length and grows the request to it; the
  // main request follows only when that pass succeeded.
  Scsi::Result::AutoPtr GetElementStatus(Scsi::Device& device, std::uint16_t start, std::uint32_t count, bool dvcid,
                                         bool curdata, std::vector<Scsi::ElementStatus>& elements) override {
    std::unique_ptr<Scsi::Commands::ReadElementStatus> command = Scsi::GetCommandsFactory().CreateReadElementStatus(0);
    command->SetStartingElementAddress(start);
    // The cast keeps the low 16 bits: a count of 0x10002 asks for 2 elements, and the all-elements
    // count 0xFFFFFFFF becomes 0xFFFF.
    command->SetNumberOfElements(static_cast<std::uint16_t>(count));
    command->SetDeviceId(dvcid);
    command->SetCurData(curdata);
    Scsi::Result::AutoPtr result = command->AdjustAllocationLength(device, timeout);
    if (result->HasSense()) return result;
    result = command->Execute(device, timeout);
    if (result->HasSense()) return result;
    // The caller's vector is replaced only here, after both requests came back without sense; any
    // sense leaves its old contents, which the tests check with a marker element.
    elements = command->GetElementStatus();
    return result;
  }
};

// Refuses an empty inner operation with 0x1FB0001.
std::shared_ptr<Mtx::GetElementStatusOperation> Checked(std::shared_ptr<Mtx::GetElementStatusOperation> inner,
                                                        const char* function, std::uint32_t line) {
  // An empty pointer is refused when a variant is constructed, so no variant ever calls through an
  // empty inner_.
  if (!inner)
    throw Common::Error(Mtx::kErrorInvalidArgument, Common::MessageId::InvalidArgument, kSource.At(function, line));
  return inner;
}

// Drops the caller's curdata and always passes false; start, count and dvcid pass through
// unchanged.
class GetElementStatusOperationWithOverrideCurdata : public Mtx::GetElementStatusOperation {
 public:
  explicit GetElementStatusOperationWithOverrideCurdata(std::shared_ptr<Mtx::GetElementStatusOperation> inner)
      : inner_(Checked(std::move(inner), "GetElementStatusOperationWithOverrideCurdata", 74)) {}
  Scsi::Result::AutoPtr GetElementStatus(Scsi::Device& device, std::uint16_t start, std::uint32_t count, bool dvcid,
                                         bool, std::vector<Scsi::ElementStatus>& elements) override {
    return inner_->GetElementStatus(device, start, count, dvcid, false, elements);
  }

 private:
  std::shared_ptr<Mtx::GetElementStatusOperation> inner_;
};

// Drops the caller's dvcid and always passes false; curdata passes through unchanged.
class GetElementStatusOperationWithDisabledDriveInfo : public Mtx::GetElementStatusOperation {
 public:
  explicit GetElementStatusOperationWithDisabledDriveInfo(std::shared_ptr<Mtx::GetElementStatusOperation> inner)
      : inner_(Checked(std::move(inner), "GetElementStatusOperationWithDisabledDriveInfo", 101)) {}
  Scsi::Result::AutoPtr GetElementStatus(Scsi::Device& device, std::uint16_t start, std::uint32_t count, bool,
                                         bool curdata, std::vector<Scsi::ElementStatus>& elements) override {
    return inner_->GetElementStatus(device, start, count, false, curdata, elements);
  }

 private:
  std::shared_ptr<Mtx::GetElementStatusOperation> inner_;
};

// Ignores the caller's start and count and asks from address 0 for 0xFFFFFFFF elements, which the
// simple operation cuts to 0xFFFF.
class GetElementStatusOperationWithAllElements : public Mtx::GetElementStatusOperation {
 public:
  explicit GetElementStatusOperationWithAllElements(std::shared_ptr<Mtx::GetElementStatusOperation> inner)
      : inner_(Checked(std::move(inner), "GetElementStatusOperationWithAllElements", 128)) {}
  Scsi::Result::AutoPtr GetElementStatus(Scsi::Device& device, std::uint16_t, std::uint32_t, bool dvcid, bool curdata,
                                         std::vector<Scsi::ElementStatus>& elements) override {
    return inner_->GetElementStatus(device, 0, 0xFFFFFFFFu, dvcid, curdata, elements);
  }

 private:
  std::shared_ptr<Mtx::GetElementStatusOperation> inner_;
};

}  // namespace

// Builds the chain from the simple read outward: override_curdata wraps it first, then
// disable_drive_info, and all_elements ends up outermost, so each true flag adds one wrapper and
// all three give four objects.
std::shared_ptr<Mtx::GetElementStatusOperation> CreateGetElementStatusOperation(
    const OperationsConfiguration& configuration) {
  const GetElementStatusConfiguration& c = configuration.get_element_status;
  std::shared_ptr<Mtx::GetElementStatusOperation> current =
      std::make_shared<GetElementStatusOperationSimple>(c.timeout);
  if (c.override_curdata) current = std::make_shared<GetElementStatusOperationWithOverrideCurdata>(current);
  if (c.disable_drive_info) current = std::make_shared<GetElementStatusOperationWithDisabledDriveInfo>(current);
  if (c.all_elements) current = std::make_shared<GetElementStatusOperationWithAllElements>(current);
  return current;
}
