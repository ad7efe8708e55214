// The media changer against the virtual tape library.

#include <gtest/gtest.h>

#include <functional>

#include "tarnveld/rsm/mtx/impl/vtl_test_fixture.h"
#include "tarnveld/rsm/mtx/include/changer.h"
#include "tarnveld/rsm/mtx/include/errors.h"

namespace Mtx::Testing {
namespace {

// The error the call throws; a failure when it returns.
Common::Error ErrorOf(const std::function<void()>& call) {
  // Only Common::Error is caught, so an exception of any other type still leaves the call and
  // fails the test on its own.
  try {
    call();
  } catch (const Common::Error& error) {
    return error;
  }
  // A default Error is returned after the failure is recorded, so the caller's checks on code or
  // text still run and fail as well, instead of the test stopping here.
  ADD_FAILURE() << "no error was raised";
  return Common::Error();
}

// The formatted text is converted to UTF-8 so that tests can search it with std::string::find for
// sense descriptions.
std::string TextOf(const Common::Error& error) { return Common::Utf16ToUtf8(Common::FormatErrorText(error)); }

class ChangerTest : public VtlTest {
 protected:
  // Every changer is built on the fixture's changer_ device; a test that passes no configuration
  // gets default operations, whose timeouts the command checks rely on (300 s for exchange and the
  // support check).
  std::unique_ptr<Changer> Make(const OperationsConfiguration& c = {}) {
    return CreateChanger(changer_, CreateConfigurableOperations(c));
  }
  // Commands of one operation code (and, for MODE SENSE, one page) sent to the changer.
  static std::vector<Sent> Commands(std::uint8_t opcode, int page = -1) {
    std::vector<Sent> out;
    for (const Sent& s : SentTo(kChangerNode))
      if (s.cdb.at(0) == opcode && (page < 0 || (s.cdb.at(2) & 0x3F) == page)) out.push_back(s);
    return out;
  }
  // MODE SENSE(6) is opcode 0x1A; these counts show whether a page was read again or taken from
  // what the changer kept.
  static std::size_t ModeSenses(int page) { return Commands(0x1A, page).size(); }

  // The changer's element lists.
  struct Lists {
    std::list<std::shared_ptr<Slot>> slots;
    std::list<std::shared_ptr<DriveSlot>> drives;
    std::list<std::shared_ptr<ImportSlot>> imports;
    std::list<std::shared_ptr<Transport>> transports;
  };
  // The lists are read in the order slots, drives, imports, transports; the first call is the one
  // that triggers the assignment read.
  static Lists ListAll(Changer& changer) {
    Lists lists;
    changer.GetSlots(lists.slots);
    changer.GetDriveSlots(lists.drives);
    changer.GetImportSlots(lists.imports);
    changer.GetTransports(lists.transports);
    return lists;
  }
};

// Addresses are collected in list order, so comparing with a vector also checks that the lists are
// sorted by address.
template <class T>
std::vector<std::uint32_t> Indices(const std::list<std::shared_ptr<T>>& slots) {
  std::vector<std::uint32_t> out;
  for (const auto& slot : slots) out.push_back(slot->GetIndex());
  return out;
}

TEST_F(ChangerTest, SlotListsFromTheAssignmentReadOnce) {
  auto changer = Make();
  // The default virtual library has 12 storage slots from 0x1000, drives at 0x100 and 0x101, one
  // import/export slot at 0x10 and a transport at 0.
  const auto [slots, drives, imports, transports] = ListAll(*changer);
  std::vector<std::uint32_t> storage;
  // 0x1000 up to 0x100B: the twelve storage addresses.
  for (std::uint32_t a = 0x1000; a < 0x100C; ++a) storage.push_back(a);
  EXPECT_EQ(Indices(slots), storage);
  EXPECT_EQ(Indices(drives), (std::vector<std::uint32_t>{0x100, 0x101}));
  EXPECT_EQ(Indices(imports), (std::vector<std::uint32_t>{0x10}));
  EXPECT_EQ(Indices(transports), (std::vector<std::uint32_t>{0}));
  // A single look-up after the lists, to show that fetching a slot by address also sends nothing
  // of its own.
  changer->GetSlotByIndex(0x1000);
  // One MODE SENSE of the assignment page and nothing else: the slots read nothing yet.
  EXPECT_EQ(SentTo(kChangerNode).size(), 1u);
  EXPECT_EQ(ModeSenses(0x1D), 1u);
}

TEST_F(ChangerTest, AddressBoundsOfEachKind) {
  auto changer = Make();
  struct Case {
    const char* name;
    std::function<void(std::uint32_t)> get;
    std::uint32_t first, count, line;
  };
  // Each case gives the first address, the count and the source location the error records; each
  // kind of slot is raised from a different site of its own.
  const Case cases[] = {
      {"storage", [&](std::uint32_t a) { EXPECT_EQ(changer->GetSlotByIndex(a)->GetIndex(), a); }, 0x1000, 12, 432},
      {"drive", [&](std::uint32_t a) { EXPECT_EQ(changer->GetDriveSlotByIndex(a)->GetIndex(), a); }, 0x100, 2, 446},
      {"import/export", [&](std::uint32_t a) { EXPECT_EQ(changer->GetImportSlotByIndex(a)->GetIndex(), a); }, 0x10, 1,
       460},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NO_THROW(c.get(c.first));
    EXPECT_NO_THROW(c.get(c.first + c.count - 1));
    // Checked per kind: one below the first address, one past the last, and first + 0x10000. The
    // last one catches a look-up that cuts addresses to 16 bits, where 0x11000 would alias 0x1000.
    for (std::uint32_t outside : {c.first - 1, c.first + c.count, c.first + 0x10000}) {
      SCOPED_TRACE(outside);
      const Common::Error error = ErrorOf([&] { c.get(outside); });
      EXPECT_EQ(error.GetCode(), kErrorSlotNotFound);
      EXPECT_EQ(Common::Utf16ToUtf8(error.GetText()), "The slot cannot be found.");
      ASSERT_TRUE(error.GetHead());
      // The head of the error chain carries where the error was raised, so this confirms the
      // bounds check of that slot kind raised it and not a later SCSI failure.
      EXPECT_EQ(error.GetHead()->location.line, c.line);
      EXPECT_STREQ(error.GetHead()->location.path, "tarnveld/rsm/mtx/impl/changer_impl");
    }
  }
  // Two look-ups of one address give two objects.
  EXPECT_NE(changer->GetSlotByIndex(0x1000), changer->GetSlotByIndex(0x1000));
}

TEST_F(ChangerTest, NoImportExportElements) {
  // A count of zero for import/export: the changer must handle an empty range rather than treat
  // the first address as a slot.
  LoadText(R"({"drives": [{"st": 0, "sg": 1, "serial": "D1"}],
               "changers": [{"sg": 0, "serial": "L1", "storage": {"first": 4096, "count": 4},
                             "import_export": {"first": 16, "count": 0}, "drive_first": 256, "drives": [0]}]})");
  auto changer = Make();
  // Holding a null entry shows that GetImportSlots clears the list it fills, rather than appending
  // to it.
  std::list<std::shared_ptr<ImportSlot>> imports{nullptr};  // a list that held something before
  changer->GetImportSlots(imports);
  EXPECT_TRUE(imports.empty());
  // 16 is the configured first import address and 4096 a storage address; none of them may be
  // accepted as an import slot when the count is zero.
  for (std::uint32_t address : {0u, 16u, 4096u})
    EXPECT_EQ(ErrorOf([&] { changer->GetImportSlotByIndex(address); }).GetCode(), kErrorSlotNotFound) << address;
}

TEST_F(ChangerTest, AssignmentIsKeptOnlyAfterASuccessfulRead) {
  auto changer = Make();
  // A hardware-error sense on the first MODE SENSE makes the first assignment read fail.
  vtl::AddFault(R"({"node": "/dev/sg0", "opcode": "0x1A", "sense": [4, 68, 0]})");
  std::list<std::shared_ptr<Slot>> slots{nullptr};
  // The failure must come back as the SCSI result's own error code, not be wrapped into a slot
  // error.
  const Common::Error error = ErrorOf([&] { changer->GetSlots(slots); });
  EXPECT_EQ(error.GetCode(), Scsi::kErrorCommandFinished);  // the result's own error
  EXPECT_TRUE(slots.empty());
  // The retry reads the page again, because a failed read must not leave a cached assignment
  // behind.
  changer->GetSlots(slots);
  EXPECT_EQ(slots.size(), 12u);
  // The temporary list is passed only to make one more listing call after the good read.
  changer->GetDriveSlots(*std::make_unique<std::list<std::shared_ptr<DriveSlot>>>());
  EXPECT_NO_THROW(changer->GetImportSlotByIndex(0x10));
  // Both later calls used the assignment kept from the second read.
  EXPECT_EQ(ModeSenses(0x1D), 2u);  // the failed read and one successful read
}

TEST_F(ChangerTest, SlotsOutliveTheChanger) {
  // The changer returned by Make() is destroyed at the end of this statement; the slot must keep
  // what it needs to answer afterwards.
  std::shared_ptr<Slot> slot = Make()->GetSlotByIndex(0x1001);
  EXPECT_EQ(slot->GetMedia()->GetBarcode(), "VOL002L6");
}

TEST_F(ChangerTest, InventoryFallsBackToNoBarCodesOnce) {
  struct Case {
    const char* name;
    std::vector<std::string> faults;
    std::vector<std::uint8_t> byte5;  // of each INITIALIZE ELEMENT STATUS sent
    std::uint8_t asc;                 // of the raised error, 0 none
  };
  // Per case: the faults to install, byte 5 of each INITIALIZE ELEMENT STATUS sent, and the ASC
  // expected in the error. A rejected plain command leads to a retry with 0x80 in byte 5; at most
  // one retry is ever made.
  const Case cases[] = {
      {"scanning works", {}, {0x00}, 0},
      {"scanning rejected", {R"({"node": "/dev/sg0", "opcode": "0x07", "sense": [5, 36, 0]})"}, {0x00, 0x80}, 0},
      // Each fault counts both commands: the second one fires on the second.
      {"both rejected: the second error",
       {R"({"node": "/dev/sg0", "opcode": "0x07", "sense": [5, 36, 0]})",
        R"({"node": "/dev/sg0", "opcode": "0x07", "nth": 2, "sense": [4, 68, 0]})"},
       {0x00, 0x80},
       0x44},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Faults and recorded commands from the previous case are dropped, so each case starts from a
    // fresh library state and a fresh count.
    vtl::ClearFaults();
    for (const std::string& f : c.faults) vtl::AddFault(f);
    Clear();
    auto changer = Make();
    if (c.asc) {
      const Common::Error error = ErrorOf([&] { changer->Inventory(); });
      EXPECT_EQ(error.GetCode(), Scsi::kErrorCommandFinished);
      // When both commands fail, the error is that of the retry (INTERNAL TARGET FAILURE); the
      // first rejection must not show up in the text.
      EXPECT_NE(TextOf(error).find("INTERNAL TARGET FAILURE"), std::string::npos) << TextOf(error);
      EXPECT_EQ(TextOf(error).find("INVALID FIELD IN CDB"), std::string::npos) << TextOf(error);
    } else {
      EXPECT_NO_THROW(changer->Inventory());
    }
    std::vector<std::uint8_t> byte5;
    // Byte 5 of each INITIALIZE ELEMENT STATUS sent, in the order sent.
    for (const Sent& s : Commands(0x07)) byte5.push_back(s.cdb.at(5));
    EXPECT_EQ(byte5, c.byte5);
  }
}

TEST_F(ChangerTest, InventoryOfALibraryThatNeedsNoBarCodes) {
  // This library refuses the plain command itself, without an injected fault.
  LoadText(R"({"changers": [{"sg": 0, "serial": "L1", "storage": {"first": 4096, "count": 2},
                             "reject_init_without_nobarcode": true}]})");
  EXPECT_NO_THROW(Make()->Inventory());
  // The plain command and its retry: the fallback succeeds without any fault.
  EXPECT_EQ(Commands(0x07).size(), 2u);
}

TEST_F(ChangerTest, MoveSendsSourceAndDestination) {
  OperationsConfiguration c;
  // A configured move timeout must reach the command unchanged.
  c.move_media.timeout = 600;
  auto changer = Make(c);
  changer->MoveMedia(0x1000, 0x100);
  // MOVE MEDIUM: transport 0 in bytes 2–3, source 0x1000 in bytes 4–5, destination 0x0100 in bytes
  // 6–7, sent with the 600 s timeout.
  EXPECT_EQ(Commands(0xA5), (std::vector<Sent>{{{0xA5, 0, 0, 0, 0x10, 0x00, 0x01, 0x00, 0, 0, 0, 0}, 600}}));
  EXPECT_EQ(vtl::DriveCartridge(0), "VOL001L6");
  // From an empty slot: the library's sense comes back as the result's error.
  const Common::Error error = ErrorOf([&] { changer->MoveMedia(0x1000, 0x1005); });
  EXPECT_EQ(error.GetCode(), Scsi::kErrorCommandFinished);
}

TEST_F(ChangerTest, ExchangePutsTheFirstDestinationBeforeTheSecond) {
  // Storage runs from 10 to 39, so 10, 20 and 30 are all storage slots; only 10 and 30 hold
  // cartridges.
  LoadText(R"({"changers": [{"sg": 0, "serial": "L1", "storage": {"first": 10, "count": 30},
                             "import_export": {"first": 100, "count": 1}, "drive_first": 200}],
               "cartridges": [{"barcode": "AAA010", "changer": 0, "address": 10},
                              {"barcode": "BBB030", "changer": 0, "address": 30}]})");
  // ExchangeMedia(10, 20, 30): the third argument, 30, is the first destination.
  Make()->ExchangeMedia(10, 20, 30);
  const std::vector<Sent> sent = Commands(0xA6);
  ASSERT_EQ(sent.size(), 1u);
  // EXCHANGE MEDIUM: source 10 in bytes 4–5, first destination 30 in bytes 6–7, second destination
  // 20 in bytes 8–9.
  EXPECT_EQ(sent[0].cdb, (Bytes{0xA6, 0, 0, 0, 0, 10, 0, 30, 0, 20, 0, 0}));
  EXPECT_EQ(sent[0].timeoutSeconds, 300u);
  // The source's cartridge went to the first destination, that one's to the second.
  EXPECT_EQ(vtl::ElementBarcode(0, 30), "AAA010");
  EXPECT_EQ(vtl::ElementBarcode(0, 20), "BBB030");
  EXPECT_EQ(vtl::ElementBarcode(0, 10), "");
}

TEST_F(ChangerTest, EjectBranches) {
  // A unit-attention sense on START STOP, set to fire on repeated sends.
  const std::string kOpenedOnce = R"({"node": "/dev/sg0", "opcode": "0x1B", "sense": [6, 40, 1], "times": 10})";
  struct Case {
    const char* name;
    const char* changerOptions;
    std::string fault;
    bool opened;              // START STOP sent to the element
    Common::ErrorCode error;  // raised, 0 none
  };
  // The flags steer each branch: whether the support query is answered, whether START STOP is
  // listed, whether page 0x1F subpage 0x41 is readable, and which sense START STOP gets back.
  const Case cases[] = {
      {"support query rejected: taken as supported", R"("rsoc_supported": false, "reject_page_1f41": true)", "", true,
       0},
      {"list without the open command", R"("rsoc_lists_start_stop": false, "reject_page_1f41": true)", "", false,
       kErrorOperationNotSupported},
      {"page says the element opens by itself", R"("reject_page_1f41": false)", "", false, 0},
      {"unit attention for the opened element", R"("reject_page_1f41": true)", kOpenedOnce, true, 0},
      {"other sense on opening", R"("reject_page_1f41": true)",
       R"({"node": "/dev/sg0", "opcode": "0x1B", "sense": [5, 83, 2]})", true, Scsi::kErrorCommandFinished},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoadText(std::string(R"({"changers": [{"sg": 0, "vendor": "ACME", "product": "LIB-2", "revision": "0100",
                             "serial": "LSN1", "storage": {"first": 4096, "count": 2},
                             "import_export": {"first": 16, "count": 2}, )") +
             c.changerOptions + "}]}");
    vtl::ClearFaults();
    if (!c.fault.empty()) vtl::AddFault(c.fault);
    auto changer = Make();
    // Slot 17 is the second of the two import/export slots starting at 16.
    auto slot = changer->GetImportSlotByIndex(17);
    // Called after the look-up so that the command counts below cover only what EjectMedia sends.
    Clear();
    if (c.error) {
      const Common::Error error = ErrorOf([&] { changer->EjectMedia(*slot); });
      EXPECT_EQ(error.GetCode(), c.error);
      if (c.error == kErrorOperationNotSupported) {
        EXPECT_EQ(Common::Utf16ToUtf8(error.GetText()),
                  "The changer 'ACME LIB-2 0100 (LSN1)' does not support operation 'Ejecting media'.");
        EXPECT_EQ(error.GetHead()->location.line, 535u);
        // The name was read again: INQUIRY and the serial number page after the check.
        EXPECT_EQ(Commands(0x12).size(), 2u);
      }
    } else {
      EXPECT_NO_THROW(changer->EjectMedia(*slot));
    }
    // The check: all commands listed, 4096 bytes, 300 s.
    const std::vector<Sent> checks = Commands(0xA3);
    ASSERT_EQ(checks.size(), 1u);
    // Bytes 6–9 hold the 4096-byte allocation length; byte 3 is 0x1B. The check is sent exactly
    // once in every branch, even in those that end up not opening.
    EXPECT_EQ(checks[0], (Sent{{0xA3, 0x0C, 0x00, 0x1B, 0, 0, 0, 0, 0x10, 0, 0, 0}, 300}));
    const std::vector<Sent> opens = Commands(0x1B);
    if (c.opened) {
      ASSERT_FALSE(opens.empty());
      // START STOP carries the element address 17 in byte 3 and is sent with a 3600 s timeout.
      EXPECT_EQ(opens[0], (Sent{{0x1B, 0, 0, 17, 0, 0}, 3600}));
    } else {
      EXPECT_TRUE(opens.empty());
    }
  }
}

TEST_F(ChangerTest, CapabilitiesAreReadOnce) {
  auto changer = Make();
  // The first MODE SENSE fails, so the first capability read raises.
  vtl::AddFault(R"({"node": "/dev/sg0", "opcode": "0x1A", "sense": [4, 68, 0]})");
  EXPECT_EQ(ErrorOf([&] { changer->GetCapabilities(); }).GetCode(), Scsi::kErrorCommandFinished);
  auto first = changer->GetCapabilities();
  // After one good read the same object is returned each time.
  EXPECT_EQ(changer->GetCapabilities(), first);
  EXPECT_TRUE(first->IsVolumeTagReaderPresent());
  EXPECT_TRUE(first->GetMoveCapabilities().StorageToDrive());
  EXPECT_EQ(ModeSenses(0x1F), 2u);  // the failed read and one successful read
}

TEST_F(ChangerTest, ExtendedCapabilitiesAreKeptEvenWhenUnavailable) {
  for (bool rejected : {false, true}) {
    SCOPED_TRACE(rejected);
    // The same library with page 0x1F subpage 0x41 either readable or rejected.
    LoadText(std::string(R"({"changers": [{"sg": 0, "serial": "L1", "storage": {"first": 4096, "count": 2},
                             "reject_page_1f41": )") +
             (rejected ? "true" : "false") + "}]}");
    auto changer = Make();
    auto first = changer->GetExtendedCapabilities();
    EXPECT_EQ(first->IsAvailable(), !rejected);
    EXPECT_EQ(first->TrueExchange(), !rejected);  // the library offers exchanges
    EXPECT_EQ(changer->GetExtendedCapabilities(), first);
    // A rejected read is kept too: the page is not asked for again on the second call.
    EXPECT_EQ(ModeSenses(0x1F), 1u);
  }
}

TEST_F(ChangerTest, IdentityTrimmedAndAnEmptySerialWithoutTheSerialPage) {
  auto changer = Make();
  const DeviceInfo info = changer->GetInfo();
  // The vendor and product fields come back without their padding.
  EXPECT_EQ(info.Vendor, "VIRTUAL");
  EXPECT_EQ(info.Product, "LIBRARY-12");
  EXPECT_EQ(info.Revision, "0100");
  EXPECT_EQ(info.SerialNumber, "VLIB000001");
  // The identifier is the changer's own SCSI node.
  EXPECT_EQ(changer->GetIdentifier().path, u"/dev/sg0");
  // A changer that rejects the serial number page still has its identity.
  LoadText(R"({"changers": [{"sg": 0, "product": "NOSERIAL", "storage": {"first": 4096, "count": 2},
                             "reject_vpd80": true}]})");
  // A new changer object so that its identity is read from the reloaded library.
  const DeviceInfo without = Make()->GetInfo();
  EXPECT_EQ(without.Product, "NOSERIAL");
  // A rejected serial number page yields an empty serial, not an error.
  EXPECT_EQ(without.SerialNumber, "");
  // The standard INQUIRY failing still fails.
  vtl::AddFault(R"({"node": "/dev/sg0", "opcode": "0x12", "sense": [4, 68, 0], "times": 10})");
  EXPECT_EQ(ErrorOf([&] { Make()->GetInfo(); }).GetCode(), Scsi::kErrorCommandFinished);
}

TEST_F(ChangerTest, SlotListsReachTheLastAddress) {
  // Storage ends at 65535, the largest 16-bit element address, and that slot holds a cartridge.
  LoadText(R"({"drives": [{"st": 0, "sg": 1, "serial": "LASTDRIVE1"}],
               "changers": [{"sg": 0, "transport": {"first": 1, "count": 1},
                             "storage": {"first": 65533, "count": 3}, "import_export": {"first": 100, "count": 1},
                             "drive_first": 65532, "drives": [0]}],
               "cartridges": [{"barcode": "LAST01", "changer": 0, "address": 65535}]})");
  auto changer = Make();
  std::list<std::shared_ptr<Slot>> slots;
  changer->GetSlots(slots);
  // The listing stops at 0xFFFF without wrapping round to 0 or looping.
  EXPECT_EQ(Indices(slots), (std::vector<std::uint32_t>{0xFFFD, 0xFFFE, 0xFFFF}));
  EXPECT_TRUE(slots.back()->IsFull());
  EXPECT_EQ(slots.back()->GetMedia()->GetBarcode(), "LAST01");

  // Drives and import/export at the top of the range instead.
  LoadText(R"({"drives": [{"st": 0, "sg": 1, "serial": "LASTDRIVE1"}],
               "changers": [{"sg": 0, "transport": {"first": 1, "count": 1}, "storage": {"first": 4096, "count": 2},
                             "import_export": {"first": 65535, "count": 1}, "drive_first": 65534, "drives": [0]}]})");
  const Lists other = ListAll(*Make());
  EXPECT_EQ(Indices(other.drives), (std::vector<std::uint32_t>{0xFFFE}));
  EXPECT_EQ(Indices(other.imports), (std::vector<std::uint32_t>{0xFFFF}));
  LoadText(R"({"drives": [{"st": 0, "sg": 1, "serial": "LASTDRIVE1"}],
               "changers": [{"sg": 0, "transport": {"first": 1, "count": 1}, "storage": {"first": 4096, "count": 2},
                             "drive_first": 65535, "drives": [0]}]})");
  const Lists third = ListAll(*Make());
  // ASSERT stops the test before front() is called on an empty list.
  ASSERT_EQ(Indices(third.drives), (std::vector<std::uint32_t>{0xFFFF}));
  EXPECT_EQ(third.drives.front()->GetDriveInfo().SerialNumber, "LASTDRIVE1");
}

// A changer without a barcode reader, in both descriptor layouts: every slot question is
// answered, and volume tags are refused once per device, not once per question.
TEST_F(ChangerTest, ChangerWithoutBarcodeReader) {
  // The same checks run with both element descriptor layouts the library can report.
  for (const char* layout : {"", R"(, "zeroed_identifier_header": true)"}) {
    SCOPED_TRACE(*layout ? "16-byte descriptors" : "12-byte descriptors");
    // The cartridges' "slot" values count from 0, so slots 1 and 3 are the second and fourth
    // storage slots, and drive 1 is the second drive.
    LoadText(std::string(R"({"drives": [{"st": 0, "sg": 1, "serial": "D1"}, {"st": 1, "sg": 2, "serial": "D2"}],
                 "changers": [{"sg": 0, "storage": {"first": 4096, "count": 4},
                               "import_export": {"first": 16, "count": 1}, "drive_first": 256, "drives": [0, 1],
                               "barcode_reader": false)") +
             layout + R"(}],
                 "cartridges": [{"barcode": "C1", "changer": 0, "slot": 1}, {"barcode": "C2", "changer": 0, "slot": 3},
                                {"barcode": "C3", "drive": 1}]})");
    auto changer = Make();
    const auto [slots, drives, imports, transports] = ListAll(*changer);
    std::vector<bool> full;
    for (const auto& slot : slots) {
      full.push_back(slot->IsFull());
      if (slot->IsFull()) {
        EXPECT_EQ(slot->GetMediaType(), MediaType::Data);
      }
    }
    // Fullness comes from the element status alone, without volume tags.
    EXPECT_EQ(full, (std::vector<bool>{false, true, false, true}));
    std::vector<std::string> serials;
    for (const auto& drive : drives) serials.push_back(drive->GetDriveInfo().SerialNumber);
    EXPECT_EQ(serials, (std::vector<std::string>{"D1", "D2"}));
    EXPECT_FALSE(drives.front()->IsFull());
    EXPECT_TRUE(drives.back()->IsFull());
    EXPECT_FALSE(imports.front()->IsFull());
    // A move must also work without tags, and later look-ups must see the new state.
    changer->MoveMedia(0x1001, 0x100);
    EXPECT_FALSE(changer->GetSlotByIndex(0x1001)->IsFull());
    EXPECT_TRUE(changer->GetDriveSlotByIndex(0x100)->IsFull());
    std::size_t refused = 0;
    // SCSI status 2 is CHECK CONDITION; only one refused command on the changer over all
    // questions, so the refusal of volume tags is remembered.
    for (const vtl::CommandRecord& r : vtl::CommandLog()) refused += r.node == "/dev/sg0" && r.status == 2;
    EXPECT_EQ(refused, 1u);
  }
}

TEST_F(ChangerTest, NullArgumentsAreRefused) {
  for (bool noDevice : {true, false}) {
    // Each run passes exactly one null argument, a null device or null operations; both must be
    // refused with the same code at the same site.
    const Common::Error error = ErrorOf(
        [&] { CreateChanger(noDevice ? nullptr : changer_, noDevice ? CreateConfigurableOperations({}) : nullptr); });
    EXPECT_EQ(error.GetCode(), kErrorInvalidArgument);
    ASSERT_TRUE(error.GetHead());
    EXPECT_EQ(error.GetHead()->location.line, 350u);
  }
}

}  // namespace
}  // namespace Mtx::Testing
