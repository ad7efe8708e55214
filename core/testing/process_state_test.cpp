/*
 * Checks that the per-test check fails a test that leaves the process changed and names the
 * change. The test reruns this same executable once for each entry in Changes, with
 * kSubjectVariable set to that entry's kind. In that child, a static initializer registers a
 * single test, ProcessStateSubject.<kind>, whose body makes the change. The parent then reads the
 * child's output and exit status. An added probe is part of the list, so probe support is checked
 * the same way.
 */
#include "core/testing/process_state.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "core/testing/run_program.h"
#include "core/testing/temp_dir.h"

namespace Common::Testing {
namespace {

// Names the change a run of this executable makes in a test of its own, which exists only then.
constexpr const char* kSubjectVariable = "BRENVIK_PROCESS_STATE_SUBJECT";

// What an added probe watches.
int probed = 0;
// Added during static initialization, before any snapshot is taken; "0 became 1" relies on probed
// starting at 0 in each child.
const bool kProbeAdded = [] {
  AddProcessStateProbe({"the test probe", [] { return std::to_string(probed); },
                        [](const std::string& value) { probed = std::stoi(value); }});
  return true;
}();

// A handler distinct from SIG_DFL and SIG_IGN, so the report says "became a handler".
void NoOp(int) {}

struct Change {
  const char* kind;
  std::function<void()> make;
  // Searched for as a substring of the child's output.
  std::string named;  // in the failure; empty: the test passes
};

// Each change turns whatever the runner left into something else.
const std::vector<Change>& Changes() {
  // Each change is a toggle that differs from the current value: the mask flips between 077 and
  // 022, SIGUSR2 flips between blocked and unblocked, and the soft descriptor limit drops by one.
  static const std::vector<Change> changes = {
      {"nothing", [] {}, ""},
      {"umask", [] { umask(umask(0) == 077 ? 022 : 077); }, "file mode mask "},
      {"environment", [] { setenv("BRENVIK_LEFT_BEHIND", "1", 1); }, "environment gained BRENVIK_LEFT_BEHIND=1"},
      {"folder", [] { (void)!chdir("/"); }, "working folder "},
      {"handler", [] { signal(SIGUSR1, NoOp); }, "became a handler"},
      {"mask",
       [] {
         sigset_t set;
         sigemptyset(&set);
         sigaddset(&set, SIGUSR2);
         sigset_t now;
         pthread_sigmask(SIG_BLOCK, nullptr, &now);
         // Blocks SIGUSR2 if it is free and unblocks it if it is blocked, so the mask differs
         // whatever the runner left.
         pthread_sigmask(sigismember(&now, SIGUSR2) ? SIG_UNBLOCK : SIG_BLOCK, &set, nullptr);
       },
       "signal " + std::to_string(SIGUSR2) + " ("},
      {"descriptor", [] { (void)!close(STDIN_FILENO); }, "descriptor 0: "},
      {"limit",
       [] {
         rlimit limit{};
         getrlimit(RLIMIT_NOFILE, &limit);
         // Lowering only the soft limit needs no privilege.
         --limit.rlim_cur;
         setrlimit(RLIMIT_NOFILE, &limit);
       },
       "resource limit RLIMIT_NOFILE changed"},
      {"probe", [] { ++probed; }, "the test probe 0 became 1"},
  };
  return changes;
}

class Subject : public ::testing::Test {
 public:
  explicit Subject(std::function<void()> make) : make_(std::move(make)) {}
  void TestBody() override { make_(); }

 private:
  std::function<void()> make_;
};

// Registers only in a child that has the variable set; an unknown kind registers nothing, which
// the RUN-line check in the parent then catches.
const bool kSubjectRegistered = [] {
  const char* kind = std::getenv(kSubjectVariable);
  if (kind == nullptr) return false;
  for (const Change& c : Changes()) {
    if (std::string(c.kind) != kind) continue;
    ::testing::RegisterTest("ProcessStateSubject", c.kind, nullptr, nullptr, __FILE__, __LINE__,
                            [&c]() -> ::testing::Test* { return new Subject(c.make); });
  }
  return true;
}();

TEST(ProcessStateCheckTest, ATestThatLeavesTheProcessChangedFailsNamingTheChange) {
  const TempDir folder("state_check");
  ASSERT_FALSE(folder.Path().empty());
  for (const Change& c : Changes()) {
    SCOPED_TRACE(c.kind);
    // /proc/self/exe reruns this binary, and the filter keeps only the subject test.
    const ProgramResult run = RunProgram(
        {"/proc/self/exe", "--gtest_filter=ProcessStateSubject.*", "--gtest_color=no"}, folder.Path(),
        {std::string(kSubjectVariable) + "=" + c.kind, "GTEST_OUTPUT", "GTEST_SHARD_INDEX", "GTEST_TOTAL_SHARDS"});
    // The RUN line proves that the subject was registered and ran, so a missing test cannot pass
    // unnoticed.
    ASSERT_NE(run.out.find("[ RUN      ] ProcessStateSubject." + std::string(c.kind)), std::string::npos) << run.out;
    if (c.named.empty()) {
      // The "nothing" case checks that an untouched process gives no report.
      EXPECT_EQ(run.status, 0) << run.out;
      EXPECT_EQ(run.out.find("left the process changed"), std::string::npos) << run.out;
      continue;
    }
    // Google Test exits with status 1 when a test fails.
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_NE(run.out.find("the test left the process changed:\n  "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(c.named), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("[  FAILED  ] ProcessStateSubject." + std::string(c.kind)), std::string::npos) << run.out;
  }
}

}  // namespace
}  // namespace Common::Testing
