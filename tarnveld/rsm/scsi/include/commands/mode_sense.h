#pragma once
// MODE SENSE(6): the plain command, and ready-made commands for the element address
// assignment, device capabilities and extended device capabilities pages of a medium changer.

#include <cstdint>
#include <memory>

#include "tarnveld/rsm/scsi/include/command.h"

namespace Scsi {

// The 6-byte MODE SENSE command block.
struct MODE_SENSE {
  std::uint8_t bytes[6];
};

// The mode parameter header that starts the returned data.
struct MODE_SENSE_HEADER {
  std::uint8_t bytes[4];
};

// The extended device capabilities page (page 0x1F, subpage 0x41) as received.
struct MODE_DEVICE_CAPABILITIES_EX_PAGE {
  std::uint8_t bytes[19];
};

struct ModeParameterHeader {
  std::uint32_t mediumType = 0;
  std::uint8_t speed = 0;
  std::uint8_t bufferedMode = 0;
  bool writeProtected = false;
};

// First addresses and numbers of the elements of each kind.
struct ElementAssignments {
  std::uint16_t firstMediumTransport = 0;
  std::uint16_t numMediumTransport = 0;
  std::uint16_t firstStorage = 0;
  std::uint16_t numStorage = 0;
  std::uint16_t firstImportExport = 0;
  std::uint16_t numImportExport = 0;
  std::uint16_t firstDataTransfer = 0;
  std::uint16_t numDataTransfer = 0;
};

// What a move or exchange between element kinds needs.
enum MediumAccessCapability : std::uint32_t {
  MAC_NOT_ACCESSIBLE = 0,
  MAC_NO_RESOURCES_REQUIRED = 1,
  MAC_REQUIRED_ACCESS_TO_TRANSPORT_ELEMENT = 2,
  MAC_REQUIRED_ACCESS_TO_TRANSPORT_AND_DRIVE_ELEMENT = 3,
};

struct DeviceCapabilities {
  bool s2c = false;
  bool volumeTagReaderPresent = false;
  bool autoCleanEnabled = false;
  bool mediumTransportElementExist = false;
  bool storageElementExist = false;
  bool importExportElementExist = false;
  bool driveElementExist = false;
  // May move from the first kind to the second.
  bool transportToTransport = false, transportToStorage = false, transportToImport = false, transportToDrive = false;
  bool storageToTransport = false, storageToStorage = false, storageToImport = false, storageToDrive = false;
  bool importToTransport = false, importToStorage = false, importToImport = false, importToDrive = false;
  bool driveToTransport = false, driveToStorage = false, driveToImport = false, driveToDrive = false;
  // May exchange between the two kinds.
  bool transportAndTransport = false, transportAndStorage = false, transportAndImport = false, transportAndDrive = false;
  bool storageAndTransport = false, storageAndStorage = false, storageAndImport = false, storageAndDrive = false;
  bool importAndTransport = false, importAndStorage = false, importAndImport = false, importAndDrive = false;
  bool driveAndTransport = false, driveAndStorage = false, driveAndImport = false, driveAndDrive = false;
  // Medium access capability codes for reading (moves) and writing (exchanges).
  std::uint32_t transportToRa = 0, storageToRa = 0, importToRa = 0, driveToRa = 0;
  std::uint32_t transportToWa = 0, storageToWa = 0, importToWa = 0, driveToWa = 0;
};

struct DeviceCapabilitiesEx {
  bool abilityToDetectMediumPresenseInImport = false;
  bool requiredManualOpeningClosedImport = false;
  bool requiredManualClosingOpenedImport = false;
  bool moveOpensImport = false;
  bool moveClosesImport = false;
  bool securesMoveToImportWhenPreventedMediaRemoval = false;
  bool usesMagazinesForStorage = false;
  bool usesMagazinesForImport = false;
  bool usesTraysForMedia = false;
  bool needReturnMediumToSource = false;
  bool requiredToFreeDrivesBeforeAccessDoor = false;
  bool securesDoorWhenPreventedMediaRemoval = false;
  bool securesImportWhenPreventedMediaRemoval = false;
  bool trueExchange = false;
  bool preEjectPositionRequired = false;
  bool extendBeforeMoveToDrive = false;
  bool ejectBeforeMoveFromDrive = false;
  bool unassignedCleaningStorage = false;
};

namespace Commands {

class ModeSense : public CommandBase {
 public:
  // code = page code * 256 + subpage code; also the page that the data text looks for.
  virtual void SetPageCode(std::uint32_t code) = 0;
  // true clears DBD (block descriptors wanted), false sets it.
  virtual void SetBlockDescriptors(bool wanted) = 0;
  // 0 current, 1 changeable, 2 default, 3 saved values; two bits kept.
  virtual void SetPageControl(std::uint32_t pc) = 0;
  // Never fails; reads header bytes 1 and 2 as they stand.
  virtual ModeParameterHeader GetHeader() const = 0;
};

// The getters of the page commands locate and check their page in the returned data and throw
// 0x1E30020 when it cannot be used.
class ModeSenseElementAssignments : public CommandBase {
 public:
  virtual void SetPageControl(std::uint32_t pc) = 0;
  virtual ElementAssignments GetElementAssignments() const = 0;
};

class ModeSenseDeviceCapabilities : public CommandBase {
 public:
  virtual void SetPageControl(std::uint32_t pc) = 0;
  virtual DeviceCapabilities GetDeviceCapabilities() const = 0;
};

class ModeSenseDeviceCapabilitiesEx : public CommandBase {
 public:
  virtual void SetPageControl(std::uint32_t pc) = 0;
  virtual DeviceCapabilitiesEx GetDeviceCapabilitiesEx() const = 0;
  // The 19 bytes of the page, unchecked beyond finding them.
  virtual MODE_DEVICE_CAPABILITIES_EX_PAGE GetRawPage() const = 0;
};

}  // namespace Commands

// CDB 1A 00 00 00 nn 00 (nn the low byte of the allocation length); the buffer is 255 bytes.
std::unique_ptr<Commands::ModeSense> CreateModeSenseCommand(std::uint32_t allocationLength);
// CDB 1A 08 1D 00 FF 00.
std::unique_ptr<Commands::ModeSenseElementAssignments> CreateModeSenseElementAssignmentsCommand();
// CDB 1A 08 1F 00 FF 00.
std::unique_ptr<Commands::ModeSenseDeviceCapabilities> CreateModeSenseDeviceCapabilitiesCommand();
// CDB 1A 08 1F 41 FF 00.
std::unique_ptr<Commands::ModeSenseDeviceCapabilitiesEx> CreateModeSenseDeviceCapabilitiesExCommand();

}  // namespace Scsi
