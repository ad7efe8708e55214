/*
 * Runs single test sections on one tape drive, each wrapped in RunSection under the drive's name
 * and the section's title. Each drive command runs inside Guarded, and LastError is read right
 * after it. A failed command or an unexpected drive state throws Fail or FailWith, which ends the
 * section as a failure. A missing tape, missing attributes or a spared cartridge ends the section
 * early, after a warning only.
 */
#include "tarnveld/rsm/mtx/hcl/drive_tests.h"

#include <ostream>

#include "tarnveld/rsm/mtx/hcl/cartridge_kind.h"
#include "tarnveld/rsm/mtx/hcl/section_steps.h"

namespace Hcl {

void TestDriveInquiry(const TestRunner&, const std::string& name, const std::shared_ptr<Mtx::Drive>& drive,
                      const std::string& warning) {
  RunSection(name, "Inquiry", false, [&] {
    const Mtx::DeviceInfo info = drive->GetInfo();
    Info(CurrentSection) << "Vendor:         " << DeviceText(info.Vendor) << std::endl;
    Info(CurrentSection) << "Product:        " << DeviceText(info.Product) << std::endl;
    Info(CurrentSection) << "Version :       " << DeviceText(info.Revision) << std::endl;
    Info(CurrentSection) << "Serial number: " << DeviceText(info.SerialNumber) << std::endl;
    // TestDriveSections passes a warning here only when no section erases or writes, so a spared
    // tape still yields a warning somewhere.
    if (!warning.empty()) Warn(CurrentSection) << warning << std::endl;
  });
}

void TestDriveEject(const TestRunner&, const std::string& name, const std::shared_ptr<Mtx::Drive>& drive,
                    const std::function<std::string()>& whySpared) {
  RunSection(name, "Ejecting tape from drive.", true, [&] {
    // Readiness is checked first, so with no tape the section warns about inserting one and
    // `whySpared` is never called.
    if (!drive->IsReady()) {
      Warn(CurrentSection) << "Test is skipped. Please insert a tape into the drive." << std::endl;
      return;
    }
    // The load after the unload would set such a cartridge to work.
    if (whySpared && SkipForSparedTape(whySpared())) return;
    Info(CurrentSection) << "Ejecting tape from drive." << std::endl;
    Guarded([&] { drive->UnloadMedia(); });
    if (LastError.Failed()) throw FailWith(LastError, "Failed to perform the eject operation.");
    // A drive that still reports ready after a successful unload fails the section.
    if (drive->IsReady()) throw Fail("Tape is still in the drive after ejecting.");
    Info(CurrentSection) << "Injecting tape into drive." << std::endl;
    Guarded([&] { drive->LoadMedia(); });
    if (LastError.Failed()) throw FailWith(LastError, "Failed to inject tape into drive.");
    // A tape that does not come back after loading gives only a warning, unlike a failed unload,
    // which fails the section.
    if (!drive->IsReady()) Warn(CurrentSection) << "Tape is not in the drive after injecting." << std::endl;
  });
}

void TestErase(const TestRunner&, const std::string& name, const std::shared_ptr<Mtx::Drive>& drive,
               const std::string& whySpared) {
  RunSection(name, "Erase", true, [&] {
    // The spared reason is checked before readiness, so a spared reason skips the erase even with
    // no tape loaded, while an empty drive otherwise fails the section.
    if (SkipForSparedTape(whySpared)) return;
    if (!drive->IsReady()) throw Fail("There is no tape in the drive. Please insert a tape and repeat the tests.");
    // false asks for the long erase of the whole tape.
    Guarded([&] { drive->Erase(false); });
    if (LastError.Failed()) throw FailWith(LastError, "Failed to perform the erase operation.");
  });
}

void TestTapeAttributes(const TestRunner&, const std::string& name, const std::shared_ptr<Mtx::Drive>& drive) {
  RunSection(name, "Tape (MAM) attributes.", true, [&] {
    if (!drive->IsReady()) {
      Warn(CurrentSection) << "No tape in drive. Test skipped." << "Please insert a tape into the drive." << std::endl;
      return;
    }
    const std::unique_ptr<Mtx::MediaAttributes> attributes = drive->GetMediaAttributes();
    // A drive that returns no attributes gives a warning rather than a failure.
    if (!attributes) {
      Warn(CurrentSection) << "Cannot get the tape attributes. Therefore, the serial number is not available "
                              "(not critical)."
                           << std::endl;
      return;
    }
    const Mtx::MediaAttributes& a = *attributes;
    // DeviceText escapes control bytes, such as a 0x07 byte printed as \x07, so text read from the
    // cartridge cannot break the output; numeric fields are printed as they are.
    Info(CurrentSection) << "Manufacturer: " << DeviceText(a.GetManufacturer()) << std::endl;
    Info(CurrentSection) << "Serial number: " << DeviceText(a.GetSerialNumber()) << std::endl;
    Info(CurrentSection) << "Tape length: " << a.GetLength() << std::endl;
    Info(CurrentSection) << "Tape width: " << a.GetWidth() << std::endl;
    Info(CurrentSection) << "Manufacture date: " << DeviceText(a.GetManufactureDate()) << std::endl;
    // The media type is printed as its number, cast to a 32-bit integer.
    Info(CurrentSection) << "Media type: " << std::to_string(static_cast<std::int32_t>(a.GetMediaType()))
                         << std::endl;
    Info(CurrentSection) << "Media type information: " << a.GetMediaTypeInformation() << std::endl;
    Info(CurrentSection) << "Last write time: " << DeviceText(a.GetLastWriteTime()) << std::endl;
    Info(CurrentSection) << "Cartridge information:" << std::endl;
    Info(CurrentSection) << "  Type: " << DeviceText(a.GetCartridgeInfo().Type) << std::endl;
    Info(CurrentSection) << "  Format: " << DeviceText(a.GetCartridgeInfo().Format) << std::endl;
    Info(CurrentSection) << "  Capacity: " << a.GetCartridgeInfo().Capacity << std::endl;
    Info(CurrentSection) << "Write-protected: " << (a.IsWriteProtected() ? "1" : "0") << std::endl;
    Info(CurrentSection) << "Application vendor: " << DeviceText(a.GetApplicationVendor()) << std::endl;
    Info(CurrentSection) << "Application name: " << DeviceText(a.GetApplicationName()) << std::endl;
    Info(CurrentSection) << "Application version: " << DeviceText(a.GetApplicationVersion()) << std::endl;
    Info(CurrentSection) << "Text label: " << DeviceText(a.GetTextLabel()) << std::endl;
    Info(CurrentSection) << "Barcode: " << DeviceText(a.GetBarcode()) << std::endl;
    Info(CurrentSection) << "Host name: " << DeviceText(a.GetHostName()) << std::endl;
    Info(CurrentSection) << "Media pool: " << DeviceText(a.GetMediaPool()) << std::endl;
  });
}

}  // namespace Hcl
