#pragma once
// The nineteen device operations of one changer or drive behind one shared object, built
// from the operations record the device configuration holds for that device.

#include <memory>

#include "tarnveld/rsm/common/include/devices_configuration.h"
#include "tarnveld/rsm/mtx/include/operations.h"

namespace Mtx {

class ConfigurableOperations : public EraseMediaOperation,
                               public ExchangeMediaOperation,
                               public GetAttributesValuesOperation,
                               public GetDeviceCapabilitiesExPageOperation,
                               public GetDeviceCapabilitiesPageOperation,
                               public GetDeviceInquiryDataOperation,
                               public GetDeviceSerialNumberOperation,
                               public GetDeviceTypeOperation,
                               public GetElementAssignmentsPageOperation,
                               public GetElementStatusOperation,
                               public GetSupportedDensitiesOperation,
                               public GetWriteProtectionInfoOperation,
                               public InventoryOperation,
                               public LoadMediaToDriveOperation,
                               public MoveMediaOperation,
                               public RewindMediaOperation,
                               public TestUnitReadyOperation,
                               public UnloadMediaFromChangerOperation,
                               public UnloadMediaFromDriveOperation {
 public:
  // The copy of the configuration the bundle was built from.
  virtual const OperationsConfiguration& GetConfiguration() const = 0;
};

}  // namespace Mtx

// A new bundle holding a copy of `configuration`; later changes of the caller's record do
// not reach it.
std::shared_ptr<Mtx::ConfigurableOperations> CreateConfigurableOperations(const OperationsConfiguration& configuration);
