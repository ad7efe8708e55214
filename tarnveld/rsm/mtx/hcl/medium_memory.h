#pragma once
// Reads of the medium memory of a drive's cartridge for what it tells of the cartridge. The memory
// is read in parts (READ ATTRIBUTE from the last attribute received on): a value that a good
// answer delivered stands, whatever a later part of that read, or the read asked once more on an
// answer that may pass, answers.
#include <string>

#include "tarnveld/rsm/mtx/include/drive.h"
#include "tarnveld/rsm/mtx/include/media_type.h"
#include "tarnveld/rsm/scsi/include/sense.h"

namespace Hcl {

// What one read of the medium memory delivered of the cartridge's identity.
struct MediumMemory {
  // The barcode (attribute 0806h); empty when none was received.
  std::string barcode;
  // Cleaning or Worm when the medium type attribute (0408h) says so; Data otherwise, also when no
  // answer delivered it.
  Mtx::MediaType sparedType = Mtx::MediaType::Data;
};

// The barcode and the medium type from one read: what a good answer delivered counts for both.
// `lastAnswer`, when given, gets the sense data of the last answer (none when the read succeeded;
// left alone when the request failed on its way). Never throws on a device failure.
MediumMemory ReadMediumMemory(Mtx::Drive& drive, Scsi::SENSE_DATA* lastAnswer = nullptr);

}  // namespace Hcl
