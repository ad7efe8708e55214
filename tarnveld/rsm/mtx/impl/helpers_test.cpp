/*
 * Table-driven checks of GetCartridgeInfo: which density is chosen from a list, how LTO density
 * codes become format names, when capacities are converted from 10^6-byte units to MiB, and how
 * other organizations pass through unchanged. A second test checks the error code, text and
 * recorded source location for an empty list.
 */
#include "tarnveld/rsm/mtx/impl/helpers.h"

#include <gtest/gtest.h>

#include <cstring>

#include "core/common/strings.h"
#include "tarnveld/rsm/mtx/include/cartridge_info.h"
#include "tarnveld/rsm/mtx/include/errors.h"

namespace {

// The defaults build an LTO entry, because the default organization contains the LTO marker. The
// empty description shows that LTO formats take their name from the table, not from Description.
Scsi::DensityInfo Density(std::uint8_t code, std::uint32_t capacity, const char* organization = "LTO-CVE ",
                          const char* description = "") {
  Scsi::DensityInfo d;
  d.PrimaryDensityCode = code;
  d.Capacity = capacity;
  d.AssigningOrganization = organization;
  d.Description = description;
  return d;
}

// Expected capacities follow the MiB conversion wherever the table marks it: 800 MB becomes 762
// MiB for both LTO5 and LTO6. Code 0x48 is absent from the table, so it keeps an empty format and
// its raw 5000.
TEST(GetCartridgeInfoTest, ChoosesTheLargestAndNamesTheFormat) {
  const struct {
    const char* name;
    std::vector<Scsi::DensityInfo> densities;
    const char* type;
    const char* format;
    std::uint32_t capacity;
  } cases[] = {
      {"largest wins", {Density(0x58, 400), Density(0x5A, 800)}, "LTO", "LTO6", 762},
      {"first of equals", {Density(0x58, 800), Density(0x5A, 800)}, "LTO", "LTO5", 762},
      {"LTO5 converted", {Density(0x58, 2048)}, "LTO", "LTO5", 1953},
      {"LTO4 converted", {Density(0x46, 1000)}, "LTO", "LTO4", 953},
      {"LTO3 as reported", {Density(0x44, 2048)}, "LTO", "LTO3", 2048},
      {"LTO1 as reported", {Density(0x40, 1000)}, "LTO", "LTO1", 1000},
      {"LTO2", {Density(0x42, 200)}, "LTO", "LTO2", 200},
      {"LTO7", {Density(0x5C, 6000000)}, "LTO", "LTO7", 5722045},
      {"LTO8 M8", {Density(0x5D, 9000000)}, "LTO", "LTO8 M8", 8583068},
      {"LTO8, product in 64 bits", {Density(0x5E, 12000000)}, "LTO", "LTO8", 11444091},
      {"largest capacity converts without overflow", {Density(0x5E, 0xFFFFFFFF)}, "LTO", "LTO8", 4095999999u},
      {"unknown LTO code", {Density(0x48, 5000)}, "LTO", "", 5000},
      {"organization found anywhere", {Density(0x58, 2048, "XLTO-CVE")}, "LTO", "LTO5", 1953},
      {"other organization", {Density(0x58, 2048, "ACME    ", "Acme tape 2")}, "ACME    ", "Acme tape 2", 2048},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Mtx::CartridgeInfo info = GetCartridgeInfo(c.densities);
    EXPECT_EQ(c.type, info.Type);
    EXPECT_EQ(c.format, info.Format);
    EXPECT_EQ(c.capacity, info.Capacity);
  }
}

// The expected path and function name mirror the kSource and At arguments that GetCartridgeInfo
// throws with.
TEST(GetCartridgeInfoTest, EmptyListIsAnError) {
  try {
    GetCartridgeInfo({});
    FAIL() << "no error";
  } catch (const Common::Error& error) {
    EXPECT_EQ(0x1FB0005u, error.GetCode());
    EXPECT_EQ("Information about supported media formats is not available.", Common::Utf16ToUtf8(error.GetText()));
    const Common::ErrorNode* head = error.GetHead();
    EXPECT_STREQ("tarnveld/rsm/mtx/impl/helpers", head->location.path);
    EXPECT_STREQ("GetCartridgeInfo", head->location.function);
    EXPECT_EQ(77u, head->location.line);
  }
}

}  // namespace
