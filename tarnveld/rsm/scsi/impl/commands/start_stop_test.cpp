/*
 * Tests the three START STOP layouts both offline and against the virtual library. The offline
 * tests check the fresh 6-byte CDBs and their printed text, and check that each setter masks its
 * value and leaves the neighbouring bits alone. The library tests send the tape layout to the
 * drive and the changer layout to the changer, then check the devices' state, the sense data
 * returned and the CDBs logged for each node.
 */
#include "tarnveld/rsm/scsi/include/commands/start_stop.h"

#include "tarnveld/rsm/scsi/impl/commands/vtl_session_test_util.h"

namespace Scsi {
namespace {

TEST(StartStop, FreshCommandsPrintEveryFieldAsZero) {
  auto ssc = CreateStartStopOnSscCommand();
  auto smc = CreateStartStopOnSmcCommand();
  auto sbc = CreateStartStopOnSbcCommand();
  // All three layouts share the CommandBase view, so one loop checks the CDB, the empty data
  // buffer and the empty data text for each.
  for (CommandBase* c : std::initializer_list<CommandBase*>{ssc.get(), smc.get(), sbc.get()}) {
    EXPECT_EQ(CdbOf(c->GetCdb()), (Bytes{0x1B, 0, 0, 0, 0, 0}));
    EXPECT_EQ(c->GetData().length, 0u);
    EXPECT_EQ(c->PrintData(), "");
  }
  EXPECT_EQ(ssc->PrintCdb(),
            "Operation: START_STOP\nOperationCode: 0x1B\nImmediate: 0x00\nReserved1: 0x00\n"
            "Reserved2[2]: 0x00 0x00 \nLoad: 0x00\nReten: 0x00\nEot: 0x00\nHold: 0x00\nReserved3: 0x00\n"
            "Control: 0x00\n");
  EXPECT_EQ(smc->PrintCdb(),
            "Operation: START_STOP\nOperationCode: 0x1B\nImmediate: 0x00\nReserved1: 0x00\n"
            "LogicalUnitNumber: 0x00\nElementAddress[2]: 0x00 0x00 \nStart: 0x00\nLoadEject: 0x00\n"
            "Reserved3: 0x00\nControl: 0x00\n");
  EXPECT_EQ(sbc->PrintCdb(),
            "Operation: START_STOP\nOperationCode: 0x1B\nImmed: 0x00\nReserved1: 0x00\nReserved2: 0x00\n"
            "PowerConditionModifier: 0x00\nReserved3: 0x00\nStart: 0x00\nLoadEject: 0x00\nNoFlush: 0x00\n"
            "Reserved4: 0x00\nPowerCondition: 0x00\nControl: 0x00\n");
}

TEST(StartStop, SscSettersTakeTheLowBitAndKeepTheOthers) {
  auto ssc = CreateStartStopOnSscCommand();
  ssc->SetLoad(1);
  // Only the low bit of 3 is kept, so Reten sets bit 1, and with Load in bit 0 byte 4 becomes
  // 0x03.
  ssc->SetReten(3);
  EXPECT_EQ(ssc->GetCdb().bytes[4], 0x03);
  ssc->SetReten(2);  // only the low bit counts
  EXPECT_EQ(ssc->GetCdb().bytes[4], 0x01);
  ssc->SetEot(1);
  ssc->SetImmediate(1);
  // Eot adds bit 2 to byte 4 (0x01 | 0x04 = 0x05), and Immediate sets bit 0 of byte 1.
  EXPECT_EQ(CdbOf(ssc->GetCdb()), (Bytes{0x1B, 0x01, 0, 0, 0x05, 0}));
  EXPECT_NE(ssc->PrintCdb().find("Immediate: 0x01\nReserved1: 0x00\n"), std::string::npos);
  EXPECT_NE(ssc->PrintCdb().find("Load: 0x01\nReten: 0x00\nEot: 0x01\nHold: 0x00\n"), std::string::npos);

  auto hold = CreateStartStopOnSscCommand();
  hold->SetHold(1);
  EXPECT_EQ(hold->GetCdb().bytes[4], 0x08);
}

TEST(StartStop, SmcElementAddressIsBigEndianAndPrintedWithoutBrackets) {
  auto smc = CreateStartStopOnSmcCommand();
  smc->SetElementAddress(0x1234);
  smc->SetStart(1);
  smc->SetLoadEject(1);
  EXPECT_EQ(CdbOf(smc->GetCdb()), (Bytes{0x1B, 0, 0x12, 0x34, 0x03, 0}));
  // 0x12 is at or below 0x1F and prints without a character; 0x34 prints as '4'.
  EXPECT_NE(smc->PrintCdb().find("\nElementAddress[2]: 0x12 0x34(4) \nStart: 0x01\nLoadEject: 0x01\n"),
            std::string::npos)
      << smc->PrintCdb();
}

TEST(StartStop, SbcNibblesKeepTheOtherHalf) {
  auto sbc = CreateStartStopOnSbcCommand();
  sbc->SetStart(1);
  sbc->SetLoadEject(1);
  sbc->SetNoFlush(1);
  // 0x1A keeps only its low nibble 0xA, which goes into the high nibble of byte 4 above bits 0-2
  // (0x07), giving 0xA7.
  sbc->SetPowerCondition(0x1A);
  EXPECT_EQ(sbc->GetCdb().bytes[4], 0xA7);
  // 0xF5 leaves 5 in the low nibble; the OR then sets the reserved high nibble to 3, and the
  // second call replaces only the low nibble, giving 0x32.
  sbc->SetPowerConditionModifier(0xF5);
  sbc->GetCdb().bytes[3] |= 0x30;  // the other half of byte 3 stays
  sbc->SetPowerConditionModifier(0x02);
  EXPECT_EQ(sbc->GetCdb().bytes[3], 0x32);
  sbc->SetImmed(1);
  const std::string text = sbc->PrintCdb();
  EXPECT_NE(text.find("\nImmed: 0x01\n"), std::string::npos);
  EXPECT_NE(text.find("\nPowerConditionModifier: 0x02\nReserved3: 0x03\n"), std::string::npos);
  EXPECT_NE(text.find("\nStart: 0x01\nLoadEject: 0x01\nNoFlush: 0x01\nReserved4: 0x00\nPowerCondition: 0x0A\n"),
            std::string::npos);
}

class StartStopOnLibrary : public VtlSession {};

TEST_F(StartStopOnLibrary, UnloadAndLoadADrive) {
  // A cartridge is loaded first, so the first command, with every bit clear, unloads it.
  vtl::LoadCartridge(0, "VOL001L6");
  auto unload = CreateStartStopOnSscCommand();
  auto result = unload->Execute(*drive_, 60);
  EXPECT_FALSE(result->HasSense());
  EXPECT_FALSE(vtl::DriveLoaded(0));

  auto load = CreateStartStopOnSscCommand();
  load->SetLoad(1);
  load->SetReten(1);
  result = load->Execute(*drive_, 60);
  EXPECT_FALSE(result->HasSense());
  EXPECT_TRUE(vtl::DriveLoaded(0));
  auto cdbs = Cdbs("/dev/sg1");
  ASSERT_FALSE(cdbs.empty());
  // The drive's log begins with the unload CDB and ends with the load CDB, where byte 4 is 0x03
  // because Load and Reten are both set.
  EXPECT_EQ(cdbs.front(), (Bytes{0x1B, 0, 0, 0, 0, 0}));
  EXPECT_EQ(cdbs.back(), (Bytes{0x1B, 0, 0, 0, 0x03, 0}));
}

// With no cartridge in the drive, the load fails with sense key 2 (NOT READY) and ASC 0x3A, and
// the result's error is marked failed.
TEST_F(StartStopOnLibrary, LoadWithoutCartridgeComesBackAsSense) {
  auto load = CreateStartStopOnSscCommand();
  load->SetLoad(1);
  auto result = load->Execute(*drive_, 60);
  ASSERT_TRUE(result->HasSense());
  EXPECT_EQ(result->GetSense().SenseKey(), 2);
  EXPECT_EQ(result->GetSense().Asc(), 0x3A);
  EXPECT_TRUE(result->GetError().Failed());
}

TEST_F(StartStopOnLibrary, ChangerFormAddressesAnImportExportElement) {
  auto smc = CreateStartStopOnSmcCommand();
  smc->SetElementAddress(0x10);
  smc->SetStart(1);
  EXPECT_FALSE(smc->Execute(*changer_, 60)->HasSense());
  // Reusing the same command object, the next Execute sends the CDB with the new address.
  smc->SetElementAddress(0x1000);  // a storage slot is refused
  auto result = smc->Execute(*changer_, 60);
  ASSERT_TRUE(result->HasSense());
  EXPECT_EQ(result->GetSense().SenseKey(), 5);
  EXPECT_EQ(result->GetSense().Asc(), 0x21);
  // The changer's last logged CDB is the refused one, with address 0x1000 in bytes 2-3 and Start
  // in byte 4.
  EXPECT_EQ(Cdbs("/dev/sg0").back(), (Bytes{0x1B, 0, 0x10, 0x00, 0x01, 0}));
}

}  // namespace
}  // namespace Scsi
