// Writes the seed corpus of every target into the folder given (fuzz/corpus): replies of
// the virtual tape library to the commands, archives and documents like the tests' own.
// Built on demand (target fuzz_make_corpus); its output is kept in the project.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "core/backup/tape_reader.h"
#include "core/backup/tape_writer.h"
#include "core/common/strings.h"
#include "core/testing/binary_xml_builder.h"
#include "core/testing/zip_builder.h"
#include "tarnveld/rsm/scsi/include/commands/inquiry.h"
#include "tarnveld/rsm/scsi/include/commands/mode_sense.h"
#include "tarnveld/rsm/scsi/include/commands/read_attributes.h"
#include "tarnveld/rsm/scsi/include/commands/read_block_limits.h"
#include "tarnveld/rsm/scsi/include/commands/read_element_status.h"
#include "tarnveld/rsm/scsi/include/commands/report_density_support.h"
#include "tarnveld/rsm/scsi/include/commands/report_supported_operations.h"
#include "tools/vtl/vtl.h"

namespace {

namespace fs = std::filesystem;
// The corpus root, set by main before any Save runs.
fs::path g_out;

// Creates the target's subfolder on demand and writes one seed file, in binary mode so bytes pass
// through unchanged. A seed of the same name is overwritten.
void Save(const std::string& target, const std::string& name, const std::string& bytes) {
  fs::create_directories(g_out / target);
  std::ofstream(g_out / target / name, std::ios::binary) << bytes;
}

// The data buffer as the device filled it; the zero bytes at its end are left off, as the
// buffer of a new command starts zeroed.
std::string Reply(const Scsi::CommandBase& command) {
  const Scsi::CommandBuffer& data = command.GetData();
  // Only the first data.length bytes of the buffer are taken.
  std::string bytes(data.bytes.begin(), data.bytes.begin() + static_cast<std::ptrdiff_t>(data.length));
  while (!bytes.empty() && bytes.back() == '\0') bytes.pop_back();
  return bytes;
}

std::shared_ptr<Scsi::Device> Open(const char16_t* path) {
  Scsi::DeviceIdentifier id;
  id.path = path;
  return Scsi::CreateDevice(id);
}

void ScsiReplies() {
  // Opens the library from small.json with fast time and loads VOL001L6. /dev/sg0 is then used as
  // the changer and /dev/sg1 as the drive.
  vtl::LoadLibrary(vtl::LibrariesDirectory() + "/small.json");
  vtl::SetFastTime(true);
  vtl::LoadCartridge(0, "VOL001L6");
  auto changer = Open(u"/dev/sg0");
  auto drive = Open(u"/dev/sg1");

  auto run = [](Scsi::CommandBase& c, Scsi::Device& d) { c.Execute(d, 60); };
  {
    auto c = Scsi::CreateInquiryCommand();
    // One inquiry command is run on the changer and then on the drive, and its reply is saved
    // after each run, before the next run refills the buffer.
    run(*c, *changer);
    Save("inquiry", "changer_standard", Reply(*c));
    run(*c, *drive);
    Save("inquiry", "drive_standard", Reply(*c));
    auto s = Scsi::CreateInquiryUnitSerialNumberCommand();
    run(*s, *drive);
    Save("inquiry", "drive_serial_page", Reply(*s));
  }
  {
    auto a = Scsi::CreateModeSenseElementAssignmentsCommand();
    run(*a, *changer);
    Save("mode_sense", "element_assignments", Reply(*a));
    auto c = Scsi::CreateModeSenseDeviceCapabilitiesCommand();
    run(*c, *changer);
    Save("mode_sense", "device_capabilities", Reply(*c));
    auto x = Scsi::CreateModeSenseDeviceCapabilitiesExCommand();
    run(*x, *changer);
    Save("mode_sense", "device_capabilities_ex", Reply(*x));
  }
  // Two seeds, with volume tags off and on. The allocation length is fitted to the changer before
  // each run.
  for (int volTag : {0, 1}) {
    auto c = Scsi::CreateReadElementStatusCommand(0);
    c->SetVolTag(volTag);
    c->SetDeviceId(1);
    c->SetNumberOfElements(16);
    c->AdjustAllocationLength(*changer, 60);
    run(*c, *changer);
    Save("read_element_status", volTag ? "all_elements_voltag" : "all_elements", Reply(*c));
  }
  {
    auto codes = Scsi::CreateReadAttributeCodesCommand(4096);
    run(*codes, *drive);
    Save("read_attribute", "attribute_list", Reply(*codes));
    auto values = Scsi::CreateReadAttributesValuesCommand(4096);
    run(*values, *drive);
    Save("read_attribute", "attribute_values", Reply(*values));
  }
  // Media 0 and 1 give two density reports from the same drive.
  for (int media : {0, 1}) {
    auto c = Scsi::CreateReportDencitySupportCommand(4096);
    c->SetMedia(media);
    run(*c, *drive);
    Save("report_density_support", media ? "densities_of_medium" : "densities", Reply(*c));
  }
  {
    auto c = Scsi::CreateReportMediumTypeSupportCommand(4096);
    run(*c, *drive);
    Save("report_density_support", "medium_types", Reply(*c));
  }
  {
    // Three forms of the report: every operation with timeouts from the drive, every operation
    // from the changer, and one requested operation code from the drive.
    auto all = Scsi::CreateReportSupportedOperationsCommand(8192);
    all->SetRctd(1);
    run(*all, *drive);
    Save("report_supported_opcodes", "drive_all_with_timeouts", Reply(*all));
    auto plain = Scsi::CreateReportSupportedOperationsCommand(8192);
    run(*plain, *changer);
    Save("report_supported_opcodes", "changer_all", Reply(*plain));
    auto one = Scsi::CreateReportSupportedOperationsCommand(8192);
    one->SetRctd(1);
    one->SetReportingOptions(1);
    one->SetRequestedOperationCode(0x08);
    run(*one, *drive);
    Save("report_supported_opcodes", "drive_read_one_command", Reply(*one));
  }
  {
    auto c = Scsi::CreateReadBlockLimitsCommand();
    run(*c, *drive);
    Save("read_block_limits", "drive", Reply(*c));
  }
  // Unloaded so that Tapes can load its own library.
  vtl::UnloadLibrary();
}

// Objects of a tape in the tape target's layout: a 16-bit length and the block, 0xFFFF
// for a filemark.
std::string EncodeTape(const std::vector<vtl::TapeObject>& objects) {
  std::string out;
  for (const auto& o : objects) {
    // Example: a 3000-byte block is written as B8 0B and then its bytes. A filemark is FF FF with
    // no bytes after it.
    const std::uint16_t length = o.filemark ? 0xFFFF : static_cast<std::uint16_t>(o.data.size());
    out.push_back(static_cast<char>(length & 0xFF));
    out.push_back(static_cast<char>(length >> 8));
    if (!o.filemark) out += o.data;
  }
  return out;
}

void Tapes() {
  vtl::SetFastTime(true);
  // One drive with one loaded cartridge of 16777216 bytes, given inline rather than from a file.
  vtl::LoadLibraryText(R"({"name": "seeds",
    "drives": [{"st": 0, "sg": 0, "vendor": "VIRTUAL", "product": "ULTRIUM-6", "revision": "0106",
                "serial": "VSEED00001", "densities": ["LTO-6"]}],
    "cartridges": [{"barcode": "SEED01L6", "drive": 0, "loaded": true, "capacity": 16777216}]})");
  struct Case {
    const char* name;
    std::vector<std::size_t> flushes;  // bytes written before each flush
  } cases[] = {{"empty_archive", {0}}, {"one_flush", {3000}}, {"three_flushes", {100, 2500, 700}}};
  for (const Case& c : cases) {
    // The tape is emptied before each case, so every seed holds only its own case.
    vtl::SetTapeContents("SEED01L6", {});
    backupmedia::TapeDriveRecord record;
    std::strcpy(record.devicePath, "/dev/st0");
    std::unique_ptr<backupmedia::TapeDrive> drive;
    backupmedia::CreateOSTapeDrive(record, 1, drive);
    const std::uint32_t limits[2] = {1024, 1024};
    Common::Error error;
    auto writer = backupmedia::CreateTapeArchiveWriter(std::shared_ptr<backupmedia::TapeDrive>(std::move(drive)),
                                                       nullptr, 1, error, limits);
    // Without a writer there would be no tape seeds, so the program prints the error and exits
    // with status 1.
    if (!writer) {
      std::fprintf(stderr, "no writer: %s\n", Common::Utf16ToUtf8(Common::FormatErrorText(error)).c_str());
      std::exit(1);
    }
    std::uint8_t x = 1;
    bool first = true;
    for (std::size_t n : c.flushes) {
      // Before every flush except the first, a write-padding request goes to the writer.
      if (!first) {
        backupmedia::write_padding_ioctl padding;
        padding.code = backupmedia::kRequestWritePadding;
        writer->IOCTL(&padding);
      }
      first = false;
      std::vector<std::uint8_t> bytes(n);
      // Each byte is the previous one times 5 plus 3, modulo 256, starting from 1: 8, 43, 218, 69,
      // and so on. It restarts for each case and runs on across its flushes, so seeds are the same
      // on every run.
      for (auto& b : bytes) b = x = static_cast<std::uint8_t>(x * 5 + 3);
      std::uint64_t done = 0;
      // A zero-byte case writes nothing and only flushes; the byte count written is not checked.
      if (n != 0) writer->Write(bytes.data(), n, done);
      writer->Flush();
    }
    writer.reset();
    // The tape is read after the writer has been released.
    Save("tape_archive", c.name, EncodeTape(vtl::TapeContents("SEED01L6")));
  }
  vtl::UnloadLibrary();
}

void SenseData() {
  // Builds an 18-byte fixed-format record. Byte 7 is 10, the count of bytes after it (18 − 8). The
  // 16-bit sks goes to bytes 16 and 17 high byte first, so sks 0x0002 gives 00 02.
  auto fixed = [](std::uint8_t key, std::uint8_t asc, std::uint8_t ascq, std::uint8_t sks0 = 0, std::uint16_t sks = 0) {
    std::string s(18, '\0');
    s[0] = '\x70';
    s[2] = static_cast<char>(key);
    s[7] = 10;
    s[12] = static_cast<char>(asc);
    s[13] = static_cast<char>(ascq);
    s[15] = static_cast<char>(sks0);
    s[16] = static_cast<char>(sks >> 8);
    s[17] = static_cast<char>(sks & 0xFF);
    return s;
  };
  Save("sense_data", "fixed_unit_attention", fixed(6, 0x28, 0x00));
  Save("sense_data", "fixed_becoming_ready", fixed(2, 0x04, 0x01));
  Save("sense_data", "fixed_erase_progress", fixed(2, 0x04, 0x07, 0x80, 0x4000));
  Save("sense_data", "fixed_invalid_field_in_cdb", fixed(5, 0x24, 0x00, 0xC0, 0x0002));
  // Descriptor format: information, command-specific, sense-key-specific, progress.
  std::string d = {'\x72', '\x05', '\x24', '\x00', 0, 0, 0, 0};
  // The explicit length keeps the embedded zero bytes, which a plain literal would cut off at the
  // first one.
  d += std::string("\x00\x0A\x80\x00\x00\x00\x00\x00\x00\x12", 12);
  d += std::string("\x01\x0A\x00\x00\x00\x00\x00\x00\x00\x00\x00\x07", 12);
  // Each descriptor's second byte counts the bytes after it: 10 for the two 12-byte descriptors, 6
  // for the two 8-byte ones.
  d += std::string("\x02\x06\x00\x00\xC0\x00\x02\x00", 8);
  d += std::string("\x0A\x06\x02\x04\x07\x00\x40\x00", 8);
  // The header's byte 7 is set last to the bytes after the 8-byte header: 12 + 12 + 8 + 8 = 40.
  d[7] = static_cast<char>(d.size() - 8);
  Save("sense_data", "descriptor_four_descriptors", d);
}

// The binary document encoder of the XML tests.
using Bin = Common::Testing::BinaryXmlBuilder;
Bin Header(std::uint8_t format) { return Common::Testing::BinaryXmlHeader(format); }

void Documents() {
  const std::string doc = "<quil_devices version=\"1\">";
  const std::vector<std::pair<const char*, std::string>> text = {
      {"entities_and_sections",
       "<?xml version=\"1.0\"?><!DOCTYPE a><a x='1' y=\"&amp;&#65;&#x263A;\">t <b>&lt;<![CDATA[c]]></b>\n<c/><!-- k --></a>"},
      {"preserved_space", "\xEF\xBB\xBF<a xml:space=\"preserve\"> <b>\xC3\xA9</b>\t<?pi x?></a>"},
  };
  for (const auto& [name, bytes] : text) Save("xml_text", name, bytes);
  const std::vector<std::pair<const char*, std::string>> configurations = {
      {"library_and_drive",
       doc + "<scan_scsi_adapters value=\"1\"/><library serial=\"SN.*\" vendor=\"V\" product=\"^LIB-(12|24)$\" revision=\"R\">"
             "<display_name>Any text</display_name><drive serial=\"D1\" index=\"0x10\"/><drive/><drive index=\"3\"/>"
             "<inject_before_mount value=\"0\"/><eject_before_unmount value=\"1\"/>"
             "<mtx_configuration><move_media><timeout value=\"600\"/><immediate value=\"1\"/></move_media>"
             "<inventory><timeout value=\"5h\"/></inventory></mtx_configuration></library>"
             "<drive vendor=\"V\" product=\"ULTRIUM.*\"><mtx_configuration file=\"ops.xml\"/></drive></quil_devices>"},
      {"drive_sizes_and_modes",
       doc + "<drive product=\"P\"><default_block_size value=\"65536\">t</default_block_size>"
             "<read_cache_size value=\"\"/><write_cache_size value=\"4294967295\"/>"
             "<rewind value=\"sync\"/><set_position value=\"async\"/><write_filemarks value=\"auto\">x</write_filemarks>"
             "<skip_filemarks value=\"async\"/><display_name>name</display_name>"
             "<mtx_configuration><erase_media><long_mode value=\"1\"/><timeout value=\"0X20\"/></erase_media>"
             "<get_device_type><timeout value=\"7\"/></get_device_type></mtx_configuration></drive></quil_devices>"},
  };
  for (const auto& [name, bytes] : configurations) {
    // Each configuration is also a seed for the text reader, so that target sees realistic
    // documents.
    Save("device_configuration", name, bytes);
    Save("xml_text", std::string("configuration_") + name, bytes);
  }
  // Reads the built-in device file whole from the build-time path; a file that cannot be opened
  // gives an empty seed.
  std::ifstream builtIn(BRENVIK_DEVICES_XML, std::ios::binary);
  Save("device_configuration", "built_in", std::string(std::istreambuf_iterator<char>(builtIn), {}));

  // Binary documents in header formats 2 and 1, built with the same builder the XML tests use.
  Save("xml_binary", "new_format",
       Header(2).Define(1, "a").Define(2, "k").Value2("v").Var(0).Content2("t").Define(3, "b").Var(0).Content2("i").Var(0)
           .Content2("u").Var(0).b);
  Save("xml_binary", "new_format_raw_data", Header(2).Define(1, "a").Var(0).Var(5).Raw("zz").Var(0).b);
  Save("xml_binary", "old_format",
       Header(1).Define(1, "a").Byte(1).Define(2, "k").Text1("v").Var(2).Text1("x").Var(1).Byte(0).Var(1).Text1("y")
           .Text1("z").b);
  Save("xml_binary", "configuration",
       Header(2).Define(1, "quil_devices").Define(2, "version").Value2("1").Var(0).Content2("")
           .Define(3, "library").Define(4, "vendor").Value2("V").Var(0).Content2("")
           .Define(5, "eject_before_unmount").Define(6, "value").Value2("1").Var(0).Content2("").Var(0)
           .Content2("").Var(0).Content2("").Var(0).b);
}

void Archives() {
  using Common::Testing::BuildElf;
  using Common::Testing::BuildZip;
  const std::string xml = "<quil_devices version=\"1\"><scan_scsi_adapters value=\"1\"/></quil_devices>";
  std::string text;
  // Forty numbered lines make a catalogue text long enough to be worth compressing.
  for (int i = 0; i < 40; ++i) text += "message " + std::to_string(i) + " of the catalogue\n";
  const std::string zip = BuildZip({{"brenvik_tape_hcl_static.msg", text, 8}, {"tape_devices.xml", xml, 0},
                                    {"es/brenvik_tape_hcl_static.msg", text.substr(0, 200), 8, true}},
                                   "comment");
  Save("resource_archive", "zip", zip);
  // The same archive is also wrapped in 64-bit and 32-bit ELF images.
  Save("resource_archive", "elf64", BuildElf(zip, true, 16));
  Save("resource_archive", "elf32", BuildElf(zip, false, 0));

  std::ifstream catalogue(BRENVIK_CATALOGUE, std::ios::binary);
  const std::string image(std::istreambuf_iterator<char>(catalogue), {});
  Save("catalogue", "built_in", image);
  // The first 1024 bytes of the catalogue form a truncated seed.
  Save("catalogue", "truncated", image.substr(0, 1024));
}

// Chunk streams of every kind, restored over each thing that may stand under the name:
// byte 0 what stands there (0 nothing, 1 a file, 2 a folder, 3 a FIFO, 4 a link to a file
// outside, 5 a link to the folder outside, 6 a hard link to the file outside, 7 a link to
// a name outside that does not exist; 0x80 added: a request without a name, on the
// directory of the entry's own path), byte 1 the flags, then chunks of a kind byte, a
// 16-bit length and the bytes.
void RestoreStreams() {
  // Writes v low byte first in the given number of bytes: le(0x10, 4) is 10 00 00 00.
  auto le = [](std::uint64_t v, int bytes) {
    std::string s;
    for (int i = 0; i < bytes; ++i) s += static_cast<char>(v >> (8 * i));
    return s;
  };
  // For example, chunk(4, "restored contents") is 04 11 00 followed by the 17 bytes.
  auto chunk = [&](int kind, const std::string& bytes) { return static_cast<char>(kind) + le(bytes.size(), 2) + bytes; };
  auto node = [&](std::uint32_t length, std::uint32_t kind, std::uint32_t mode, const std::string& extra) {
    // Five 32-bit fields make 20 bytes before extra. That is why plain nodes pass 20, the device
    // node passes 28 for its 8 extra bytes, and the link node adds the bytes of its target.
    return chunk(6, le(length, 4) + le(kind, 4) + le(1000, 4) + le(1000, 4) + le(mode, 4) + extra);
  };
  auto seed = [&](const std::string& name, int planted, int flags, const std::string& chunks) {
    Save("restore", name, std::string(1, static_cast<char>(planted)) + static_cast<char>(flags) + chunks);
  };
  const std::string times = chunk(5, le(1500000000123, 8) + le(1400000000000, 8));
  // The 10 is the byte count of "user.note\0" with its terminator, and the 5 is the length of
  // "hello".
  const std::string xattr = chunk(7, le(10, 2) + le(5, 8) + std::string("user.note\0", 10) + "hello");
  const std::string file = chunk(1, le(0, 4)) + chunk(4, "restored contents") + times + node(20, 0, 04755, "") +
                           xattr + chunk(8, le(0x10, 4));
  const char* over[] = {"nothing", "file", "folder", "fifo", "link_to_file", "link_to_folder", "hard_link",
                        "dangling_link"};
  // One file seed over each of the eight things listed above.
  for (int planted = 0; planted < 8; ++planted) seed(std::string("file_over_") + over[planted], planted, 0, file);
  const std::string folder = chunk(1, le(0x10, 4)) + node(20, 128, 0700, "") + xattr;
  seed("folder_over_folder", 2, 0, folder);
  // Without a name: the directory's own path is what stands there.
  constexpr int kWithoutName = 0x80;
  for (int planted : {1, 2, 3, 4, 6, 7})
    seed(std::string("nameless_file_over_") + over[planted], kWithoutName | planted, 0, file);
  for (int planted : {1, 2, 6, 7})
    seed(std::string("nameless_folder_over_") + over[planted], kWithoutName | planted, 0, folder);
  // Extended attributes before anything that makes the entry.
  seed("attributes_first_over_hard_link", 6, 0, xattr + chunk(4, "restored contents") + node(20, 0, 0600, ""));
  seed("folder_over_link", 5, 0x80, chunk(1, le(0x10, 4)) + times + node(20, 128, 0777, ""));
  seed("fifo_over_nothing", 0, 0, node(20, 3, 0620, "") + times);
  seed("socket_over_file", 1, 0x80, node(20, 4, 0600, ""));
  seed("device_over_nothing", 0, 0, node(28, 1, 0600, le(1, 4) + le(3, 4)));
  const std::u16string target = u"../outside/secret";
  std::string text;
  for (char16_t c : target) text += le(c, 2);
  // The 17 UTF-16 units take 34 bytes, with a 16-bit count before them and a 16-bit zero after.
  // That is 38 extra bytes, so the length is 20 + 38 = 58 = 24 + 2 × 17.
  seed("link_over_hard_link", 6, 0, chunk(1, le(0, 4)) + node(24 + 2 * target.size(), 5, 0777, le(target.size(), 2) + text + le(0, 2)));
  const std::string sparse = le(9, 4) + le(0, 4) + le(12, 8) + le(0, 4) + le(4096, 8) + "DATA" + le(1, 4) + le(0, 4) +
                             le(3, 8) + le(0, 4) + "abc";
  seed("sparse_over_fifo", 3, 0x02, chunk(2, sparse) + times);
  seed("no_content_over_link", 4, 0, chunk(3, ""));
  // Chunk kind 9 and node kind 77 come before a content chunk, so reading has to go on past them.
  seed("unknown_kinds", 1, 0, chunk(9, "x") + node(20, 77, 0644, "") + chunk(4, "after"));
}

void CommandLines() {
  using namespace std::string_literals;
  // The s suffix keeps the embedded NULs that separate the arguments, because a plain literal
  // would end at the first one.
  Save("command_line", "all_kinds",
       "--data-size=5G\0--silent\0positional\0--mtx-configuration=ops.xml\0--sender-name=A B\0--enable-erase\0"
       "--disable-report\0--disable-move\0--enable-eject\0--sender-email=a@b\0--disable-tape-attributes"s);
  Save("command_line", "data_sizes", "--data-size=0x10k\0--data-size=\0--data-size=017T\0--check-all-devices"s);
  Save("command_line", "case_and_short_prefix", "-SILENT\0--data-size:1.5k\0-Sender-Name=x\0--Enable-Erase"s);
  Save("command_line", "unknown_option", "--unknown\0--data-size\0"s);
  // Covers '=' inside a value, three dashes, an empty name, a non-ASCII argument and a bare "--".
  Save("command_line", "separators", "--sender-email=a=b@c\0---help\0--=\0\xC3\xA9\0--"s);
}

// Answers of the report service to the identifier request.
void ReportReplies() {
  Save("report_id", "valid", R"({"status":0,"report_id":42})");
  Save("report_id", "negative_id", R"({"status":0,"report_id":-7})");
  Save("report_id", "not_json", "<html><body>401 Authorization Required</body></html>");
  // Identifiers just past the 32-bit range, above it and below it, next to a valid and a negative
  // one.
  Save("report_id", "id_above_32_bits", R"({"status":0,"report_id":18446744073709551615})");
  Save("report_id", "id_below_32_bits", R"({"status":0,"report_id":-2147483649})");
}

}  // namespace

// Takes exactly one argument, the corpus folder, and exits with 2 otherwise. ScsiReplies and Tapes
// each unload their library before the next step runs.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return 2;
  }
  g_out = argv[1];
  ScsiReplies();
  Tapes();
  SenseData();
  Documents();
  Archives();
  RestoreStreams();
  CommandLines();
  ReportReplies();
  return 0;
}
