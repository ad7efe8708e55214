#pragma once
// What a unit test may change for the whole process and must put back: the working
// folder, the environment, the file mode mask, signal dispositions and the signal mask,
// the standard descriptors and their terminal settings, resource limits, the locale, the
// user and a requested stop of the run. The test entry checks every test against it;
// ScopedEnv puts back what a test changes on purpose.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Common::Testing {

// Something else of the process a test must leave as it found it (say, a virtual clock of
// a library linked into the executable): what it is now, as text, and how to put back a
// value read earlier.
struct ProcessStateProbe {
  std::string name;
  std::function<std::string()> read;
  std::function<void(const std::string&)> restore;
};
void AddProcessStateProbe(ProcessStateProbe probe);

// Fails the test that leaves the process changed, naming each change, and puts back what
// it can so that the tests after it start as the first did.
void InstallProcessStateCheck();

// The differences between the state taken at construction and now, one line each; empty
// when there are none.
class ProcessStateSnapshot {
 public:
  ProcessStateSnapshot();
  ~ProcessStateSnapshot();
  ProcessStateSnapshot(const ProcessStateSnapshot&) = delete;
  ProcessStateSnapshot& operator=(const ProcessStateSnapshot&) = delete;

  std::vector<std::string> Differences() const;
  void Restore() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Keeps an environment variable's value (or that it is unset) and puts it back at the end
// of the scope; with a value, sets it (nullptr: removes it) for the scope.
class ScopedEnv {
 public:
  explicit ScopedEnv(const char* name);
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> before_;
};

}  // namespace Common::Testing
