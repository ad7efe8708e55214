/*
 * Records the parts of a process that a unit test can change for every later test, reports what
 * differs afterwards and writes the old values back. State::Take fills one record: the working
 * folder, the sorted environment, the file mode mask, signal actions and the signal mask, the
 * three standard descriptors with their terminal settings, three resource limits, the locale, the
 * four user and group ids, and one string per registered probe. Differences takes a second record
 * and compares the two field by field, one readable line per change; Restore applies the saved
 * record. A Google Test listener takes a snapshot when each test starts, and when the test ends it
 * fails the test for any difference and then restores. ScopedEnv saves and restores a single
 * variable.
 */
#include "core/testing/process_state.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>

#include "core/common/stop_request.h"

// The live environment array, walked directly so that variables added with setenv are seen as
// well.
extern char** environ;

namespace Common::Testing {
namespace {

// A function-local static, so the list exists before probes are added from static initializers in
// other files; the test file adds one that way.
std::vector<ProcessStateProbe>& Probes() {
  static std::vector<ProcessStateProbe> probes;
  return probes;
}

// SA_RESTORER, which the C library's headers keep to themselves.
constexpr int kRestorer = 0x04000000;

// Parallel to kLimitNames: the entry at index i in one matches the entry at index i in the other.
constexpr std::array<int, 3> kLimits = {RLIMIT_FSIZE, RLIMIT_NOFILE, RLIMIT_CORE};
constexpr const char* kLimitNames[] = {"RLIMIT_FSIZE", "RLIMIT_NOFILE", "RLIMIT_CORE"};

// The file mode mask as the kernel reports it, without changing it for a moment.
mode_t CurrentUmask() {
  // The kernel prints the mask in octal on a "Umask:" line; for "Umask:\t0022" the parse starts
  // after the six-character prefix, strtoul skips the tab, and base 8 gives 022.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) == 0) return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
  }
  // Reached only when that line is missing: reading the mask needs umask(0), so it is set straight
  // back.
  const mode_t mask = umask(0);
  umask(mask);
  return mask;
}

// Four octal digits with leading zeros, so 18 prints as "0022".
std::string Octal(unsigned value) {
  char text[16];
  std::snprintf(text, sizeof text, "%04o", value);
  return text;
}

// Every other handler prints the same words; Differences still finds a change between two handlers
// because it compares the pointers.
std::string Handler(const struct sigaction& sa) {
  if (sa.sa_handler == SIG_DFL) return "default";
  if (sa.sa_handler == SIG_IGN) return "ignored";
  return "a handler";
}

// What names a standard descriptor: the file it reaches and its status flags.
std::string Descriptor(int fd) {
  // The device and inode identify the open file, so a descriptor that was closed and reopened to
  // another file shows up as changed; "closed" when fstat fails.
  struct stat st {};
  if (fstat(fd, &st) != 0) return "closed";
  const int flags = fcntl(fd, F_GETFL);
  return "file " + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + " flags " + Octal(flags);
}

}  // namespace

// Position in the list is the key: snapshot values line up with probes by index.
void AddProcessStateProbe(ProcessStateProbe probe) { Probes().push_back(std::move(probe)); }

struct ProcessStateSnapshot::State {
  std::string cwd;
  std::vector<std::string> environment;
  mode_t mask = 0;
  // Indexed by signal number; haveAction stays false for SIGKILL, SIGSTOP and any signal sigaction
  // refuses, and those entries are neither compared nor restored.
  struct sigaction actions[NSIG] = {};
  bool haveAction[NSIG] = {};
  sigset_t blocked{};
  std::string descriptors[3];
  // True only where tcgetattr worked, that is where the descriptor is a terminal; only then is
  // terminal compared or restored.
  bool tty[3] = {};
  termios terminal[3] = {};
  rlimit limits[kLimits.size()] = {};
  std::string locale;
  uid_t uid = 0, euid = 0;
  gid_t gid = 0, egid = 0;
  std::vector<std::string> probes;

  // Only appends to environment and probes, so it is called once, on a new State.
  void Take() {
    char buffer[4096];
    cwd = getcwd(buffer, sizeof buffer) ? buffer : "<unknown>";
    for (char** e = environ; e && *e; ++e) environment.emplace_back(*e);
    // Sorted because set_difference in Differences requires sorted ranges.
    std::sort(environment.begin(), environment.end());
    mask = CurrentUmask();
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig == SIGKILL || sig == SIGSTOP) continue;
      haveAction[sig] = sigaction(sig, nullptr, &actions[sig]) == 0;
    }
    // With no new set, SIG_BLOCK only reads the calling thread's mask.
    pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
    for (int fd = 0; fd < 3; ++fd) {
      descriptors[fd] = Descriptor(fd);
      tty[fd] = tcgetattr(fd, &terminal[fd]) == 0;
    }
    for (std::size_t i = 0; i < kLimits.size(); ++i) getrlimit(kLimits[i], &limits[i]);
    // A null locale argument only queries; a null result is stored as empty.
    const char* l = std::setlocale(LC_ALL, nullptr);
    locale = l ? l : "";
    uid = getuid();
    euid = geteuid();
    gid = getgid();
    egid = getegid();
    // One string per probe, in registration order.
    for (const ProcessStateProbe& p : Probes()) probes.push_back(p.read());
  }
};

ProcessStateSnapshot::ProcessStateSnapshot() : state_(std::make_unique<State>()) { state_->Take(); }

ProcessStateSnapshot::~ProcessStateSnapshot() = default;

std::vector<std::string> ProcessStateSnapshot::Differences() const {
  // A fresh record taken now; the comparison changes nothing in the process.
  State now;
  now.Take();
  const State& was = *state_;
  std::vector<std::string> out;
  if (now.cwd != was.cwd) out.push_back("working folder " + was.cwd + " became " + now.cwd);
  std::vector<std::string> gone, added;
  // A changed value shows up twice: "A=1" lands in gone and "A=2" in added, which gives one "lost"
  // line and one "gained" line.
  std::set_difference(was.environment.begin(), was.environment.end(), now.environment.begin(), now.environment.end(),
                      std::back_inserter(gone));
  std::set_difference(now.environment.begin(), now.environment.end(), was.environment.begin(), was.environment.end(),
                      std::back_inserter(added));
  for (const std::string& e : gone) out.push_back("environment lost " + e);
  for (const std::string& e : added) out.push_back("environment gained " + e);
  if (now.mask != was.mask) out.push_back("file mode mask " + Octal(was.mask) + " became " + Octal(now.mask));
  for (int sig = 1; sig < NSIG; ++sig) {
    // Signals whose action could not be read in either record are skipped.
    if (!was.haveAction[sig] || !now.haveAction[sig]) continue;
    const struct sigaction &a = was.actions[sig], &b = now.actions[sig];
    // The file layer ignores SIGXFSZ for the rest of the process at its first write (a
    // write past the size limit then fails with EFBIG); that stays as it was meant to.
    if (sig == SIGXFSZ && a.sa_handler == SIG_DFL && b.sa_handler == SIG_IGN) continue;
    // The C library adds its restorer when a handler is set again (Google Test does that
    // for SIGPROF around each death test's fork).
    if (a.sa_handler != b.sa_handler || ((a.sa_flags ^ b.sa_flags) & ~kRestorer) != 0) {
      // The line names both dispositions; when the handler is the same and only the flags differ,
      // " with other flags" is appended.
      out.push_back(std::string("signal ") + std::to_string(sig) + " (" + strsignal(sig) + "): " + Handler(a) +
                    " became " + Handler(b) + (a.sa_handler == b.sa_handler ? " with other flags" : ""));
    }
  }
  // sigismember compares membership one signal at a time, so a change shows up whichever way it
  // went.
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sigismember(&was.blocked, sig) != sigismember(&now.blocked, sig)) {
      out.push_back(std::string("signal ") + std::to_string(sig) + " (" + strsignal(sig) + ") " +
                    (sigismember(&now.blocked, sig) ? "became blocked" : "became unblocked"));
    }
  }
  // The terminal settings are compared only when the descriptor still reaches the same file, both
  // records are terminals, and the flag words and control characters are checked.
  for (int fd = 0; fd < 3; ++fd) {
    if (now.descriptors[fd] != was.descriptors[fd]) {
      out.push_back("descriptor " + std::to_string(fd) + ": " + was.descriptors[fd] + " became " + now.descriptors[fd]);
    } else if (was.tty[fd] && now.tty[fd] &&
               (was.terminal[fd].c_lflag != now.terminal[fd].c_lflag || was.terminal[fd].c_iflag != now.terminal[fd].c_iflag ||
                was.terminal[fd].c_oflag != now.terminal[fd].c_oflag || was.terminal[fd].c_cflag != now.terminal[fd].c_cflag ||
                std::memcmp(was.terminal[fd].c_cc, now.terminal[fd].c_cc, sizeof now.terminal[fd].c_cc) != 0)) {
      out.push_back("terminal settings of descriptor " + std::to_string(fd) + " changed");
    }
  }
  for (std::size_t i = 0; i < kLimits.size(); ++i) {
    // Either a soft or a hard limit change counts; the line names only the limit.
    if (was.limits[i].rlim_cur != now.limits[i].rlim_cur || was.limits[i].rlim_max != now.limits[i].rlim_max) {
      out.push_back(std::string("resource limit ") + kLimitNames[i] + " changed");
    }
  }
  if (now.locale != was.locale) out.push_back("locale " + was.locale + " became " + now.locale);
  // All four ids are compared, and any mismatch gives one line.
  if (now.uid != was.uid || now.euid != was.euid || now.gid != was.gid || now.egid != was.egid) {
    out.push_back("user or group changed");
  }
  // Bounded by the saved list, so a probe added after the snapshot is not compared.
  for (std::size_t i = 0; i < Probes().size() && i < was.probes.size(); ++i) {
    if (now.probes[i] != was.probes[i]) {
      out.push_back(Probes()[i].name + " " + was.probes[i] + " became " + now.probes[i]);
    }
  }
  return out;
}

// Writes back each part of the saved record; only a failed chdir is reported, and other failures
// go unnoticed.
void ProcessStateSnapshot::Restore() const {
  const State& was = *state_;
  if (chdir(was.cwd.c_str()) != 0) std::fprintf(stderr, "cannot go back to %s\n", was.cwd.c_str());
  // Maps each saved name to its value; an entry without '=' gets an empty value.
  std::map<std::string, std::string> wanted;
  for (const std::string& e : was.environment) {
    const auto eq = e.find('=');
    wanted[e.substr(0, eq)] = eq == std::string::npos ? "" : e.substr(eq + 1);
  }
  std::vector<std::string> names;
  // Names are collected first, because unsetenv changes environ while it is being walked.
  for (char** e = environ; e && *e; ++e) names.emplace_back(std::string(*e).substr(0, std::string(*e).find('=')));
  for (const std::string& n : names) {
    if (!wanted.count(n)) unsetenv(n.c_str());
  }
  // Overwrites every saved variable, whether or not it changed.
  for (const auto& [n, v] : wanted) setenv(n.c_str(), v.c_str(), 1);
  umask(was.mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (was.haveAction[sig]) sigaction(sig, &was.actions[sig], nullptr);
  }
  // SIG_SETMASK replaces the calling thread's whole mask.
  pthread_sigmask(SIG_SETMASK, &was.blocked, nullptr);
  for (int fd = 0; fd < 3; ++fd) {
    // Settings are applied only when the descriptor still reaches the same file with the same
    // flags; otherwise they would land on another file.
    if (was.tty[fd] && Descriptor(fd) == was.descriptors[fd]) tcsetattr(fd, TCSANOW, &was.terminal[fd]);
  }
  for (std::size_t i = 0; i < kLimits.size(); ++i) setrlimit(kLimits[i], &was.limits[i]);
  std::setlocale(LC_ALL, was.locale.c_str());
  // Every probe's restore runs with its saved text, changed or not.
  for (std::size_t i = 0; i < Probes().size() && i < was.probes.size(); ++i) Probes()[i].restore(was.probes[i]);
}

namespace {

// Registered with Google Test's listeners, so each test gets its own before-and-after check.
class ProcessStateCheck final : public ::testing::EmptyTestEventListener {
 public:
  // A new snapshot for every test replaces the previous one.
  void OnTestStart(const ::testing::TestInfo&) override { before_ = std::make_unique<ProcessStateSnapshot>(); }
  // Runs before the result printer's, so a failure here counts for the test just ended.
  void OnTestEnd(const ::testing::TestInfo&) override {
    // Without a snapshot taken at start there is nothing to compare against.
    if (!before_) return;
    const std::vector<std::string> changes = before_->Differences();
    if (!changes.empty()) {
      std::string text = "the test left the process changed:";
      for (const std::string& c : changes) text += "\n  " + c;
      ADD_FAILURE() << text;
      // Restores only when something differs, so the tests that come after start from the first
      // test's state.
      before_->Restore();
    }
    // Dropped so no later end-of-test event can compare against a stale snapshot.
    before_.reset();
  }

 private:
  std::unique_ptr<ProcessStateSnapshot> before_;
};

}  // namespace

// Each call adds another stop-request probe and another listener, so it runs once, before the
// tests.
void InstallProcessStateCheck() {
  // A stop left requested would stop every later test at its first device command.
  AddProcessStateProbe({"stop request", [] { return std::to_string(StopSignal()); },
                        [](const std::string& was) {
                          // Clears first, then requests again only if a stop was saved; "0" means
                          // none, and otherwise the saved text is the signal number passed to
                          // stoi.
                          ClearStopRequest();
                          if (was != "0") RequestStop(std::stoi(was));
                        }});
  ::testing::UnitTest::GetInstance()->listeners().Append(new ProcessStateCheck);
}

// before_ stays empty when the variable is unset, which tells unset apart from set-but-empty.
ScopedEnv::ScopedEnv(const char* name) : name_(name) {
  if (const char* v = std::getenv(name)) before_ = v;
}
ScopedEnv::ScopedEnv(const char* name, const char* value) : ScopedEnv(name) {
  // A null value removes the variable for the scope.
  if (value) setenv(name, value, 1);
  else unsetenv(name);
}
ScopedEnv::~ScopedEnv() {
  // Puts back the old value, or removes the variable if it was unset before.
  if (before_) setenv(name_.c_str(), before_->c_str(), 1);
  else unsetenv(name_.c_str());
}

}  // namespace Common::Testing
