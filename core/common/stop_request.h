#pragma once
// A request to stop the run, recorded by a signal handler and acted on at the next device
// command: the command is not sent, RunStopped is thrown instead, and the code the exception
// unwinds through puts the devices back as after any error that ends the run.

namespace Common {

// Thrown at a command boundary once a stop was requested. Deliberately no Common::Error and
// no std::exception: no handler of a device failure takes it for one.
struct RunStopped {
  int signal;
};

// Records a stop by `signal`; a stop already recorded is kept. Async-signal-safe.
void RequestStop(int signal) noexcept;
// The signal of the recorded stop; 0 when none was requested. Async-signal-safe.
int StopSignal() noexcept;
// Forgets the recorded stop.
void ClearStopRequest() noexcept;

// Called right before a device command goes out: throws RunStopped when a stop was
// requested, unless this thread is unwinding an exception or runs inside a CleanupCommands
// scope; those commands put things back and go through.
void StopAtCommandBoundary();

// While one lives in a thread, the commands that thread sends go through after a stop
// request. For cleanup that runs outside unwinding (putting tapes back, restoring a drive's
// block size, and any such step reached from a destructor, which must not throw). Nestable.
class CleanupCommands {
 public:
  CleanupCommands() noexcept;
  ~CleanupCommands();
  CleanupCommands(const CleanupCommands&) = delete;
  CleanupCommands& operator=(const CleanupCommands&) = delete;
};

}  // namespace Common
