// The changer monitor against the virtual tape library. The virtual clock turns the monitor's
// one-second pauses into clock advances, so each recorded sleep is one finished cycle.

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "tarnveld/rsm/mtx/impl/vtl_test_fixture.h"
#include "tarnveld/rsm/mtx/include/computer.h"
#include "tarnveld/rsm/mtx/include/errors.h"

namespace Mtx::Testing {
namespace {

// Waits in real time: the test's own sleeps must not go through the virtual clock.
void RealSleepMs(long ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000};
  syscall(SYS_nanosleep, &ts, nullptr);
}

bool WaitUntil(const std::function<bool()>& done, long seconds = 60) {
  for (long i = 0; i < seconds * 1000; ++i) {
    if (done()) return true;
    RealSleepMs(1);
  }
  return done();
}

struct Call {
  std::u16string changer;
  std::vector<SlotChange> changes;
};

class MonitorTest : public VtlTest {
 protected:
  void TearDown() override {
    computer_.reset();
    // The monitor ran thousands of virtual cycles: drop their records before the library goes.
    Clear();
    VtlTest::TearDown();
  }

  void Start() {
    computer_ = CreateComputer(std::shared_ptr<Scsi::Computer>(Scsi::CreateComputer()), DevicesConfiguration{});
    computer_->MonitorChangers(Recorder());
  }

  DeviceChangeCallback Recorder() {
    return [this](const Scsi::DeviceIdentifier& id, const std::vector<SlotChange>& changes) {
      std::size_t index;
      Call call{id.path, changes};
      {
        std::lock_guard<std::mutex> lock(mu_);
        calls_.push_back(call);
        index = calls_.size() - 1;
      }
      return answer_(call, index);
    };
  }

  std::size_t Calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_.size();
  }
  Call CallAt(std::size_t i) {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_.at(i);
  }
  void WaitForCalls(std::size_t n) {
    ASSERT_TRUE(WaitUntil([&] { return Calls() >= n; })) << Calls() << " calls";
  }
  // Waits until `n` more cycles have ended (each ends with its pause).
  static void WaitCycles(std::size_t n) {
    const std::size_t start = vtl::SleepsNanoseconds().size();
    ASSERT_TRUE(WaitUntil([&] { return vtl::SleepsNanoseconds().size() >= start + n; }));
  }

  std::unique_ptr<Computer> computer_;
  std::function<bool(const Call&, std::size_t)> answer_ = [](const Call&, std::size_t) { return true; };

  void ClearCalls() {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<Call> calls_;
};

std::vector<std::uint32_t> Addresses(const Call& call) {
  std::vector<std::uint32_t> out;
  for (const SlotChange& c : call.changes) out.push_back(c.current.Address);
  return out;
}

// Every element of the small library but the transport: drives, import/export, storage.
std::vector<std::uint32_t> AllWatched() {
  std::vector<std::uint32_t> out{0x100, 0x101, 0x10};
  for (std::uint32_t a = 0x1000; a < 0x100C; ++a) out.push_back(a);
  return out;
}

// Each change of a first report: the empty state before.
void ExpectFirstReport(const Call& call) {
  EXPECT_EQ(call.changer, u"/dev/sg0");
  EXPECT_EQ(Addresses(call), AllWatched());
  for (const SlotChange& c : call.changes) {
    EXPECT_EQ(c.previous.Type, 0u);
    EXPECT_EQ(c.previous.Address, 0u);
    EXPECT_FALSE(c.previous.IsFull);
    EXPECT_TRUE(c.previous.PrimaryTag.empty());
  }
}

TEST_F(MonitorTest, FirstCycleReportsEverythingThenOnlyChanges) {
  Start();
  WaitForCalls(1);
  const Call first = CallAt(0);
  ExpectFirstReport(first);
  // Texts come trimmed (the library pads tags to 32 bytes).
  EXPECT_EQ(first.changes[3].current.PrimaryTag, "VOL001L6");
  EXPECT_EQ(first.changes[2].current.PrimaryTag, "VOL006L6");
  EXPECT_EQ(first.changes[2].current.Type, 3u);

  // Unchanged cycles call nothing.
  WaitCycles(3);
  EXPECT_EQ(Calls(), 1u);

  // A cartridge moves from slot 0x1001 to slot 0x1005: those two, with their accepted states.
  vtl::PlaceCartridge(0, 0x1005, "VOL002L6");
  WaitForCalls(2);
  const Call second = CallAt(1);
  EXPECT_EQ(Addresses(second), (std::vector<std::uint32_t>{0x1001, 0x1005}));
  EXPECT_TRUE(second.changes[0].previous.IsFull);
  EXPECT_EQ(second.changes[0].previous.PrimaryTag, "VOL002L6");
  EXPECT_FALSE(second.changes[0].current.IsFull);
  EXPECT_EQ(second.changes[1].current.PrimaryTag, "VOL002L6");
  WaitCycles(2);
  EXPECT_EQ(Calls(), 2u);
  // Every pause is one second.
  for (std::uint64_t ns : vtl::SleepsNanoseconds()) EXPECT_EQ(ns, 1000000000u);
}

TEST_F(MonitorTest, EnableFlagsAloneAreNoChange) {
  Start();
  WaitForCalls(1);
  EXPECT_TRUE(CallAt(0).changes[2].current.IsExportEnabled);
  vtl::SetImportExportEnabled(0, 0x10, false, false);
  WaitCycles(3);
  EXPECT_EQ(Calls(), 1u);
  // The operator takes the cartridge out of the import/export element: now it is reported, with
  // the flags as they are now.
  vtl::RemoveCartridge("VOL006L6");
  WaitForCalls(2);
  const Call second = CallAt(1);
  ASSERT_EQ(Addresses(second), std::vector<std::uint32_t>{0x10});
  EXPECT_FALSE(second.changes[0].current.IsFull);
  EXPECT_FALSE(second.changes[0].current.IsExportEnabled);
  EXPECT_FALSE(second.changes[0].current.IsImportEnabled);
  EXPECT_TRUE(second.changes[0].previous.IsExportEnabled);
}

TEST_F(MonitorTest, RejectedChangesAreReportedAgain) {
  answer_ = [](const Call&, std::size_t index) { return index >= 2; };
  Start();
  WaitForCalls(3);
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ExpectFirstReport(CallAt(i));
  }
  WaitCycles(3);
  EXPECT_EQ(Calls(), 3u);
}

TEST_F(MonitorTest, EveryExceptionOfTheCallbackIsCaught) {
  // A standard exception, an error of the system and anything else: none ends the process, and
  // the changes count as rejected.
  answer_ = [](const Call&, std::size_t index) -> bool {
    if (index == 0) throw std::runtime_error("callback failed");
    if (index == 1) throw Common::Error(0x40001, "read failed", Common::SourceFile{"test", 0}.At("callback", 1));
    if (index == 2) throw 42;
    return true;
  };
  Start();
  WaitForCalls(4);
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    ExpectFirstReport(CallAt(i));
  }
  WaitCycles(2);
  EXPECT_EQ(Calls(), 4u);
}

TEST_F(MonitorTest, ARemovedChangerStartsAfreshWhenItReturns) {
  Start();
  WaitForCalls(1);
  WaitCycles(1);
  // One listing does not find the changer (its probe fails); the next finds it again.
  vtl::AddFault(R"({"node": "/dev/sg0", "opcode": "0x12", "sense": [5, 36, 0]})");
  WaitForCalls(2);
  ExpectFirstReport(CallAt(1));
}

TEST_F(MonitorTest, SenseOnTheAssignmentPageClearsTheStates) {
  Start();
  WaitForCalls(1);
  WaitCycles(1);
  vtl::AddFault(R"({"node": "/dev/sg0", "opcode": "0x1A", "sense": [4, 68, 0]})");
  WaitForCalls(2);
  ExpectFirstReport(CallAt(1));
}

TEST_F(MonitorTest, TwoChangersOneFailing) {
  Load(vtl::LibrariesDirectory() + "/multi.json");
  // The first changer's callback always fails; the second is still reported, in the same cycles.
  answer_ = [](const Call& call, std::size_t) -> bool {
    if (call.changer == u"/dev/sg0") throw std::runtime_error("first changer");
    return true;
  };
  Start();
  WaitForCalls(4);
  std::size_t second = 0;
  for (std::size_t i = 0; i < 4; ++i) second += CallAt(i).changer == u"/dev/sg4";
  EXPECT_EQ(second, 1u);
  EXPECT_EQ(CallAt(0).changer, u"/dev/sg0");
  EXPECT_EQ(CallAt(1).changer, u"/dev/sg4");
  // multi.json's second changer: one drive, no import/export elements, six slots.
  EXPECT_EQ(CallAt(1).changes.size(), 7u);
}

// A changer without a barcode reader answers without volume tags, in 12- or 16-byte
// descriptors: every watched element is reported, the full ones as full.
TEST_F(MonitorTest, ChangerWithoutBarcodeReader) {
  for (const char* layout : {"", R"(, "zeroed_identifier_header": true)"}) {
    SCOPED_TRACE(*layout ? "16-byte descriptors" : "12-byte descriptors");
    LoadText(std::string(R"({"drives": [{"st": 0, "sg": 1}],
                 "changers": [{"sg": 0, "storage": {"first": 4096, "count": 3},
                               "import_export": {"first": 16, "count": 1}, "drive_first": 256, "drives": [0],
                               "barcode_reader": false)") +
             layout + R"(}], "cartridges": [{"barcode": "C1", "changer": 0, "slot": 1}, {"barcode": "C2", "drive": 0}]})");
    Start();
    WaitForCalls(1);
    const Call call = CallAt(0);
    EXPECT_EQ(Addresses(call), (std::vector<std::uint32_t>{0x100, 0x10, 0x1000, 0x1001, 0x1002}));
    std::vector<bool> full;
    for (const SlotChange& c : call.changes) {
      full.push_back(c.current.IsFull);
      EXPECT_TRUE(c.current.PrimaryTag.empty());
    }
    EXPECT_EQ(full, (std::vector<bool>{true, false, false, true, false}));
    computer_.reset();
    Clear();
    ClearCalls();
  }
}

TEST_F(MonitorTest, ASetUpErrorLeavesTheNewChangerForTheNextCycle) {
  Load(vtl::LibrariesDirectory() + "/multi.json");
  // The second changer's INQUIRY fails while it is being set up (after the discovery's), and so
  // does its repeat.
  vtl::AddFault(R"({"node": "/dev/sg4", "opcode": "0x12", "nth": 2, "times": 2, "sense": [4, 68, 0]})");
  std::mutex mu;
  std::map<std::u16string, std::size_t> cycleOfFirstCall;
  answer_ = [&](const Call& call, std::size_t) {
    std::lock_guard<std::mutex> lock(mu);
    cycleOfFirstCall.emplace(call.changer, vtl::SleepsNanoseconds().size());
    return true;
  };
  Start();
  WaitForCalls(2);
  // The callback uses this test's locals: the monitor stops before they go.
  computer_.reset();
  // The first changer was read in the cycle of the failure; the second one cycle later.
  const std::map<std::u16string, std::size_t> expected{{u"/dev/sg0", 0u}, {u"/dev/sg4", 1u}};
  EXPECT_EQ(cycleOfFirstCall, expected);
}

TEST_F(MonitorTest, AnEmptyCallbackIsRefusedAndStartsNothing) {
  computer_ = CreateComputer(std::shared_ptr<Scsi::Computer>(Scsi::CreateComputer()), DevicesConfiguration{});
  try {
    computer_->MonitorChangers(nullptr);
    ADD_FAILURE() << "an empty callback was taken";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), kErrorInvalidArgument);
  }
  // No thread was started: a later call starts it, with its callback.
  computer_->MonitorChangers(Recorder());
  WaitForCalls(1);
  // Later calls are ignored: the first callback stays.
  std::atomic<int> other{0};
  computer_->MonitorChangers(
      [&](const Scsi::DeviceIdentifier&, const std::vector<SlotChange>&) { return ++other > 0; });
  vtl::PlaceCartridge(0, 0x1005, "VOL002L6");
  WaitForCalls(2);
  EXPECT_EQ(other.load(), 0);
}

TEST_F(MonitorTest, StoppingWaitsForTheCycleAndOnePause) {
  std::atomic<bool> inCallback{false}, release{false};
  answer_ = [&](const Call&, std::size_t) {
    inCallback = true;
    while (!release) RealSleepMs(1);
    return true;
  };
  Start();
  ASSERT_TRUE(WaitUntil([&] { return inCallback.load(); }));
  // The destructor sets the stop flag while the monitor is inside its cycle, then waits.
  std::atomic<bool> stopping{false};
  std::thread stopper([&] {
    stopping = true;
    computer_.reset();
  });
  ASSERT_TRUE(WaitUntil([&] { return stopping.load(); }));
  RealSleepMs(100);  // time for the destructor to set the flag and start waiting
  const std::size_t before = vtl::SleepsNanoseconds().size();
  release = true;
  stopper.join();
  const std::vector<std::uint64_t> sleeps = vtl::SleepsNanoseconds();
  EXPECT_EQ(std::vector<std::uint64_t>(sleeps.begin() + before, sleeps.end()), std::vector<std::uint64_t>{1000000000u});
  EXPECT_EQ(Calls(), 1u);
}

TEST_F(MonitorTest, DestroyingWithoutAMonitorReturnsAtOnce) {
  computer_ = CreateComputer(std::shared_ptr<Scsi::Computer>(Scsi::CreateComputer()), DevicesConfiguration{});
  computer_.reset();
  EXPECT_TRUE(vtl::SleepsNanoseconds().empty());
  EXPECT_TRUE(vtl::CommandLog().empty());
}

}  // namespace
}  // namespace Mtx::Testing
