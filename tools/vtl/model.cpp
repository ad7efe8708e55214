// The model's library bookkeeping, sense data and SCSI command set (SPC, SMC, SSC).
#include "tools/vtl/model.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>

#include "tools/vtl/vtl.h"

namespace vtl {

// ---- cartridges and elements ----------------------------------------------------------------

std::uint64_t Cartridge::UsedBytes(std::uint64_t upto) const {
  // bytes_before[i] holds the bytes in the records before i. At or past the end, the total is the
  // last offset plus the last length. With record lengths 100, 0 (a filemark) and 50, bytes_before
  // is {0, 100, 100}, so UsedBytes(1) is 100 and UsedBytes(5) is 150.
  if (upto >= records.size())
    return records.empty() ? 0 : bytes_before.back() + records.back().length;
  return bytes_before[upto];
}

void Cartridge::Truncate(std::uint64_t position) {
  // Truncating at or past the end changes nothing, not even content_generation.
  if (position >= records.size()) return;
  records.resize(position);
  bytes_before.resize(position);
  while (!filemarks.empty() && filemarks.back() >= position) filemarks.pop_back();
  // When the cut reaches into the synced records, the synced count shrinks to position and
  // synced_generation becomes 0.
  if (synced_records > position) synced_records = position, synced_generation = 0;
  ++content_generation;
}

namespace {

// Whether a non-empty payload holds only zero bytes: the first byte is zero and every byte
// equals the one after it (one memcmp instead of a loop over the bytes).
bool AllZero(const std::string& bytes) {
  // The two ranges overlap by one byte, so equality means each byte equals the next. A one-byte
  // payload compares zero bytes, and an empty payload is never counted as zero.
  return !bytes.empty() && bytes[0] == 0 && std::memcmp(bytes.data(), bytes.data() + 1, bytes.size() - 1) == 0;
}

}  // namespace

void Cartridge::Append(TapeRecord record) {
  // The offset is computed before the push, so it is the size of all earlier records.
  bytes_before.push_back(UsedBytes(records.size()));
  if (record.filemark) {
    record.length = 0;
    record.bytes.clear();
    // The filemark's own index is pushed, and appends only happen at the end, which keeps
    // filemarks ascending for Truncate and WormWritableAt.
    filemarks.push_back(records.size());
  } else if (AllZero(record.bytes)) {
    // The record keeps its length; readers fill such a record with zeros, as ScsiRead does with
    // memset.
    std::string().swap(record.bytes);  // zero records keep no payload, nor its memory
  }
  records.push_back(std::move(record));
  ++content_generation;
}

bool Cartridge::WormWritableAt(std::uint64_t position) const {
  // A WORM cartridge may be written at the end of data. Inside the data it may be written only
  // right after a filemark, and only when every record from position on is a filemark. With [data,
  // FM, FM], position 2 is writable (one filemark from 2 on, 3 - 2 = 1 record), while position 1
  // is not.
  if (position >= records.size()) return true;
  if (position == 0 || !records[position - 1].filemark) return false;
  const auto from = std::lower_bound(filemarks.begin(), filemarks.end(), position);
  return static_cast<std::uint64_t>(filemarks.end() - from) == records.size() - position;
}

// Returns the cartridge index for a barcode, or -1 when no cartridge has it.
int Library::FindCartridge(const std::string& barcode) const {
  auto it = by_barcode.find(barcode);
  return it == by_barcode.end() ? -1 : it->second;
}

// Maps a changer's element address to its cell and sets *type: 1 transport, 2 storage, 3
// import/export, 4 drive. With storage_first 1000 and storage_count 50, address 1003 gives
// storage[3]. For a drive the cell is the drive's cartridge field, so the drive and the element
// share one value.
int* Library::Element(int changer, unsigned address, int* type) {
  // A bad changer index or an address outside every range gives null, with *type untouched.
  if (changer < 0 || changer >= static_cast<int>(changers.size())) return nullptr;
  Changer& c = changers[changer];
  auto in = [&](unsigned first, std::size_t count) { return address >= first && address < first + count; };
  if (in(c.transport_first, c.transport_count)) return *type = 1, &c.transport[address - c.transport_first];
  if (in(c.storage_first, c.storage_count)) return *type = 2, &c.storage[address - c.storage_first];
  if (in(c.ie_first, c.ie_count)) return *type = 3, &c.ie[address - c.ie_first];
  if (in(c.drive_first, c.drives.size())) return *type = 4, &drives[c.drives[address - c.drive_first]].cartridge;
  return nullptr;
}

// Detaches a cartridge from the drive or changer element that holds it and counts an element
// change. A drive that loses its cartridge becomes unloaded at position 0, with any erase stopped.
void Library::TakeOut(int cart) {
  ++element_changes;
  Cartridge& c = cartridges[cart];
  if (c.drive >= 0) {
    Drive& d = drives[c.drive];
    d.cartridge = -1;
    d.loaded = false;
    d.position = 0;
    d.writing = false;
    d.erase_left = 0;
    c.drive = -1;
  } else if (c.changer >= 0) {
    int type = 0;
    // An address that maps to no cell, such as the hidden transport address, leaves no cell to
    // clear.
    if (int* cell = Element(c.changer, c.address, &type)) {
      *cell = -1;
      // Whether an operator placed it goes with the cartridge: an empty element was placed by nobody.
      Changer& ch = changers[c.changer];
      if (type == 3) ch.ie_imported[c.address - ch.ie_first] = false;
    }
    c.changer = -1;
  }
}

// Moves a cartridge into an element. An invalid address does nothing. TakeOut runs first, so the
// cartridge is never in two cells at once.
void Library::PlaceInElement(int cart, int changer, unsigned address) {
  int type = 0;
  int* cell = Element(changer, address, &type);
  if (!cell) return;
  TakeOut(cart);
  *cell = cart;
  ++element_changes;
  Cartridge& c = cartridges[cart];
  if (type == 4) {
    // A cartridge in a drive records only the drive index; TakeOut has already reset its changer
    // to -1.
    c.drive = changers[changer].drives[address - changers[changer].drive_first];
  } else {
    c.changer = changer;
    c.address = address;
  }
}

// Puts the cartridge into the first empty transport element. When every transport element is full,
// it stays with the changer at kHiddenInTransport and is in no cell.
void Library::LeaveInTransport(int cart, int changer) {
  TakeOut(cart);
  const Changer& c = changers[changer];
  for (unsigned e = 0; e < c.transport_count; ++e) {
    if (c.transport[e] < 0) {
      PlaceInElement(cart, changer, c.transport_first + e);
      return;
    }
  }
  cartridges[cart].changer = changer;
  cartridges[cart].address = kHiddenInTransport;
}

// ---- sense data -----------------------------------------------------------------------------

Sense MakeSense(std::uint8_t key, std::uint8_t asc, std::uint8_t ascq) {
  Sense s;
  s.key = key;
  s.asc = asc;
  s.ascq = ascq;
  return s;
}

// Non-empty raw bytes are returned as they are. Otherwise the sense is built in fixed format (18
// bytes) or in descriptor format (an 8-byte header plus the descriptors that apply).
std::vector<std::uint8_t> EncodeSense(const Sense& s, bool descriptor) {
  if (!s.raw.empty()) return s.raw;
  std::vector<std::uint8_t> b;
  if (!descriptor) {
    b.assign(18, 0);
    // The response code is 0x70 for current sense and 0x71 for deferred sense, with bit 7 set when
    // the information field is valid.
    b[0] = static_cast<std::uint8_t>((s.deferred ? 0x71 : 0x70) | (s.info_valid ? 0x80 : 0));
    // Byte 2 carries the key together with the filemark (0x80), EOM (0x40) and ILI (0x20) flags.
    b[2] = static_cast<std::uint8_t>(s.key | (s.filemark ? 0x80 : 0) | (s.eom ? 0x40 : 0) | (s.ili ? 0x20 : 0));
    // The information field is big-endian in bytes 3 to 6, so info 5 gives 00 00 00 05. Byte 7
    // gives an additional length of 10.
    b[3] = static_cast<std::uint8_t>(s.info >> 24);
    b[4] = static_cast<std::uint8_t>(s.info >> 16);
    b[5] = static_cast<std::uint8_t>(s.info >> 8);
    b[6] = static_cast<std::uint8_t>(s.info);
    b[7] = 10;
    b[12] = s.asc;
    b[13] = s.ascq;
    // The progress value sits behind the valid bit in bytes 15 to 17: progress 32768 gives 80 80
    // 00.
    if (s.sksv) {
      b[15] = 0x80;
      b[16] = static_cast<std::uint8_t>(s.progress >> 8);
      b[17] = static_cast<std::uint8_t>(s.progress);
    }
    return b;
  }
  b.assign(8, 0);
  // Descriptor format uses 0x72 for current sense and 0x73 for deferred sense, with key, asc and
  // ascq in bytes 1 to 3.
  b[0] = s.deferred ? 0x73 : 0x72;
  b[1] = s.key;
  b[2] = s.asc;
  b[3] = s.ascq;
  if (s.info_valid) {
    // An information descriptor of 12 bytes: type 0, length 0x0A, the valid bit, and the 4-byte
    // info in the last bytes of its 8-byte field.
    std::uint8_t d[12] = {0x00, 0x0A, 0x80};
    for (int i = 0; i < 4; ++i) d[8 + i] = static_cast<std::uint8_t>(s.info >> (24 - 8 * i));
    b.insert(b.end(), d, d + 12);
  }
  if (s.sksv) {
    // This descriptor carries the progress value with its valid bit.
    std::uint8_t d[8] = {0x02, 0x06, 0, 0, 0x80, static_cast<std::uint8_t>(s.progress >> 8),
                         static_cast<std::uint8_t>(s.progress), 0};
    b.insert(b.end(), d, d + 8);
  }
  if (s.filemark || s.eom || s.ili) {
    // The filemark, EOM and ILI bits travel in this 4-byte descriptor in descriptor format.
    std::uint8_t d[4] = {0x04, 0x02, 0,
                         static_cast<std::uint8_t>((s.filemark ? 0x80 : 0) | (s.eom ? 0x40 : 0) | (s.ili ? 0x20 : 0))};
    b.insert(b.end(), d, d + 4);
  }
  // The additional length counts everything after byte 7, so a sense with only an information
  // descriptor gives 12.
  b[7] = static_cast<std::uint8_t>(b.size() - 8);
  return b;
}

namespace {

// The Put helpers write big-endian values at a fixed offset into a vector that must already be
// large enough.
void Put16(std::vector<std::uint8_t>& v, std::size_t at, std::uint32_t x) {
  v[at] = static_cast<std::uint8_t>(x >> 8);
  v[at + 1] = static_cast<std::uint8_t>(x);
}
void Put24(std::vector<std::uint8_t>& v, std::size_t at, std::uint32_t x) {
  v[at] = static_cast<std::uint8_t>(x >> 16);
  Put16(v, at + 1, x);
}
void Put32(std::vector<std::uint8_t>& v, std::size_t at, std::uint32_t x) {
  Put16(v, at, x >> 16);
  Put16(v, at + 2, x & 0xFFFF);
}
void PutText(std::vector<std::uint8_t>& v, std::size_t at, const std::string& s, std::size_t n) {
  // Copies at most n characters and pads the rest of the field with spaces.
  for (std::size_t i = 0; i < n; ++i) v[at + i] = i < s.size() ? static_cast<std::uint8_t>(s[i]) : ' ';
}
std::uint32_t Get16(const std::uint8_t* p) { return (p[0] << 8) | p[1]; }
std::uint32_t Get24(const std::uint8_t* p) { return (p[0] << 16) | Get16(p + 1); }
std::uint32_t Get32(const std::uint8_t* p) { return (static_cast<std::uint32_t>(p[0]) << 24) | Get24(p + 1); }

// The allocation length field of a data-in command (no limit for commands without one).
std::size_t AllocationLength(const std::uint8_t* cdb, unsigned len) {
  // The offset and width of the field depend on the opcode. A CDB too short for the form its
  // opcode needs gives 0, so no data is copied. Opcodes not listed here give no limit.
  switch (cdb[0]) {
    case 0x03: case 0x1A: return cdb[4];
    case 0x12: return Get16(cdb + 3);
    case 0x5A: case 0x44: return len >= 10 ? Get16(cdb + 7) : 0;
    case 0xB8: return len >= 12 ? Get24(cdb + 7) : 0;
    case 0x8C: return len >= 16 ? Get32(cdb + 10) : 0;
    case 0xA3: return len >= 12 ? Get32(cdb + 6) : 0;
    default: return SIZE_MAX;
  }
}

// One row of the supported-commands report. service_action is -1 for commands without one, and the
// two timeouts are in seconds.
struct OpInfo {
  std::uint8_t opcode;
  int service_action;  // -1 none
  std::uint8_t cdb_len;
  std::uint32_t nominal_s, recommended_s;
};

// The rows give the opcode, service action, CDB length, nominal timeout and recommended timeout.
const OpInfo kDriveOps[] = {
    {0x00, -1, 6, 1, 60},      {0x01, -1, 6, 60, 600},     {0x03, -1, 6, 1, 60},     {0x04, -1, 6, 60, 1800},
    {0x05, -1, 6, 1, 60},      {0x08, -1, 6, 10, 600},     {0x0A, -1, 6, 10, 600},   {0x10, -1, 6, 10, 600},
    {0x11, -1, 6, 60, 1800},   {0x12, -1, 6, 1, 60},       {0x15, -1, 6, 1, 60},     {0x19, -1, 6, 60, 14400},
    {0x1A, -1, 6, 1, 60},      {0x1B, -1, 6, 60, 600},     {0x1E, -1, 6, 1, 60},     {0x2B, -1, 10, 60, 1800},
    {0x34, -1, 10, 1, 60},     {0x44, -1, 10, 1, 60},      {0x5A, -1, 10, 1, 60},    {0x8C, -1, 16, 1, 60},
    {0xA3, 0x0C, 12, 1, 60},
};
// The changer's rows; the row for 0xA6 is removed when the changer does not support exchange.
const OpInfo kChangerOps[] = {
    {0x00, -1, 6, 1, 60},   {0x03, -1, 6, 1, 60},     {0x07, -1, 6, 60, 3600}, {0x12, -1, 6, 1, 60},
    {0x1A, -1, 6, 1, 60},   {0x1B, -1, 6, 30, 300},   {0x1E, -1, 6, 1, 60},    {0x37, -1, 10, 60, 3600},
    {0x5A, -1, 10, 1, 60},  {0xA3, 0x0C, 12, 1, 60},  {0xA5, -1, 12, 60, 600}, {0xA6, -1, 12, 60, 600},
    {0xB8, -1, 12, 10, 600},
};

// The outcome of one command: its data-in bytes, an optional sense, and the status used when there
// is no sense.
struct Reply {
  std::vector<std::uint8_t> data;
  std::optional<Sense> sense;
  std::uint8_t status = 0;
};

// Check builds a reply with status 2 and a sense made from key, asc and ascq; CheckSense does the
// same with a prepared sense.
Reply Check(std::uint8_t key, std::uint8_t asc, std::uint8_t ascq) {
  Reply r;
  r.sense = MakeSense(key, asc, ascq);
  r.status = 2;
  return r;
}
Reply CheckSense(const Sense& s) {
  Reply r;
  r.sense = s;
  r.status = 2;
  return r;
}

// Shared replies, returned by copy, for the invalid-opcode, invalid-field and WORM overwrite
// cases.
const Reply kInvalidOpcode = Check(5, 0x20, 0);
const Reply kInvalidField = Check(5, 0x24, 0);
const Reply kWormOverwrite = Check(7, 0x30, 0x0C);  // WORM MEDIUM - OVERWRITE ATTEMPTED

// Builds a standard inquiry of 96 bytes with additional length 91. Text fields are padded with
// spaces, and the version descriptors fill bytes 58 to 63.
std::vector<std::uint8_t> StandardInquiry(std::uint8_t pdt, bool removable, const std::string& vendor,
                                          const std::string& product, const std::string& revision,
                                          std::uint16_t command_set) {
  std::vector<std::uint8_t> v(96, 0);
  v[0] = pdt;
  v[1] = removable ? 0x80 : 0;
  v[2] = 0x06;
  v[3] = 0x12;
  v[4] = 96 - 5;
  PutText(v, 8, vendor, 8);
  PutText(v, 16, product, 16);
  PutText(v, 32, revision, 4);
  Put16(v, 58, 0x00A0);  // SAM-5
  Put16(v, 60, 0x0460);  // SPC-4
  Put16(v, 62, command_set);
  return v;
}

// Wraps a VPD body in a 4-byte header whose page length is the body size; a body of three page
// codes gives length 3.
std::vector<std::uint8_t> VpdPage(std::uint8_t pdt, std::uint8_t page, const std::vector<std::uint8_t>& body) {
  std::vector<std::uint8_t> v(4 + body.size(), 0);
  v[0] = pdt;
  v[1] = page;
  Put16(v, 2, static_cast<std::uint32_t>(body.size()));
  std::copy(body.begin(), body.end(), v.begin() + 4);
  return v;
}

// A set CmdDt bit is refused. With EVPD clear, the page code must be 0 and the standard data is
// returned; with EVPD set, only pages 0x00, 0x80 and 0x83 are served.
Reply Inquiry(const std::uint8_t* cdb, std::uint8_t pdt, bool removable, const std::string& vendor,
              const std::string& product, const std::string& revision, const std::string& serial,
              std::uint16_t command_set, bool reject_vpd80) {
  Reply r;
  if (cdb[1] & 0x02) return kInvalidField;  // CmdDt
  if (!(cdb[1] & 0x01)) {
    if (cdb[2] != 0) return kInvalidField;
    r.data = StandardInquiry(pdt, removable, vendor, product, revision, command_set);
    return r;
  }
  switch (cdb[2]) {
    case 0x00: {
      std::vector<std::uint8_t> pages = {0x00, 0x80, 0x83};
      // With reject_vpd80, page 0x80 is both left out of the list and refused when asked for, so
      // the two answers agree.
      if (reject_vpd80) pages = {0x00, 0x83};
      r.data = VpdPage(pdt, 0x00, pages);
      return r;
    }
    case 0x80: {
      if (reject_vpd80) return kInvalidField;
      r.data = VpdPage(pdt, 0x80, std::vector<std::uint8_t>(serial.begin(), serial.end()));
      return r;
    }
    case 0x83: {
      // The 0x83 body holds one designator: a 4-byte header, an 8-byte vendor, a 16-byte product
      // and then the serial. Byte 3 is 24 plus the serial length, so a 6-character serial gives
      // 30.
      std::vector<std::uint8_t> id(4 + 24, 0);
      id[0] = 0x02;
      id[1] = 0x01;
      PutText(id, 4, vendor, 8);
      PutText(id, 12, product, 16);
      id.insert(id.end(), serial.begin(), serial.end());
      id[3] = static_cast<std::uint8_t>(id.size() - 4);
      r.data = VpdPage(pdt, 0x83, id);
      return r;
    }
    default:
      return kInvalidField;
  }
}

// Options 0 lists every command. Options 1 to 3 describe one command with its usage map. With RCTD
// set and timeouts allowed, each entry gains a 12-byte timeout descriptor.
Reply SupportedOperationCodes(const std::uint8_t* cdb, const OpInfo* ops, std::size_t n, bool timeouts,
                              std::uint32_t erase_timeout, bool list_start_stop) {
  const bool rctd = cdb[2] & 0x80;
  const int options = cdb[2] & 0x07;
  const std::uint8_t want_op = cdb[3];
  const std::uint16_t want_sa = static_cast<std::uint16_t>(Get16(cdb + 4));
  auto recommended = [&](const OpInfo& op) {
    // A non-zero erase_timeout replaces the recommended timeout of opcode 0x19 only.
    return op.opcode == 0x19 && erase_timeout ? erase_timeout : op.recommended_s;
  };
  auto timeout_descriptor = [&](std::vector<std::uint8_t>& v, const OpInfo& op) {
    std::size_t at = v.size();
    v.resize(at + 12, 0);
    Put16(v, at, 0x0A);
    Put32(v, at + 4, op.nominal_s);
    Put32(v, at + 8, recommended(op));
  };
  Reply r;
  const bool with_timeouts = rctd && timeouts;
  if (options == 0) {
    r.data.assign(4, 0);
    for (std::size_t i = 0; i < n; ++i) {
      // With list_start_stop false, opcode 0x1B is hidden from both the list and the
      // single-command form.
      if (ops[i].opcode == 0x1B && !list_start_stop) continue;
      std::size_t at = r.data.size();
      r.data.resize(at + 8, 0);
      r.data[at] = ops[i].opcode;
      if (ops[i].service_action >= 0) {
        Put16(r.data, at + 2, static_cast<std::uint32_t>(ops[i].service_action));
        // In byte 5, bit 0 marks a service action and bit 1 marks an attached timeout descriptor.
        r.data[at + 5] = 0x01;
      }
      if (with_timeouts) r.data[at + 5] |= 0x02;
      Put16(r.data, at + 6, ops[i].cdb_len);
      if (with_timeouts) timeout_descriptor(r.data, ops[i]);
    }
    // The list length excludes its own 4 bytes: three commands give 24, or 60 with timeouts.
    Put32(r.data, 0, static_cast<std::uint32_t>(r.data.size() - 4));
    return r;
  }
  if (options > 3) return kInvalidField;
  const OpInfo* found = nullptr;
  for (std::size_t i = 0; i < n; ++i) {
    if (ops[i].opcode != want_op) continue;
    if (ops[i].opcode == 0x1B && !list_start_stop) continue;
    // Options 1 on a command with a service action, or 2 on one without, is an invalid field;
    // options 3 accepts either. A mismatched service action only skips the row, and the last
    // matching row is used.
    if (options == 1 && ops[i].service_action >= 0) return kInvalidField;
    if (options == 2 && ops[i].service_action < 0) return kInvalidField;
    if ((options == 2 || (options == 3 && ops[i].service_action >= 0)) && ops[i].service_action != want_sa) continue;
    found = &ops[i];
  }
  r.data.assign(4, 0);
  if (!found) {
    // A support value of 1 means the command is not supported, and the reply is the bare 4-byte
    // header.
    r.data[1] = 0x01;  // not supported
    return r;
  }
  r.data[1] = static_cast<std::uint8_t>(0x03 | (with_timeouts ? 0x80 : 0));
  Put16(r.data, 2, found->cdb_len);
  std::size_t at = r.data.size();
  // The usage map is 0xFF for every CDB byte, except the opcode, 0x1F in byte 1 when there is a
  // service action, and 0x07 in the last byte.
  r.data.resize(at + found->cdb_len, 0xFF);
  r.data[at] = found->opcode;
  if (found->service_action >= 0) r.data[at + 1] = 0x1F;
  r.data[at + found->cdb_len - 1] = 0x07;
  if (with_timeouts) timeout_descriptor(r.data, *found);
  return r;
}

// MODE SENSE reply from a header (6 or 10 byte form), block descriptor and pages.
Reply ModeReply(bool ten, std::uint8_t medium_type, std::uint8_t device_specific,
                const std::vector<std::uint8_t>& block_descriptor, const std::vector<std::uint8_t>& pages) {
  // The mode data length excludes itself: the 6-byte form stores the total minus 1 and the 10-byte
  // form the total minus 2. An 8-byte block descriptor with a 16-byte page in the 6-byte form
  // totals 28 bytes and stores 27.
  Reply r;
  const std::size_t header = ten ? 8 : 4;
  r.data.assign(header, 0);
  r.data.insert(r.data.end(), block_descriptor.begin(), block_descriptor.end());
  r.data.insert(r.data.end(), pages.begin(), pages.end());
  if (ten) {
    Put16(r.data, 0, static_cast<std::uint32_t>(r.data.size() - 2));
    r.data[2] = medium_type;
    r.data[3] = device_specific;
    Put16(r.data, 6, static_cast<std::uint32_t>(block_descriptor.size()));
  } else {
    r.data[0] = static_cast<std::uint8_t>(r.data.size() - 1);
    r.data[1] = medium_type;
    r.data[2] = device_specific;
    r.data[3] = static_cast<std::uint8_t>(block_descriptor.size());
  }
  return r;
}

}  // namespace

// ---- faults ---------------------------------------------------------------------------------

namespace {

// Whether a fault concerns a call on `node`, behind which is `drive` (-1 none).
bool Concerns(const Library& lib, const Fault& f, const std::string& node, int drive) {
  // An empty node or barcode matches anything. A barcode filter needs a drive whose current
  // cartridge has that barcode, so calls on a changer never match it.
  if (!f.node.empty() && f.node != node) return false;
  if (f.barcode.empty()) return true;
  const int cart = drive >= 0 ? lib.drives[drive].cartridge : -1;
  return cart >= 0 && lib.cartridges[cart].barcode == f.barcode;
}

// Counts one matching call; whether the fault fires on it.
bool Fires(Fault& f) {
  // Every matching call is counted. The fault fires from the nth call for `times` calls, or for
  // every call from the nth on when times is 0: nth 3 with times 2 fires on calls 3 and 4.
  ++f.seen;
  return f.seen >= f.nth && (f.times == 0 || f.seen < f.nth + f.times);
}

// Creates `file`.held, then waits until `file` exists, polling every millisecond. The system
// calls are made directly, so the wait is in real time whatever the virtual clock, and a signal
// that interrupts a sleep runs its handler and the wait goes on. A marker that cannot be created
// ends the process (status 2), as whoever waits for it would wait in vain.
void HoldUntil(const std::string& file) {
  const std::string marker = file + ".held";
  const long fd = syscall(SYS_openat, AT_FDCWD, marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::fprintf(stderr, "vtl: %s cannot be created: %s\n", marker.c_str(), std::strerror(errno));
    _exit(2);
  }
  syscall(SYS_close, fd);
  struct stat st {};
  const timespec pause{0, 1000000};
  while (syscall(SYS_newfstatat, AT_FDCWD, file.c_str(), &st, 0) != 0) syscall(SYS_nanosleep, &pause, nullptr);
}

}  // namespace

// Every fault for `on` is checked and counted, even after one has fired. Flip faults are left to
// CheckFlip. Signal and hold faults act only as side effects; the first other fault that fires is
// returned.
const Fault* Model::CheckFault(const std::string& node, const char* on, int code, std::uint32_t dxfer, int drive,
                               const std::uint8_t* cdb, std::size_t cdb_length) {
  std::size_t fired = lib.faults.size();
  std::vector<int> signals;
  std::vector<std::string> holds;
  for (std::size_t i = 0; i < lib.faults.size(); ++i) {
    Fault& f = lib.faults[i];
    if (f.on != on || f.flip_record >= 0) continue;
    if (!Concerns(lib, f, node, drive)) continue;
    // The code is the opcode for "scsi", the tape op for "mtop" and the open flags for "open"; a
    // negative filter value accepts any code.
    if (f.on == std::string("scsi") && f.opcode >= 0 && f.opcode != code) continue;
    if (f.on == std::string("mtop") && f.mt_op >= 0 && f.mt_op != code) continue;
    if (f.on == std::string("open") && f.nonblock >= 0 && f.nonblock != ((code & O_NONBLOCK) ? 1 : 0)) continue;
    if (dxfer < f.min_dxfer) continue;
    // A CDB filter needs its index inside the CDB and the masked byte equal to cdb_value; a
    // shorter CDB never matches.
    if (f.cdb_index >= 0 && (static_cast<std::size_t>(f.cdb_index) >= cdb_length ||
                             (cdb[f.cdb_index] & f.cdb_mask) != f.cdb_value))
      continue;
    if (!Fires(f)) continue;
    if (f.signal) signals.push_back(f.signal);
    else if (!f.hold_until.empty()) holds.push_back(f.hold_until);
    else if (fired == lib.faults.size()) fired = i;
  }
  // before_signal runs once before the signals are raised on this process in order, and then each
  // hold is waited out in order.
  if (!signals.empty() || !holds.empty()) {
    if (before_signal) before_signal();
    for (int s : signals) kill(getpid(), s);
    for (const std::string& file : holds) HoldUntil(file);
  }
  // (A handler may have changed the list.)
  return fired < lib.faults.size() ? &lib.faults[fired] : nullptr;
}

// Only faults whose flip_record equals `position` are checked. Each match is counted, and the
// first one that fires is returned.
const Fault* Model::CheckFlip(const std::string& node, int drive, std::uint64_t position) {
  const Fault* fired = nullptr;
  for (auto& f : lib.faults) {
    if (f.flip_record < 0 || static_cast<std::uint64_t>(f.flip_record) != position) continue;
    if (!Concerns(lib, f, node, drive)) continue;
    if (Fires(f) && !fired) fired = &f;
  }
  return fired;
}

// ---- SCSI -----------------------------------------------------------------------------------

namespace {

struct Ctx {
  Model& m;
  Library& lib;
  const std::uint8_t* cdb;
  const std::uint8_t* out;  // data-out
  std::uint32_t out_len;
};

// The order of the checks decides what is reported: no cartridge or not loaded first, then a
// running erase, then the command countdown, then the ready time, and last a cleaning cartridge.
std::optional<Reply> DriveNotReady(Model& m, Drive& d, bool consume) {
  if (d.cartridge < 0 || !d.loaded) return Check(2, 0x3A, 0);
  if (d.erase_left) return Check(2, 0x04, 0x07);
  if (d.ready_commands_left) {
    // With becoming_ready_commands 2, the first two commands that consume fail with 0x04/0x01 and
    // the third passes this check.
    if (consume) --d.ready_commands_left;
    return Check(2, 0x04, 0x01);
  }
  if (d.ready_at_ms && NowMs() < d.ready_at_ms) return Check(2, 0x04, 0x01);
  if (m.lib.cartridges[d.cartridge].Cleaning()) return Check(2, 0x30, 0x03);
  return std::nullopt;
}

// With bit 0 set, only the loaded cartridge's density is listed, and an unloaded drive fails. Bit
// 1 switches to 56-byte medium-type descriptors instead of 52-byte density descriptors.
Reply DensitySupport(Drive& d, Library& lib, const std::uint8_t* cdb) {
  const bool media = cdb[1] & 0x01;
  const bool medium_type = cdb[1] & 0x02;
  std::vector<const Density*> list;
  const Cartridge* cart = d.cartridge >= 0 ? &lib.cartridges[d.cartridge] : nullptr;
  if (media) {
    if (!cart || !d.loaded) return Check(2, 0x3A, 0);
    for (const auto& den : d.densities)
      if (den.code == cart->density) list.push_back(&den);
  } else {
    for (const auto& den : d.densities) list.push_back(&den);
  }
  Reply r;
  r.data.assign(4, 0);
  for (const Density* den : list) {
    std::size_t at = r.data.size();
    if (medium_type) {
      r.data.resize(at + 56, 0);
      r.data[at] = den->medium_type;
      Put16(r.data, at + 2, 52);
      r.data[at + 4] = 1;
      r.data[at + 5] = den->code;
      Put16(r.data, at + 14, den->width);
      Put16(r.data, at + 16, 960);
      PutText(r.data, at + 20, den->organization, 8);
      PutText(r.data, at + 28, den->name, 8);
      PutText(r.data, at + 36, den->description, 20);
    } else {
      r.data.resize(at + 52, 0);
      r.data[at] = den->code;
      r.data[at + 1] = den->code;
      // The write-ok bit needs a writable density; when the listing is restricted to the medium,
      // that density must also match the cartridge.
      bool wrtok = den->write_ok && (!cart || !media || den->code == cart->density);
      // The last listed descriptor also gets bit 5 of byte 2.
      r.data[at + 2] = static_cast<std::uint8_t>((wrtok ? 0x80 : 0) | (den == list.back() ? 0x20 : 0));
      Put16(r.data, at + 3, 52 - 5);
      Put24(r.data, at + 5, den->bits_per_mm);
      Put16(r.data, at + 8, den->width);
      Put16(r.data, at + 10, den->tracks);
      // The loaded medium's report gives what the cartridge holds, not the density's nominal size.
      const std::uint64_t capacity = media ? cart->capacity / 1000000 : den->capacity;
      Put32(r.data, at + 12, static_cast<std::uint32_t>(std::min<std::uint64_t>(capacity, UINT32_MAX)));
      PutText(r.data, at + 16, den->organization, 8);
      PutText(r.data, at + 24, den->name, 8);
      PutText(r.data, at + 32, den->description, 20);
    }
  }
  // The list length excludes its own 2 bytes: two 52-byte descriptors give 4 + 104 - 2 = 106.
  Put16(r.data, 0, static_cast<std::uint32_t>(r.data.size() - 2));
  return r;
}

Reply ReadAttribute(Drive& d, Library& lib, const std::uint8_t* cdb) {
  // A cartridge in an unloaded drive is reachable only when unloaded_mam_accessible is set.
  if (d.cartridge < 0 || (!d.loaded && !d.unloaded_mam_accessible)) return Check(2, 0x3A, 0);
  const Cartridge& c = lib.cartridges[d.cartridge];
  // A cleaning cartridge's memory is out of reach only while it is loaded and cleaning.
  if (c.Cleaning() && d.loaded) return Check(2, 0x30, 0x03);
  const int sa = cdb[1] & 0x1F;
  // Bytes 5 and 7 must be zero, and a cartridge without has_mam gives an invalid field.
  if (cdb[5] != 0 || cdb[7] != 0) return kInvalidField;  // one volume, one partition
  if (!c.has_mam) return kInvalidField;
  const std::uint16_t first = static_cast<std::uint16_t>(Get16(cdb + 8));
  Reply r;
  auto value_of = [&](std::uint16_t id, const Attribute& a) {
    if (id == 0x0000) {  // remaining capacity in MiB, from what is on the tape
      std::uint64_t used = c.UsedBytes(c.records.size());
      // The remaining space is shifted down to MiB: a 3 GiB capacity with 1 GiB used gives 2048,
      // and anything at or over capacity gives 0.
      std::uint64_t left = used >= c.capacity ? 0 : (c.capacity - used) >> 20;
      std::string v(8, '\0');
      // The remaining capacity is written as an 8-byte big-endian value.
      for (int i = 7; i >= 0; --i, left >>= 8) v[i] = static_cast<char>(left & 0xFF);
      return v;
    }
    return a.value;
  };
  std::map<std::uint16_t, Attribute> attrs = c.attributes;
  // emplace does not replace an entry the cartridge already has, so that entry keeps its read-only
  // flag and format, while value_of still computes the value for 0x0000.
  attrs.emplace(0x0000, Attribute{true, 0, std::string(8, '\0')});
  switch (sa) {
    case 0x00: {
      r.data.assign(4, 0);
      // Values are listed from `first` in ascending id order, each behind a 5-byte header holding
      // the id, the flags with format, and the length.
      for (const auto& [id, a] : attrs) {
        if (id < first) continue;
        std::string v = value_of(id, a);
        std::size_t at = r.data.size();
        r.data.resize(at + 5 + v.size(), 0);
        Put16(r.data, at, id);
        r.data[at + 2] = static_cast<std::uint8_t>((a.read_only ? 0x80 : 0) | a.format);
        Put16(r.data, at + 3, static_cast<std::uint32_t>(v.size()));
        std::copy(v.begin(), v.end(), r.data.begin() + at + 5);
      }
      Put32(r.data, 0, static_cast<std::uint32_t>(r.data.size() - 4));
      return r;
    }
    case 0x01:
    // Service actions 0x01 and 0x05 list only the 2-byte ids from `first` on.
    case 0x05: {
      r.data.assign(4, 0);
      for (const auto& [id, a] : attrs) {
        (void)a;
        if (id < first) continue;
        r.data.push_back(static_cast<std::uint8_t>(id >> 8));
        r.data.push_back(static_cast<std::uint8_t>(id));
      }
      Put32(r.data, 0, static_cast<std::uint32_t>(r.data.size() - 4));
      return r;
    }
    case 0x02:
    case 0x03:
      // Service actions 0x02 and 0x03 get a fixed 4-byte reply.
      r.data = {0, 2, 0, 1};
      return r;
    default:
      return kInvalidField;
  }
}

}  // namespace

// Resets the drive's position and state, clears the block size if configured, arms both
// becoming-ready counters, and queues a unit attention.
void Model::SetLoaded(Drive& d) {
  d.loaded = true;
  d.position = 0;
  d.writing = false;
  d.eod_read = false;
  d.eod_reads = 0;
  d.eot_reported = false;
  if (d.reset_block_size_on_load) d.block_size = 0;
  d.ready_commands_left = d.becoming_ready_commands;
  // With becoming_ready_ms 5000 at NowMs 1000, the drive is ready at 6000.
  d.ready_at_ms = d.becoming_ready_ms ? NowMs() + d.becoming_ready_ms : 0;
  d.pending = MakeSense(6, 0x28, 0x00);
}

// Loads the drive without the unit attention, then advances virtual time to the ready time. If the
// timeout is shorter, only the timeout passes and false is returned: with 8000 ms left and a 5000
// ms timeout, 5000 ms pass and a later call needs the other 3000.
bool Model::LoadAndWait(Drive& d, std::uint32_t timeout_ms) {
  if (!d.loaded) {
    SetLoaded(d);
    d.pending.reset();
  }
  d.ready_commands_left = 0;  // the commands a host would have sent while it waited
  if (!d.ready_at_ms) return true;
  const std::uint64_t now = NowMs();
  const std::uint64_t left = d.ready_at_ms > now ? d.ready_at_ms - now : 0;
  if (timeout_ms && left > timeout_ms) {
    PassMs(timeout_ms);
    return false;
  }
  PassMs(left);
  d.ready_at_ms = 0;
  return true;
}

// Refuses only when the drive holds a different cartridge; the same cartridge is loaded again. A
// cartridge that is visible in a changer records that element as its source first.
bool Model::LoadIntoDrive(int drive, int cart) {
  Drive& d = lib.drives[drive];
  if (d.cartridge >= 0 && d.cartridge != cart) return false;
  Cartridge& c = lib.cartridges[cart];
  if (c.changer >= 0 && !c.Hidden()) {
    c.source_changer = c.changer;
    c.source_address = c.address;
  }
  lib.TakeOut(cart);
  d.cartridge = cart;
  lib.cartridges[cart].drive = drive;
  SetLoaded(d);
  return true;
}

namespace {

// Tape motion for the SCSI commands of SSC (no driver state involved).
Reply ScsiRead(Drive& d, Cartridge& c, const std::uint8_t* cdb, std::uint8_t* data, std::uint32_t dxfer,
               std::uint32_t* written) {
  // In fixed mode the length counts blocks of block_size bytes; in variable mode it is the size of
  // a single record. Fixed mode without a block size is an invalid field.
  const bool fixed = cdb[1] & 0x01;
  const bool sili = cdb[1] & 0x02;
  const std::uint32_t length = Get24(cdb + 2);
  if (fixed && d.block_size == 0) return kInvalidField;
  const std::uint32_t blocks = fixed ? length : 1;
  const std::uint32_t want = fixed ? d.block_size : length;
  std::uint32_t done = 0;
  for (std::uint32_t k = 0; k < blocks; ++k) {
    // Reading past the last record gives key 8, with info set to the blocks not read.
    if (d.position >= c.records.size()) {
      Sense s = MakeSense(8, 0x00, 0x05);
      s.info_valid = true;
      s.info = blocks - k;
      s.eom = false;
      return CheckSense(s);
    }
    const TapeRecord& rec = c.records[d.position];
    // The position moves past a filemark before it is reported, so the next read starts after it.
    ++d.position;
    if (rec.filemark) {
      Sense s = MakeSense(0, 0x00, 0x01);
      s.filemark = true;
      s.info_valid = true;
      // info is the count of blocks left, including this one, in fixed mode, or the requested
      // length in variable mode.
      s.info = fixed ? blocks - k : length;
      return CheckSense(s);
    }
    // The copy is bounded by the record length, the requested size and the room left in the
    // buffer.
    std::uint32_t n = std::min({rec.length, want, dxfer > done ? dxfer - done : 0u});
    if (rec.bytes.empty()) std::memset(data + done, 0, n);
    else std::memcpy(data + done, rec.bytes.data(), n);
    done += n;
    *written = done;
    // A length mismatch gives ILI with info = want - length, taken as a signed value: wanting 512
    // from a 1024-byte record gives -512, stored as 0xFFFFFE00. SILI silences only short records
    // in variable mode. The data copied so far stays in the buffer, and the position is past the
    // record.
    if (rec.length != want && !(sili && !fixed && rec.length < want)) {
      Sense s = MakeSense(0, 0x00, 0x00);
      s.ili = true;
      s.info_valid = true;
      s.info = static_cast<std::uint32_t>(static_cast<std::int32_t>(want) - static_cast<std::int32_t>(rec.length));
      return CheckSense(s);
    }
  }
  return Reply{};
}

Reply ScsiWrite(Drive& d, Cartridge& c, const std::uint8_t* cdb, const std::uint8_t* out, std::uint32_t out_len) {
  // Write protection is checked before any field of the CDB.
  if (c.write_protected) return Check(7, 0x27, 0);
  const bool fixed = cdb[1] & 0x01;
  const std::uint32_t length = Get24(cdb + 2);
  if (fixed && d.block_size == 0) return kInvalidField;
  const std::uint32_t blocks = fixed ? length : 1;
  const std::uint32_t size = fixed ? d.block_size : length;
  // The data-out buffer must cover every block: 4 fixed blocks of 512 bytes need an out_len of at
  // least 2048.
  if (static_cast<std::uint64_t>(blocks) * size > out_len) return kInvalidField;
  if (c.Worm() && !c.WormWritableAt(d.position)) return kWormOverwrite;
  // Writing discards everything from the position onward before the new records are appended.
  c.Truncate(d.position);
  for (std::uint32_t k = 0; k < blocks; ++k) {
    std::uint64_t used = c.UsedBytes(d.position);
    // Capacity is checked block by block. The blocks already appended stay written, and info gives
    // the blocks not written.
    if (used + size > c.capacity) {
      Sense s = MakeSense(0x0D, 0x00, 0x02);
      s.eom = true;
      s.info_valid = true;
      s.info = blocks - k;
      return CheckSense(s);
    }
    TapeRecord rec;
    rec.length = size;
    rec.bytes.assign(reinterpret_cast<const char*>(out) + static_cast<std::size_t>(k) * size, size);
    c.Append(std::move(rec));
    ++d.position;
  }
  // A write that succeeds but ends past capacity - early_warning still returns a check with key 0
  // and EOM.
  if (c.UsedBytes(d.position) > c.capacity - c.early_warning) {
    Sense s = MakeSense(0, 0x00, 0x02);
    s.eom = true;
    return CheckSense(s);
  }
  return Reply{};
}

Reply ScsiSpace(Drive& d, Cartridge& c, const std::uint8_t* cdb) {
  const int code = cdb[1] & 0x0F;
  // The 24-bit count is sign-extended by the shift pair, so 0xFFFFFF gives -1.
  std::int32_t count = static_cast<std::int32_t>(Get24(cdb + 2) << 8) >> 8;
  const std::uint64_t end = c.records.size();
  // Code 3 moves to the end of data; only codes 0 and 1 count.
  if (code == 3) {
    d.position = end;
    return Reply{};
  }
  if (code != 0 && code != 1) return kInvalidField;
  auto stop = [&](std::uint8_t key, std::uint8_t asc, std::uint8_t ascq, bool fm, bool eom, std::int32_t left) {
    Sense s = MakeSense(key, asc, ascq);
    s.filemark = fm;
    s.eom = eom;
    s.info_valid = true;
    s.info = static_cast<std::uint32_t>(left);
    return CheckSense(s);
  };
  // Going forward, code 0 counts records and stops just after a filemark, while code 1 counts
  // filemarks and passes over data records.
  while (count > 0) {
    if (d.position >= end) return stop(8, 0x00, 0x05, false, false, count);
    bool fm = c.records[d.position].filemark;
    ++d.position;
    if (code == 0 && fm) return stop(0, 0x00, 0x01, true, false, count);
    if (code == 0 || fm) --count;
  }
  while (count < 0) {
    // Going backward from the beginning stops with EOM, reporting the count still left.
    if (d.position == 0) return stop(0, 0x00, 0x04, false, true, -count);
    bool fm = c.records[d.position - 1].filemark;
    // A filemark met going backward in code 0 stops the spacing with the position still after that
    // filemark.
    if (code == 0 && fm) return stop(0, 0x00, 0x01, true, false, -count);
    --d.position;
    if (code == 0 || fm) ++count;
  }
  return Reply{};
}

}  // namespace

// Resolves the node to a changer, drive or disk, applies any scsi fault, delivers a pending unit
// attention, and then runs the command. Every reply passes through finish, except ENXIO replies
// and faults that give an errno or a host/driver status.
ScsiReply Model::Execute(NodeKind kind, int number, const std::uint8_t* cdb, unsigned cdb_len, std::uint8_t* data,
                         std::uint32_t dxfer_len, bool data_out, std::uint32_t timeout_ms) {
  const std::string node = std::string(kind == NodeKind::kSg ? "/dev/sg" : kind == NodeKind::kSt ? "/dev/st" : "/dev/nst") +
                           std::to_string(number);
  ScsiReply out;
  CommandRecord rec;
  rec.node = node;
  rec.cdb.assign(cdb, cdb + cdb_len);
  rec.dxfer_len = dxfer_len;
  rec.timeout_ms = timeout_ms;
  // The sense of a fault whose command takes effect first (or, for a move, in part).
  std::optional<Sense> late;
  bool leave_in_transport = false;
  // A late fault sense replaces the command's own sense. A sense sets status 2 and driver status
  // 0x08. With raw sense, the log takes the key from byte 2 and records asc and ascq as 0.
  auto finish = [&](Reply r, bool descriptor) {
    if (late) r.sense = late;
    if (r.sense) {
      out.status = 2;
      out.sense = EncodeSense(*r.sense, descriptor);
      out.driver_status = 0x08;
      rec.sense_key = r.sense->raw.empty() ? r.sense->key : (r.sense->raw.size() > 2 ? r.sense->raw[2] & 0x0F : 0);
      rec.asc = r.sense->raw.empty() ? r.sense->asc : 0;
      rec.ascq = r.sense->raw.empty() ? r.sense->ascq : 0;
    } else {
      out.status = r.status;
    }
    if (!data_out && data) {
      std::uint32_t n = static_cast<std::uint32_t>(
          std::min<std::size_t>({r.data.size(), dxfer_len, AllocationLength(cdb, cdb_len)}));
      if (n) std::memcpy(data, r.data.data(), n);
      out.written = std::max(out.written, n);
    }
    rec.status = out.status;
    if (log) log->push_back(rec);
    return out;
  };

  Changer* changer = nullptr;
  Drive* drive = nullptr;
  int disk = -1;
  if (kind == NodeKind::kSg) {
    auto it = lib.sg_nodes.find(number);
    // An unknown node number gives ENXIO, which is neither logged nor sensed.
    if (it == lib.sg_nodes.end()) return out.error = ENXIO, out;
    if (it->second.changer >= 0) changer = &lib.changers[it->second.changer];
    else if (it->second.drive >= 0) drive = &lib.drives[it->second.drive];
    else disk = it->second.disk;
  } else {
    auto it = lib.st_nodes.find(number);
    if (it == lib.st_nodes.end()) return out.error = ENXIO, out;
    drive = &lib.drives[it->second];
  }
  if (drive && drive->cartridge >= 0) rec.cartridge = lib.cartridges[drive->cartridge].barcode;
  // The sense format is chosen per changer or drive; disks always get fixed format.
  const bool descriptor = changer ? changer->descriptor_sense : drive ? drive->descriptor_sense : false;
  const std::uint8_t op = cdb[0];

  // The drive index comes from the pointer's offset into lib.drives, or is -1 for changers and
  // disks.
  const Fault* f = CheckFault(node, "scsi", op, dxfer_len, drive ? static_cast<int>(drive - lib.drives.data()) : -1,
                              cdb, cdb_len);
  // An after-effect or in-transport fault lets the command run; its sense is applied in finish,
  // and in_transport changes how a move ends.
  if (f && (f->after_effect || f->in_transport)) {
    late = f->sense;
    leave_in_transport = f->in_transport;
  } else if (f) {
    // For a fault that acts at once, the precedence is: errno first, then host or driver status,
    // then sense, then a bare status.
    if (f->error) {
      out.error = f->error;
      if (log) log->push_back(rec);
      return out;
    }
    if (f->host_status || f->driver_status) {
      out.host_status = static_cast<std::uint8_t>(f->host_status);
      out.driver_status = static_cast<std::uint8_t>(f->driver_status);
      out.status = f->status >= 0 ? static_cast<std::uint8_t>(f->status) : 0;
      rec.status = out.status;
      if (log) log->push_back(rec);
      return out;
    }
    if (f->sense) return finish(CheckSense(*f->sense), descriptor);
    Reply r;
    r.status = static_cast<std::uint8_t>(f->status);
    return finish(r, descriptor);
  }

  // A pending unit attention goes out on the next command other than INQUIRY and REQUEST SENSE.
  std::optional<Sense>* pending = changer ? &changer->pending : drive ? &drive->pending : nullptr;
  // Only a unit attention (key 6) is delivered this way; it is consumed, and the command itself
  // does not run.
  if (pending && *pending && op != 0x12 && op != 0x03 && (*pending)->key == 6) {
    Sense s = **pending;
    pending->reset();
    return finish(CheckSense(s), descriptor);
  }

  // Disks answer only three opcodes; every other opcode is an invalid opcode.
  if (disk >= 0) {
    if (op == 0x12) return finish(Inquiry(cdb, static_cast<std::uint8_t>(lib.disk_types[disk]), false, "VIRTUAL", lib.disks[disk], "0001", "VDISK" + std::to_string(disk), 0x04C0, false), false);
    if (op == 0x00) return finish(Reply{}, false);
    if (op == 0x03) return finish(Reply{std::vector<std::uint8_t>(EncodeSense(MakeSense(0, 0, 0), false)), {}, 0}, false);
    return finish(kInvalidOpcode, false);
  }

  const std::uint32_t alloc6 = cdb[4];
  (void)alloc6;

  if (changer) {
    Changer& c = *changer;
    const int ci = static_cast<int>(changer - lib.changers.data());
    switch (op) {
      case 0x00:
        return finish(Reply{}, descriptor);
      case 0x03: {
        Reply r;
        // The pending sense, or an all-clear sense, is returned and cleared; bit 0 of byte 1 asks
        // for descriptor format.
        r.data = EncodeSense(c.pending ? *c.pending : MakeSense(0, 0, 0), descriptor || (cdb[1] & 1));
        c.pending.reset();
        return finish(r, descriptor);
      }
      case 0x12:
        return finish(Inquiry(cdb, 0x08, false, c.vendor, c.product, c.revision, c.serial, 0x0480, c.reject_vpd80), descriptor);
      case 0x07:
      case 0x37:
        // With reject_init_without_nobarcode, bit 7 must be set in byte 5 of the 6-byte form or
        // byte 9 of the 10-byte form.
        if (c.reject_init_without_nobarcode && !(cdb[op == 0x07 ? 5 : 9] & 0x80)) return finish(kInvalidField, descriptor);
        return finish(Reply{}, descriptor);
      case 0x1E:
        c.prevent_removal = cdb[4] & 0x01;
        return finish(Reply{}, descriptor);
      case 0x1B: {
        // OPEN/CLOSE IMPORT/EXPORT ELEMENT: the element address must name an import/export element or be 0
        // (all of them).
        unsigned address = Get16(cdb + 2);
        if (address != 0 && !(address >= c.ie_first && address < c.ie_first + c.ie_count))
          return finish(Check(5, 0x21, 0x01), descriptor);
        // An open (START clear): an operator at the library takes out the cartridges of the opened
        // elements, which the library reports as a unit attention.
        if (c.operator_takes_ejected && !(cdb[4] & 0x01)) {
          // Every occupied element that matches is emptied; the same unit attention is queued no
          // matter how many cartridges are taken out.
          for (unsigned e = 0; e < c.ie_count; ++e) {
            if ((address != 0 && address != c.ie_first + e) || c.ie[e] < 0) continue;
            lib.TakeOut(c.ie[e]);
            c.pending = MakeSense(6, 0x28, 0x01);
          }
        }
        return finish(Reply{}, descriptor);
      }
      case 0x1A:
      case 0x5A: {
        const bool ten = op == 0x5A;
        const int page = cdb[2] & 0x3F;
        const int pc = cdb[2] >> 6;
        const int subpage = cdb[3];
        // Page control 3 is refused with asc 0x39.
        if (pc == 3) return finish(Check(5, 0x39, 0), descriptor);
        auto page1d = [&] {
          std::vector<std::uint8_t> p(20, 0);
          p[0] = 0x1D;
          p[1] = 0x12;
          Put16(p, 2, c.transport_first);
          Put16(p, 4, c.transport_count);
          Put16(p, 6, c.storage_first);
          Put16(p, 8, c.storage_count);
          Put16(p, 10, c.ie_first);
          Put16(p, 12, c.ie_count);
          Put16(p, 14, c.drive_first);
          Put16(p, 16, static_cast<std::uint32_t>(c.drives.size()));
          return p;
        };
        auto page1e = [&] { return std::vector<std::uint8_t>{0x1E, 0x02, 0x00, 0x00}; };
        auto page1f = [&] {
          std::vector<std::uint8_t> p(20, 0);
          p[0] = 0x1F;
          p[1] = 0x12;
          // Byte 2 marks which element types the changer has, and the same bits fill the move
          // columns of bytes 4 to 7.
          p[2] = static_cast<std::uint8_t>(0x01 | (c.storage_count ? 0x02 : 0) | (c.ie_count ? 0x04 : 0) |
                                           (c.drives.empty() ? 0 : 0x08));
          p[3] = c.barcode_reader ? 0x02 : 0;
          const std::uint8_t to = static_cast<std::uint8_t>((c.storage_count ? 0x02 : 0) | (c.ie_count ? 0x04 : 0) |
                                                            (c.drives.empty() ? 0 : 0x08));
          p[4] = p[5] = p[6] = p[7] = to;
          // The exchange columns are filled only when exchange is supported.
          if (c.exchange_supported) p[12] = p[13] = p[14] = p[15] = to;
          return p;
        };
        auto page1f41 = [&] {
          std::vector<std::uint8_t> p(19, 0);
          p[0] = 0x5F;
          p[1] = 0x41;
          Put16(p, 2, 0x0F);
          p[4] = c.manual_opening_required ? 0x03 : 0x01;
          p[6] = c.exchange_supported ? 0x04 : 0;
          p[7] = c.unload_requires_eject ? 0x04 : 0;
          return p;
        };
        std::vector<std::uint8_t> pages;
        // Page 0x3F returns 1D, 1E and 1F together, with subpage 0xFF adding 1F/41 unless it is
        // rejected; any other page or subpage is an invalid field.
        if (page == 0x1D && subpage == 0) pages = page1d();
        else if (page == 0x1E && subpage == 0) pages = page1e();
        else if (page == 0x1F && subpage == 0) pages = page1f();
        else if (page == 0x1F && subpage == 0x41 && !c.reject_page_1f41) pages = page1f41();
        else if (page == 0x3F && (subpage == 0 || subpage == 0xFF)) {
          pages = page1d();
          auto e = page1e(), f = page1f();
          pages.insert(pages.end(), e.begin(), e.end());
          pages.insert(pages.end(), f.begin(), f.end());
          if (subpage == 0xFF && !c.reject_page_1f41) {
            auto g = page1f41();
            pages.insert(pages.end(), g.begin(), g.end());
          }
        } else {
          return finish(kInvalidField, descriptor);
        }
        if (pc == 1) std::fill(pages.begin() + 2, pages.end(), 0);  // nothing is changeable
        return finish(ModeReply(ten, 0, 0, {}, pages), descriptor);
      }
      case 0xA3:
        if (!c.rsoc_supported || (cdb[1] & 0x1F) != 0x0C) return finish(kInvalidOpcode, descriptor);
        {
          const std::size_t n = sizeof kChangerOps / sizeof kChangerOps[0] - (c.exchange_supported ? 0 : 0);
          std::vector<OpInfo> ops(kChangerOps, kChangerOps + n);
          if (!c.exchange_supported) ops.erase(std::remove_if(ops.begin(), ops.end(), [](const OpInfo& o) { return o.opcode == 0xA6; }), ops.end());
          return finish(SupportedOperationCodes(cdb, ops.data(), ops.size(), true, 0, c.rsoc_lists_start_stop), descriptor);
        }
      case 0xB8: {
        // The element type must be 0 to 4. Volume tags need a barcode reader, and DVCID must be
        // supported unless the changer ignores it.
        const int type = cdb[1] & 0x0F;
        const bool voltag = cdb[1] & 0x10;
        const unsigned start = Get16(cdb + 2);
        const unsigned count = Get16(cdb + 4);
        const bool dvcid = (cdb[6] & 0x01) && !c.ignores_dvcid;
        const std::uint32_t alloc = Get24(cdb + 7);
        if (type > 4) return finish(kInvalidField, descriptor);
        if (voltag && !c.barcode_reader) return finish(kInvalidField, descriptor);
        if (dvcid && !c.dvcid_supported) return finish(kInvalidField, descriptor);
        struct Range { int type; unsigned first; unsigned n; };
        // All element types together are reported in ascending address order.
        Range ranges[4] = {{1, c.transport_first, c.transport_count}, {2, c.storage_first, c.storage_count},
                           {3, c.ie_first, c.ie_count}, {4, c.drive_first, static_cast<unsigned>(c.drives.size())}};
        // The ranges are sorted by their first address, so pages come out in address order
        // whatever the layout; stable_sort keeps ties in type order.
        std::stable_sort(std::begin(ranges), std::end(ranges),
                         [](const Range& a, const Range& b) { return a.first < b.first; });
        // Output stops at the smaller of the allocation length and the buffer.
        const std::uint32_t limit = std::min(alloc, dxfer_len);
        Reply r;
        r.data.assign(8, 0);
        unsigned budget = count;
        unsigned total = 0;
        std::uint32_t report_bytes = 0;
        bool first_set = false;
        for (const Range& rg : ranges) {
          // `count` is a budget shared by all types, and `start` skips the elements below it in
          // each range.
          if ((type != 0 && type != rg.type) || rg.n == 0 || budget == 0) continue;
          unsigned skip = start > rg.first ? start - rg.first : 0;
          if (skip >= rg.n) continue;
          // With storage at 1000 and 50 elements, start 1040 and count 20, skip is 40, k is 10,
          // and 10 remain for the next type.
          unsigned k = std::min(rg.n - skip, budget);
          budget -= k;
          total += k;
          const bool pvol = voltag;
          const bool avol = voltag && c.alternate_tags;
          const bool announce_avol = avol || (voltag && rg.type == 4 && c.avoltag_announced_omitted);
          const bool omit_avol = rg.type == 4 && c.avoltag_announced_omitted && !avol;
          std::uint32_t id_len = 0;
          // With DVCID, a drive identifier takes 4 + 34 bytes and other elements 4; without it,
          // only zeroed_identifier_header adds a 4-byte header.
          if (dvcid) id_len = rg.type == 4 ? 4 + 34 : 4;
          else if (c.zeroed_identifier_header) id_len = 4;
          std::uint32_t dlen = 12 + (pvol ? 36 : 0) + (avol && !omit_avol ? 36 : 0) + id_len;
          if (rg.type == 4 && dvcid) {
            // The longest serial decides the identifier length of the whole page.
            std::size_t longest = 10;
            for (unsigned e = 0; e < k; ++e) longest = std::max(longest, lib.drives[c.drives[skip + e]].ElementSerial().size());
            dlen += static_cast<std::uint32_t>(longest - 10);
          }
          if (!first_set) {
            // Bytes 0 and 1 hold the first address actually reported.
            Put16(r.data, 0, rg.first + skip);
            first_set = true;
          }
          // report_bytes counts every page in full, even when the data is cut short, so the header
          // shows the size needed.
          report_bytes += 8 + k * dlen;
          // Once the limit is reached, later pages are still counted but not written.
          if (r.data.size() >= limit) continue;
          std::size_t at = r.data.size();
          r.data.resize(at + 8, 0);
          r.data[at] = static_cast<std::uint8_t>(rg.type);
          r.data[at + 1] = static_cast<std::uint8_t>((pvol ? 0x80 : 0) | (announce_avol ? 0x40 : 0));
          Put16(r.data, at + 2, dlen);
          Put24(r.data, at + 5, k * dlen);
          // Descriptors stop as soon as the limit is reached, so the last page may be partly
          // filled.
          for (unsigned e = 0; e < k && r.data.size() < limit; ++e) {
            const unsigned idx = skip + e;
            const unsigned address = rg.first + idx;
            int cart = -1;
            const Drive* dr = nullptr;
            switch (rg.type) {
              case 1: cart = c.transport[idx]; break;
              case 2: cart = c.storage[idx]; break;
              case 3: cart = c.ie[idx]; break;
              case 4: dr = &lib.drives[c.drives[idx]]; cart = dr->cartridge; break;
            }
            std::size_t d0 = r.data.size();
            r.data.resize(d0 + dlen, 0);
            Put16(r.data, d0, address);
            // 0x01 marks a full element. Storage and drive elements also get 0x08, and
            // import/export elements add their direction bits masked by ie_disabled and 0x02 when
            // imported.
            std::uint8_t flags = cart >= 0 ? 0x01 : 0;
            if (rg.type == 2 || rg.type == 4) flags |= 0x08;
            if (rg.type == 3)
              flags |= static_cast<std::uint8_t>(0x08 | (0x30 & ~c.ie_disabled[idx]) | (c.ie_imported[idx] ? 0x02 : 0));
            r.data[d0 + 2] = flags;
            if (cart >= 0) {
              const Cartridge& cc = lib.cartridges[cart];
              // The source address is marked valid only when the recorded source belongs to this
              // changer.
              if (cc.source_changer == ci) {
                r.data[d0 + 9] = 0x80;
                Put16(r.data, d0 + 10, cc.source_address);
              }
              r.data[d0 + 9] |= cc.medium_type;
            }
            std::size_t o = d0 + 12;
            if (pvol) {
              if (cart >= 0) PutText(r.data, o, lib.cartridges[cart].barcode, 32);
              o += 36;
            }
            if (avol && !omit_avol) o += 36;
            if (dvcid) {
              r.data[o] = 0x02;
              if (rg.type == 4) {
                r.data[o + 1] = 0x01;
                std::string serial = dr->ElementSerial();
                // n is the room left for the serial after the 4-byte header and the 24 bytes of
                // vendor and product.
                std::size_t n = dlen - (o - d0) - 4 - 24;
                r.data[o + 3] = static_cast<std::uint8_t>(24 + n);
                PutText(r.data, o + 4, dr->vendor, 8);
                PutText(r.data, o + 12, dr->product, 16);
                PutText(r.data, o + 28, serial, n);
              }
            }
          }
        }
        // The number of elements reported, counted across all types.
        Put16(r.data, 2, total);
        Put24(r.data, 5, report_bytes);
        return finish(r, descriptor);
      }
      case 0xA5:
      case 0xA6: {
        if (op == 0xA6 && !c.exchange_supported) return finish(kInvalidOpcode, descriptor);
        const unsigned transport = Get16(cdb + 2);
        const unsigned src = Get16(cdb + 4);
        const unsigned dst = Get16(cdb + 6);
        const unsigned dst2 = op == 0xA6 ? Get16(cdb + 8) : 0;
        int ttype = 0, stype = 0, dtype = 0, d2type = 0;
        // Transport address 0 means any transport; any other value must name a transport element.
        if (transport != 0 && (!lib.Element(ci, transport, &ttype) || ttype != 1)) return finish(Check(5, 0x21, 0x01), descriptor);
        int* s = lib.Element(ci, src, &stype);
        int* d = lib.Element(ci, dst, &dtype);
        int* d2 = op == 0xA6 ? lib.Element(ci, dst2, &d2type) : nullptr;
        if (!s || !d || (op == 0xA6 && !d2)) return finish(Check(5, 0x21, 0x01), descriptor);
        // An empty source gives asc 0x3B/0x0E.
        if (*s < 0) return finish(Check(5, 0x3B, 0x0E), descriptor);
        // A cartridge cannot leave a drive that prevents removal, nor a loaded drive when the
        // changer requires an eject first.
        auto out_of_drive = [&](int type, unsigned address) -> std::optional<Reply> {
          if (type != 4) return std::nullopt;
          Drive& dv = lib.drives[c.drives[address - c.drive_first]];
          if (dv.prevent_removal) return Check(5, 0x53, 0x02);
          if (dv.loaded && c.unload_requires_eject) return Check(5, 0x53, 0x02);
          return std::nullopt;
        };
        auto move = [&](int cart, int from_type, int to_type, unsigned to) {
          Cartridge& cc = lib.cartridges[cart];
          // The source element is recorded unless the cartridge comes from a drive or a transport.
          if (from_type != 4 && from_type != 1) {
            cc.source_changer = ci;
            cc.source_address = cc.address;
          }
          lib.PlaceInElement(cart, ci, to);
          if (to_type == 3) c.ie_imported[to - c.ie_first] = false;
          // A cartridge put into a drive is unloaded at position 0. With auto_load the drive loads
          // it, which queues its own unit attention; otherwise a unit attention is queued
          // directly.
          if (to_type == 4) {
            Drive& dv = lib.drives[cc.drive];
            dv.loaded = false;
            dv.position = 0;
            if (dv.auto_load) SetLoaded(dv);
            else dv.pending = MakeSense(6, 0x28, 0x00);
          }
        };
        if (op == 0xA5) {
          // Moving a cartridge onto its own element succeeds and changes nothing.
          if (src == dst) return finish(Reply{}, descriptor);
          if (*d >= 0) return finish(Check(5, 0x3B, 0x0D), descriptor);
          if (auto r = out_of_drive(stype, src)) return finish(*r, descriptor);
          if (stype == 3 && c.prevent_removal) {}  // leaving an import/export element is always allowed
          // Moves into an import/export element are refused while removal is prevented.
          if (dtype == 3 && c.prevent_removal) return finish(Check(5, 0x53, 0x02), descriptor);
          if (leave_in_transport) {
            // Picked from the source, never put down.
            Cartridge& cc = lib.cartridges[*s];
            if (stype != 4 && stype != 1) cc.source_changer = ci, cc.source_address = src;
            lib.LeaveInTransport(*s, ci);
            return finish(Reply{}, descriptor);
          }
          move(*s, stype, dtype, dst);
          return finish(Reply{}, descriptor);
        }
        // EXCHANGE MEDIUM: source to the first destination, its cartridge to the second destination.
        if (*d < 0) return finish(Check(5, 0x3B, 0x0E), descriptor);
        // The second destination must be empty, unless it is the source the first cartridge
        // leaves.
        if (*d2 >= 0 && dst2 != src) return finish(Check(5, 0x3B, 0x0D), descriptor);
        if (auto r = out_of_drive(stype, src)) return finish(*r, descriptor);
        if (auto r = out_of_drive(dtype, dst)) return finish(*r, descriptor);
        int a = *s, b = *d;
        if (stype != 4 && stype != 1) lib.cartridges[a].source_changer = ci, lib.cartridges[a].source_address = src;
        if (dtype != 4 && dtype != 1) lib.cartridges[b].source_changer = ci, lib.cartridges[b].source_address = dst;
        // Both cartridges are taken out before either is placed, so each target cell is free when
        // PlaceInElement fills it.
        lib.TakeOut(a);
        lib.TakeOut(b);
        lib.PlaceInElement(a, ci, dst);
        lib.PlaceInElement(b, ci, dst2);
        // A cartridge that lands in a drive is marked unloaded and is loaded only with auto_load;
        // here no unit attention is queued otherwise.
        for (auto [cart, type] : {std::pair{a, dtype}, std::pair{b, d2type}}) {
          if (type == 4) {
            Drive& dv = lib.drives[lib.cartridges[cart].drive];
            dv.loaded = false;
            if (dv.auto_load) SetLoaded(dv);
          }
        }
        return finish(Reply{}, descriptor);
      }
      default:
        return finish(kInvalidOpcode, descriptor);
    }
  }

  // A tape drive.
  Drive& d = *drive;
  Cartridge* cart = d.cartridge >= 0 ? &lib.cartridges[d.cartridge] : nullptr;
  auto need_medium = [&]() { return DriveNotReady(*this, d, true); };
  switch (op) {
    case 0x00:
      // A cartridge that is present but unloaded, in a drive with reachable memory, gives
      // 0x3A/0x04 before the general readiness checks.
      if (cart && !d.loaded && d.unloaded_mam_accessible) return finish(Check(2, 0x3A, 0x04), descriptor);
      if (auto r = need_medium()) return finish(*r, descriptor);
      return finish(Reply{}, descriptor);
    case 0x03: {
      Reply r;
      Sense s = MakeSense(0, 0, 0);
      if (d.erase_left) {
        // The progress grows with each poll: erase_polls 4 with 3 left gives (4 - 3) * 65536 / 4 =
        // 16384, and each poll lowers erase_left by one.
        const std::uint32_t total = std::max<std::uint32_t>(d.erase_polls, 1);
        s = MakeSense(0, 0x00, 0x18);
        s.sksv = true;
        s.progress = static_cast<std::uint16_t>(static_cast<std::uint64_t>(total - d.erase_left) * 65536 / total);
        --d.erase_left;
      } else if (d.pending) {
        s = *d.pending;
        d.pending.reset();
      } else if (d.cartridge < 0 || !d.loaded) {
        s = MakeSense(2, 0x3A, 0);
      }
      r.data = EncodeSense(s, descriptor || (cdb[1] & 1));
      return finish(r, descriptor);
    }
    case 0x12:
      return finish(Inquiry(cdb, 0x01, true, d.vendor, d.product, d.revision, d.serial, 0x0400, d.reject_vpd80), descriptor);
    case 0x01:
      if (auto r = need_medium()) return finish(*r, descriptor);
      // Returns to the beginning and clears the write and end-of-data read state.
      d.position = 0;
      d.writing = false;
      d.eod_read = false;
      d.eod_reads = 0;
      return finish(Reply{}, descriptor);
    case 0x04:
    case 0x19: {
      if (auto r = need_medium()) return finish(*r, descriptor);
      if (cart->write_protected) return finish(Check(7, 0x27, 0), descriptor);
      // WORM cartridges refuse both erase opcodes.
      if (cart->Worm()) return finish(kWormOverwrite, descriptor);
      // Opcode 0x04 empties the whole cartridge; 0x19 cuts it at the current position.
      if (op == 0x04) {
        d.position = 0;
        cart->Truncate(0);
        return finish(Reply{}, descriptor);
      }
      cart->Truncate(d.position);
      d.writing = false;
      // When both bits of byte 1 are set, the erase then reports progress for erase_polls polls.
      if ((cdb[1] & 0x01) && (cdb[1] & 0x02)) d.erase_left = d.erase_polls;  // long, immediate
      return finish(Reply{}, descriptor);
    }
    case 0x05: {
      Reply r;
      r.data.assign(6, 0);
      // Reports max_block in bytes 1 to 3 and min_block in bytes 4 and 5.
      Put24(r.data, 1, d.max_block);
      Put16(r.data, 4, d.min_block);
      return finish(r, descriptor);
    }
    case 0x08: {
      if (auto r = need_medium()) return finish(*r, descriptor);
      std::uint32_t written = 0;
      Reply r = ScsiRead(d, *cart, cdb, data, dxfer_len, &written);
      // The count is set before finish, so the data of a read that ends with a check still counts.
      out.written = written;
      return finish(r, descriptor);
    }
    case 0x0A:
      if (auto r = need_medium()) return finish(*r, descriptor);
      // Without data-out the buffer length is 0, so any write of one or more bytes is an invalid
      // field.
      return finish(ScsiWrite(d, *cart, cdb, data, data_out ? dxfer_len : 0), descriptor);
    case 0x10: {
      if (auto r = need_medium()) return finish(*r, descriptor);
      if (cart->write_protected) return finish(Check(7, 0x27, 0), descriptor);
      // Writing n filemarks truncates first; n = 0 writes nothing and cuts nothing.
      std::uint32_t n = Get24(cdb + 2);
      if (n && cart->Worm() && !cart->WormWritableAt(d.position)) return finish(kWormOverwrite, descriptor);
      if (n) cart->Truncate(d.position);
      for (std::uint32_t k = 0; k < n; ++k) {
        cart->Append(TapeRecord{0, true, {}});
        ++d.position;
      }
      return finish(Reply{}, descriptor);
    }
    case 0x11:
      if (auto r = need_medium()) return finish(*r, descriptor);
      return finish(ScsiSpace(d, *cart, cdb), descriptor);
    case 0x2B: {
      if (auto r = need_medium()) return finish(*r, descriptor);
      // Bit 1 of byte 1 with a non-zero partition in byte 8 is an invalid field.
      if ((cdb[1] & 0x02) && cdb[8] != 0) return finish(kInvalidField, descriptor);
      std::uint64_t target = Get32(cdb + 3);
      // A target past the end leaves the drive at the end of data with key 8.
      if (target > cart->records.size()) {
        d.position = cart->records.size();
        return finish(Check(8, 0x00, 0x05), descriptor);
      }
      d.position = target;
      return finish(Reply{}, descriptor);
    }
    case 0x34: {
      if (auto r = need_medium()) return finish(*r, descriptor);
      if ((cdb[1] & 0x1F) != 0) return finish(kInvalidField, descriptor);
      Reply r;
      r.data.assign(20, 0);
      // Byte 0 gets 0x80 at the beginning and 0x40 past the early warning; bytes 4 and 8 both hold
      // the position.
      r.data[0] = static_cast<std::uint8_t>((d.position == 0 ? 0x80 : 0) |
                                            (cart->UsedBytes(d.position) > cart->capacity - cart->early_warning ? 0x40 : 0));
      Put32(r.data, 4, static_cast<std::uint32_t>(d.position));
      Put32(r.data, 8, static_cast<std::uint32_t>(d.position));
      return finish(r, descriptor);
    }
    case 0x15: {
      // MODE SELECT(6): a block descriptor sets the block size.
      if (data_out && dxfer_len >= 12 && data[3] >= 8) {
        std::uint32_t size = Get24(data + 4 + 5);
        if (size != 0 && (size < d.min_block || size > d.max_block)) return finish(kInvalidField, descriptor);
        d.block_size = size;
      }
      return finish(Reply{}, descriptor);
    }
    case 0x1A:
    case 0x5A: {
      const bool ten = op == 0x5A;
      const bool dbd = cdb[1] & 0x08;
      const int page = cdb[2] & 0x3F;
      const int pc = cdb[2] >> 6;
      if (pc == 3) return finish(Check(5, 0x39, 0), descriptor);
      if (page == 0 && d.reject_mode_page0) return finish(kInvalidField, descriptor);
      std::vector<std::uint8_t> bd;
      if (!dbd) {
        bd.assign(8, 0);
        // The density code appears only while a cartridge is loaded.
        bd[0] = cart && d.loaded ? cart->density : 0;
        Put24(bd, 5, d.block_size);
      }
      std::vector<std::uint8_t> compression = {0x0F, 0x0E, 0xC0, 0x80, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0};
      std::vector<std::uint8_t> config = {0x10, 0x0E, 0, 0, 0, 0, 0, 0, 0, 0, 0x18, 0, 0, 0, 0, 0};
      // Medium configuration: WORMM (byte 2 bit 0) while a WORM cartridge is loaded.
      std::vector<std::uint8_t> medium(32, 0);
      medium[0] = 0x1D;
      medium[1] = 0x1E;
      medium[2] = cart && d.loaded && cart->Worm() ? 0x01 : 0;
      std::vector<std::uint8_t> pages;
      if (page == 0x0F) pages = compression;
      else if (page == 0x10) pages = config;
      else if (page == 0x1D) pages = medium;
      else if (page == 0x3F) {
        pages = compression;
        pages.insert(pages.end(), config.begin(), config.end());
        pages.insert(pages.end(), medium.begin(), medium.end());
      } else if (page != 0) {
        return finish(kInvalidField, descriptor);
      }
      // Page control 1 zeroes the whole pages, headers included.
      if (pc == 1) std::fill(pages.begin(), pages.end(), 0);
      const std::uint8_t wp = cart && d.loaded && cart->write_protected ? 0x80 : 0;
      // The device-specific byte always has 0x10, with 0x80 added while a loaded cartridge is
      // write-protected.
      return finish(ModeReply(ten, 0, static_cast<std::uint8_t>(wp | 0x10), bd, pages), descriptor);
    }
    case 0x1B: {
      const bool load = cdb[4] & 0x01;
      // With reject_retension, bit 1 of byte 4 is an invalid field.
      if (d.reject_retension && (cdb[4] & 0x02)) return finish(kInvalidField, descriptor);
      if (load) {
        if (!cart) return finish(Check(2, 0x3A, 0), descriptor);
        // Bit 0 of byte 1 skips the wait. A wait that times out ends with host status 3 and driver
        // status 6, bypassing finish, while the drive keeps becoming ready.
        if (!(cdb[1] & 0x01) && !LoadAndWait(d, timeout_ms)) {
          // The host adapter gave up on the command; the drive goes on becoming ready.
          out.host_status = 0x03;
          out.driver_status = 0x06;
          rec.status = 0;
          if (log) log->push_back(rec);
          return out;
        }
        // A load that skipped the wait still loads the drive here, without a unit attention.
        if (!d.loaded) {
          SetLoaded(d);
          d.pending.reset();
        }
        d.position = 0;
        return finish(Reply{}, descriptor);
      }
      if (!cart) return finish(Check(2, 0x3A, 0), descriptor);
      // An unload is refused while removal is prevented; otherwise the cartridge stays in the
      // drive, unloaded at position 0.
      if (d.prevent_removal) return finish(Check(5, 0x53, 0x02), descriptor);
      d.position = 0;
      d.loaded = false;
      d.writing = false;
      return finish(Reply{}, descriptor);
    }
    case 0x1E:
      // Bit 0 of byte 4 sets or clears prevent_removal, which blocks unloads and moves out of the
      // drive.
      d.prevent_removal = cdb[4] & 0x01;
      return finish(Reply{}, descriptor);
    case 0x44:
      return finish(DensitySupport(d, lib, cdb), descriptor);
    case 0x8C:
      return finish(ReadAttribute(d, lib, cdb), descriptor);
    case 0xA3:
      if ((cdb[1] & 0x1F) != 0x0C) return finish(kInvalidOpcode, descriptor);
      // The timeout descriptors are offered unless rsoc_no_timeouts is set, and rsoc_erase_timeout
      // overrides the erase opcode's recommended timeout.
      return finish(SupportedOperationCodes(cdb, kDriveOps, sizeof kDriveOps / sizeof kDriveOps[0], !d.rsoc_no_timeouts,
                                            d.rsoc_erase_timeout, true),
                    descriptor);
    default:
      return finish(kInvalidOpcode, descriptor);
  }
}

}  // namespace vtl
