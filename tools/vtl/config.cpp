// Library descriptions in JSON: reading with errors that say where, and writing back (state file).
#include <json/json.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <sstream>
#include <type_traits>

#include "tools/vtl/model.h"
#include "tools/vtl/vtl.h"

namespace vtl {
namespace {

// Carries the name of the file being read, so every error reads "file: where: what". The callers
// build where as a JSON path such as drives[2].st. Each check throws ConfigError through Fail
// instead of returning a status.
struct Reader {
  std::string file;

  [[noreturn]] void Fail(const std::string& where, const std::string& what) const {
    throw ConfigError(file + ": " + where + ": " + what);
  }

  // Accepts a JSON integer or a string. Strings go through strtoull with base 0, so "0x20" reads
  // as 32 and "010" as 8. A leading minus is refused before strtoull could wrap it into a huge
  // value, and trailing characters and ERANGE both fail. Booleans, reals and null (an absent
  // member) fail as well. The max bound is checked last on either path.
  std::uint64_t UInt(const Json::Value& v, const std::string& where, std::uint64_t max = UINT64_MAX) const {
    std::uint64_t n = 0;
    if (v.isString()) {
      const std::string s = v.asString();
      char* end = nullptr;
      errno = 0;
      n = std::strtoull(s.c_str(), &end, 0);
      if (s.empty() || s[0] == '-' || *end != 0 || errno != 0) Fail(where, "expected an unsigned number, got \"" + s + "\"");
    } else if (v.type() == Json::intValue || v.type() == Json::uintValue) {
      if (v.type() == Json::intValue && v.asInt64() < 0) Fail(where, "expected an unsigned number, got a negative one");
      n = v.asUInt64();
    } else {
      Fail(where, "expected an unsigned number");
    }
    if (n > max) Fail(where, "value " + std::to_string(n) + " is larger than " + std::to_string(max));
    return n;
  }
  std::string Text(const Json::Value& v, const std::string& where) const {
    if (!v.isString()) Fail(where, "expected a string");
    return v.asString();
  }
  bool Bool(const Json::Value& v, const std::string& where) const {
    if (!v.isBool()) Fail(where, "expected true or false");
    return v.asBool();
  }
  void Object(const Json::Value& v, const std::string& where) const {
    if (!v.isObject()) Fail(where, "expected an object");
  }
  void Array(const Json::Value& v, const std::string& where) const {
    if (!v.isArray()) Fail(where, "expected an array");
  }
  // Every member name of the object must be in keys, so the first name outside it fails and a
  // misspelt member is an error rather than being ignored. Known requires no key to be present.
  void Known(const Json::Value& v, const std::string& where, std::initializer_list<const char*> keys) const {
    for (const auto& name : v.getMemberNames()) {
      if (std::none_of(keys.begin(), keys.end(), [&](const char* k) { return name == k; }))
        Fail(where, "unknown member \"" + name + "\"");
    }
  }
};

// The densities a description may name. FindDensity looks them up by name, and DefaultAttributes
// and LibraryValue look them up by code. The first two entries are what a drive gets when its
// description lists no densities.
const Density kDensities[] = {
    {0x58, "LTO-5", "LTO-5", "LTO-CVE", 15142, 127, 1280, 1500000, 0x58, true},
    {0x5A, "LTO-6", "LTO-6", "LTO-CVE", 15142, 127, 2176, 2500000, 0x5A, true},
    {0x5C, "LTO-7", "LTO-7", "LTO-CVE", 19107, 127, 3584, 6000000, 0x5C, true},
    {0x5D, "LTO-M8", "LTO-7 type M", "LTO-CVE", 19107, 127, 5376, 9000000, 0x5D, true},
    {0x5E, "LTO-8", "LTO-8", "LTO-CVE", 20669, 127, 6656, 12000000, 0x5E, true},
    {0x60, "LTO-9", "LTO-9", "LTO-CVE", 20669, 127, 8960, 18000000, 0x60, true},
};

// Linear search by exact, case-sensitive name. It returns nullptr for an unknown name, and every
// caller turns that into an "unknown density name" error.
const Density* FindDensity(const std::string& name) {
  for (const auto& d : kDensities)
    if (d.name == name) return &d;
  return nullptr;
}

// Maps an errno macro name to its value, or to 0 for any other name. ParseFault reports 0 as an
// unknown name, since no listed errno is 0.
int ErrnoByName(const std::string& name) {
  static const std::pair<const char*, int> kNames[] = {
      {"EIO", EIO},       {"EINVAL", EINVAL}, {"ENOMEM", ENOMEM}, {"EBUSY", EBUSY},     {"ENOSPC", ENOSPC},
      {"EROFS", EROFS},   {"EACCES", EACCES}, {"EPERM", EPERM},   {"ENXIO", ENXIO},     {"ENODEV", ENODEV},
      {"ENOMEDIUM", ENOMEDIUM}, {"ENOSYS", ENOSYS}, {"EFAULT", EFAULT}, {"ETIMEDOUT", ETIMEDOUT},
      {"ENOTTY", ENOTTY}, {"EAGAIN", EAGAIN}, {"EBADF", EBADF},   {"ENOENT", ENOENT}};
  for (const auto& [n, e] : kNames)
    if (name == n) return e;
  return 0;
}

// A signal by name or number; 0 for anything else.
int SignalOf(const Reader& r, const Json::Value& v, const std::string& where) {
  // Three names map directly. Any other string must start with a digit to be read as a number, so
  // "SIGKILL" and "-1" give 0 while "9" gives 9. Numbers are bounded by NSIG - 1 through
  // Reader::UInt, which throws on a negative JSON integer instead of returning 0. The caller turns
  // 0 into an error.
  if (v.isString()) {
    const std::string name = v.asString();
    for (const auto& [n, s] : {std::pair{"SIGINT", SIGINT}, std::pair{"SIGTERM", SIGTERM}, std::pair{"SIGHUP", SIGHUP}})
      if (name == n) return s;
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) return 0;
  } else if (!v.isIntegral()) {
    return 0;
  }
  return static_cast<int>(r.UInt(v, where, NSIG - 1));
}

// One table row: the attribute id, its format code, its length and whether it is read-only.
// DefaultAttributes and attribute parsing take format and read_only from the row.
struct AttributeDefault {
  std::uint16_t id;
  std::uint8_t format;
  std::uint16_t length;
  bool read_only;
};
// Rows are looked up by id. An attribute id missing here still parses, as writable with format 1
// (see ParseCartridgeFields).
const AttributeDefault kAttributeDefaults[] = {
    {0x0000, 0, 8, true},  {0x0001, 0, 8, true},  {0x0400, 1, 8, true},   {0x0401, 1, 32, true},
    {0x0402, 0, 4, true},  {0x0403, 0, 4, true},  {0x0406, 1, 8, true},   {0x0408, 0, 1, true},
    {0x0409, 0, 2, true},  {0x0800, 1, 8, false}, {0x0801, 1, 32, false}, {0x0802, 1, 8, false},
    {0x0803, 2, 160, false}, {0x0804, 1, 12, false}, {0x0805, 0, 1, false}, {0x0806, 1, 32, false},
    {0x0807, 1, 80, false}, {0x0808, 2, 160, false},
};
// Linear search that returns nullptr when the id has no row.
const AttributeDefault* FindAttributeDefault(std::uint16_t id) {
  for (const auto& a : kAttributeDefaults)
    if (a.id == id) return &a;
  return nullptr;
}

// Right-pads with spaces to n but never truncates. Pad("AB", 4) is "AB  ", and "VSN" plus a
// 32-character barcode stays 35 characters.
std::string Pad(std::string s, std::size_t n) {
  s.resize(std::max(s.size(), n), ' ');
  return s;
}
// Writes the low n bytes of v, most significant first, and drops any higher bytes.
// BigEndian(0x0102, 4) is 00 00 01 02, and BigEndian(0x0102, 1) is 02.
std::string BigEndian(std::uint64_t v, int n) {
  std::string s(n, '\0');
  for (int i = n - 1; i >= 0; --i, v >>= 8) s[i] = static_cast<char>(v & 0xFF);
  return s;
}

// Fills the attributes a new cartridge starts with, built from its capacity, density, medium type
// and barcode, so callers set those fields first. LibraryValue rebuilds the same defaults so it
// can write only the attributes that differ. A change here therefore changes what an existing
// saved state means when it is reloaded.
void DefaultAttributes(Cartridge& c) {
  // Every id passed to set has a row in kAttributeDefaults, and d is dereferenced without a check,
  // so any id added here needs a row there.
  auto set = [&](std::uint16_t id, std::string value) {
    const AttributeDefault* d = FindAttributeDefault(id);
    c.attributes[id] = Attribute{d->read_only, d->format, std::move(value)};
  };
  // Stays null for a density code not in the table, which selects the fallback values used below.
  const Density* dens = nullptr;
  for (const auto& d : kDensities)
    if (d.code == c.density) dens = &d;
  set(0x0001, BigEndian(c.capacity >> 20, 8));
  set(0x0400, Pad("VIRTUAL", 8));
  set(0x0401, Pad("VSN" + c.barcode, 32));
  set(0x0402, BigEndian(dens ? 960 : 0, 4));
  set(0x0403, BigEndian(dens ? dens->width : 127, 4));
  set(0x0406, "20260101");
  set(0x0408, std::string(1, c.medium_type == 2 ? '\x01' : c.medium_type == 4 ? '\x80' : '\x00'));
  set(0x0409, BigEndian(0, 2));
  set(0x0806, Pad(c.barcode, 32));
}

// Whitespace anywhere is skipped before pairing, so "0a 1B" and "0a1b" both give the bytes 0x0A
// 0x1B. An odd digit count fails before any digit is checked. A non-hex character fails when its
// pair is reached.
std::string HexDecode(const Reader& r, const std::string& hex, const std::string& where) {
  std::string out;
  std::string digits;
  for (char ch : hex)
    if (!std::isspace(static_cast<unsigned char>(ch))) digits += ch;
  if (digits.size() % 2) r.Fail(where, "odd number of hex digits");
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    auto nib = [&](char ch) {
      if (!std::isxdigit(static_cast<unsigned char>(ch))) r.Fail(where, "not a hex digit");
      return std::isdigit(static_cast<unsigned char>(ch)) ? ch - '0' : (std::tolower(ch) - 'a' + 10);
    };
    out += static_cast<char>(nib(digits[i]) * 16 + nib(digits[i + 1]));
  }
  return out;
}

// Two lowercase hex digits per byte, with no separators; HexDecode reads this back to the same
// bytes.
std::string HexEncode(const std::string& bytes) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// Expects exactly [key, asc, ascq]. The key is bounded to 0-15 and the other two to 0-255 before
// they are cast to bytes.
Sense ParseSense(const Reader& r, const Json::Value& v, const std::string& where) {
  r.Array(v, where);
  if (v.size() != 3) r.Fail(where, "expected [key, asc, ascq]");
  return MakeSense(static_cast<std::uint8_t>(r.UInt(v[0], where + "[0]", 15)),
                   static_cast<std::uint8_t>(r.UInt(v[1], where + "[1]", 255)),
                   static_cast<std::uint8_t>(r.UInt(v[2], where + "[2]", 255)));
}

// One member of a drive's "state": absent, a number or flag is 0 (false) and a sense is kept (the
// description's "unit_attention"); a null sense is none.
template <typename T>
void ReadStateMember(const Reader& r, const Json::Value& state, const char* name, const std::string& where,
                     std::uint64_t max, T& out) {
  // The branch is chosen at compile time from the member's type. For a bool, an absent member
  // reads the same as false.
  if constexpr (std::is_same_v<T, std::optional<Sense>>) {
    if (state.isMember(name))
      out = state[name].isNull() ? std::nullopt : std::optional(ParseSense(r, state[name], where));
  } else if constexpr (std::is_same_v<T, bool>) {
    out = state.isMember(name) && r.Bool(state[name], where);
  } else {
    out = state.isMember(name) ? static_cast<T>(r.UInt(state[name], where, max)) : T{};
  }
}

// Writes the three fields in ParseSense's order, so a sense written to the state file reads back
// the same way.
Json::Value SenseJson(const Sense& s) {
  Json::Value v(Json::arrayValue);
  v.append(s.key);
  v.append(s.asc);
  v.append(s.ascq);
  return v;
}

// Each entry describes one record repeated count times, 1 by default and at most 16777216. One
// kind is taken per entry, in the order filemark, text, hex, zero, so any further kind members are
// ignored. With count 0 nothing is appended and the kind is never checked.
void ParseContents(const Reader& r, const Json::Value& v, const std::string& where, Cartridge& c) {
  r.Array(v, where);
  for (Json::ArrayIndex i = 0; i < v.size(); ++i) {
    const std::string w = where + "[" + std::to_string(i) + "]";
    const Json::Value& o = v[i];
    r.Object(o, w);
    r.Known(o, w, {"filemark", "text", "hex", "zero", "count"});
    std::uint64_t count = o.isMember("count") ? r.UInt(o["count"], w + ".count", 1u << 24) : 1;
    // A text or hex payload is read once for all its copies.
    std::string payload;
    if (!o.isMember("filemark") && o.isMember("text")) payload = r.Text(o["text"], w + ".text");
    else if (!o.isMember("filemark") && o.isMember("hex")) payload = HexDecode(r, r.Text(o["hex"], w + ".hex"), w + ".hex");
    for (std::uint64_t k = 0; k < count; ++k) {
      TapeRecord rec;
      if (o.isMember("filemark")) {
        rec.filemark = true;
      } else if (o.isMember("text") || o.isMember("hex")) {
        rec.bytes = payload;
      } else if (o.isMember("zero")) {
        rec.length = static_cast<std::uint32_t>(r.UInt(o["zero"], w + ".zero", 1u << 30));
      } else {
        r.Fail(w, "expected one of filemark, text, hex, zero");
      }
      // A text or hex record's length is its payload size. An empty text or hex leaves the length
      // at 0 and fails on the next line, and so does "zero": 0.
      if (!rec.filemark && !rec.bytes.empty()) rec.length = static_cast<std::uint32_t>(rec.bytes.size());
      if (!rec.filemark && rec.length == 0) r.Fail(w, "a record holds at least one byte");
      c.Append(std::move(rec));
    }
  }
}

// Reads the medium and content members shared by "cartridges" and "cartridge_series" entries into
// c; absent members leave c's defaults. The order matters: density, capacity and medium type must
// be set before DefaultAttributes runs. Explicit attributes are applied after it, so they replace
// the defaults.
void ParseCartridgeFields(const Reader& r, const Json::Value& o, const std::string& w, Cartridge& c) {
  if (o.isMember("medium_type")) {
    // A name, or the element's medium type code 0-7 as a number (0 unspecified, 4 WORM, ...).
    if (o["medium_type"].isString()) {
      const std::string t = r.Text(o["medium_type"], w + ".medium_type");
      // "data" maps to code 1 and "cleaning" to code 2. LibraryValue writes these two codes back
      // as names and any other code as a number.
      if (t == "data") c.medium_type = 1;
      else if (t == "cleaning") c.medium_type = 2;
      else r.Fail(w + ".medium_type", "expected \"data\", \"cleaning\" or a code 0-7");
    } else {
      c.medium_type = static_cast<std::uint8_t>(r.UInt(o["medium_type"], w + ".medium_type", 7));
    }
  }
  if (o.isMember("density")) {
    const Density* d = FindDensity(r.Text(o["density"], w + ".density"));
    if (!d) r.Fail(w + ".density", "unknown density name");
    c.density = d->code;
  }
  if (o.isMember("write_protected")) c.write_protected = r.Bool(o["write_protected"], w + ".write_protected");
  if (o.isMember("capacity")) c.capacity = r.UInt(o["capacity"], w + ".capacity");
  if (o.isMember("early_warning")) c.early_warning = r.UInt(o["early_warning"], w + ".early_warning");
  // Checked after both members are read, so a description that gives only one of them is compared
  // against the other's default value.
  if (c.early_warning > c.capacity) r.Fail(w + ".early_warning", "larger than the capacity");
  if (o.isMember("mam")) c.has_mam = r.Bool(o["mam"], w + ".mam");
  DefaultAttributes(c);
  if (o.isMember("attributes")) {
    const Json::Value& a = o["attributes"];
    r.Object(a, w + ".attributes");
    for (const auto& key : a.getMemberNames()) {
      const std::string aw = w + ".attributes." + key;
      // The key is read like any number, so "0x0800" and "2048" name the same attribute.
      std::uint16_t id = static_cast<std::uint16_t>(r.UInt(Json::Value(key), aw, 0xFFFF));
      const AttributeDefault* d = FindAttributeDefault(id);
      // Starts from the table row when the id has one. An id without a row is writable with format
      // 1 unless the object form says otherwise.
      Attribute at{d ? d->read_only : false, d ? d->format : std::uint8_t{1}, {}};
      const Json::Value& val = a[key];
      // A string value is stored as its bytes as written, keeping the format and read_only chosen
      // above.
      if (val.isString()) {
        at.value = val.asString();
      } else {
        r.Object(val, aw);
        r.Known(val, aw, {"format", "text", "hex", "read_only"});
        if (val.isMember("format")) at.format = static_cast<std::uint8_t>(r.UInt(val["format"], aw + ".format", 3));
        if (val.isMember("read_only")) at.read_only = r.Bool(val["read_only"], aw + ".read_only");
        if (val.isMember("text")) at.value = r.Text(val["text"], aw + ".text");
        // When both text and hex are given, hex is read last and wins.
        if (val.isMember("hex")) at.value = HexDecode(r, r.Text(val["hex"], aw + ".hex"), aw + ".hex");
      }
      c.attributes[id] = at;
    }
  }
  if (o.isMember("contents")) ParseContents(r, o["contents"], w + ".contents", c);
  if (o.isMember("content_generation")) c.content_generation = r.UInt(o["content_generation"], w + ".content_generation");
}

// Puts cartridges[idx] where o says: in a drive, held in a changer's transport, in a changer
// element, or nowhere. Each target is checked to be empty first. The cartridge and its drive or
// element then record each other, so both sides agree.
void PlaceParsed(const Reader& r, Library& lib, const Json::Value& o, const std::string& w, int idx) {
  Cartridge& c = lib.cartridges[idx];
  if (o.isMember("drive")) {
    // The bound is the last drive index. With no drives it is 0, so "drive": 0 passes here and the
    // empty check below gives the clearer message.
    std::uint64_t d = r.UInt(o["drive"], w + ".drive", lib.drives.size() ? lib.drives.size() - 1 : 0);
    if (lib.drives.empty()) r.Fail(w + ".drive", "there is no drive");
    if (lib.drives[d].cartridge >= 0) r.Fail(w + ".drive", "the drive already holds a cartridge");
    lib.drives[d].cartridge = idx;
    c.drive = static_cast<int>(d);
    // A cartridge in a drive counts as loaded unless the entry says "loaded": false.
    // ParseLibraryValue later clears loaded on drives that hold nothing.
    lib.drives[d].loaded = o.isMember("loaded") ? r.Bool(o["loaded"], w + ".loaded") : true;
    // A drive cartridge keeps the Cartridge default source unless "source" gives [changer,
    // address]; the address is bounded to 0xFFFF.
    if (o.isMember("source")) {
      c.source_changer = static_cast<int>(r.UInt(o["source"][0], w + ".source[0]"));
      c.source_address = static_cast<unsigned>(r.UInt(o["source"][1], w + ".source[1]", 0xFFFF));
    }
    return;
  }
  // A cartridge with neither "drive" nor "changer" is kept in lib.cartridges and by_barcode but
  // sits in no element.
  if (!o.isMember("changer")) return;  // outside the library
  std::uint64_t ch = r.UInt(o["changer"], w + ".changer");
  if (ch >= lib.changers.size()) r.Fail(w + ".changer", "no such changer");
  Changer& chg = lib.changers[ch];
  auto source = [&] {
    if (!o.isMember("source")) return;
    c.source_changer = static_cast<int>(r.UInt(o["source"][0], w + ".source[0]"));
    c.source_address = static_cast<unsigned>(r.UInt(o["source"][1], w + ".source[1]", 0xFFFF));
  };
  // A cartridge in the transport is tied to the changer but gets the kHiddenInTransport address
  // instead of a cell, so it cannot be combined with any member that names an element.
  if (o.isMember("in_transport") && r.Bool(o["in_transport"], w + ".in_transport")) {
    if (o.isMember("slot") || o.isMember("import_export") || o.isMember("address"))
      r.Fail(w + ".in_transport", "a cartridge held in the transport is in no element");
    c.changer = static_cast<int>(ch);
    c.address = kHiddenInTransport;
    source();
    return;
  }
  unsigned address;
  if (o.isMember("slot")) {
    // Slot numbers count from 0 within the storage range: with storage first 1000 and count 10,
    // slot 3 is address 1003 and slot 10 fails. With no storage the bound is 0, so slot 0 passes
    // UInt and the next line reports the missing storage.
    address = chg.storage_first + static_cast<unsigned>(r.UInt(o["slot"], w + ".slot", chg.storage_count ? chg.storage_count - 1 : 0));
    if (!chg.storage_count) r.Fail(w + ".slot", "the changer has no storage element");
  } else if (o.isMember("import_export")) {
    address = chg.ie_first + static_cast<unsigned>(r.UInt(o["import_export"], w + ".import_export", chg.ie_count ? chg.ie_count - 1 : 0));
    if (!chg.ie_count) r.Fail(w + ".import_export", "the changer has no import/export element");
  } else if (o.isMember("address")) {
    // A raw address may name any element of the changer; Element below decides whether an element
    // exists there.
    address = static_cast<unsigned>(r.UInt(o["address"], w + ".address", 0xFFFF));
  } else {
    // Fail never returns, so address is always set once this chain is passed.
    r.Fail(w, "\"changer\" needs \"slot\", \"import_export\" or \"address\"");
  }
  int type = 0;
  // Element returns the cell that holds a cartridge index, -1 when empty, and reports the
  // element's type through the last argument. A null cell means the changer has no element at that
  // address.
  int* cell = lib.Element(static_cast<int>(ch), address, &type);
  if (!cell) r.Fail(w, "no element at address " + std::to_string(address));
  // Type 4 elements take cartridges only through the "drive" member, whose branch above also
  // updates the drive.
  if (type == 4) {
    r.Fail(w, "use \"drive\" for a cartridge in a drive");
  }
  if (*cell >= 0) r.Fail(w, "element " + std::to_string(address) + " is already full");
  *cell = idx;
  c.changer = static_cast<int>(ch);
  c.address = address;
  // The source defaults to the element itself, so LibraryValue writes "source" only when it
  // differs from where the cartridge is.
  c.source_changer = static_cast<int>(ch);
  c.source_address = address;
  source();
  // "imported" is read only for a type 3 element, whose offset from ie_first indexes ie_imported;
  // for any other element the member is ignored.
  if (type == 3 && o.isMember("imported")) {
    chg.ie_imported[address - chg.ie_first] = r.Bool(o["imported"], w + ".imported");
  }
}

// Registers the barcode and appends the cartridge before placing it, so idx, its index in
// lib.cartridges, is what the drive or element stores. Barcodes must be 1 to 32 characters and
// unique across plain cartridges and series alike.
void AddCartridge(const Reader& r, Library& lib, Cartridge c, const Json::Value& o, const std::string& w) {
  if (c.barcode.empty()) r.Fail(w + ".barcode", "empty barcode");
  if (c.barcode.size() > 32) r.Fail(w + ".barcode", "longer than 32 characters");
  if (lib.by_barcode.count(c.barcode)) r.Fail(w + ".barcode", "duplicate barcode \"" + c.barcode + "\"");
  int idx = static_cast<int>(lib.cartridges.size());
  lib.by_barcode[c.barcode] = idx;
  lib.cartridges.push_back(std::move(c));
  PlaceParsed(r, lib, o, w, idx);
}

// Reads one fault description into f. Members are read in a fixed order whatever their order in
// the JSON, so checks against f.on, f.sense or f.flip_record already see those values. The fault
// must end up with one kind of effect: holding its call, sending a signal, flipping a read byte,
// or reporting sense, errno or status.
void ParseFault(const Reader& r, const Json::Value& o, const std::string& w, Fault& f) {
  r.Object(o, w);
  r.Known(o, w, {"node", "on", "opcode", "mt_op", "min_dxfer", "nth", "times", "sense", "sense_bytes", "errno",
                 "status", "host_status", "driver_status", "after_effect", "seen", "comment", "flip_record", "flip_byte",
                 "barcode", "nonblock", "in_transport", "signal", "cdb_byte", "hold_until"});
  if (o.isMember("node")) f.node = r.Text(o["node"], w + ".node");
  if (o.isMember("barcode")) {
    f.barcode = r.Text(o["barcode"], w + ".barcode");
    if (f.barcode.empty()) r.Fail(w + ".barcode", "empty barcode");
  }
  if (o.isMember("on")) {
    f.on = r.Text(o["on"], w + ".on");
    if (f.on != "scsi" && f.on != "open" && f.on != "read" && f.on != "write" && f.on != "mtop")
      r.Fail(w + ".on", "expected scsi, open, read, write or mtop");
  }
  if (o.isMember("opcode")) f.opcode = static_cast<int>(r.UInt(o["opcode"], w + ".opcode", 255));
  if (o.isMember("nonblock")) {
    f.nonblock = r.Bool(o["nonblock"], w + ".nonblock") ? 1 : 0;
    // f.on was read above, so "nonblock" is accepted only on an "open" fault, whatever the member
    // order in the text.
    if (f.on != "open") r.Fail(w + ".nonblock", "only a fault on open");
  }
  if (o.isMember("mt_op")) f.mt_op = static_cast<int>(r.UInt(o["mt_op"], w + ".mt_op", 255));
  if (o.isMember("min_dxfer")) f.min_dxfer = static_cast<std::uint32_t>(r.UInt(o["min_dxfer"], w + ".min_dxfer", UINT32_MAX));
  if (o.isMember("cdb_byte")) {
    const Json::Value& b = o["cdb_byte"];
    r.Array(b, w + ".cdb_byte");
    // cdb_byte is [index, mask, value] with an index of 0-15, and it is allowed only on a scsi
    // fault.
    if (b.size() != 3 || f.on != "scsi") r.Fail(w + ".cdb_byte", "expected [index, mask, value] on a scsi fault");
    f.cdb_index = static_cast<int>(r.UInt(b[0], w + ".cdb_byte[0]", 15));
    f.cdb_mask = static_cast<std::uint8_t>(r.UInt(b[1], w + ".cdb_byte[1]", 255));
    f.cdb_value = static_cast<std::uint8_t>(r.UInt(b[2], w + ".cdb_byte[2]", 255));
  }
  if (o.isMember("nth")) f.nth = r.UInt(o["nth"], w + ".nth");
  // Checked whether or not "nth" was given; an explicit 0 fails.
  if (f.nth == 0) r.Fail(w + ".nth", "counts from 1");
  if (o.isMember("times")) f.times = r.UInt(o["times"], w + ".times");
  if (o.isMember("seen")) f.seen = r.UInt(o["seen"], w + ".seen");
  if (o.isMember("sense")) f.sense = ParseSense(r, o["sense"], w + ".sense");
  // sense_bytes keeps the bytes as given in Sense::raw. Because it is read second, it replaces any
  // "sense" member.
  if (o.isMember("sense_bytes")) {
    Sense s;
    const Json::Value& b = o["sense_bytes"];
    r.Array(b, w + ".sense_bytes");
    for (Json::ArrayIndex i = 0; i < b.size(); ++i)
      s.raw.push_back(static_cast<std::uint8_t>(r.UInt(b[i], w + ".sense_bytes[" + std::to_string(i) + "]", 255)));
    f.sense = s;
  }
  if (o.isMember("errno")) {
    // ErrnoByName's 0 for an unknown name is also the failure signal here.
    f.error = ErrnoByName(r.Text(o["errno"], w + ".errno"));
    if (!f.error) r.Fail(w + ".errno", "unknown errno name");
  }
  if (o.isMember("status")) f.status = static_cast<int>(r.UInt(o["status"], w + ".status", 255));
  if (o.isMember("host_status")) f.host_status = static_cast<int>(r.UInt(o["host_status"], w + ".host_status", 255));
  if (o.isMember("driver_status")) f.driver_status = static_cast<int>(r.UInt(o["driver_status"], w + ".driver_status", 255));
  if (o.isMember("flip_record")) {
    f.flip_record = static_cast<std::int64_t>(r.UInt(o["flip_record"], w + ".flip_record"));
    if (f.on != "read") r.Fail(w + ".flip_record", "only a fault on read flips a byte");
    if (o.isMember("flip_byte"))
      f.flip_byte = static_cast<std::uint32_t>(r.UInt(o["flip_byte"], w + ".flip_byte", UINT32_MAX));
  } else if (o.isMember("flip_byte")) {
    r.Fail(w + ".flip_byte", "needs flip_record");
  }
  if (o.isMember("signal")) {
    f.signal = SignalOf(r, o["signal"], w + ".signal");
    if (f.signal <= 0) r.Fail(w + ".signal", "expected \"SIGINT\", \"SIGTERM\", \"SIGHUP\" or a number from 1");
  }
  if (o.isMember("hold_until")) {
    f.hold_until = r.Text(o["hold_until"], w + ".hold_until");
    if (f.hold_until.empty()) r.Fail(w + ".hold_until", "empty file name");
  }
  // status counts as set at 0 or above, so "status": 0 is an effect. The other numeric members
  // count only when nonzero.
  const bool other_effect = f.sense || f.error || f.status >= 0 || f.host_status || f.driver_status;
  // The exclusive kinds take precedence in this order: hold_until, then signal, then flip_record.
  // Only a fault with none of them may combine sense, errno and the status members.
  if (!f.hold_until.empty()) {
    if (other_effect || f.signal || f.flip_record >= 0) r.Fail(w, "a fault that holds its call has no other effect");
  } else if (f.signal) {
    if (other_effect || f.flip_record >= 0) r.Fail(w, "a fault that sends a signal has no other effect");
  } else if (f.flip_record >= 0) {
    if (other_effect) r.Fail(w, "a fault that flips a byte has no other effect");
  } else {
    if (!f.sense && !f.error && f.status < 0 && !f.host_status && !f.driver_status)
      r.Fail(w, "a fault needs sense, sense_bytes, errno, status, host_status, driver_status or flip_record");
    // Only a scsi fault can do without errno.
    if (f.on != "scsi" && !f.error) r.Fail(w, "a fault on " + f.on + " needs errno");
  }
  if (o.isMember("after_effect")) f.after_effect = r.Bool(o["after_effect"], w + ".after_effect");
  if (f.after_effect && (!f.sense || f.on != "scsi")) r.Fail(w + ".after_effect", "needs a scsi fault with sense");
  if (o.isMember("in_transport")) f.in_transport = r.Bool(o["in_transport"], w + ".in_transport");
  // in_transport is limited to scsi faults on opcode 0xA5 that carry sense and lack after_effect.
  if (f.in_transport && (!f.sense || f.on != "scsi" || f.opcode != 0xA5 || f.after_effect))
    r.Fail(w + ".in_transport", "needs a scsi fault on opcode 0xA5 with sense, without after_effect");
  // description holds the fault as written minus "seen", on one line. LibraryValue parses it back
  // and sets the current seen, so a saved state keeps every member verbatim while only the counter
  // changes.
  Json::Value copy = o;
  copy.removeMember("seen");
  Json::StreamWriterBuilder b;
  b["indentation"] = "";
  f.description = Json::writeString(b, copy);
}

// Parses strictly: duplicate keys, text after the root value and trailing commas are all errors,
// and comments are not collected. Trailing newlines are trimmed from jsoncpp's message so the
// ConfigError text does not end in a newline.
Json::Value ParseJson(const std::string& text, const std::string& name) {
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  builder["rejectDupKeys"] = true;
  builder["failIfExtra"] = true;
  builder["allowTrailingCommas"] = false;
  Json::Value root;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors)) {
    while (!errors.empty() && errors.back() == '\n') errors.pop_back();
    throw ConfigError(name + ": not valid JSON: " + errors);
  }
  return root;
}

}  // namespace

// Parses a single fault from JSON text; every error is prefixed with "fault".
Fault ParseFaultText(const std::string& text) {
  Reader r{"fault"};
  Json::Value v = ParseJson(text, "fault");
  Fault f;
  ParseFault(r, v, "fault", f);
  return f;
}

// Builds a cartridge from JSON text without placing it or adding it to lib. lib is only read, to
// refuse a barcode it already holds. Placement members such as "changer" have no effect here.
Cartridge ParseCartridgeText(const std::string& text, Library& lib) {
  Reader r{"cartridge"};
  Json::Value o = ParseJson(text, "cartridge");
  r.Object(o, "cartridge");
  Cartridge c;
  c.barcode = r.Text(o["barcode"], "cartridge.barcode");
  ParseCartridgeFields(r, o, "cartridge", c);
  if (lib.by_barcode.count(c.barcode)) r.Fail("cartridge.barcode", "duplicate barcode \"" + c.barcode + "\"");
  return c;
}

// Parses the text as strict JSON, then builds the library. name prefixes every error and becomes
// the library name when the text has no "name".
Library ParseLibrary(const std::string& text, const std::string& name) {
  return ParseLibraryValue(ParseJson(text, name), name);
}

Json::Value ParseJsonText(const std::string& text, const std::string& name) { return ParseJson(text, name); }

// Sections are read in a fixed order whatever their order in the file. Drives come first, since
// changers refer to drive indexes. Changers come before cartridges, which are placed into their
// elements, and cartridges before series, so barcodes are unique across both. Faults come last.
// Drives, changers and disks share one sg numbering.
Library ParseLibraryValue(const Json::Value& root, const std::string& name) {
  Reader r{name};
  Library lib;
  r.Object(root, "top level");
  r.Known(root, "top level", {"name", "comment", "changers", "drives", "disks", "cartridges", "cartridge_series", "faults", "generation"});
  lib.name = root.isMember("name") ? r.Text(root["name"], "name") : name;
  if (root.isMember("generation")) lib.generation = r.UInt(root["generation"], "generation");

  // Only checks that the node number is free. The caller records the owner in sg_nodes right
  // afterwards, which is what makes a later duplicate fail.
  auto take_sg = [&](std::uint64_t n, const std::string& w) {
    if (lib.sg_nodes.count(static_cast<int>(n))) r.Fail(w, "/dev/sg" + std::to_string(n) + " is used twice");
    return static_cast<int>(n);
  };

  if (root.isMember("drives")) {
    const Json::Value& ds = root["drives"];
    r.Array(ds, "drives");
    for (Json::ArrayIndex i = 0; i < ds.size(); ++i) {
      const std::string w = "drives[" + std::to_string(i) + "]";
      const Json::Value& o = ds[i];
      r.Object(o, w);
      r.Known(o, w, {"st", "sg", "vendor", "product", "revision", "serial", "element_serial", "densities", "min_block", "max_block",
                     "auto_load", "require_root_for_drvbuffer", "reset_block_size_on_load", "reject_vpd80",
                     "reject_mode_page0", "reject_retension", "descriptor_sense", "erase_polls", "becoming_ready", "unit_attention",
                     "rsoc_erase_timeout", "rsoc_no_timeouts", "unloaded_mam_accessible", "state", "attached",
                     "comment"});
      Drive d;
      // A drive attached to another host: its changer reports it, but it has no node here.
      const bool attached = !o.isMember("attached") || r.Bool(o["attached"], w + ".attached");
      if (!attached && (o.isMember("st") || o.isMember("sg")))
        r.Fail(w + ".attached", "a drive that is not attached has no st or sg node");
      if (attached) {
        d.st = static_cast<int>(r.UInt(o["st"], w + ".st", 127));
        // st numbers 0-127 must be unique; st_nodes maps each one to the drive's index in
        // lib.drives.
        if (lib.st_nodes.count(d.st)) r.Fail(w + ".st", "/dev/st" + std::to_string(d.st) + " is used twice");
        lib.st_nodes[d.st] = static_cast<int>(i);
      }
      if (o.isMember("sg")) {
        d.sg = take_sg(r.UInt(o["sg"], w + ".sg", 4095), w + ".sg");
        lib.sg_nodes[d.sg].drive = static_cast<int>(i);
      }
      if (o.isMember("vendor")) d.vendor = r.Text(o["vendor"], w + ".vendor");
      if (o.isMember("product")) d.product = r.Text(o["product"], w + ".product");
      if (o.isMember("revision")) d.revision = r.Text(o["revision"], w + ".revision");
      // The default serial comes from the drive's index, so drives[2] gets VDRV1002.
      d.serial = o.isMember("serial") ? r.Text(o["serial"], w + ".serial") : "VDRV" + std::to_string(1000 + i);
      if (o.isMember("element_serial")) {
        d.has_element_serial = true;
        d.element_serial = r.Text(o["element_serial"], w + ".element_serial");
      }
      // Lengths are byte counts of the strings as read, so multi-byte UTF-8 characters count more
      // than once.
      if (d.vendor.size() > 8 || d.product.size() > 16 || d.revision.size() > 4)
        r.Fail(w, "vendor, product and revision hold at most 8, 16 and 4 characters");
      if (o.isMember("densities")) {
        const Json::Value& dn = o["densities"];
        r.Array(dn, w + ".densities");
        for (Json::ArrayIndex k = 0; k < dn.size(); ++k) {
          const Density* den = FindDensity(r.Text(dn[k], w + ".densities[" + std::to_string(k) + "]"));
          if (!den) r.Fail(w + ".densities[" + std::to_string(k) + "]", "unknown density name");
          d.densities.push_back(*den);
        }
      } else {
        // A drive with no "densities" gets the first two table entries, while an empty array gives
        // it none.
        d.densities = {kDensities[0], kDensities[1]};
      }
      if (o.isMember("min_block")) d.min_block = static_cast<std::uint32_t>(r.UInt(o["min_block"], w + ".min_block", 0xFFFF));
      if (o.isMember("max_block")) d.max_block = static_cast<std::uint32_t>(r.UInt(o["max_block"], w + ".max_block", 0xFFFFFF));
      // When either member is absent, the check uses Drive's default for it. A minimum of 0, or
      // one above the maximum, fails.
      if (d.min_block == 0 || d.min_block > d.max_block) r.Fail(w + ".min_block", "must be 1..max_block");
      if (o.isMember("auto_load")) d.auto_load = r.Bool(o["auto_load"], w + ".auto_load");
      if (o.isMember("require_root_for_drvbuffer")) d.require_root_for_drvbuffer = r.Bool(o["require_root_for_drvbuffer"], w + ".require_root_for_drvbuffer");
      if (o.isMember("reset_block_size_on_load")) d.reset_block_size_on_load = r.Bool(o["reset_block_size_on_load"], w + ".reset_block_size_on_load");
      if (o.isMember("reject_vpd80")) d.reject_vpd80 = r.Bool(o["reject_vpd80"], w + ".reject_vpd80");
      if (o.isMember("reject_mode_page0")) d.reject_mode_page0 = r.Bool(o["reject_mode_page0"], w + ".reject_mode_page0");
      if (o.isMember("reject_retension")) d.reject_retension = r.Bool(o["reject_retension"], w + ".reject_retension");
      if (o.isMember("unloaded_mam_accessible")) d.unloaded_mam_accessible = r.Bool(o["unloaded_mam_accessible"], w + ".unloaded_mam_accessible");
      if (o.isMember("descriptor_sense")) d.descriptor_sense = r.Bool(o["descriptor_sense"], w + ".descriptor_sense");
      if (o.isMember("erase_polls")) d.erase_polls = static_cast<std::uint32_t>(r.UInt(o["erase_polls"], w + ".erase_polls", 1000000));
      if (o.isMember("rsoc_erase_timeout")) d.rsoc_erase_timeout = static_cast<std::uint32_t>(r.UInt(o["rsoc_erase_timeout"], w + ".rsoc_erase_timeout", UINT32_MAX));
      if (o.isMember("rsoc_no_timeouts")) d.rsoc_no_timeouts = r.Bool(o["rsoc_no_timeouts"], w + ".rsoc_no_timeouts");
      if (o.isMember("becoming_ready")) {
        const Json::Value& b = o["becoming_ready"];
        r.Object(b, w + ".becoming_ready");
        r.Known(b, w + ".becoming_ready", {"commands", "seconds"});
        if (b.isMember("commands")) d.becoming_ready_commands = r.UInt(b["commands"], w + ".becoming_ready.commands");
        // Seconds are capped at 2^30 and stored as milliseconds; LibraryValue divides by 1000 to
        // write them back.
        if (b.isMember("seconds")) d.becoming_ready_ms = r.UInt(b["seconds"], w + ".becoming_ready.seconds", 1u << 30) * 1000;
      }
      // Read before "state", so a sense member missing from "state" keeps this value.
      if (o.isMember("unit_attention")) d.pending = ParseSense(r, o["unit_attention"], w + ".unit_attention");
      if (o.isMember("state")) {
        const Json::Value& s = o["state"];
        r.Object(s, w + ".state");
        // ForEachDriveStateMember supplies each state member's name, member pointer and bound.
        // DriveStateValue uses the same walk, so reading and writing cover the same members.
        ForEachDriveStateMember([&](const char* name, auto member, std::uint64_t max) {
          ReadStateMember(r, s, name, w + ".state." + name, max, d.*member);
        });
      }
      lib.drives.push_back(std::move(d));
    }
  }

  if (root.isMember("changers")) {
    const Json::Value& cs = root["changers"];
    r.Array(cs, "changers");
    for (Json::ArrayIndex i = 0; i < cs.size(); ++i) {
      const std::string w = "changers[" + std::to_string(i) + "]";
      const Json::Value& o = cs[i];
      r.Object(o, w);
      r.Known(o, w, {"sg", "vendor", "product", "revision", "serial", "transport", "storage", "import_export",
                     "drive_first", "drives", "barcode_reader", "alternate_tags", "avoltag_announced_omitted",
                     "dvcid_supported", "reject_page_1f41", "reject_init_without_nobarcode", "exchange_supported",
                     "unload_requires_eject", "descriptor_sense", "rsoc_lists_start_stop", "rsoc_supported",
                     "unit_attention", "imported", "prevent_removal", "reject_vpd80", "ignores_dvcid",
                     "zeroed_identifier_header", "manual_opening_required", "operator_takes_ejected", "comment"});
      Changer c;
      // Every changer needs "sg", and take_sg checks it against the nodes of drives, earlier
      // changers and disks.
      c.sg = take_sg(r.UInt(o["sg"], w + ".sg", 4095), w + ".sg");
      lib.sg_nodes[c.sg].changer = static_cast<int>(i);
      if (o.isMember("vendor")) c.vendor = r.Text(o["vendor"], w + ".vendor");
      if (o.isMember("product")) c.product = r.Text(o["product"], w + ".product");
      if (o.isMember("revision")) c.revision = r.Text(o["revision"], w + ".revision");
      // The default serial comes from the changer's index, so changers[0] gets VLIB1000.
      c.serial = o.isMember("serial") ? r.Text(o["serial"], w + ".serial") : "VLIB" + std::to_string(1000 + i);
      if (c.vendor.size() > 8 || c.product.size() > 16 || c.revision.size() > 4)
        r.Fail(w, "vendor, product and revision hold at most 8, 16 and 4 characters");
      // Reads an optional {first, count} element range in which both members are required. first +
      // count may reach 0x10000, so the last address is at most 0xFFFF: first 0xFFF0 passes with
      // count 16 and fails with count 17.
      auto range = [&](const char* key, unsigned& first, unsigned& count) {
        if (!o.isMember(key)) return;
        const Json::Value& v = o[key];
        const std::string rw = w + "." + key;
        r.Object(v, rw);
        r.Known(v, rw, {"first", "count"});
        first = static_cast<unsigned>(r.UInt(v["first"], rw + ".first", 0xFFFF));
        count = static_cast<unsigned>(r.UInt(v["count"], rw + ".count", 0xFFFF));
        if (first + count > 0x10000) r.Fail(rw, "addresses run past 0xFFFF");
      };
      range("transport", c.transport_first, c.transport_count);
      range("storage", c.storage_first, c.storage_count);
      range("import_export", c.ie_first, c.ie_count);
      if (o.isMember("drive_first")) c.drive_first = static_cast<unsigned>(r.UInt(o["drive_first"], w + ".drive_first", 0xFFFF));
      if (o.isMember("drives")) {
        const Json::Value& dv = o["drives"];
        r.Array(dv, w + ".drives");
        // Each listed index must name a drive already read and must appear in no earlier changer's
        // list.
        for (Json::ArrayIndex k = 0; k < dv.size(); ++k) {
          std::uint64_t d = r.UInt(dv[k], w + ".drives[" + std::to_string(k) + "]");
          if (d >= lib.drives.size()) r.Fail(w + ".drives[" + std::to_string(k) + "]", "no such drive");
          for (const auto& other : lib.changers)
            if (std::count(other.drives.begin(), other.drives.end(), static_cast<int>(d)))
              r.Fail(w + ".drives[" + std::to_string(k) + "]", "drive belongs to another changer");
          c.drives.push_back(static_cast<int>(d));
        }
      }
      // Element ranges must not overlap.
      struct R { unsigned a, n; const char* what; };
      R rs[] = {{c.transport_first, c.transport_count, "transport"}, {c.storage_first, c.storage_count, "storage"},
                {c.ie_first, c.ie_count, "import_export"},
                {c.drive_first, static_cast<unsigned>(c.drives.size()), "drives"}};
      // Ranges are compared as half-open [a, a + n), and empty ones are skipped. Storage 1000-1009
      // overlaps an import/export range starting at 1005, but not one starting at 1010.
      for (int a = 0; a < 4; ++a)
        for (int b = a + 1; b < 4; ++b)
          if (rs[a].n && rs[b].n && rs[a].a < rs[b].a + rs[b].n && rs[b].a < rs[a].a + rs[a].n)
            r.Fail(w, std::string("element addresses of ") + rs[a].what + " and " + rs[b].what + " overlap");
      // The drives take consecutive addresses from drive_first, one per listed drive.
      if (c.drive_first + c.drives.size() > 0x10000) r.Fail(w + ".drive_first", "addresses run past 0xFFFF");
      auto flag = [&](const char* key, bool& out) {
        if (o.isMember(key)) out = r.Bool(o[key], w + "." + key);
      };
      flag("barcode_reader", c.barcode_reader);
      flag("alternate_tags", c.alternate_tags);
      flag("avoltag_announced_omitted", c.avoltag_announced_omitted);
      flag("dvcid_supported", c.dvcid_supported);
      flag("reject_page_1f41", c.reject_page_1f41);
      flag("reject_init_without_nobarcode", c.reject_init_without_nobarcode);
      flag("exchange_supported", c.exchange_supported);
      flag("unload_requires_eject", c.unload_requires_eject);
      flag("descriptor_sense", c.descriptor_sense);
      flag("rsoc_lists_start_stop", c.rsoc_lists_start_stop);
      flag("rsoc_supported", c.rsoc_supported);
      flag("prevent_removal", c.prevent_removal);
      flag("reject_vpd80", c.reject_vpd80);
      flag("ignores_dvcid", c.ignores_dvcid);
      flag("zeroed_identifier_header", c.zeroed_identifier_header);
      flag("manual_opening_required", c.manual_opening_required);
      flag("operator_takes_ejected", c.operator_takes_ejected);
      if (o.isMember("unit_attention")) c.pending = ParseSense(r, o["unit_attention"], w + ".unit_attention");
      // Every element cell starts empty (-1), one per address in its range; cartridge placement
      // fills them through Library::Element.
      c.transport.assign(c.transport_count, -1);
      c.storage.assign(c.storage_count, -1);
      c.ie.assign(c.ie_count, -1);
      c.ie_imported.assign(c.ie_count, false);
      c.ie_disabled.assign(c.ie_count, 0);
      lib.changers.push_back(std::move(c));
    }
  }

  if (root.isMember("disks")) {
    const Json::Value& ds = root["disks"];
    r.Array(ds, "disks");
    for (Json::ArrayIndex i = 0; i < ds.size(); ++i) {
      const std::string w = "disks[" + std::to_string(i) + "]";
      r.Object(ds[i], w);
      r.Known(ds[i], w, {"sg", "product", "type"});
      // sg_nodes records the disk's index into lib.disks and lib.disk_types, which grow together.
      int sg = take_sg(r.UInt(ds[i]["sg"], w + ".sg", 4095), w + ".sg");
      lib.sg_nodes[sg].disk = static_cast<int>(lib.disks.size());
      // The product defaults to "DISK" and the type to 0; LibraryValue leaves out a type of 0.
      lib.disks.push_back(ds[i].isMember("product") ? r.Text(ds[i]["product"], w + ".product") : "DISK");
      lib.disk_types.push_back(ds[i].isMember("type") ? static_cast<int>(r.UInt(ds[i]["type"], w + ".type", 0x1F)) : 0);
    }
  }

  if (root.isMember("cartridges")) {
    const Json::Value& cs = root["cartridges"];
    r.Array(cs, "cartridges");
    for (Json::ArrayIndex i = 0; i < cs.size(); ++i) {
      const std::string w = "cartridges[" + std::to_string(i) + "]";
      const Json::Value& o = cs[i];
      r.Object(o, w);
      r.Known(o, w, {"barcode", "changer", "slot", "import_export", "address", "in_transport", "drive", "loaded", "source", "imported",
                     "medium_type", "density", "write_protected", "capacity", "early_warning", "mam", "attributes",
                     "contents", "content_generation", "comment"});
      Cartridge c;
      c.barcode = r.Text(o["barcode"], w + ".barcode");
      ParseCartridgeFields(r, o, w, c);
      AddCartridge(r, lib, std::move(c), o, w);
    }
  }

  if (root.isMember("cartridge_series")) {
    const Json::Value& ss = root["cartridge_series"];
    r.Array(ss, "cartridge_series");
    for (Json::ArrayIndex i = 0; i < ss.size(); ++i) {
      const std::string w = "cartridge_series[" + std::to_string(i) + "]";
      const Json::Value& o = ss[i];
      r.Object(o, w);
      r.Known(o, w, {"changer", "first_slot", "count", "prefix", "digits", "suffix", "start", "medium_type", "density",
                     "capacity", "early_warning", "mam", "comment"});
      // first_slot, digits and start default to 0, 5 and 0; count is required and at most 0xFFFF.
      std::uint64_t first = r.UInt(o.get("first_slot", 0), w + ".first_slot");
      std::uint64_t count = r.UInt(o["count"], w + ".count", 0xFFFF);
      std::uint64_t digits = r.UInt(o.get("digits", 5), w + ".digits", 20);
      std::uint64_t start = r.UInt(o.get("start", 0), w + ".start");
      std::string prefix = o.isMember("prefix") ? r.Text(o["prefix"], w + ".prefix") : "";
      std::string suffix = o.isMember("suffix") ? r.Text(o["suffix"], w + ".suffix") : "";
      Json::Value place(Json::objectValue);
      place["changer"] = o["changer"];
      for (std::uint64_t k = 0; k < count; ++k) {
        // Each barcode is the prefix, a zero-padded number and the suffix. With prefix "A", digits
        // 5 and start 7, the series gives A00007, A00008 and so on. A number wider than digits is
        // kept whole.
        std::string number = std::to_string(start + k);
        if (number.size() < digits) number.insert(0, digits - number.size(), '0');
        Cartridge c;
        c.barcode = prefix + number + suffix;
        // Each cartridge reads the same fields from the series entry, so each gets default
        // attributes built from its own barcode.
        ParseCartridgeFields(r, o, w, c);
        // place imitates a cartridge entry with "changer" and "slot", so PlaceParsed applies the
        // same slot bounds and emptiness checks. Errors name the series entry and the cartridge's
        // offset k.
        place["slot"] = Json::UInt64(first + k);
        AddCartridge(r, lib, std::move(c), place, w + "[" + std::to_string(k) + "]");
      }
    }
  }

  if (root.isMember("faults")) {
    const Json::Value& fs = root["faults"];
    r.Array(fs, "faults");
    for (Json::ArrayIndex i = 0; i < fs.size(); ++i) {
      Fault f;
      // Faults keep their order from the file, and LibraryValue writes them back in that order.
      ParseFault(r, fs[i], "faults[" + std::to_string(i) + "]", f);
      lib.faults.push_back(std::move(f));
    }
  }
  // The changers' import/export flags and drive cartridges are set; fix drives' positions.
  for (auto& d : lib.drives)
    if (d.cartridge < 0) d.loaded = false;
  return lib;
}

// Writes each state member, the inverse of the "state" reading; a sense is written only when set.
// 64-bit members go through Json::UInt64 explicitly, and narrower ones use Json::Value's own
// constructors.
Json::Value DriveStateValue(const Drive& d) {
  Json::Value s(Json::objectValue);
  ForEachDriveStateMember([&](const char* name, auto member, std::uint64_t) {
    const auto& v = d.*member;
    using T = std::decay_t<decltype(v)>;
    if constexpr (std::is_same_v<T, std::optional<Sense>>) {
      if (v) s[name] = SenseJson(*v);
    } else if constexpr (sizeof(T) == 8) {
      s[name] = Json::UInt64(v);
    } else {
      s[name] = v;
    }
  });
  return s;
}

// The whole library, unfiltered, as one compact JSON line followed by a newline.
std::string SerializeLibrary(const Library& lib) {
  Json::StreamWriterBuilder b;
  b["indentation"] = "";  // one line: the state of a big library is read back faster
  return Json::writeString(b, LibraryValue(lib, nullptr)) + "\n";
}

// Turns the library into the same JSON that ParseLibraryValue reads, so a state file reloads into
// an equal library. When given, only selects drives, changers and cartridges by index and decides
// whether faults appear; nullptr writes everything. Disks are written whatever only says.
Json::Value LibraryValue(const Library& lib, const LibraryParts* only) {
  Json::Value root(Json::objectValue);
  root["name"] = lib.name;
  root["generation"] = Json::UInt64(lib.generation);
  Json::Value drives(Json::arrayValue);
  for (const auto& d : lib.drives) {
    // only->drives is indexed by the drive's position, found from its address in lib.drives.
    if (only && !only->drives[&d - lib.drives.data()]) continue;
    Json::Value o(Json::objectValue);
    // A negative st marks a detached drive, the case ParseLibraryValue accepts without "st".
    if (d.st >= 0) o["st"] = d.st;
    else o["attached"] = false;
    if (d.sg >= 0) o["sg"] = d.sg;
    o["vendor"] = d.vendor;
    o["product"] = d.product;
    o["revision"] = d.revision;
    o["serial"] = d.serial;
    if (d.has_element_serial) o["element_serial"] = d.element_serial;
    Json::Value dn(Json::arrayValue);
    for (const auto& den : d.densities) dn.append(den.name);
    o["densities"] = dn;
    o["min_block"] = d.min_block;
    o["max_block"] = d.max_block;
    o["auto_load"] = d.auto_load;
    o["require_root_for_drvbuffer"] = d.require_root_for_drvbuffer;
    o["reset_block_size_on_load"] = d.reset_block_size_on_load;
    o["reject_vpd80"] = d.reject_vpd80;
    o["reject_mode_page0"] = d.reject_mode_page0;
    o["reject_retension"] = d.reject_retension;
    o["unloaded_mam_accessible"] = d.unloaded_mam_accessible;
    o["descriptor_sense"] = d.descriptor_sense;
    o["erase_polls"] = d.erase_polls;
    o["rsoc_erase_timeout"] = d.rsoc_erase_timeout;
    o["rsoc_no_timeouts"] = d.rsoc_no_timeouts;
    // Written only when either value is nonzero; the milliseconds are divided by 1000 with
    // truncation.
    if (d.becoming_ready_commands || d.becoming_ready_ms) {
      o["becoming_ready"]["commands"] = Json::UInt64(d.becoming_ready_commands);
      o["becoming_ready"]["seconds"] = Json::UInt64(d.becoming_ready_ms / 1000);
    }
    o["state"] = DriveStateValue(d);
    drives.append(o);
  }
  root["drives"] = drives;
  Json::Value changers(Json::arrayValue);
  for (const auto& c : lib.changers) {
    if (only && !only->changers[&c - lib.changers.data()]) continue;
    Json::Value o(Json::objectValue);
    o["sg"] = c.sg;
    o["vendor"] = c.vendor;
    o["product"] = c.product;
    o["revision"] = c.revision;
    o["serial"] = c.serial;
    o["transport"]["first"] = c.transport_first;
    o["transport"]["count"] = c.transport_count;
    o["storage"]["first"] = c.storage_first;
    o["storage"]["count"] = c.storage_count;
    o["import_export"]["first"] = c.ie_first;
    o["import_export"]["count"] = c.ie_count;
    o["drive_first"] = c.drive_first;
    Json::Value dv(Json::arrayValue);
    for (int d : c.drives) dv.append(d);
    o["drives"] = dv;
    o["barcode_reader"] = c.barcode_reader;
    o["alternate_tags"] = c.alternate_tags;
    o["avoltag_announced_omitted"] = c.avoltag_announced_omitted;
    o["dvcid_supported"] = c.dvcid_supported;
    o["reject_page_1f41"] = c.reject_page_1f41;
    o["reject_init_without_nobarcode"] = c.reject_init_without_nobarcode;
    o["exchange_supported"] = c.exchange_supported;
    o["unload_requires_eject"] = c.unload_requires_eject;
    o["descriptor_sense"] = c.descriptor_sense;
    o["rsoc_lists_start_stop"] = c.rsoc_lists_start_stop;
    o["rsoc_supported"] = c.rsoc_supported;
    o["prevent_removal"] = c.prevent_removal;
    o["reject_vpd80"] = c.reject_vpd80;
    o["ignores_dvcid"] = c.ignores_dvcid;
    o["zeroed_identifier_header"] = c.zeroed_identifier_header;
    o["manual_opening_required"] = c.manual_opening_required;
    o["operator_takes_ejected"] = c.operator_takes_ejected;
    if (c.pending) o["unit_attention"] = SenseJson(*c.pending);
    changers.append(o);
  }
  root["changers"] = changers;
  Json::Value disks(Json::arrayValue);
  // Disks are written in sg_nodes' iteration order, not in lib.disks order, so on reload their
  // indexes follow that order.
  for (const auto& [n, node] : lib.sg_nodes) {
    if (node.disk < 0) continue;
    Json::Value o(Json::objectValue);
    o["sg"] = n;
    o["product"] = lib.disks[node.disk];
    if (lib.disk_types[node.disk] != 0) o["type"] = lib.disk_types[node.disk];
    disks.append(o);
  }
  root["disks"] = disks;
  Json::Value carts(Json::arrayValue);
  for (const auto& c : lib.cartridges) {
    // An only whose cartridges vector is empty writes no cartridges at all.
    if (only && only->cartridges.empty()) break;
    if (only && !only->cartridges[&c - lib.cartridges.data()]) continue;
    Json::Value o(Json::objectValue);
    o["barcode"] = c.barcode;
    // A cartridge in a drive is written with "drive" and that drive's loaded flag, the members
    // PlaceParsed's drive branch reads.
    if (c.drive >= 0) {
      o["drive"] = c.drive;
      o["loaded"] = static_cast<bool>(lib.drives[c.drive].loaded);
      if (c.source_changer >= 0) {
        o["source"].append(c.source_changer);
        o["source"].append(c.source_address);
      }
    } else if (c.changer >= 0) {
      o["changer"] = c.changer;
      // Elements are written by "address" rather than by slot or import/export number, and
      // PlaceParsed's address branch reads them back into the same cell.
      if (c.Hidden()) o["in_transport"] = true;
      else o["address"] = c.address;
      // Where it came from, when that is not where it is (a transport element or an
      // import/export element reports it).
      if (c.source_changer >= 0 && (c.source_changer != c.changer || c.source_address != c.address)) {
        o["source"].append(c.source_changer);
        o["source"].append(c.source_address);
      }
      const Changer& ch = lib.changers[c.changer];
      // Only a cartridge in an import/export element can carry "imported", which matches the type
      // 3 check on reading.
      if (c.address >= ch.ie_first && c.address < ch.ie_first + ch.ie_count && ch.ie_imported[c.address - ch.ie_first])
        o["imported"] = true;
    }
    // Codes 1 and 2 are written as "data" and "cleaning", the names ParseCartridgeFields maps to
    // them; other codes stay numeric.
    if (c.medium_type == 1 || c.medium_type == 2)
      o["medium_type"] = c.medium_type == 2 ? "cleaning" : "data";
    else
      o["medium_type"] = c.medium_type;
    // A density code not in the table writes no "density", so a reload leaves the Cartridge
    // default in place.
    for (const auto& d : kDensities)
      if (d.code == c.density) o["density"] = d.name;
    o["write_protected"] = c.write_protected;
    o["capacity"] = Json::UInt64(c.capacity);
    o["early_warning"] = Json::UInt64(c.early_warning);
    o["mam"] = c.has_mam;
    // Only the attributes that differ from the defaults the parser starts from: the state of
    // a big library stays small and is read back fast.
    Cartridge defaults;
    // Only the fields DefaultAttributes reads are copied, so defaults holds exactly the attributes
    // the parser would start this cartridge from.
    defaults.barcode = c.barcode;
    defaults.capacity = c.capacity;
    defaults.density = c.density;
    defaults.medium_type = c.medium_type;
    DefaultAttributes(defaults);
    Json::Value at(Json::objectValue);
    for (const auto& [id, a] : c.attributes) {
      auto same = defaults.attributes.find(id);
      // An attribute equal to its default under Attribute's == is left out, and the parser
      // recreates it from DefaultAttributes.
      if (same != defaults.attributes.end() && same->second == a) continue;
      char key[8];
      // "0x%04x" needs at most 7 bytes with the terminator for ids up to 0xffff; Reader::UInt
      // reads the key back in base 0.
      std::snprintf(key, sizeof key, "0x%04x", id);
      Json::Value v(Json::objectValue);
      v["format"] = a.format;
      v["read_only"] = a.read_only;
      // Values are written as hex so that any bytes survive. format and read_only are always
      // written, even where they match the table row.
      v["hex"] = HexEncode(a.value);
      at[key] = v;
    }
    if (!at.empty()) o["attributes"] = at;
    o["content_generation"] = Json::UInt64(c.content_generation);
    carts.append(o);
  }
  root["cartridges"] = carts;
  Json::Value faults(Json::arrayValue);
  for (const auto& f : lib.faults) {
    // Without the faults flag no fault is written, and below, the "faults" member is left out
    // entirely rather than written empty.
    if (only && !only->faults) break;
    // Each fault is written as its stored description with the current seen count, in the form
    // ParseFault reads.
    Json::Value v = ParseJson(f.description, "fault");
    v["seen"] = Json::UInt64(f.seen);
    faults.append(v);
  }
  if (!only || only->faults) root["faults"] = faults;
  return root;
}

}  // namespace vtl
