// In-process interface of the virtual tape library.
//
// A test executable that links the `vtl` target gets the library's libc entry points (open, stat,
// ioctl, read, write, the sleeps and clocks) defined in the executable itself, so every call of the
// process on /dev/sgN, /dev/stN and /dev/nstN is answered by the model below. The functions here
// choose the library description and inspect or change the model between calls.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace vtl {

// A description that cannot be read or does not parse; what() names the file and where.
class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Makes the description in `path` the current library (nodes appear, state starts fresh).
void LoadLibrary(const std::string& path);
// Same, from JSON text; `name` is used in error messages.
void LoadLibraryText(const std::string& json, const std::string& name = "<text>");
// Removes every virtual node and the state of the current library.
void UnloadLibrary();
// Shares the library through a state file (empty: keep it in this process only). When the file is
// missing or empty it is created from the current library.
void SetStateFile(const std::string& path);
// Folder of the libraries shipped with the VTL (tools/vtl/libraries).
std::string LibrariesDirectory();

// Virtual clock: sleeps advance it instead of waiting, and the clocks include the advance.
void SetFastTime(bool on);
bool FastTime();  // whether it runs (VTL_FAST_TIME=1, or SetFastTime)
std::vector<std::uint64_t> SleepsNanoseconds();  // every sleep requested since the last clear
void ClearSleeps();
std::uint64_t VirtualOffsetNanoseconds();

// One SCSI command as it reached a device.
struct CommandRecord {
  std::string node;                  // "/dev/sg0", "/dev/st1", ...
  std::vector<std::uint8_t> cdb;
  std::uint32_t dxfer_len = 0;
  std::uint32_t timeout_ms = 0;
  std::uint8_t status = 0;           // SCSI status returned (0 good, 2 check condition)
  std::uint8_t sense_key = 0, asc = 0, ascq = 0;
  std::string cartridge;             // barcode of the cartridge in the drive when it came; "" none
};
std::vector<CommandRecord> CommandLog();
void ClearCommandLog();

// Changers and drives are numbered in the order of the description (0-based).
// Barcode of the cartridge in the element at `address` of `changer`, "" when empty.
std::string ElementBarcode(int changer, unsigned address);
bool ElementFull(int changer, unsigned address);
// The changer that holds cartridge `barcode` in its transport where no element reports it (after a
// MOVE MEDIUM fault with in_transport on a changer without an empty transport element), -1 none.
int HiddenInTransport(const std::string& barcode);
// Cartridge in drive `drive` ("" none) and whether it is loaded (threaded, ready).
std::string DriveCartridge(int drive);
bool DriveLoaded(int drive);
std::uint64_t DrivePosition(int drive);      // logical object number, filemarks counted
std::uint32_t DriveBlockSize(int drive);     // 0 = variable
bool DriveOpen(int drive);                   // a descriptor of the drive is open

// Puts a cartridge into drive `drive` and loads it, from wherever it is (as an operator would); a
// cartridge already in the drive goes back to its source element, or out of the library.
void LoadCartridge(int drive, const std::string& barcode);
// Operator actions on a changer: place a cartridge into an element (import/export: raises the unit
// attention 06/28/01 on the changer), or take it out of the library.
void PlaceCartridge(int changer, unsigned address, const std::string& barcode);
void RemoveCartridge(const std::string& barcode);
// Turns the export-enabled and import-enabled flags of an import/export element on or off (in this
// process only; not kept in the state file).
void SetImportExportEnabled(int changer, unsigned address, bool exportEnabled, bool importEnabled);
// Adds a cartridge (JSON object as in a description's "cartridges" array).
void AddCartridge(const std::string& json);
void SetWriteProtected(const std::string& barcode, bool on);

// Tape contents: a record of data or a filemark.
struct TapeObject {
  bool filemark = false;
  std::string data;
};
std::vector<TapeObject> TapeContents(const std::string& barcode);
void SetTapeContents(const std::string& barcode, const std::vector<TapeObject>& objects);

// Adds a scripted fault (JSON object as in a description's "faults" array).
void AddFault(const std::string& json);

// Effects a fault can have on a question, for tables of tests: the answers a program may ask
// once more about (an aborted command, a hardware error, a time-out) and one it may not.
struct FaultAnswer {
  const char* what;
  const char* effect;  // the fault's effect members, to go inside its JSON object
  bool mayPass;        // an answer a program may ask once more about
  bool requestFails;   // the request fails on its way: no sense data comes back
};
inline constexpr FaultAnswer kFaultAnswers[] = {
    {"aborted command", R"("sense": [11, 71, 0])", true, false},
    {"hardware error", R"("sense": [4, 68, 0])", true, false},
    {"time-out", R"("host_status": 3, "driver_status": 6)", true, true},
    {"illegal request", R"("sense": [5, 36, 0])", false, false},
};
void ClearFaults();
// Makes `node` report the unit attention key/asc/ascq on its next command.
void SetUnitAttention(const std::string& node, std::uint8_t key, std::uint8_t asc, std::uint8_t ascq);

// Runs the virtual clock (or stops it) for its lifetime; the setting before comes back at the
// end, so a test that wants it leaves the clock of the tests after it alone.
class FastTimeScope {
 public:
  explicit FastTimeScope(bool on = true) : before_(FastTime()) { SetFastTime(on); }
  ~FastTimeScope() { SetFastTime(before_); }
  FastTimeScope(const FastTimeScope&) = delete;
  FastTimeScope& operator=(const FastTimeScope&) = delete;

 private:
  bool before_;
};

}  // namespace vtl

// The same entry for code that cannot include this header (returns 0, or -1 with a message on
// standard error). Null selects VTL_CONFIG, or no library.
extern "C" int vtl_reload(const char* description_path);

// For the unit tests' check that every test leaves the library as it found it (state_probe.cpp):
// bit 0 the virtual clock runs, bit 1 a library is loaded. The setter turns the clock on or
// off by bit 0 and, without bit 1, unloads the library.
extern "C" int vtl_test_state(void);
extern "C" void vtl_set_test_state(int state);
