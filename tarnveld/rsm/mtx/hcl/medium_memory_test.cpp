// Reading a cartridge's identity from its medium memory, on the virtual library.
#include "tarnveld/rsm/mtx/hcl/medium_memory.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tarnveld/rsm/mtx/hcl/testing/virtual_drive.h"
#include "tools/vtl/vtl.h"

namespace Hcl {
namespace {

// The medium memory is read in parts, each going on from the last attribute received, and a read
// that ends on an answer that may pass is asked once more. What a good answer delivered (the
// barcode, a cleaning or WORM medium type) stands, whatever a later part or the second attempt
// delivers.
TEST(MediumMemoryTest, WhatAGoodAnswerDeliveredStandsWhateverTheSecondAttemptDelivers) {
  // The `nth` READ ATTRIBUTE answered with `sense`.
  const auto fails = [](int nth, const std::string& sense) {
    return R"({"opcode": "0x8C", "nth": )" + std::to_string(nth) + R"(, "times": 1, "sense": )" + sense + "}";
  };
  const std::string aborted = "[11, 71, 0]";
  const std::string unitAttention = "[6, 41, 0]";
  const std::string mediumError = "[3, 17, 0]";
  const struct {
    const char* what;
    std::string attributes;
    std::vector<std::string> faults;
    std::string barcode;
    Mtx::MediaType type;
    int reads;  // READ ATTRIBUTE commands sent
    int lastSenseKey;
  } cases[] = {
      {"a whole read: the first part, and the next one that brings nothing new", "", {}, "MEM001L6",
       Mtx::MediaType::Data, 2, 0},
      {"the first attempt's second part aborted, the second attempt's first part a medium error", "",
       {fails(2, aborted), fails(3, mediumError)}, "MEM001L6", Mtx::MediaType::Data, 3, 3},
      {"the same for a cleaning cartridge, after a unit attention", R"("0x0408": {"hex": "01"})",
       {fails(2, unitAttention), fails(3, mediumError)}, "MEM001L6", Mtx::MediaType::Cleaning, 3, 3},
      {"both attempts aborted at once: nothing delivered", "", {fails(1, aborted), fails(2, aborted)}, "",
       Mtx::MediaType::Data, 2, 11},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    vtl::LoadLibraryText(R"({"drives": [{"st": 0, "sg": 1, "serial": "VMEM000001"}],
                             "cartridges": [{"barcode": "MEM001L6", "drive": 0, "loaded": true,
                                             "attributes": {)" +
                         c.attributes + "}}]}");
    const vtl::FastTimeScope fastTime;
    {
      const Testing::VirtualDrive drive;
      // After the drive is made, which reads its identity.
      for (const std::string& fault : c.faults) vtl::AddFault(fault);
      vtl::ClearCommandLog();
      Scsi::SENSE_DATA last;
      const MediumMemory memory = ReadMediumMemory(*drive.drive, &last);
      EXPECT_EQ(memory.barcode, c.barcode);
      EXPECT_EQ(static_cast<int>(memory.sparedType), static_cast<int>(c.type));
      EXPECT_EQ(last.HasSense() ? last.SenseKey() : 0, c.lastSenseKey);
      int reads = 0;
      for (const vtl::CommandRecord& record : vtl::CommandLog()) reads += record.cdb[0] == 0x8C;
      EXPECT_EQ(reads, c.reads);
    }
    vtl::ClearFaults();
    vtl::UnloadLibrary();
  }
}

}  // namespace
}  // namespace Hcl
