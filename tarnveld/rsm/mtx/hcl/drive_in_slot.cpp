#include "tarnveld/rsm/mtx/hcl/drive_in_slot.h"

#include <memory>
#include <ostream>

#include "core/common/error.h"
#include "core/common/stop_request.h"
#include "tarnveld/rsm/mtx/hcl/cartridge_kind.h"
#include "tarnveld/rsm/mtx/hcl/log_stream.h"
#include "tarnveld/rsm/mtx/hcl/medium_kinds.h"
#include "tarnveld/rsm/mtx/hcl/medium_memory.h"
#include "tarnveld/rsm/mtx/hcl/section_steps.h"
#include "tarnveld/rsm/mtx/hcl/tape_labels.h"
#include "tarnveld/rsm/mtx/include/computer.h"
#include "tarnveld/rsm/scsi/include/may_pass.h"
#include "tarnveld/rsm/scsi/include/result.h"

namespace Hcl {

namespace {

constexpr std::uint8_t kNotReady = 0x02;
constexpr std::uint8_t kIllegalRequest = 0x05;
constexpr std::uint8_t kInvalidOperationCode = 0x20;
constexpr std::uint8_t kMediumInstalled = 0x30;  // "incompatible medium installed" and its kin
constexpr std::uint8_t kMediumNotPresent = 0x3A;
constexpr std::uint8_t kAuxiliaryMemoryAccessible = 0x04;

bool Answered(const Scsi::SENSE_DATA& sense, std::uint8_t key, std::uint8_t asc) {
  return sense.HasSense() && sense.SenseKey() == key && sense.Asc() == asc;
}

// "Medium not present, medium auxiliary memory accessible": the cartridge is in the drive, not
// loaded.
bool InNotLoaded(const Scsi::SENSE_DATA& sense) {
  return Answered(sense, kNotReady, kMediumNotPresent) && sense.Ascq() == kAuxiliaryMemoryAccessible;
}

// ASC 30h of any kind ("incompatible medium installed", a cleaning cartridge and their kin): the
// drive tells that a medium is installed.
bool MediumInstalled(const Scsi::SENSE_DATA& sense) { return sense.HasSense() && sense.Asc() == kMediumInstalled; }

// A cartridge is in the drive, whatever the drive can do with it: a medium installed, or one in
// the drive, not loaded.
bool CartridgeIn(const Scsi::SENSE_DATA& sense) { return MediumInstalled(sense) || InNotLoaded(sense); }

bool NoMedium(const Scsi::SENSE_DATA& sense) { return Answered(sense, kNotReady, kMediumNotPresent); }

// What a plain LOAD (no retension), asked once more on an answer that may pass, got back.
struct LoadAnswer {
  // The drive's answer; none when the request failed on its way (a time-out among them: the load
  // may still go on).
  std::optional<Scsi::SENSE_DATA> sense;
  // The error of that answer, or of the request; a success for a LOAD that succeeded.
  Common::Error error = Common::SuccessError();
};

LoadAnswer PlainLoad(Mtx::Drive& drive) {
  try {
    const Scsi::Result::AutoPtr result = Scsi::AskOnceMore([&] { return drive.TryPlainLoad(); });
    return {result->GetSense(), result->GetError()};
  } catch (const Common::Error& error) {
    return {std::nullopt, error};
  }
}

// Whether a LOAD so answered may have loaded a tape. A drive may act on a LOAD and still refuse it
// (ILLEGAL REQUEST); only "medium not present" and an operation code the drive does not know
// (it takes no LOAD at all) loaded nothing.
bool MayHaveLoaded(const std::optional<Scsi::SENSE_DATA>& load) {
  return !load || (!NoMedium(*load) && !Answered(*load, kIllegalRequest, kInvalidOperationCode));
}

}  // namespace

DriveAnswer AskWhatTheDriveHolds(Mtx::Drive& drive, bool mayLoad) {
  DriveAnswer answer;
  Scsi::SENSE_DATA ready;
  try {
    ready = Scsi::AskOnceMore([&] { return drive.TestUnitReady(); });
  } catch (const Common::Error&) {
    return answer;  // cannot tell
  }
  answer.ready = !ready.HasSense();
  answer.installed = MediumInstalled(ready);
  answer.unloaded = InNotLoaded(ready);
  answer.sure = answer.ready || CartridgeIn(ready);
  // A drive that already says it holds a cartridge gets no LOAD to ask: the answer is known, and
  // loading would run a cleaning cartridge's cycle or may start a microcode cartridge's update.
  if (answer.sure || !mayLoad) return answer;
  const std::optional<Scsi::SENSE_DATA> load = PlainLoad(drive).sense;
  answer.loadedToAsk = MayHaveLoaded(load);
  if (!load) return answer;  // cannot tell
  if (!load->HasSense() || CartridgeIn(*load)) {
    answer.sure = true;
  } else {
    answer.empty = NoMedium(*load) || (NoMedium(ready) && Answered(*load, kIllegalRequest, kInvalidOperationCode));
  }
  return answer;
}

bool NoCartridge(const Scsi::SENSE_DATA& sense) { return NoMedium(sense) && !CartridgeIn(sense); }

SlotReport ReadDriveSlot(Mtx::DriveSlot& slot) {
  SlotReport report;
  report.full = Scsi::AskOnceMore([&] { return slot.IsFull(); });
  if (!report.full) return report;
  report.type = Scsi::AskOnceMore([&] { return slot.GetMediaType(); });
  try {
    report.label = Unpadded(Scsi::AskOnceMore([&] { return slot.GetMedia()->GetBarcode(); }));
  } catch (const Common::Error&) {
    report.labelRead = false;
  }
  return report;
}

std::optional<DriveQuestion::SlotTape> DriveQuestion::TapeIn(const std::optional<SlotReport>& report) const {
  if (!report || !report->labelRead) return std::nullopt;
  SlotTape tape;
  tape.full = report->full;
  tape.label = report->label;
  tape.startedIn = tapes_.StartedIn(slot_);
  return tape;
}

std::optional<DriveQuestion::SlotTape> DriveQuestion::ReadSlot() {
  try {
    return TapeIn(ReadDriveSlot(slot_));
  } catch (const Common::Error&) {
    return std::nullopt;
  }
}

DriveAnswer DriveQuestion::Ask(Mtx::Drive& drive, const std::optional<SlotReport>& slot) {
  // The question is asked to its end, so that a LOAD it sent is noted: a stop of the run takes
  // effect at the next command.
  const Common::CleanupCommands cleanup;
  std::optional<SlotReport> reported = slot;
  if (!reported) {
    try {
      reported = ReadDriveSlot(slot_);
    } catch (const Common::Error&) {
      // A slot that does not tell what it holds gets no load.
    }
  }
  // A load would set a cleaning, diagnostic, WORM or microcode cartridge to work.
  const bool mayLoad = reported && (!reported->full || IsDataCartridge(reported->type));
  const DriveAnswer answer = AskWhatTheDriveHolds(drive, mayLoad);
  if (!asked_) loadedAtFirst_ = answer.ready;
  asked_ = true;
  answer_ = answer;
  reported_ = reported;
  memory_.reset();
  if (answer.empty) {
    loaded_.reset();  // whatever a LOAD loaded to ask has left the drive
  } else if (answer.loadedToAsk && !loadedAtFirst_) {
    Note(false);
  }
  return answer;
}

const MediumMemory& DriveQuestion::Memory(Mtx::Drive& drive) {
  if (!memory_) memory_ = ReadMediumMemory(drive);
  return *memory_;
}

std::string DriveQuestion::WhyTheTestsLeaveItAlone() {
  // What the drive called ready, or told installed without a LOAD, is tested as it is.
  if (answer_.ready || answer_.installed) return {};
  if (!reported_ || !reported_->full || !IsDataCartridge(reported_->type)) return {};
  // Without a volume tag there is nothing to prove: the drive is not asked.
  const char* why = nullptr;
  if (!reported_->labelRead) {
    why = "the library's volume tag for its drive slot cannot be read";
  } else if (reported_->label.empty()) {
    why = "the library reports no volume tag for its drive slot";
  } else {
    const MediumMemory& memory = Memory(*runner_.computer->GetDrive(drive_));
    // The slot's medium type does not tell every kind: a WORM or cleaning cartridge is left alone.
    if (IsSparedKind(memory.sparedType)) return WhySpared(memory.sparedType);
    // A barcode that names another tape showed the drive not the slot's before the plan was chosen.
    if (SameTape(reported_->label, memory.barcode)) return {};
    why = "its medium memory gives no barcode";
  }
  if (answer_.unloaded) {
    return std::string("The drive holds a cartridge that is not loaded and cannot be told to be the tape of its "
                       "drive slot: ") +
           why + ". It is not loaded, erased or written to.";
  }
  const char* const whose = answer_.loadedToAsk ? "The drive's cartridge, which a load to ask may have loaded, "
                                                : "The drive's cartridge, which the drive did not report ready, ";
  return std::string(whose) + "cannot be told to be the tape of its drive slot: " + why +
         ". It is not erased or written to.";
}

std::string DriveQuestion::PrepareForTheTests() {
  const std::string why = WhyTheTestsLeaveItAlone();
  leftAlone_ = !why.empty();
  // Left alone, loaded by the question's LOAD already, or nothing to load: no LOAD for the tests.
  if (leftAlone_ || !answer_.unloaded) return why;
  // A stop already asked for takes effect before the LOAD; a LOAD sent goes to its end and is
  // noted.
  Common::StopAtCommandBoundary();
  const Common::CleanupCommands cleanup;
  const LoadAnswer load = PlainLoad(*runner_.computer->GetDrive(drive_));
  if (MayHaveLoaded(load.sense)) Note(true);
  // The drive's sections may then find no tape: the line tells why.
  if (load.error.Failed()) {
    Error(CurrentSection) << ErrorText(load.error) << std::endl
                          << "Failed to load the drive's tape, which was found unloaded, for the tests." << std::endl;
  }
  return {};
}

void DriveQuestion::Note(bool forTheTests) {
  // A slot whose tape could not be read whole is compared as empty with what it reports at the
  // end.
  loaded_ = TapeIn(reported_).value_or(SlotTape{});
  loadedForTheTests_ = forTheTests;
}

bool DriveQuestion::Unload(bool slotsDrive) {
  if (!loaded_) return true;
  const SlotTape loaded = *loaded_;
  loaded_.reset();
  // The tape it loaded left the slot's drive, or another came in: nothing of the question's is
  // left to undo.
  if (slotsDrive && ReadSlot() != loaded) return true;
  const char* const why =
      loadedForTheTests_ ? "found unloaded and loaded for the tests" : "loaded only to see whether the drive holds one";
  Info(CurrentSection) << "Unloading the drive's tape, which was " << why << "." << std::endl;
  Guarded([&] { runner_.computer->GetDrive(drive_)->UnloadMedia(); });
  if (!LastError.Failed()) return true;
  ProblemLine() << ErrorText(LastError) << std::endl
                << "Failed to unload the drive's tape, which was " << why << "." << std::endl;
  return false;
}

NotTheSlotsDrive AskDriveInSlot(const TestRunner& runner, const Scsi::DeviceIdentifier& id,
                                const SlotReport& reported, DriveQuestion& question) {
  NotTheSlotsDrive result;
  const std::shared_ptr<Mtx::Drive> drive = runner.computer->GetDrive(id);
  // A cartridge other than data in the slot gets no load: it is set aside first, and the drive
  // asked again.
  const DriveAnswer answer = question.Ask(*drive, reported);
  if (!reported.full) {
    if (answer.empty) return result;
    if (answer.sure) {
      result.finding =
          "The drive holds a tape that the library does not report in its drive slot, which is not erased or "
          "written to.";
      result.refusal =
          "The drive holds a tape, but the library reports its drive slot as empty. The drive is not the one in "
          "that slot; no tape is moved.";
    } else {
      result.finding =
          "The drive cannot tell whether it holds a tape, and the library reports its drive slot as empty; a tape "
          "in the drive is not erased or written to.";
      result.refusal =
          "The drive cannot tell whether it holds a tape, and the library reports its drive slot as empty. The "
          "drive may not be the one in that slot; no tape is moved.";
    }
    return result;
  }
  // A drive found empty was asked with a load: the slot holds a data cartridge.
  if (answer.empty) {
    result.finding =
        "The library reports a tape in the drive slot, but the drive has none, even after a load. The drive is not "
        "the one in that slot.";
    result.refusal =
        "The library reports a tape in the drive slot, but the drive has none, even after a load. The drive is not "
        "the one in that slot; no tape is moved.";
    return result;
  }
  // A volume tag that is missing or cannot be read leaves nothing to compare the medium memory
  // with.
  const std::string& tag = reported.label;
  if (tag.empty()) return result;
  const std::string& barcode = question.Memory(*drive).barcode;
  if (NamesAnotherTape(tag, barcode)) {
    const std::string held = "'" + EscapeDeviceText(Unpadded(barcode)) + "'";
    const std::string inSlot = "'" + EscapeDeviceText(tag) + "'";
    result.finding = "The drive holds the tape " + held + ", but the library reports the tape " + inSlot +
                     " in its drive slot; the tape is not erased or written to.";
    result.refusal = "The drive holds the tape " + held + ", but the library reports another tape in its drive "
                     "slot, " + inSlot + ". The drive is not the one in that slot; no tape is moved.";
  }
  return result;
}

NotTheSlotsDrive NotEmptyAfterTheSetAside() {
  return {"The drive is not empty after the library took the cartridge out of its drive slot; a tape in the drive "
          "is not erased or written to.",
          "The drive is not empty after the library took the cartridge out of its drive slot. The drive is not the "
          "one in that slot; the cartridge goes back and no other tape is moved."};
}

NotTheSlotsDrive KeptATapeAfterTheMoveOut() {
  return {"The drive still holds a tape after the library moved the tape out of its drive slot; a tape in the drive "
          "is not erased or written to.",
          "The drive still holds a tape after the library moved the tape out of its drive slot. The drive is not the "
          "one in that slot; no tape is moved."};
}

NotTheSlotsDrive DidNotGetTheMountedTape() {
  return {"The drive did not get the tape that the library moved into its drive slot. The drive is not the one in "
          "that slot.",
          "The drive did not get the tape that the library moved into its drive slot. The drive is not the one in "
          "that slot; no tape is moved."};
}

}  // namespace Hcl
