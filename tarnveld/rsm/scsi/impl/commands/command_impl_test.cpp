/*
 * Tests for the generic 6-byte command: its printed CDB, its immediate bit and its empty data
 * buffer. Further tests cover CdbPrinter byte arrays, the errors from creating and opening a
 * device, the device cache sharing one device while it is held, and a cancel made before any
 * execution.
 */
#include "tarnveld/rsm/scsi/impl/commands/command_impl.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace Scsi {
namespace {

TEST(GenericCdb6Command, PrintsEveryField) {
  auto tur = CreateGenericCdb6Command(0x00);
  EXPECT_EQ(tur->PrintCdb(),
            "Operation: CDB6GENERIC\n"
            "OperationCode: 0x00\n"
            "Immediate: 0x00\n"
            "CommandUniqueBits: 0x00\n"
            "LogicalUnitNumber: 0x00\n"
            "CommandUniqueBytes[3]: [0x00 0x00 0x00 ]\n"
            "Link: 0x00\n"
            "Flag: 0x00\n"
            "Reserved: 0x00\n"
            "VendorUnique: 0x00\n");
  EXPECT_EQ(tur->PrintData(), "");
  // The CDB length comes from sizeof(CDB6GENERIC). The data buffer stays at length 0 with no
  // bytes.
  EXPECT_EQ(tur->GetCdb().length, 6u);
  EXPECT_EQ(tur->GetData().length, 0u);
  EXPECT_TRUE(tur->GetData().bytes.empty());
}

TEST(GenericCdb6Command, ImmediateTakesTheLowBitOnly) {
  auto rewind = CreateGenericCdb6Command(0x01);
  rewind->GetCdb().bytes[1] = 0xE0;  // other bits of byte 1 stay
  // Each pair is (value given, expected byte 1). Only the low bit of the value reaches bit 0, so 2
  // clears it and 3 sets it.
  const std::pair<std::uint32_t, std::uint8_t> cases[] = {{1, 0xE1}, {2, 0xE0}, {3, 0xE1}, {0, 0xE0}};
  for (auto [value, byte1] : cases) {
    SCOPED_TRACE(value);
    rewind->SetImmediate(value);
    EXPECT_EQ(rewind->GetCdb().bytes[1], byte1);
  }
  rewind->GetCdb().bytes[1] = 0;
  rewind->SetImmediate(1);
  // Byte 0 holds the operation code 0x01 and byte 1 only the immediate bit; the other four bytes
  // stay zero.
  EXPECT_EQ(std::vector<std::uint8_t>(rewind->GetCdb().bytes), (std::vector<std::uint8_t>{1, 1, 0, 0, 0, 0}));
  EXPECT_NE(rewind->PrintCdb().find("Immediate: 0x01\n"), std::string::npos);
}

TEST(CdbPrinter, ByteArrays) {
  const std::uint8_t bytes[] = {0x00, 0x41, 0x02, 0x7F, 0x1F, 0x80};
  std::string text = CdbPrinter("X").Bytes("CommandUniqueBytes", bytes, 3).Bytes("More", bytes + 3, 3).str();
  // 0x1F prints without a character, while 0x7F and 0x80 get theirs. Two Bytes calls in a row
  // produce two lines.
  EXPECT_EQ(text, "Operation: X\nCommandUniqueBytes[3]: [0x00 0x41(A) 0x02 ]\nMore[3]: [0x7F(\x7F) 0x1F 0x80(\x80) ]\n");
}

TEST(ScsiDevice, AddressingModeAndMissingNode) {
  // An identifier with 1 in its first field fails at creation with kErrorCannotOpen, before any
  // path is used.
  DeviceIdentifier other{1, u"/dev/sg0", 0, 0, 0};
  try {
    CreateDevice(other);
    FAIL() << "no error";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.GetCode(), kErrorCannotOpen);
    EXPECT_EQ(e.GetText(), u"Unsupported addressing mode for this system.");
  }

  DeviceIdentifier missing;
  missing.path = u"/nonexistent/sg9";
  auto device = CreateDevice(missing);  // nothing is opened yet
  auto tur = CreateGenericCdb6Command(0x00);
  // A failed open is not remembered. Every Execute tries again, and the reason carries ENOENT from
  // the open call.
  for (int attempt = 0; attempt < 2; ++attempt) {  // each command tries to open again
    try {
      tur->Execute(*device, 10);
      FAIL() << "no error";
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.GetCode(), kErrorCannotOpen);
      EXPECT_EQ(e.GetText(), u"Cannot open device '/nonexistent/sg9'.");
      ASSERT_NE(e.GetHead()->reason, nullptr);
      const Common::ErrorNode* reason = e.GetHead()->reason;
      EXPECT_EQ(reason->ops->GetNumberProperty(reason, "code"), static_cast<std::uint64_t>(ENOENT));
      std::string text = Common::Utf16ToUtf8(Common::FormatErrorText(e));
      EXPECT_NE(text.find("| file: tarnveld/rsm/scsi/impl/device_impl_lx:211\n| function: Open"), std::string::npos);
    }
  }
}

TEST(ScsiDevice, CacheSharesWhileHeld) {
  auto cache = CreateDeviceCache();
  DeviceIdentifier id;
  id.path = u"/dev/sg7";
  auto first = cache->GetDevice(id);
  auto again = cache->GetDevice(id);
  EXPECT_EQ(first.get(), again.get());
  EXPECT_EQ(first->GetIdentifier(), id);
  std::weak_ptr<Device> watch = first;
  first.reset();
  again.reset();
  // The cache holds devices only weakly. After the last caller releases a device, the same
  // identifier gives a fresh one.
  EXPECT_TRUE(watch.expired());  // the cache holds no device alive
  auto fresh = cache->GetDevice(id);
  EXPECT_NE(fresh, nullptr);
  // The identifier differs only in its first field and shares the path, yet the cache still
  // refuses it.
  DeviceIdentifier bad{2, u"/dev/sg7", 0, 0, 0};
  EXPECT_THROW(cache->GetDevice(bad), Common::Error);
}

TEST(ScsiCommand, CancelBeforeExecutionOnlySetsTheFlag) {
  DeviceIdentifier missing;
  missing.path = u"/nonexistent/sg8";
  auto device = CreateDevice(missing);
  auto tur = CreateGenericCdb6Command(0x00);
  // Sets only the command's flag. The request made by Execute has its own flag, which starts
  // false, so the command still reaches the device.
  tur->Cancel();
  // The command still runs its request: it reaches the device (which cannot open).
  try {
    tur->Execute(*device, 1);
    FAIL();
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.GetCode(), kErrorCannotOpen);
  }
  // running_ has expired by now, so this only sets the flag again.
  tur->Cancel();  // after the execution no request is live
}

}  // namespace
}  // namespace Scsi
