/*
 * Discovers the devices, prints what discovery has to warn about, lists the devices with numbers
 * and turns the user's choice into one DeviceTests per device group. ListDevices and
 * ConfigureTests number the devices the same way, so a number typed at the prompt picks the device
 * listed under it: each library takes a number, then each of its drives takes the next, and a
 * standalone drive takes one. A library's drives are named with the shared names discovery found,
 * while a library or standalone drive uses its group name.
 */
#include "tarnveld/rsm/mtx/hcl/dialog.h"

#include <cstdint>
#include <set>
#include <string>

#include "tarnveld/rsm/mtx/hcl/devices.h"
#include "tarnveld/rsm/mtx/hcl/log_stream.h"
#include "tarnveld/rsm/mtx/hcl/prompts.h"
#include "tarnveld/rsm/mtx/hcl/section.h"

namespace Hcl {

namespace {

void PrintDeviceLine(LogStream& tee, const char* indent, std::uint32_t number, const std::string& name) {
  // The trailing ": " follows every line, library or drive.
  tee << indent << ColoredText(number, Green) << ". " << DeviceText(name) << ": " << std::endl;
}

void ListDevices(LogStream& tee, const FoundDevices& found) {
  tee << "Next devices available for testing:" << std::endl;
  const std::vector<DeviceGroup>& groups = found.groups;
  std::uint32_t number = 0;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    const DeviceGroup& group = groups[i];
    // A standalone group has no library line: its one drive takes the group's number and name.
    if (group.changer) PrintDeviceLine(tee, "\t", ++number, group.name);
    for (const auto& [key, drive] : group.drives) {
      // The drives of a library are indented once more than the library.
      PrintDeviceLine(tee, group.changer ? "\t\t" : "\t", ++number,
                      group.changer ? GetDeviceName(*drive, found.sharedNames) : group.name);
    }
    // Groups are separated by a blank line, with none after the last.
    if (i + 1 < groups.size()) tee << std::endl;
  }
  tee << std::endl;
}

// What discovery has to tell before the device list (and, with --silent, before the first test).
void PrintDiscoveryNotes(const std::vector<DiscoveryNote>& notes) {
  for (const DiscoveryNote& note : notes) {
    if (note.kind == DiscoveryNote::Kind::BusyDrive) {
      Warn(nullptr) << "The tape drive '" << DeviceText(note.text)
                    << "' is in use by another program: it is not tested." << std::endl;
      continue;
    }
    if (note.kind == DiscoveryNote::Kind::AmbiguousSerial) {
      Warn(nullptr) << "More than one drive or library drive slot reports the serial number '"
                    << DeviceText(note.text) << "': the drives with it are listed as standalone drives." << std::endl;
      continue;
    }
    // The remaining kind, a failed pairing, carries an error, which is printed before the library
    // it concerns.
    Warn(nullptr) << Common::Utf16ToUtf8(Common::FormatErrorText(note.error)) << std::endl;
    Warn(nullptr) << "The drives of the library '" << DeviceText(note.text)
                  << "' cannot be paired with it: they are listed as standalone drives." << std::endl;
  }
}

}  // namespace

DriveTests ConfigureDriveTests(const Options& options) {
  DriveTests tests = options.GetTemplate().driveTests.Get();
  // Silent keeps the template as it is; otherwise each question defaults to the template's value.
  if (options.GetSilent()) return tests;
  tests.erase = AskYesNo("Check erasing? ", tests.erase);
  tests.tapeAttributes = AskYesNo("Check tape attributes? ", tests.tapeAttributes);
  tests.dataSize = AskSize("Enter size for read/write test", tests.dataSize);
  return tests;
}

std::vector<DeviceTests> ConfigureTests(Mtx::Computer& computer, const Options& options,
                                        std::set<std::string>& sharedNames, std::vector<UnpairedDriveSlots>& unpaired) {
  LogStream& tee = Log();
  std::vector<DiscoveryNote> notes;
  FoundDevices found = FindDevices(computer, notes);
  const std::vector<DeviceGroup>& groups = found.groups;
  // Both out-parameters are filled before the empty check, so the caller has them even when no
  // device was found.
  sharedNames = found.sharedNames;
  unpaired = std::move(found.unpaired);
  // Notes come before the empty check: a busy drive is still reported when it leaves nothing to
  // test.
  PrintDiscoveryNotes(notes);
  if (groups.empty()) {
    tee << "No tape devices has been found." << std::endl;
    return {};
  }
  const bool silent = options.GetSilent();
  std::set<std::uint64_t> selection;
  if (!options.GetCheckAllDevices() && !silent) {
    ListDevices(tee, found);
    selection = AskDeviceNumbers(
        "Specify device numbers for testing separated by a comma or press Enter to check all devices");
  }
  // An empty selection picks every number, which is the case with check-all-devices or silent,
  // where nothing is asked.
  const auto selected = [&selection](std::uint64_t number) {
    return selection.empty() || selection.count(number) != 0;
  };

  const DeviceTests& templateTests = options.GetTemplate();
  std::vector<DeviceTests> result;
  std::uint64_t number = 0;
  for (const DeviceGroup& group : groups) {
    DeviceTests tests;
    tests.eject = templateTests.eject;
    // Counted before the selection check, so skipped groups keep the numbering in step with the
    // list. For a library followed by two drives and then a standalone drive: 1, 2, 3, 4.
    ++number;
    if (!group.changer) {
      if (!selected(number)) continue;
      const auto& [key, drive] = *group.drives.begin();
      tests.driveTests = templateTests.driveTests.Get();
      tests.driveIds[key] = drive->GetIdentifier();
      if (!silent) {
        tee << std::endl << "Configuring tests for '" << DeviceText(group.name) << "'" << std::endl;
        tests.driveTests = ConfigureDriveTests(options);
        tests.eject = AskYesNo("Check ejecting from drive? ", templateTests.eject);
      }
      result.push_back(std::move(tests));
      continue;
    }

    std::vector<std::string> names;
    const bool changerSelected = selected(number);
    if (changerSelected) names.push_back(group.name);
    for (const auto& [key, drive] : group.drives) {
      // Every drive counts whether chosen or not, matching ListDevices.
      ++number;
      if (!selected(number)) continue;
      names.push_back(GetDeviceName(*drive, found.sharedNames));
      // Drives are keyed by their drive slot address, which the drive tests later use to find the
      // slot.
      tests.driveIds.emplace(key, drive->GetIdentifier());
    }
    // Neither the library nor any of its drives was chosen, so the group yields no entry.
    if (names.empty()) continue;
    if (!silent) {
      tee << "Configuring tests for:" << std::endl;
      for (const std::string& name : names) tee << "  " << DeviceText(name) << std::endl;
    }
    if (changerSelected) {
      ChangerTests changerTests = templateTests.changerTests.Get();
      if (!silent) {
        changerTests.inventory = AskYesNo("Check inventorying? ", changerTests.inventory);
        changerTests.move = AskYesNo("Check moving between slots? ", changerTests.move);
      }
      changerTests.changer = group.changer->GetIdentifier();
      tests.changerTests = changerTests;
    }
    // All chosen drives of one library share a single set of drive tests, asked for once.
    if (!tests.driveIds.empty()) tests.driveTests = ConfigureDriveTests(options);
    if (!silent && !tests.changerTests.IsEmpty())
      tests.eject = AskYesNo("Check ejecting from library? ", templateTests.eject);
    if (tests.changerTests.IsEmpty()) {
      // Only drives of the library were chosen: the changer is still needed to move tapes.
      ChangerTests changerTests;
      changerTests.inquiry = false;
      changerTests.inventory = false;
      changerTests.move = false;
      changerTests.changer = group.changer->GetIdentifier();
      tests.changerTests = changerTests;
      // With the library's own tests off, ejecting from the library is not tested either.
      tests.eject = false;
    }
    result.push_back(std::move(tests));
  }
  return result;
}

}  // namespace Hcl
