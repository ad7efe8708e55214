// Device discovery on the virtual tape library: which drives each library gets by serial
// number and which stay on their own.
#include "tarnveld/rsm/mtx/hcl/devices.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tarnveld/rsm/common/include/devices_configuration.h"
#include "tarnveld/rsm/mtx/hcl/test_runner.h"
#include "tarnveld/rsm/scsi/include/computer.h"
#include "tools/vtl/vtl.h"

namespace {

// "Serial{address:serial,...}" for a library, "(serial)" for a standalone drive, joined by blanks.
std::string Describe(const std::vector<Hcl::DeviceGroup>& groups) {
  std::string out;
  for (const Hcl::DeviceGroup& group : groups) {
    if (!out.empty()) out += ' ';
    if (!group.changer) {
      EXPECT_EQ(group.drives.size(), 1u);
      EXPECT_EQ(group.drives.begin()->first, 0u);
      out += "(" + group.drives.begin()->second->GetInfo().SerialNumber + ")";
      continue;
    }
    out += group.changer->GetInfo().SerialNumber + "{";
    bool first = true;
    for (const auto& [address, drive] : group.drives) {
      out += (first ? "" : ",") + std::to_string(address) + ":" + drive->GetInfo().SerialNumber;
      first = false;
    }
    out += "}";
  }
  return out;
}

std::string Drive(int st, const std::string& serial, const std::string& more = "") {
  return R"({"st": )" + std::to_string(st) + R"(, "sg": )" + std::to_string(10 + st) + R"(, "serial": ")" +
         serial + "\"" + more + "}";
}

std::string Changer(int sg, const std::string& serial, const std::string& drives, int driveFirst = 256) {
  return R"({"sg": )" + std::to_string(sg) + R"(, "serial": ")" + serial +
         R"(", "storage": {"first": 4096, "count": 4}, "drive_first": )" + std::to_string(driveFirst) +
         R"(, "drives": [)" + drives + "]}";
}

std::string Library(const std::vector<std::string>& drives, const std::vector<std::string>& changers,
                    const std::string& faults = "") {
  std::string json = R"({"drives": [)";
  for (std::size_t i = 0; i < drives.size(); ++i) json += (i ? ", " : "") + drives[i];
  json += R"(], "changers": [)";
  for (std::size_t i = 0; i < changers.size(); ++i) json += (i ? ", " : "") + changers[i];
  json += "], \"faults\": [" + faults + "]}";
  return json;
}

TEST(FindDevices, PairsDrivesWithTheDriveSlotsThatReportTheirSerialNumbers) {
  struct Case {
    const char* what;
    std::string library;
    std::string expected;
    // "serial:X" for an ambiguous serial, "failed:NAME" for a library, "busy:NODE" for a drive node
    std::string notes = "";
    std::vector<std::string> held = {};  // tape drive nodes another user holds open meanwhile
  };
  const Case cases[] = {
      {"slots report A1 and B2; the drives are B2, C3, A1",
       Library({Drive(0, "SER00000B2"), Drive(1, "SER00000C3"), Drive(2, "SER00000A1")},
               {Changer(0, "LIB0000001", "2, 0")}),
       "LIB0000001{256:SER00000A1,257:SER00000B2} (SER00000C3)"},
      {"two libraries report A1, the second from a drive that says so in its element only: A1 pairs none",
       Library({Drive(0, "SER00000A1"), Drive(1, "SER00000X9", R"(, "element_serial": "SER00000A1")")},
               {Changer(0, "LIB0000001", "0"), Changer(1, "LIB0000002", "1", 300)}),
       "LIB0000001{} LIB0000002{} (SER00000A1) (SER00000X9)", "serial:SER00000A1"},
      {"two libraries whose drives share a placeholder serial: no library gets the other's drive",
       Library({Drive(0, "0000000000"), Drive(1, "0000000000"), Drive(2, "SER00000C3")},
               {Changer(0, "LIB0000001", "0, 2"), Changer(1, "LIB0000002", "1", 300)}),
       "LIB0000001{257:SER00000C3} LIB0000002{} (0000000000) (0000000000)", "serial:0000000000"},
      {"two drives with equal serial numbers, both in the library",
       Library({Drive(0, "SAME000001"), Drive(1, "SAME000001")}, {Changer(0, "LIB0000001", "0, 1")}),
       "LIB0000001{} (SAME000001) (SAME000001)", "serial:SAME000001"},
      {"two drives with equal serial numbers, the second standalone: neither is paired",
       Library({Drive(0, "SAME000001"), Drive(1, "SAME000001"), Drive(2, "SER0000003")},
               {Changer(0, "LIB0000001", "2, 1")}),
       "LIB0000001{256:SER0000003} (SAME000001) (SAME000001)", "serial:SAME000001"},
      // An empty serial number is no evidence: it pairs nothing, and is not a shared serial either.
      {"a slot reporting no serial and two drives without one: neither is paired",
       Library({Drive(0, ""), Drive(1, "")}, {Changer(0, "LIB0000001", "0")}), "LIB0000001{} () ()"},
      {"a slot reporting no serial and the one drive without one: not paired",
       Library({Drive(0, "", R"(, "reject_vpd80": true)"), Drive(1, "SER00000B2")},
               {Changer(0, "LIB0000001", "0")}),
       "LIB0000001{} () (SER00000B2)"},
      {"a library without drive identifiers and a standalone drive without a serial number page",
       Library({Drive(0, "LIBDRV0001"), Drive(1, "STANDALONE", R"(, "reject_vpd80": true)")},
               {Changer(0, "XLIB000001", "0").insert(1, R"("ignores_dvcid": true, )")}),
       "XLIB000001{} (LIBDRV0001) ()"},
      {"a drive without a serial number page in a slot that reports its serial",
       Library({Drive(0, "SER00000A1", R"(, "reject_vpd80": true)")}, {Changer(0, "LIB0000001", "0")}),
       "LIB0000001{} ()"},
      {"two libraries without drive identifiers and one drive without a serial number page",
       Library({Drive(0, "SER00000A1"), Drive(1, "SER00000B2"), Drive(2, "", R"(, "reject_vpd80": true)")},
               {Changer(0, "LIB0000001", "0").insert(1, R"("ignores_dvcid": true, )"),
                Changer(1, "LIB0000002", "1", 300).insert(1, R"("ignores_dvcid": true, )")}),
       "LIB0000001{} LIB0000002{} (SER00000A1) (SER00000B2) ()"},
      {"a serial number of blanks, in the slot and from the drive, is no serial number",
       Library({Drive(0, "          "), Drive(1, "SER00000B2")}, {Changer(0, "LIB0000001", "0, 1")}),
       "LIB0000001{257:SER00000B2} ()"},
      {"a drive slot of a drive attached to another host pairs nothing",
       Library({Drive(0, "SER00000A1"), R"({"attached": false, "serial": "SER00000Z9"})"},
               {Changer(0, "LIB0000001", "0, 1")}),
       "LIB0000001{256:SER00000A1}"},
      {"a library that ignores the request for drive identifiers pairs nothing, and says nothing",
       Library({Drive(0, "SER00000A1"), Drive(1, "SER00000B2")},
               {Changer(0, "LIB0000001", "0, 1").insert(1, R"("ignores_dvcid": true, )")}),
       "LIB0000001{} (SER00000A1) (SER00000B2)"},
      {"a drive at the last element address",
       Library({Drive(0, "SER00000A1")}, {Changer(0, "LIB0000001", "0", 65535)}), "LIB0000001{65535:SER00000A1}"},
      {"serial numbers that differ in letter case do not pair",
       Library({Drive(0, "ser00000a1", R"(, "element_serial": "SER00000A1")")}, {Changer(0, "LIB0000001", "0")}),
       "LIB0000001{} (ser00000a1)"},
      {"a drive whose serial number no slot reports stays standalone",
       Library({Drive(0, "SER00000A1"), Drive(1, "SER00000B2")}, {Changer(0, "LIB0000001", "1")}),
       "LIB0000001{256:SER00000B2} (SER00000A1)"},
      {"no changer: one entry per drive in enumeration order",
       Library({Drive(0, "SER00000B2"), Drive(1, "SER00000A1")}, {}), "(SER00000B2) (SER00000A1)"},
      {"the library's element assignment cannot be read: every drive stays standalone",
       Library({Drive(0, "SER00000A1"), Drive(1, "SER00000B2")}, {Changer(0, "LIB0000001", "0, 1")},
               R"({"node": "/dev/sg0", "opcode": "0x1A", "sense": [5, 36, 0]})"),
       "LIB0000001{} (SER00000A1) (SER00000B2)", "failed:VIRTUAL LIBRARY 0001 (LIB0000001)"},
      // The first slot is paired before the second slot's status fails, and fails again when
      // asked once more: that drive is listed on its own rather than lost.
      {"the second drive slot cannot be read",
       Library({Drive(0, "SER00000A1"), Drive(1, "SER00000B2"), Drive(2, "SER00000C3")},
               {Changer(0, "LIB0000001", "1, 0")},
               R"({"node": "/dev/sg0", "opcode": "0xB8", "nth": 3, "times": 2, "sense": [4, 21, 1]})"),
       "LIB0000001{} (SER00000A1) (SER00000B2) (SER00000C3)", "failed:VIRTUAL LIBRARY 0001 (LIB0000001)"},
      {"tape drive nodes held open by another user are named and left out, the library's too",
       Library({Drive(0, "SER00000A1"), Drive(1, "SER00000B2"), Drive(2, "SER00000C3")},
               {Changer(0, "LIB0000001", "0, 2")}),
       "LIB0000001{256:SER00000A1}", "busy:/dev/st1 busy:/dev/st2", {"/dev/st2", "/dev/st1"}},
      {"a node that cannot be opened for another reason is not called busy",
       Library({Drive(0, "SER00000A1"), Drive(1, "SER00000B2")}, {},
               R"({"node": "/dev/st0", "on": "open", "errno": "EACCES"})"),
       "(SER00000B2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vtl::LoadLibraryText(c.library, c.what);
    const vtl::FastTimeScope fastTime;
    std::vector<int> held;
    for (const std::string& node : c.held) {
      held.push_back(open(node.c_str(), O_RDONLY | O_NONBLOCK));
      ASSERT_GE(held.back(), 0) << node;
    }
    {
      const std::shared_ptr<Scsi::Computer> scsi(Scsi::CreateComputer());
      const std::unique_ptr<Mtx::Computer> computer = CreateComputer(scsi, DevicesConfiguration{});
      std::vector<Hcl::DiscoveryNote> notes;
      const Hcl::FoundDevices found = Hcl::FindDevices(*computer, notes);
      const std::vector<Hcl::DeviceGroup>& groups = found.groups;
      vtl::ClearFaults();
      EXPECT_EQ(Describe(groups), c.expected);
      std::string described;
      for (const Hcl::DiscoveryNote& note : notes) {
        const bool failed = note.kind == Hcl::DiscoveryNote::Kind::PairingFailed;
        const char* kind = failed ? "failed:" : note.kind == Hcl::DiscoveryNote::Kind::BusyDrive ? "busy:" : "serial:";
        described += (described.empty() ? "" : " ") + std::string(kind) + note.text;
        EXPECT_EQ(failed, note.error.GetCode() != 0);
      }
      EXPECT_EQ(described, c.notes);
      // Every listed device has a name of its own, the one GetDeviceName gives it with the names
      // this discovery found shared.
      std::set<std::string> names;
      for (const Hcl::DeviceGroup& group : groups) {
        Mtx::Device& device =
            group.changer ? static_cast<Mtx::Device&>(*group.changer) : *group.drives.begin()->second;
        EXPECT_EQ(group.name, Hcl::GetDeviceName(device, found.sharedNames));
        EXPECT_TRUE(names.insert(group.name).second) << group.name;
        if (!group.changer) continue;
        for (const auto& [address, drive] : group.drives) {
          const std::string name = Hcl::GetDeviceName(*drive, found.sharedNames);
          EXPECT_TRUE(names.insert(name).second) << name;
        }
      }
    }
    for (const int fd : held) close(fd);
    vtl::UnloadLibrary();
  }
}

// A question of the pairing whose answer may pass (an aborted command, a hardware error, a
// request that timed out) is asked once more: one such answer pairs as if it had not come, a
// second one stands. An answer that will not pass stands at once.
TEST(FindDevices, AsksAPairingQuestionOnceMoreWhenItsAnswerMayPass) {
  const std::string library =
      Library({Drive(0, "SER00000A1"), Drive(1, "SER00000B2")}, {Changer(0, "LIB0000001", "0, 1")});
  const std::string paired = "LIB0000001{256:SER00000A1,257:SER00000B2}";
  const std::string unpaired = "LIB0000001{} (SER00000A1) (SER00000B2)";
  const std::string failed = "failed:VIRTUAL LIBRARY 0001 (LIB0000001)";
  const std::string thrown = "error";
  struct Question {
    const char* what;
    std::string place;       // the fault without its effect and count
    std::string unanswered;  // the devices and notes when its answer stands as a failure
    std::string failedRequest;  // the same when the request itself failed twice
  };
  // On /dev/st0, discovery sends the probe's INQUIRY, the identity read that chooses the drive's
  // configuration (INQUIRY, serial number page), the device type's INQUIRY, then the pairing's
  // INQUIRY (the fifth command 0x12) and serial number page (the second of 255 bytes). Each drive
  // slot's status is a preparation pass and the read: the second slot's read is the fourth.
  const Question questions[] = {
      {"element address assignment", R"("node": "/dev/sg0", "opcode": "0x1A")", unpaired + " " + failed,
       unpaired + " " + failed},
      {"second drive slot's status", R"("node": "/dev/sg0", "opcode": "0xB8", "nth": 4)", unpaired + " " + failed,
       unpaired + " " + failed},
      {"drive's INQUIRY", R"("node": "/dev/st0", "opcode": "0x12", "nth": 5)", thrown, thrown},
      // A page the drive answers with sense leaves the serial empty; one it cannot be asked for at all
      // is an error, as before.
      {"drive's serial number page", R"("node": "/dev/st0", "opcode": "0x12", "min_dxfer": 255, "nth": 2)",
       "LIB0000001{257:SER00000B2} (SER00000A1)", thrown},
  };
  for (const Question& question : questions) {
    for (const vtl::FaultAnswer& answer : vtl::kFaultAnswers) {
      for (const int times : {1, 2}) {
        SCOPED_TRACE(std::string(question.what) + ", " + answer.what + " " + std::to_string(times) + " time(s)");
        vtl::LoadLibraryText(library);
        const vtl::FastTimeScope fastTime;
        vtl::AddFault("{" + question.place + ", " + answer.effect + R"(, "times": )" + std::to_string(times) + "}");
        std::string outcome;
        {
          const std::shared_ptr<Scsi::Computer> scsi(Scsi::CreateComputer());
          const std::unique_ptr<Mtx::Computer> computer = CreateComputer(scsi, DevicesConfiguration{});
          std::vector<Hcl::DiscoveryNote> notes;
          try {
            const Hcl::FoundDevices found = Hcl::FindDevices(*computer, notes);
            vtl::ClearFaults();
            outcome = Describe(found.groups);
            for (const Hcl::DiscoveryNote& note : notes)
              outcome += std::string(note.kind == Hcl::DiscoveryNote::Kind::PairingFailed ? " failed:" : " other:") +
                         note.text;
          } catch (const Common::Error&) {
            outcome = thrown;
          }
        }
        EXPECT_EQ(outcome, answer.mayPass && times == 1 ? paired
                           : answer.requestFails      ? question.failedRequest
                                                      : question.unanswered);
        vtl::UnloadLibrary();
      }
    }
  }
}

TEST(DeviceNames, SharedNamesAreFollowedByTheDeviceNode) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> devices;  // display name, device node
    std::vector<std::string> expected;
  };
  const std::string drive = "VIRTUAL TAPE 0001 (0000000000)";
  const std::string changer = "VIRTUAL LIBRARY 0001 ()";
  const Case cases[] = {
      {"no device", {}, {}},
      {"unique names stay as they are",
       {{"A 1 (S1)", "/dev/sg0"}, {"A 1 (S2)", "/dev/st0"}, {"B 1 (S1)", "/dev/st1"}},
       {"A 1 (S1)", "A 1 (S2)", "B 1 (S1)"}},
      {"three drives with a placeholder serial, among unique devices",
       {{changer, "/dev/sg0"}, {drive, "/dev/st0"}, {"OTHER 1 (S1)", "/dev/st1"}, {drive, "/dev/st2"},
        {drive, "/dev/st3"}},
       {changer, drive + " at /dev/st0", "OTHER 1 (S1)", drive + " at /dev/st2", drive + " at /dev/st3"}},
      {"two changers without a serial and two drives sharing another name",
       {{changer, "/dev/sg0"}, {changer, "/dev/sg2"}, {drive, "/dev/st0"}, {drive, "/dev/st1"}},
       {changer + " at /dev/sg0", changer + " at /dev/sg2", drive + " at /dev/st0", drive + " at /dev/st1"}},
      {"names that differ in letter case only are not shared",
       {{"A 1 (s1)", "/dev/st0"}, {"A 1 (S1)", "/dev/st1"}}, {"A 1 (s1)", "A 1 (S1)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> names;
    for (const auto& [name, node] : c.devices) names.push_back(name);
    const std::set<std::string> shared = Hcl::FindSharedNames(names);
    std::vector<std::string> actual;
    for (const auto& [name, node] : c.devices) {
      Scsi::DeviceIdentifier id;
      id.path = Common::Utf8ToUtf16(node);
      actual.push_back(Hcl::QualifyDeviceName(name, id, shared));
    }
    EXPECT_EQ(actual, c.expected);
  }
}

// The names belong to the run whose discovery gave them: a later discovery that finds other
// devices (here one drive of that name, not two: the other one's node does not open) leaves the
// names the run gives the first one's devices as they were.
TEST(FindDevices, ALaterDiscoveryLeavesTheNamesOfAnEarlierOne) {
  vtl::LoadLibraryText(Library({Drive(0, "0000000000"), Drive(1, "0000000000")}, {}));
  const std::shared_ptr<Scsi::Computer> scsi(Scsi::CreateComputer());
  const std::unique_ptr<Mtx::Computer> computer = CreateComputer(scsi, DevicesConfiguration{});
  std::vector<Hcl::DiscoveryNote> notes;
  std::vector<std::pair<Scsi::DeviceIdentifier, std::string>> named;  // by the first discovery
  Hcl::TestRunner run{computer.get(), nullptr};
  {
    const Hcl::FoundDevices first = Hcl::FindDevices(*computer, notes);
    run.sharedNames = first.sharedNames;
    for (const Hcl::DeviceGroup& group : first.groups)
      named.emplace_back(group.drives.begin()->second->GetIdentifier(), group.name);
  }
  ASSERT_EQ(named.size(), 2u);
  EXPECT_NE(named[0].second.find(" at /dev/st0"), std::string::npos) << named[0].second;
  for (const char* node : {"/dev/st1", "/dev/nst1"})
    vtl::AddFault(R"({"node": ")" + std::string(node) + R"(", "on": "open", "times": 0, "errno": "ENOENT"})");
  EXPECT_EQ(Hcl::FindDevices(*computer, notes).groups.size(), 1u);
  vtl::ClearFaults();
  for (const auto& [id, name] : named) EXPECT_EQ(run.DeviceName(*computer->GetDrive(id)), name);
  vtl::UnloadLibrary();
}

TEST(FindDevices, NoDeviceGivesAnEmptyList) {
  vtl::LoadLibraryText(R"({"drives": [], "changers": []})");
  const std::shared_ptr<Scsi::Computer> scsi(Scsi::CreateComputer());
  const std::unique_ptr<Mtx::Computer> computer = CreateComputer(scsi, DevicesConfiguration{});
  std::vector<Hcl::DiscoveryNote> notes(1);
  EXPECT_TRUE(Hcl::FindDevices(*computer, notes).groups.empty());
  EXPECT_TRUE(notes.empty());
  vtl::UnloadLibrary();
}

}  // namespace
