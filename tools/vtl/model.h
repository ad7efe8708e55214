// The model behind both front doors: changers, drives, cartridges and scripted faults.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace Json {
class Value;
}

namespace vtl {

struct CommandRecord;

// One record or filemark on tape. A record that holds only zero bytes keeps no payload.
struct TapeRecord {
  std::uint32_t length = 0;
  bool filemark = false;
  std::string bytes;  // empty for a zero record
  bool operator==(const TapeRecord&) const = default;
};

struct Attribute {
  bool read_only = false;
  std::uint8_t format = 0;  // 0 binary, 1 ASCII, 2 text
  std::string value;
  bool operator==(const Attribute&) const = default;
};

// The address of a cartridge that a changer holds in its transport where no element reports it.
inline constexpr unsigned kHiddenInTransport = 0x10000;

struct Cartridge {
  std::string barcode;
  std::uint8_t medium_type = 1;  // the element's code: 1 data, 2 cleaning, 4 WORM, ...
  std::uint8_t density = 0x5A;
  bool write_protected = false;
  bool has_mam = true;
  std::uint64_t capacity = 256ull << 20;       // bytes of payload before the physical end
  std::uint64_t early_warning = 1ull << 20;   // bytes before the physical end where EOT starts
  std::map<std::uint16_t, Attribute> attributes;
  // Where it is: changer index and element address (or kHiddenInTransport), or a drive index.
  int changer = -1;
  unsigned address = 0;
  int drive = -1;
  int source_changer = -1;
  unsigned source_address = 0;
  // Contents.
  std::vector<TapeRecord> records;
  std::vector<std::uint64_t> filemarks;        // positions of the filemarks, ascending
  std::vector<std::uint64_t> bytes_before;     // payload bytes before each record (prefix sums)
  std::uint64_t content_generation = 0;        // bumped on every change (state sharing)
  std::uint64_t synced_records = 0;            // records known to be in the side file
  std::uint64_t synced_generation = 0;
  bool Hidden() const { return changer >= 0 && address == kHiddenInTransport; }
  bool Cleaning() const { return medium_type == 2; }
  bool Worm() const { return medium_type == 4; }
  // Whether a WORM cartridge takes a write at `position`: at end of data, or over the filemarks
  // that end the data when a filemark stands just before the position.
  bool WormWritableAt(std::uint64_t position) const;
  std::uint64_t UsedBytes(std::uint64_t upto) const;
  void Truncate(std::uint64_t position);
  void Append(TapeRecord record);
  bool operator==(const Cartridge&) const = default;
};

struct Density {
  std::uint8_t code = 0x5A;
  std::string name = "LTO-6";
  std::string description = "LTO-6";
  std::string organization = "LTO-CVE";
  std::uint32_t bits_per_mm = 15142;
  std::uint16_t width = 127;   // tenths of mm
  std::uint16_t tracks = 2176;
  std::uint32_t capacity = 2500000;  // units of 10^6 bytes
  std::uint8_t medium_type = 0x5A;
  bool write_ok = true;
  bool operator==(const Density&) const = default;
};

struct Sense {
  std::uint8_t key = 0, asc = 0, ascq = 0;
  std::vector<std::uint8_t> raw;  // when set, delivered as it stands
  bool filemark = false, eom = false, ili = false;
  bool info_valid = false;
  std::uint32_t info = 0;
  bool sksv = false;
  std::uint16_t progress = 0;
  bool deferred = false;
  bool operator==(const Sense&) const = default;
};

struct Fault {
  std::string node;          // "" = any node
  std::string barcode;       // "" = any; else only calls on a drive that holds this cartridge
  int nonblock = -1;         // open: -1 any, 0 blocking opens only, 1 O_NONBLOCK opens only
  std::string on = "scsi";   // scsi, open, read, write, mtop
  int opcode = -1;           // scsi: the CDB's operation code, -1 any
  int mt_op = -1;            // mtop: the operation, -1 any
  std::uint32_t min_dxfer = 0;  // scsi: only transfers at least this long
  // scsi: only commands whose CDB byte `cdb_index` (-1: any) masked with `cdb_mask` is `cdb_value`.
  int cdb_index = -1;
  std::uint8_t cdb_mask = 0, cdb_value = 0;
  std::uint64_t nth = 1;     // first matching call that fails (1-based)
  std::uint64_t times = 1;   // how many calls fail; 0 = every call from the nth on
  std::uint64_t seen = 0;    // matching calls so far
  // Effect.
  std::optional<Sense> sense;
  int error = 0;             // errno returned by the call
  int status = -1;           // SCSI status without sense (BUSY 8, ...)
  int host_status = 0, driver_status = 0;
  bool after_effect = false;  // scsi with sense: the command takes effect, then reports the sense
  // MOVE MEDIUM with sense: the cartridge leaves its source but stays in the changer's transport.
  bool in_transport = false;
  // Sent to the process as the call begins; the call then goes on as if this fault had not matched.
  int signal = 0;
  // A file: as the call begins, `hold_until`.held is created and the call waits, in real time,
  // until `hold_until` exists; it then goes on as if this fault had not matched. "" none.
  std::string hold_until;
  // read: instead of failing, a read that delivers the stored record at this logical position
  // delivers byte `flip_byte` of it inverted; the record on the tape stays as it was. -1 none.
  std::int64_t flip_record = -1;
  std::uint32_t flip_byte = 0;
  std::string description;   // the JSON as given, for saving
  bool operator==(const Fault&) const = default;
};

enum class NodeKind { kSg, kSt, kNst };

// Reads at end of data a drive counts: the driver answers the first with nothing and the later
// ones with EIO, so the count stops here, and a state file holds no more.
inline constexpr int kEodReadsCounted = 2;

struct Drive {
  std::string vendor = "VIRTUAL", product = "TAPE", revision = "0001", serial;
  // The serial number a changer reports for this drive in its data-transfer element, when it
  // differs from the drive's own.
  bool has_element_serial = false;
  std::string element_serial;
  const std::string& ElementSerial() const { return has_element_serial ? element_serial : serial; }
  int st = -1;   // /dev/stN and /dev/nstN, -1 none (attached to another host)
  int sg = -1;   // its /dev/sgN, -1 none
  std::vector<Density> densities;
  std::uint32_t min_block = 1, max_block = 8u << 20;
  bool auto_load = true;            // a cartridge moved in is loaded at once
  bool require_root_for_drvbuffer = false;
  bool reset_block_size_on_load = false;
  bool reject_vpd80 = false;
  bool reject_mode_page0 = false;
  bool reject_retension = false;    // LOAD UNLOAD with RETEN set: 5/24/00
  // A cartridge held unloaded: TEST UNIT READY answers 2/3A/04 and READ ATTRIBUTE reads its MAM.
  bool unloaded_mam_accessible = false;
  bool descriptor_sense = false;
  std::uint32_t erase_polls = 4;
  std::uint64_t becoming_ready_commands = 0;  // after a load: commands answering 02/04/01
  std::uint64_t becoming_ready_ms = 0;        // after a load: virtual time answering 02/04/01
  std::uint32_t rsoc_erase_timeout = 0;       // recommended ERASE time-out in RSOC, 0 = default
  bool rsoc_no_timeouts = false;
  // State.
  int cartridge = -1;
  bool loaded = false;
  std::uint64_t position = 0;
  std::uint32_t block_size = 0;
  bool writing = false;         // last operation wrote (automatic filemark)
  bool eod_read = false;        // a read met end of data
  int eod_reads = 0;            // reads at end of data since the tape last moved, up to kEodReadsCounted
  bool eot_reported = false;    // the early warning was reported on a write
  std::uint64_t ready_commands_left = 0;
  std::uint64_t ready_at_ms = 0;
  std::uint32_t erase_left = 0;  // polls left of an immediate erase
  std::optional<Sense> pending;  // unit attention or deferred error
  std::optional<Sense> last_sense;
  bool prevent_removal = false;
  int open_count = 0;
  bool operator==(const Drive&) const = default;
};

struct Changer {
  std::string vendor = "VIRTUAL", product = "LIBRARY", revision = "0001", serial;
  int sg = -1;
  unsigned transport_first = 0, transport_count = 1;
  unsigned storage_first = 0x1000, storage_count = 0;
  unsigned ie_first = 0x10, ie_count = 0;
  unsigned drive_first = 0x100;
  std::vector<int> drives;  // drive indices, in element order
  bool barcode_reader = true;
  bool alternate_tags = false;
  bool avoltag_announced_omitted = false;  // drive pages announce AVolTag but omit it
  bool dvcid_supported = true;
  bool reject_page_1f41 = false;
  bool reject_init_without_nobarcode = false;
  bool exchange_supported = true;
  bool unload_requires_eject = false;   // a move out of a drive whose tape is loaded is refused
  bool descriptor_sense = false;
  bool rsoc_lists_start_stop = true;
  bool rsoc_supported = true;
  bool reject_vpd80 = false;
  bool ignores_dvcid = false;             // answers DVCID 1 as if it were 0
  // Descriptors without device identifiers keep a zeroed 4-byte identification header (16 bytes
  // instead of 12 without volume tags).
  bool zeroed_identifier_header = false;
  bool manual_opening_required = false;  // an import/export element is opened by START STOP UNIT
  bool operator_takes_ejected = false;   // the cartridge of an import/export element that opens is taken out
  // Contents: cartridge index per element, -1 empty.
  std::vector<int> transport, storage, ie;
  std::vector<bool> ie_imported;   // placed by the operator
  // Export (0x10) and import (0x20) turned off per import/export element; not kept in the state file.
  std::vector<std::uint8_t> ie_disabled;
  std::optional<Sense> pending;
  std::optional<Sense> last_sense;
  bool prevent_removal = false;
  bool operator==(const Changer&) const = default;
};

struct SgNode {
  int changer = -1;
  int drive = -1;
  int disk = -1;  // plain disk (type 0) entries
  bool operator==(const SgNode&) const = default;
};

struct Library {
  std::string name;
  std::vector<Changer> changers;
  std::vector<Drive> drives;
  std::vector<Cartridge> cartridges;
  std::unordered_map<std::string, int> by_barcode;
  std::map<int, SgNode> sg_nodes;   // by N of /dev/sgN
  std::map<int, int> st_nodes;      // N of /dev/stN -> drive
  std::vector<std::string> disks;   // product names of plain disks
  std::vector<int> disk_types;      // their peripheral device types (0 unless described)
  std::vector<Fault> faults;
  std::uint64_t generation = 0;
  std::uint64_t element_changes = 0;  // bumped whenever an element's cartridge changes
  // Member by member (the state file's change check).
  bool operator==(const Library&) const = default;

  int FindCartridge(const std::string& barcode) const;
  void PlaceInElement(int cart, int changer, unsigned address);
  void TakeOut(int cart);  // from wherever it is
  // A cartridge a move left in the transport of `changer`: in its first empty transport element,
  // or, without one, held where no element reports it.
  void LeaveInTransport(int cart, int changer);
  int* Element(int changer, unsigned address, int* type);  // nullptr when no such element
};

// Loading and saving descriptions.
Library ParseLibrary(const std::string& text, const std::string& name);
Library ParseLibraryValue(const Json::Value& root, const std::string& name);
Json::Value ParseJsonText(const std::string& text, const std::string& name);
std::string SerializeLibrary(const Library& library);
// The objects a partial description holds, by index; the others are left out (faults: all or none;
// cartridges: none when empty).
struct LibraryParts {
  std::vector<bool> drives, changers, cartridges;
  bool faults = false;
};
// The description of the library as SerializeLibrary writes it; with `only`, just those objects.
Json::Value LibraryValue(const Library& library, const LibraryParts* only);
// The "state" member of a drive's description: what operations change.
Json::Value DriveStateValue(const Drive& drive);
// The members of that "state", each with its name and the largest value a description may give
// it: the parser, the JSON value, the text of a change and the comparison of the state file all
// walk this one list.
template <typename F>
void ForEachDriveStateMember(F&& f) {
  f("position", &Drive::position, UINT64_MAX);
  f("block_size", &Drive::block_size, 0xFFFFFFu);
  f("writing", &Drive::writing, 1u);
  f("eod_read", &Drive::eod_read, 1u);
  f("eod_reads", &Drive::eod_reads, kEodReadsCounted);
  f("eot_reported", &Drive::eot_reported, 1u);
  f("ready_commands_left", &Drive::ready_commands_left, UINT64_MAX);
  f("ready_at_ms", &Drive::ready_at_ms, UINT64_MAX);
  f("erase_left", &Drive::erase_left, UINT32_MAX);
  f("prevent_removal", &Drive::prevent_removal, 1u);
  f("pending", &Drive::pending, 0u);
}

// Time: virtual when fast time is on.
std::uint64_t NowMs();
// Lets `ms` pass: advances the virtual clock when fast time is on, else sleeps.
void PassMs(std::uint64_t ms);

// One SCSI command on a device; fills data (up to dxfer) and returns status and sense.
struct ScsiReply {
  int error = 0;               // nonzero: SG_IO itself fails with this errno
  std::uint8_t status = 0;
  std::uint8_t host_status = 0, driver_status = 0;
  std::vector<std::uint8_t> sense;
  std::uint32_t written = 0;   // data-in bytes written
  std::uint32_t data_out_used = 0;
};

class Model {
 public:
  Library lib;
  std::vector<CommandRecord>* log = nullptr;
  // Called before a fault sends a signal or holds the call, either of which may end the process:
  // keeps what the call has changed so far (the counts of its faults).
  void (*before_signal)() = nullptr;

  ScsiReply Execute(NodeKind kind, int number, const std::uint8_t* cdb, unsigned cdb_len, std::uint8_t* data,
                    std::uint32_t dxfer_len, bool data_out, std::uint32_t timeout_ms);
  // Tape driver. Each returns >= 0 or -errno.
  long TapeOpen(int drive, int flags);
  void TapeRelease(int drive, bool rewinding, bool wrote_in_handle);
  long TapeRead(int drive, const std::string& node, void* buf, std::size_t size);
  long TapeWrite(int drive, const std::string& node, bool writable, const void* buf, std::size_t size);
  long TapeOp(int drive, const std::string& node, short op, int count, bool writable);
  long TapeGet(int drive, void* mtget);
  long TapePos(int drive, long* position);
  // The first scripted fault that fires for a call on `node` (behind it `drive`, -1 none); every
  // fault the call matches counts it. Faults that send a signal send it here, and faults that
  // hold the call hold it here (after the signals); neither is ever the one returned. `code`: the CDB's operation code, the MTIOCTOP operation, or the flags of an open.
  const Fault* CheckFault(const std::string& node, const char* on, int code, std::uint32_t dxfer = 0, int drive = -1,
                          const std::uint8_t* cdb = nullptr, std::size_t cdb_length = 0);
  // A read fault that corrupts the stored record at `position` as it is delivered.
  const Fault* CheckFlip(const std::string& node, int drive, std::uint64_t position);
  void FlipDelivered(const std::string& node, int drive, std::uint64_t position, char* data, std::uint64_t length);
  // Changer moves (also used by the API).
  bool LoadIntoDrive(int drive, int cart);
  void SetLoaded(Drive& d);
  // A LOAD that returns when the drive is ready: false when that takes longer than `timeout_ms`
  // (0 = no limit), which then has passed.
  bool LoadAndWait(Drive& d, std::uint32_t timeout_ms);
};

// Sense helpers.
Sense MakeSense(std::uint8_t key, std::uint8_t asc, std::uint8_t ascq);
std::vector<std::uint8_t> EncodeSense(const Sense& s, bool descriptor);

}  // namespace vtl
