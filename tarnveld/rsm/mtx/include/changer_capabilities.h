#pragma once
// What a tape library's robotics can do, as its device capabilities page and the page's
// extension report it. Read-only objects; their getters send nothing to the device.

#include "core/common/noncopyable.h"

namespace Mtx {

// Between which element kinds a medium can be moved (or exchanged): rows are the source kind,
// each row in the order storage, import/export, drive for the destination.
class MediaTransportingCapabilities : private Common::NonCopyable {
 public:
  virtual ~MediaTransportingCapabilities() = default;
  virtual bool StorageToStorage() const = 0;
  virtual bool StorageToImport() const = 0;
  virtual bool StorageToDrive() const = 0;
  virtual bool ImportToStorage() const = 0;
  virtual bool ImportToImport() const = 0;
  virtual bool ImportToDrive() const = 0;
  virtual bool DriveToStorage() const = 0;
  virtual bool DriveToImport() const = 0;
  virtual bool DriveToDrive() const = 0;
};

class ChangerCapabilities : private Common::NonCopyable {
 public:
  virtual ~ChangerCapabilities() = default;
  // Both matrices belong to this object: do not keep the references beyond it.
  virtual const MediaTransportingCapabilities& GetMoveCapabilities() const = 0;
  virtual const MediaTransportingCapabilities& GetExchangeCapabilities() const = 0;
  virtual bool IsVolumeTagReaderPresent() const = 0;
  virtual bool IsAutoCleanEnabled() const = 0;
};

// The extended page; every flag is false when the library does not offer the page.
class ExtendedChangerCapabilities : private Common::NonCopyable {
 public:
  virtual ~ExtendedChangerCapabilities() = default;
  virtual bool IsAvailable() const = 0;
  virtual bool AbilityToDetectMediumPresenseInImport() const = 0;
  virtual bool RequiredManualOpeningClosedImport() const = 0;
  virtual bool RequiredManualClosingOpenedImport() const = 0;
  virtual bool MoveOpensImport() const = 0;
  virtual bool MoveClosesImport() const = 0;
  virtual bool SecuresMoveToImportWhenPreventedMediaRemoval() const = 0;
  virtual bool UsesMagazinesForStorage() const = 0;
  virtual bool UsesMagazinesForImport() const = 0;
  virtual bool UsesTraysForMedia() const = 0;
  virtual bool RequiredToFreeDrivesBeforeAccessDoor() const = 0;
  virtual bool PreEjectPositionRequired() const = 0;
  virtual bool TrueExchange() const = 0;
  virtual bool ExtendBeforeMoveToDrive() const = 0;
  virtual bool EjectBeforeMoveFromDrive() const = 0;
  virtual bool UnassignedCleaningStorage() const = 0;
};

}  // namespace Mtx
