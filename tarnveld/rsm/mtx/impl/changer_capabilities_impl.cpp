// The capability objects: copies of the parsed pages behind boolean getters.

#include "tarnveld/rsm/mtx/impl/changer_capabilities_impl.h"

namespace {

// Moves: bytes 5, 6, 7 of the page (source storage, import/export, drive), bits 1-3 the destination.
class MoveCapabilitiesImpl : public Mtx::MediaTransportingCapabilities {
 public:
  // Each getter returns one move field of a private copy of the parsed page, so the object does
  // not depend on the caller's page after construction; in the page, bit 1 of a source byte means
  // to storage, bit 2 to import/export and bit 3 to a drive, as the tests show (byte 5 = 0x0E sets
  // all three storage-row getters).
  explicit MoveCapabilitiesImpl(const Scsi::DeviceCapabilities& page) : page_(page) {}
  bool StorageToStorage() const override { return page_.storageToStorage; }
  bool StorageToImport() const override { return page_.storageToImport; }
  bool StorageToDrive() const override { return page_.storageToDrive; }
  bool ImportToStorage() const override { return page_.importToStorage; }
  bool ImportToImport() const override { return page_.importToImport; }
  bool ImportToDrive() const override { return page_.importToDrive; }
  bool DriveToStorage() const override { return page_.driveToStorage; }
  bool DriveToImport() const override { return page_.driveToImport; }
  bool DriveToDrive() const override { return page_.driveToDrive; }

 private:
  Scsi::DeviceCapabilities page_;
};

// Exchanges: bytes 13, 14, 15 of the page.
class ExchangeCapabilitiesImpl : public Mtx::MediaTransportingCapabilities {
 public:
  // The same page shape as the move matrix, but every getter reads the "And" exchange field of its
  // pair; a separate copy of the page is kept here, apart from the move matrix's copy.
  explicit ExchangeCapabilitiesImpl(const Scsi::DeviceCapabilities& page) : page_(page) {}
  bool StorageToStorage() const override { return page_.storageAndStorage; }
  bool StorageToImport() const override { return page_.storageAndImport; }
  bool StorageToDrive() const override { return page_.storageAndDrive; }
  bool ImportToStorage() const override { return page_.importAndStorage; }
  bool ImportToImport() const override { return page_.importAndImport; }
  bool ImportToDrive() const override { return page_.importAndDrive; }
  bool DriveToStorage() const override { return page_.driveAndStorage; }
  bool DriveToImport() const override { return page_.driveAndImport; }
  bool DriveToDrive() const override { return page_.driveAndDrive; }

 private:
  Scsi::DeviceCapabilities page_;
};

// Holds both matrices as members, so the references returned by the two Get...Capabilities calls
// stay valid as long as this object does, which the shared_ptr from CreateChangerCapabilities
// keeps alive.
class ChangerCapabilitiesImpl : public Mtx::ChangerCapabilities {
 public:
  // Both matrices are built from the same page; besides them only the volume tag reader and auto
  // clean flags are kept.
  explicit ChangerCapabilitiesImpl(const Scsi::DeviceCapabilities& page)
      : move_(page),
        exchange_(page),
        volumeTagReaderPresent_(page.volumeTagReaderPresent),
        autoCleanEnabled_(page.autoCleanEnabled) {}
  // Returns a reference to the member, so every call gives the same object and move and exchange
  // never share an address.
  const Mtx::MediaTransportingCapabilities& GetMoveCapabilities() const override { return move_; }
  const Mtx::MediaTransportingCapabilities& GetExchangeCapabilities() const override { return exchange_; }
  bool IsVolumeTagReaderPresent() const override { return volumeTagReaderPresent_; }
  bool IsAutoCleanEnabled() const override { return autoCleanEnabled_; }

 private:
  MoveCapabilitiesImpl move_;
  ExchangeCapabilitiesImpl exchange_;
  bool volumeTagReaderPresent_;
  bool autoCleanEnabled_;
};

// The getters return the page's fields whatever `available_` says, so after a failed read they
// answer false only when the page passed in holds no set bits.
class ExtendedChangerCapabilitiesImpl : public Mtx::ExtendedChangerCapabilities {
 public:
  ExtendedChangerCapabilitiesImpl(const Scsi::DeviceCapabilitiesEx& page, bool available)
      : page_(page), available_(available) {}
  // Reports only whether the read succeeded; callers check it before trusting the other getters,
  // as EjectMedia does.
  bool IsAvailable() const override { return available_; }
  bool AbilityToDetectMediumPresenseInImport() const override { return page_.abilityToDetectMediumPresenseInImport; }
  bool RequiredManualOpeningClosedImport() const override { return page_.requiredManualOpeningClosedImport; }
  bool RequiredManualClosingOpenedImport() const override { return page_.requiredManualClosingOpenedImport; }
  bool MoveOpensImport() const override { return page_.moveOpensImport; }
  bool MoveClosesImport() const override { return page_.moveClosesImport; }
  bool SecuresMoveToImportWhenPreventedMediaRemoval() const override {
    return page_.securesMoveToImportWhenPreventedMediaRemoval;
  }
  bool UsesMagazinesForStorage() const override { return page_.usesMagazinesForStorage; }
  bool UsesMagazinesForImport() const override { return page_.usesMagazinesForImport; }
  bool UsesTraysForMedia() const override { return page_.usesTraysForMedia; }
  bool RequiredToFreeDrivesBeforeAccessDoor() const override { return page_.requiredToFreeDrivesBeforeAccessDoor; }
  bool PreEjectPositionRequired() const override { return page_.preEjectPositionRequired; }
  bool TrueExchange() const override { return page_.trueExchange; }
  bool ExtendBeforeMoveToDrive() const override { return page_.extendBeforeMoveToDrive; }
  bool EjectBeforeMoveFromDrive() const override { return page_.ejectBeforeMoveFromDrive; }
  bool UnassignedCleaningStorage() const override { return page_.unassignedCleaningStorage; }

 private:
  Scsi::DeviceCapabilitiesEx page_;
  bool available_;
};

}  // namespace

// Shared ownership lets the changer cache one object and hand it out on every call.
std::shared_ptr<Mtx::ChangerCapabilities> CreateChangerCapabilities(const Scsi::DeviceCapabilities& page) {
  return std::make_shared<ChangerCapabilitiesImpl>(page);
}

// `available` is stored unchanged; the page fields are copied as they are.
std::shared_ptr<Mtx::ExtendedChangerCapabilities> CreateExtendedChangerCapabilities(
    const Scsi::DeviceCapabilitiesEx& page, bool available) {
  return std::make_shared<ExtendedChangerCapabilitiesImpl>(page, available);
}
