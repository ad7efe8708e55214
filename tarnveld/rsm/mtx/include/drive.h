#pragma once
// A tape drive as the changer model presents it: identity, readiness, cartridge
// information and attributes, load, unload, erase and rewind. Every method runs configured
// operations and throws the error of a result with sense data unchanged, except where said.

#include <memory>
#include <string>

#include "tarnveld/rsm/mtx/include/cartridge_info.h"
#include "tarnveld/rsm/mtx/include/configurable_operations.h"
#include "tarnveld/rsm/mtx/include/device.h"
#include "tarnveld/rsm/mtx/include/media_attributes.h"
#include "tarnveld/rsm/mtx/include/media_type.h"
#include "tarnveld/rsm/scsi/include/result.h"
#include "tarnveld/rsm/scsi/include/sense.h"

namespace Mtx {

class Drive : public Device {
 public:
  // false for any sense data (no tape, becoming ready, ...); never throws on sense.
  virtual bool IsReady() = 0;
  // The sense data TEST UNIT READY ends with, none for a ready drive; never throws on sense.
  virtual Scsi::SENSE_DATA TestUnitReady() = 0;
  // A plain LOAD (no retension, unlike LoadMedia's) with LoadMedia's time-out, for asking the
  // drive whether it holds a cartridge: its result given back instead of thrown, its sense data
  // (none when it succeeded) with the error that answer makes.
  virtual Scsi::Result::AutoPtr TryPlainLoad() = 0;
  // Whether the drive's medium configuration mode page (1Dh, asked with MODE SENSE(6), block
  // descriptors disabled) has WORMM set: the loaded medium is in WORM mode. `worm` is false for an
  // answer too short to hold the page, and for an answer with sense data, which is given back
  // (none when the page was read) instead of thrown, so that an answer that may pass can be asked
  // again.
  virtual Scsi::SENSE_DATA TryReadWormMode(bool& worm) = 0;
  // Null when the cartridge delivers no attribute (a cartridge without MAM).
  virtual std::unique_ptr<MediaAttributes> GetMediaAttributes() = 0;
  // The barcode in the loaded cartridge's medium memory (attribute 0806h, without leading and
  // trailing white space; empty without one) and its medium type attribute (0408h: 00h data, 01h
  // cleaning, 80h WORM; Unspecified without it or for another value), both from one read, for
  // asking which tape the drive holds and of what kind: the sense data of the attribute read given
  // back (none when it succeeded) instead of thrown, as TryReadWormMode does, so that an answer
  // that may pass can be asked again. The memory is read in parts: both are what was received,
  // also when a later part of the read answers with sense data.
  virtual Scsi::SENSE_DATA TryReadMediumIdentity(std::string& barcode, MediaType& type) = 0;
  // From the densities the drive supports; 0x1FB0005 when it reports none.
  virtual CartridgeInfo GetCartridgeInfo() = 0;
  virtual void LoadMedia() = 0;
  virtual void UnloadMedia() = 0;
  // Rewind, erase, rewind; failed rewinds are only traced, a failed erase ends it.
  virtual void Erase(bool short_erase) = 0;
  virtual void Rewind() = 0;
};

}  // namespace Mtx

// Throws 0x1FB0001 for a null device.
std::unique_ptr<Mtx::Drive> CreateDrive(const std::shared_ptr<Scsi::Device>& device,
                                        const std::shared_ptr<Mtx::ConfigurableOperations>& operations);
