/*
 * Tests of CreateMediaAttributes against a virtual tape library. Each test describes a cartridge
 * and its attributes in JSON, loads it into the drive, and reads it through operations built from
 * a default configuration. The cases cover decoding of each text and numeric attribute, the null
 * result when the first attribute read yields nothing, and keeping attributes when a later
 * attribute command fails. They also cover the capacity fallback when the density read fails, and
 * the write-protection flag. Faults injected with vtl::AddFault are cleared after each case so
 * they do not reach the next one.
 */
#include "tarnveld/rsm/mtx/include/media_attributes.h"

#include <gtest/gtest.h>

#include <functional>

#include "tarnveld/rsm/mtx/impl/vtl_test_fixture.h"

namespace Mtx::Testing {
namespace {

class MediaAttributesTest : public VtlTest {
 protected:
  // A drive at /dev/sg1 with cartridge ATT001L6 loaded; `cartridge` adds to its description.
  std::unique_ptr<MediaAttributes> Read(const std::string& cartridge, const std::string& drive = "") {
    // The cartridge and drive strings are spliced into the JSON just before the closing braces, so
    // each must begin with a comma when not empty.
    LoadText(R"({"drives": [{"st": 0, "sg": 1)" + drive + R"(}], "cartridges": [{"barcode": "ATT001L6")" + cartridge +
             "}]}");
    LoadTape("ATT001L6");
    return CreateMediaAttributes(*drive_, CreateConfigurableOperations(OperationsConfiguration()));
  }
};

// Each case loads a cartridge with at most one given attribute and calls one getter. Numeric
// getters go through to_string, so all expectations compare as strings.
TEST_F(MediaAttributesTest, DecodesEachAttribute) {
  using Getter = std::function<std::string(MediaAttributes&)>;
  auto number = [](auto value) { return std::to_string(value); };
  const struct {
    const char* name;
    const char* attributes;
    Getter get;
    std::string expected;
  } cases[] = {
      {"text trimmed", R"("0x0400": "  ACME  ")", [](auto& a) { return a.GetManufacturer(); }, "ACME"},
      {"blank text", R"("0x0801": "    ")", [](auto& a) { return a.GetApplicationName(); }, ""},
      {"zero bytes kept", R"("0x0803": {"hex": "2041004220"})", [](auto& a) { return a.GetTextLabel(); },
       std::string("A\0B", 3)},
      {"serial", R"("0x0401": "SN-1 ")", [](auto& a) { return a.GetSerialNumber(); }, "SN-1"},
      {"manufacture date", R"("0x0406": "20260102")", [](auto& a) { return a.GetManufactureDate(); }, "20260102"},
      {"last written", R"("0x0804": "202601021200")", [](auto& a) { return a.GetLastWriteTime(); }, "202601021200"},
      {"application vendor", R"("0x0800": "APPVEND ")", [](auto& a) { return a.GetApplicationVendor(); }, "APPVEND"},
      {"application version", R"("0x0802": "1.0 ")", [](auto& a) { return a.GetApplicationVersion(); }, "1.0"},
      {"barcode", R"("0x0806": " BC0001  ")", [](auto& a) { return a.GetBarcode(); }, "BC0001"},
      {"host", R"("0x0807": "host1")", [](auto& a) { return a.GetHostName(); }, "host1"},
      {"pool", R"("0x0808": "pool1")", [](auto& a) { return a.GetMediaPool(); }, "pool1"},
      {"length", R"("0x0402": {"hex": "000003C0"})", [&](auto& a) { return number(a.GetLength()); }, "960"},
      {"length, first 4 bytes", R"("0x0402": {"hex": "000003C0FF"})", [&](auto& a) { return number(a.GetLength()); },
       "960"},
      {"length too short", R"("0x0402": {"hex": "0003C0"})", [&](auto& a) { return number(a.GetLength()); }, "0"},
      {"width", R"("0x0403": {"hex": "0000007F"})", [&](auto& a) { return number(a.GetWidth()); }, "127"},
      {"width too short", R"("0x0403": {"hex": ""})", [&](auto& a) { return number(a.GetWidth()); }, "0"},
      {"type information", R"("0x0409": {"hex": "1234"})", [&](auto& a) { return number(a.GetMediaTypeInformation()); },
       "4660"},
      {"type information too short", R"("0x0409": {"hex": "12"})",
       [&](auto& a) { return number(a.GetMediaTypeInformation()); }, "0"},
      {"medium type data", R"("0x0408": {"hex": "00"})", [&](auto& a) { return number(int(a.GetMediaType())); }, "1"},
      {"medium type cleaning", R"("0x0408": {"hex": "01"})", [&](auto& a) { return number(int(a.GetMediaType())); },
       "2"},
      {"medium type WORM", R"("0x0408": {"hex": "80"})", [&](auto& a) { return number(int(a.GetMediaType())); }, "4"},
      {"medium type other", R"("0x0408": {"hex": "07"})", [&](auto& a) { return number(int(a.GetMediaType())); },
       "0"},
      {"medium type two bytes", R"("0x0408": {"hex": "0080"})",
       [&](auto& a) { return number(int(a.GetMediaType())); }, "0"},
      {"remaining capacity", "", [&](auto& a) { return number(a.GetRemainingCapacity()); }, "256"},
      {"setter changes nothing", R"("0x0806": "BC0002")",
       [](auto& a) {
         // One setter targets a present attribute and one an absent one; the expected "BC0002/"
         // shows that neither took effect.
         a.SetBarcode("OTHER");
         a.SetMediaPool("OTHER");
         return a.GetBarcode() + "/" + a.GetMediaPool();
       },
       "BC0002/"},
  };
  // The hex cases pin the decoding rules. The text label keeps its inner zero byte while the outer
  // spaces go, and a length with a fifth byte still reads the first four as 960. Values shorter
  // than the needed width read as 0.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<MediaAttributes> attributes = Read(std::string(R"(, "attributes": {)") + c.attributes + "}");
    // This stops a case whose creation returned null. The remaining-capacity case adds no
    // attribute itself, so its non-null result and its 256 depend on what the virtual cartridge
    // supplies on its own.
    ASSERT_TRUE(attributes);
    EXPECT_EQ(c.expected, c.get(*attributes));
  }
}

// Each case makes the first attribute command (0x8C) yield nothing: either the cartridge has no
// memory, or an injected fault answers that opcode with sense.
TEST_F(MediaAttributesTest, ACartridgeThatDeliversNoAttributeHasNone) {
  const struct {
    const char* name;
    const char* cartridge;
    const char* fault;
  } cases[] = {
      {"without MAM (invalid field in the command)", R"(, "mam": false)", nullptr},
      {"the auxiliary memory cannot be read", "", R"({"opcode": "0x8C", "sense": [3, 17, 18]})"},
      {"the medium format is corrupted", "", R"({"opcode": "0x8C", "sense": [3, 49, 0]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoadText(std::string(R"({"drives": [{"st": 0, "sg": 1}], "cartridges": [{"barcode": "ATT001L6")") +
             c.cartridge + "}]}");
    LoadTape("ATT001L6");
    if (c.fault) vtl::AddFault(c.fault);
    EXPECT_EQ(nullptr, CreateMediaAttributes(*drive_, CreateConfigurableOperations(OperationsConfiguration())));
    // Only the attribute command appears on the drive node, which shows that Read returned before
    // asking for densities or write protection.
    EXPECT_EQ((std::vector<std::uint8_t>{0x8C}), Opcodes(kDriveNode)) << "nothing is read after the attributes";
    vtl::ClearFaults();
  }
}

TEST_F(MediaAttributesTest, SenseAfterTheFirstAttributesKeepsThem) {
  LoadText(R"({"drives": [{"st": 0, "sg": 1}], "cartridges": [{"barcode": "ATT001L6",
               "attributes": {"0x0400": "MAKER", "0x0806": "ATT001L6"}}]})");
  LoadTape("ATT001L6");
  // The fault hits only the second 0x8C command, so the attributes gathered by the first one are
  // kept.
  vtl::AddFault(R"({"opcode": "0x8C", "nth": 2, "sense": [3, 17, 18]})");
  const std::unique_ptr<MediaAttributes> a =
      CreateMediaAttributes(*drive_, CreateConfigurableOperations(OperationsConfiguration()));
  ASSERT_NE(nullptr, a);
  EXPECT_EQ("MAKER", a->GetManufacturer());
  EXPECT_EQ("ATT001L6", a->GetBarcode());
  const CartridgeInfo info = a->GetCartridgeInfo();
  // The format comes from the separate density read, which this fault does not touch.
  EXPECT_EQ("LTO6", info.Format);
}

TEST_F(MediaAttributesTest, CapacityFallsBackToMaximumCapacityAttribute) {
  const struct {
    const char* name;
    const char* attributes;
    std::uint32_t capacity;
  } cases[] = {
      {"present", R"("0x0001": {"hex": "0000000100000400"})", 0x400},
      {"zero", R"("0x0001": {"hex": "0000000000000000"})", 0},
      {"shorter than 8 bytes", R"("0x0001": {"hex": "00000400"})", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoadText(std::string(R"({"drives": [{"st": 0, "sg": 1}], "cartridges": [{"barcode": "ATT001L6", "attributes": {)") +
             c.attributes + "}}]}");
    LoadTape("ATT001L6");
    // The empty Type and Format show that this fault makes the density read fail, so Capacity
    // rests only on attribute 0x0001. The value 0x0000000100000400 keeps its low 32 bits, 0x400,
    // while a zero or a 4-byte value leaves 0.
    vtl::AddFault(R"({"opcode": 68, "sense": [2, 58, 0]})");
    std::unique_ptr<MediaAttributes> a =
        CreateMediaAttributes(*drive_, CreateConfigurableOperations(OperationsConfiguration()));
    const CartridgeInfo info = a->GetCartridgeInfo();
    EXPECT_EQ("", info.Type);
    EXPECT_EQ("", info.Format);
    EXPECT_EQ(c.capacity, info.Capacity);
    vtl::ClearFaults();
  }
}

TEST_F(MediaAttributesTest, WriteProtection) {
  EXPECT_TRUE(Read(R"(, "write_protected": true)")->IsWriteProtected());
  EXPECT_FALSE(Read("")->IsWriteProtected());
  // Even with the cartridge marked protected, the refused query yields false, because Read ignores
  // that query's result.
  EXPECT_FALSE(Read(R"(, "write_protected": true)", R"(, "reject_mode_page0": true)")->IsWriteProtected())
      << "a rejected mode page leaves the flag false";
}

}  // namespace
}  // namespace Mtx::Testing
