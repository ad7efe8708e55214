// The capability objects over page bytes as a library sends them, parsed by the SCSI layer.

#include "tarnveld/rsm/mtx/impl/changer_capabilities_impl.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "tarnveld/rsm/scsi/include/commands_factory.h"

namespace {

using Page = std::vector<std::uint8_t>;

// The reply of MODE SENSE(6): a 4-byte header without block descriptors, then the page.
void PutReply(Scsi::CommandBase& command, const Page& page) {
  // The mode data length in byte 0 does not count itself: 3 further header bytes plus the page, so
  // a 20-byte page gives 23; bytes 1-3 stay 0, and byte 3 = 0 means no block descriptors, so the
  // page starts at byte 4.
  Scsi::CommandBuffer& data = command.GetData();
  std::fill(data.bytes.begin(), data.bytes.end(), 0);
  data.bytes[0] = static_cast<std::uint8_t>(3 + page.size());
  std::copy(page.begin(), page.end(), data.bytes.begin() + 4);
}

// Page 0x1F with the given bytes 2-19 set.
std::shared_ptr<Mtx::ChangerCapabilities> FromPage(std::initializer_list<std::pair<int, std::uint8_t>> bytes) {
  // Byte 1 is the page length after bytes 0-1, 0x12 = 18, so the page is 20 bytes; any byte from 2
  // to 19 may be overridden.
  Page page(20, 0);
  page[0] = 0x1F;
  page[1] = 0x12;
  for (auto [at, value] : bytes) page[at] = value;
  auto command = Scsi::GetCommandsFactory().CreateModeSenseDeviceCapabilities();
  PutReply(*command, page);
  return CreateChangerCapabilities(command->GetDeviceCapabilities());
}

std::shared_ptr<Mtx::ExtendedChangerCapabilities> FromExtendedPage(
    std::initializer_list<std::pair<int, std::uint8_t>> bytes, bool available = true) {
  // With the subpage format bit 0x40 in byte 0, the length is the 16-bit value in bytes 2-3, here
  // 15, so the page is 4 + 15 = 19 bytes.
  Page page(19, 0);
  page[0] = 0x5F;
  page[1] = 0x41;
  page[3] = 0x0F;
  for (auto [at, value] : bytes) page[at] = value;
  auto command = Scsi::GetCommandsFactory().CreateModeSenseDeviceCapabilitiesEx();
  PutReply(*command, page);
  // `available` defaults to true, so the page's bits, not a failure, decide every getter but
  // IsAvailable.
  return CreateExtendedChangerCapabilities(command->GetDeviceCapabilitiesEx(), available);
}

using Matrix = std::array<bool, 9>;
// Row-major order by source, storage then import/export then drive, matching the Matrix literals
// of the cases.
Matrix Read(const Mtx::MediaTransportingCapabilities& m) {
  return {m.StorageToStorage(), m.StorageToImport(), m.StorageToDrive(), m.ImportToStorage(), m.ImportToImport(),
          m.ImportToDrive(),    m.DriveToStorage(),  m.DriveToImport(),  m.DriveToDrive()};
}

TEST(ChangerCapabilities, MoveAndExchangeMatricesReadTheirOwnBytes) {
  struct Case {
    const char* name;
    std::initializer_list<std::pair<int, std::uint8_t>> bytes;
    Matrix move, exchange;
  };
  // In "exchange bytes only", 0x08 in byte 13 sets storage and drive, 0x04 in byte 14 import and
  // import, and 0x0A in byte 15 sets bits 1 and 3, drive and storage plus drive and drive: indices
  // 2, 4, 6 and 8.
  const Case cases[] = {
      {"storage row full, drive to storage", {{5, 0x0E}, {7, 0x02}}, {1, 1, 1, 0, 0, 0, 1, 0, 0}, {}},
      {"exchange bytes only", {{13, 0x08}, {14, 0x04}, {15, 0x0A}}, {}, {0, 0, 1, 0, 1, 0, 1, 0, 1}},
      // Bit 0 (to the transport) and the transport rows (bytes 4, 12) are never offered.
      {"transport bit and rows",
       {{4, 0xFF}, {5, 0x01}, {6, 0x01}, {7, 0x01}, {12, 0xFF}, {13, 0x01}, {15, 0x01}},
       {},
       {}},
      {"import row", {{6, 0x0E}, {14, 0x02}}, {0, 0, 0, 1, 1, 1, 0, 0, 0}, {0, 0, 0, 1, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto caps = FromPage(c.bytes);
    EXPECT_EQ(Read(caps->GetMoveCapabilities()), c.move);
    EXPECT_EQ(Read(caps->GetExchangeCapabilities()), c.exchange);
    // The same two matrices on every call.
    EXPECT_EQ(&caps->GetMoveCapabilities(), &caps->GetMoveCapabilities());
    EXPECT_EQ(&caps->GetExchangeCapabilities(), &caps->GetExchangeCapabilities());
    EXPECT_NE(&caps->GetMoveCapabilities(), &caps->GetExchangeCapabilities());
  }
}

TEST(ChangerCapabilities, VolumeTagReaderAndAutoClean) {
  struct Case {
    std::uint8_t byte3;
    bool reader, autoClean;
  };
  // Bit 1 (0x02) of byte 3 is the volume tag reader, bit 2 (0x04) auto clean; 0x01 sets neither
  // getter, and 0x06 sets both.
  for (const Case& c : {Case{0x00, false, false}, Case{0x01, false, false}, Case{0x02, true, false},
                        Case{0x04, false, true}, Case{0x06, true, true}}) {
    SCOPED_TRACE(c.byte3);
    auto caps = FromPage({{3, c.byte3}});
    EXPECT_EQ(caps->IsVolumeTagReaderPresent(), c.reader);
    EXPECT_EQ(caps->IsAutoCleanEnabled(), c.autoClean);
  }
}

std::array<bool, 16> ReadAll(const Mtx::ExtendedChangerCapabilities& e) {
  return {e.IsAvailable(),
          e.AbilityToDetectMediumPresenseInImport(),
          e.RequiredManualOpeningClosedImport(),
          e.RequiredManualClosingOpenedImport(),
          e.MoveOpensImport(),
          e.MoveClosesImport(),
          e.SecuresMoveToImportWhenPreventedMediaRemoval(),
          e.UsesMagazinesForStorage(),
          e.UsesMagazinesForImport(),
          e.UsesTraysForMedia(),
          e.RequiredToFreeDrivesBeforeAccessDoor(),
          e.PreEjectPositionRequired(),
          e.TrueExchange(),
          e.ExtendBeforeMoveToDrive(),
          e.EjectBeforeMoveFromDrive(),
          e.UnassignedCleaningStorage()};
}

TEST(ExtendedChangerCapabilities, EachGetterReadsItsBit) {
  // One bit at a time; the index is the getter's place in ReadAll (0 is IsAvailable).
  struct Case {
    int byte;
    std::uint8_t mask;
    int getter;  // -1: a parsed bit that no getter offers
  };
  const Case cases[] = {{4, 0x01, 1},  {4, 0x02, 2},  {4, 0x04, 3},  {4, 0x08, 4},  {4, 0x10, 5},  {4, 0x20, 6},
                        {5, 0x01, 7},  {5, 0x02, 8},  {5, 0x04, 9},  {5, 0x08, -1}, {5, 0x10, 10}, {6, 0x01, -1},
                        {6, 0x02, -1}, {7, 0x01, 11}, {6, 0x04, 12}, {7, 0x02, 13}, {7, 0x04, 14}, {8, 0x01, 15}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "byte " << c.byte << " mask " << int(c.mask));
    std::array<bool, 16> expected{};
    // IsAvailable is true because FromExtendedPage reads the page as available by default.
    expected[0] = true;
    // A case of -1 expects every other getter false, which shows that its bit reaches no getter.
    if (c.getter > 0) expected[c.getter] = true;
    EXPECT_EQ(ReadAll(*FromExtendedPage({{c.byte, c.mask}})), expected);
  }
}

TEST(ExtendedChangerCapabilities, PreEjectPositionComesBeforeTrueExchange) {
  // Byte 7 bit 0 alone must set PreEjectPositionRequired and leave TrueExchange, which sits at
  // byte 6 bit 2, false, so swapped fields would fail here.
  auto e = FromExtendedPage({{7, 0x01}, {6, 0x00}});
  EXPECT_TRUE(e->PreEjectPositionRequired());
  EXPECT_FALSE(e->TrueExchange());
}

TEST(ExtendedChangerCapabilities, FailedReadAnswersFalseEverywhere) {
  // A value-initialized page with `available` false must leave all 16 answers false, IsAvailable
  // included.
  auto e = CreateExtendedChangerCapabilities(Scsi::DeviceCapabilitiesEx{}, false);
  EXPECT_EQ(ReadAll(*e), (std::array<bool, 16>{}));
}

}  // namespace
