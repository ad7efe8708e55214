// For every shipped library, the inventory that the changer model reads agrees with what Debian's
// clients report on the same library: `mtx status` for full/empty, bar codes and the element
// counts, and READ ELEMENT STATUS sent by `sg_raw` (all elements, with drive identities) for the
// medium types and drive identities, which `mtx status` does not print.
//
// Built twice: with the VTL in the test process, and without it, run under the preload object
// as the tool runs. The clients always run under the preload object, from the same description.

#include <gtest/gtest.h>
#include <json/json.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "core/common/strings.h"
#include "tarnveld/rsm/mtx/include/computer.h"
#include "tests/mtx/inventory_listing.h"

// The VTL's reload entry: linked in-process, or found in the preload object.
extern "C" int vtl_reload(const char* description_path) __attribute__((weak));

namespace {

std::string Run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[65536];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  EXPECT_EQ(pclose(pipe), 0) << command;
  return out;
}

std::string UnderLibrary(const std::string& library) {
  return "LD_PRELOAD=" VTL_PRELOAD_PATH " VTL_CONFIG=" + library + " VTL_STATE= PATH=$PATH:/usr/sbin:/sbin ";
}

struct MtxElement {
  bool full = false;
  std::string barcode;
  bool importExport = false;
};

struct MtxStatus {
  int drives = -1, slots = -1, importExport = -1;
  std::map<std::string, MtxElement> elements;
};

MtxStatus ParseMtxStatus(const std::string& text) {
  static const std::regex head(R"(Storage Changer \S+:(\d+) Drives, (\d+) Slots \( (\d+) Import/Export \))");
  static const std::regex drive(R"(^Data Transfer Element (\d+):(Empty|Full)(.*)$)");
  static const std::regex slot(R"(^\s*Storage Element (\d+)( IMPORT/EXPORT)?:(Empty|Full)(.*)$)");
  static const std::regex tag(R"(VolumeTag ?= ?(.*)$)");
  MtxStatus status;
  std::istringstream in(text);
  std::string line;
  std::smatch m, t;
  while (std::getline(in, line)) {
    MtxElement e;
    std::string key, rest;
    if (std::regex_search(line, m, head)) {
      status.drives = std::stoi(m[1]);
      status.slots = std::stoi(m[2]);
      status.importExport = std::stoi(m[3]);
      continue;
    } else if (std::regex_match(line, m, drive)) {
      key = "D" + m[1].str();
      e.full = m[2] == "Full";
      rest = m[3];
    } else if (std::regex_match(line, m, slot)) {
      key = "S" + m[1].str();
      e.importExport = m[2].matched;
      e.full = m[3] == "Full";
      rest = m[4];
    } else {
      continue;
    }
    if (std::regex_search(rest, t, tag)) e.barcode = Common::Trim(t[1]);
    status.elements[key] = e;
  }
  return status;
}

// One element as READ ELEMENT STATUS reports it, decoded here from the raw reply.
struct RawElement {
  std::uint32_t mediaType = 0;
  std::string vendor, product, serial;
};

std::uint32_t Be(const std::vector<std::uint8_t>& d, std::size_t at, int n) {
  std::uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | d.at(at + i);
  return v;
}

std::map<std::uint32_t, RawElement> ReadRawElements(const std::string& library, const std::string& node) {
  const std::string file = testing::TempDir() + "/raw_elements_" + std::to_string(getpid()) + ".bin";
  // All element types from address 0, 0xFFFF of them, volume tags, current data and drive
  // identities, 1 MiB allocation (the most sg_raw takes); without volume tags where the changer
  // has no barcode reader.
  const std::string read = UnderLibrary(library) + "sg_raw -r 1048576 -o " + file + " " + node + " b8 ";
  Run("(" + read + "10 00 00 ff ff 03 10 00 00 00 00 || " + read + "00 00 00 ff ff 03 10 00 00 00 00) >/dev/null 2>&1");
  std::ifstream in(file, std::ios::binary);
  const std::vector<std::uint8_t> d((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove(file);
  std::map<std::uint32_t, RawElement> out;
  if (d.size() < 8) {
    ADD_FAILURE() << "no element status from sg_raw on " << node;
    return out;
  }
  const std::size_t end = std::min<std::size_t>(d.size(), 8 + Be(d, 5, 3));
  std::size_t page = 8;
  while (page + 8 <= end) {
    const std::uint8_t flags = d[page + 1];
    const std::uint32_t length = Be(d, page + 2, 2), bytes = Be(d, page + 5, 3);
    for (std::size_t at = page + 8; at + length <= std::min<std::size_t>(page + 8 + bytes, end); at += length) {
      RawElement e;
      e.mediaType = d[at + 9] & 0x07;
      std::size_t id = at + 12 + ((flags & 0x80) ? 36 : 0) + ((flags & 0x40) ? 36 : 0);
      if (id + 4 <= at + length && d[page] == 4 && (d[id + 1] & 0x0F) == 1) {
        const std::string text(d.begin() + id + 4, d.begin() + id + 4 + d[id + 3]);
        e.vendor = Common::Trim(text.substr(0, 8));
        e.product = Common::Trim(text.substr(8, 16));
        e.serial = Common::Trim(text.substr(24));
      }
      out[Be(d, at, 2)] = e;
    }
    page += 8 + bytes;
  }
  return out;
}

// Returns the number of full drive elements.
int CompareWithClients(const std::string& library) {
  int fullDrives = 0;
  auto computer = CreateComputer(std::shared_ptr<Scsi::Computer>(Scsi::CreateComputer()), DevicesConfiguration{});
  auto changers = computer->EnumerateChangers();
  for (; changers->IsValid(); changers->MoveNext()) {
    auto changer = changers->Value();
    const std::string node = Common::Utf16ToUtf8(changer->GetIdentifier().path);
    SCOPED_TRACE(node);
    const std::vector<ListedElement> listed = ListInventory(*changer);

    const MtxStatus mtx = ParseMtxStatus(Run(UnderLibrary(library) + "mtx -f " + node + " status"));
    std::size_t drives = 0, importExport = 0;
    for (const ListedElement& e : listed) {
      drives += e.key[0] == 'D';
      importExport += e.importExport;
    }
    EXPECT_EQ(mtx.drives, static_cast<int>(drives));
    EXPECT_EQ(mtx.slots, static_cast<int>(listed.size() - drives));
    EXPECT_EQ(mtx.importExport, static_cast<int>(importExport));
    EXPECT_EQ(mtx.elements.size(), listed.size());

    const std::map<std::uint32_t, RawElement> raw = ReadRawElements(library, node);
    std::size_t full = 0;
    for (const ListedElement& e : listed) {
      SCOPED_TRACE(e.key);
      full += e.full;
      const auto m = mtx.elements.find(e.key);
      if (m == mtx.elements.end()) {
        ADD_FAILURE() << "mtx does not list the element";
        continue;
      }
      EXPECT_EQ(m->second.full, e.full);
      EXPECT_EQ(m->second.barcode, e.barcode);
      EXPECT_EQ(m->second.importExport, e.importExport);
      const auto r = raw.find(e.address);
      if (r == raw.end()) {
        ADD_FAILURE() << "the element status does not hold the element";
        continue;
      }
      EXPECT_EQ(r->second.mediaType, e.mediaType);
      EXPECT_EQ(r->second.vendor, e.drive.Vendor);
      EXPECT_EQ(r->second.product, e.drive.Product);
      EXPECT_EQ(r->second.serial, e.drive.SerialNumber);
      if (e.key[0] == 'D') {
        EXPECT_FALSE(e.drive.SerialNumber.empty());
        fullDrives += e.full;
      }
    }
    EXPECT_GT(full, 0u) << "a library without cartridges shows nothing";
  }
  return fullDrives;
}

// The library without its scripted faults and pending unit attentions (which sg_raw does not
// retry): what it holds, as every client sees it. With `loadDrives`, the first slot cartridge of
// each changer sits in its first drive instead.
std::string WithoutFaults(const std::string& library, bool loadDrives, int& loaded) {
  loaded = 0;
  std::ifstream in(library);
  Json::Value root;
  Json::CharReaderBuilder reader;
  std::string errors;
  EXPECT_TRUE(Json::parseFromStream(reader, in, &root, &errors)) << errors;
  root.removeMember("faults");
  for (const char* devices : {"changers", "drives"})
    if (root.isMember(devices))
      for (Json::Value& device : root[devices]) device.removeMember("unit_attention");
  if (!root.isMember("changers") || !root.isMember("cartridges")) loadDrives = false;
  for (Json::ArrayIndex changer = 0; loadDrives && changer < root["changers"].size(); ++changer) {
    const Json::Value& description = root["changers"][changer];
    if (description["drives"].empty()) continue;
    const Json::Value drive = description["drives"][0];
    bool driveFull = false;
    for (const Json::Value& c : root["cartridges"]) driveFull |= c.isMember("drive") && c["drive"] == drive;
    for (Json::Value& c : root["cartridges"]) {
      if (driveFull || !c.isMember("slot") || c["changer"].asUInt() != changer) continue;
      const unsigned first = std::stoul(description["storage"]["first"].asString(), nullptr, 0);
      Json::Value inDrive;
      inDrive["barcode"] = c["barcode"];
      inDrive["drive"] = drive;
      inDrive["source"].append(changer);
      inDrive["source"].append(first + c["slot"].asUInt());
      c = inDrive;
      ++loaded;
      break;
    }
  }
  const std::string path = testing::TempDir() + "/inventory_" + std::to_string(getpid()) + "_" +
                           std::filesystem::path(library).filename().string();
  std::ofstream(path) << Json::writeString(Json::StreamWriterBuilder(), root);
  return path;
}

TEST(InventoryAgreesWithClients, EveryShippedLibrary) {
  ASSERT_TRUE(vtl_reload) << "the virtual tape library is neither linked nor preloaded";
  std::vector<std::string> libraries;
  for (const auto& entry : std::filesystem::directory_iterator(VTL_LIBRARIES_DIR))
    if (entry.path().extension() == ".json") libraries.push_back(entry.path().string());
  std::sort(libraries.begin(), libraries.end());
  ASSERT_GE(libraries.size(), 5u);
  for (const std::string& shipped : libraries) {
    for (bool loadDrives : {false, true}) {
      SCOPED_TRACE(shipped + (loadDrives ? ", a tape in each changer's first drive" : ""));
      int loaded = 0;
      const std::string library = WithoutFaults(shipped, loadDrives, loaded);
      ASSERT_EQ(vtl_reload(library.c_str()), 0);
      try {
        EXPECT_GE(CompareWithClients(library), loaded);
      } catch (const Common::Error& error) {
        ADD_FAILURE() << Common::Utf16ToUtf8(Common::FormatErrorText(error));
      }
      std::filesystem::remove(library);
    }
  }
}

}  // namespace
