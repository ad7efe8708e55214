// Process-wide state of the virtual tape library: the model, open descriptors, the state file and
// the virtual clock. Shared by the libc entry points and the in-process interface.
#pragma once

#include <json/json.h>
#include <sys/types.h>

#include <atomic>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tools/vtl/model.h"
#include "tools/vtl/vtl.h"

namespace vtl {

// One open of a virtual node: a memfd, recognised by its inode.
struct Handle {
  int fd = -1;
  ino_t ino = 0;
  dev_t dev = 0;
  NodeKind kind = NodeKind::kSg;
  int number = 0;
  int drive = -1;   // the drive behind the node, -1 for changers and disks
  int flags = 0;
  std::string path;
  pid_t owner = 0;  // the process that opened it (a forked child must not release it)
  int hold = -1;    // a tape node's lock against opens by other processes (HoldDrive), or -1
};

struct ContentCache {
  std::uint64_t generation = 0;
  std::vector<TapeRecord> records;
  std::vector<std::uint64_t> filemarks;
  std::vector<std::uint64_t> bytes_before;
};

// What identifies one version of the state: the full state file (each write renames a new file
// into place) and the length of the journal of changes appended since.
struct StateStamp {
  std::uint64_t dev = 0, ino = 0, size = 0;
  std::int64_t mtime_ns = 0, ctime_ns = 0;
  std::uint64_t journal_ino = 0, journal_size = 0;
  bool operator==(const StateStamp&) const = default;
};

// A cartridge's tape contents on disk: its file in <state>.tapes/ ("" for an empty tape), the
// bytes and records of it that belong to the state (anything after them is an unfinished write),
// and the content generation they hold.
struct TapeFileState {
  std::string file;
  std::uint64_t bytes = 0, records = 0, generation = 0;
};

struct Runtime {
  std::recursive_mutex mu;
  bool initialized = false;
  std::unique_ptr<Model> model;
  std::string state_path;
  // The state as this process last read or wrote it: its stamp, and the library without tape
  // contents, to see what an operation changed.
  bool have_stamp = false;
  StateStamp stamp;
  Library snapshot;
  bool force_save = false;   // write the whole state at the end of the next transaction
  bool check_all = false;    // the next transaction may have changed any cartridge
  std::uint64_t journal_end = 0;  // where the journal's last complete change ends
  int drive_hint = -2;       // the transaction's drive (Transaction::kAnyDrive: any)
  bool journal_checked = false;  // the journal's kept descriptor was checked in this transaction
  std::set<std::string> unread;  // cartridges whose tape file is read when they are used
  std::map<std::string, TapeFileState> tapes;  // by barcode
  // The drives and changers as the state on disk describes them, by their place in the library
  // (a drive attached to another host has no node): a change writes only the members that differ.
  std::vector<Json::Value> written_drives, written_changers;
  // The description as the first state file's library line, and its parsed value (empty when
  // the first write serialises the library).
  std::string first_line;
  Json::Value first_root;
  int depth = 0;             // nested transactions
  std::vector<Handle> handles;
  std::atomic<int> handle_count{0};
  std::vector<CommandRecord> log;
};

Runtime& GetRuntime();
// Reads VTL_CONFIG, VTL_STATE and VTL_FAST_TIME once.
void EnsureInitialized();

// Holds the lock and, with a state file, the file lock; re-reads the state first and writes it
// back at the end when the operation changed it.
class Transaction {
 public:
  static constexpr int kAnyDrive = -2;
  // `drive`: the only drive the operation can change other than by moving cartridges (-1 none).
  explicit Transaction(int drive = kAnyDrive);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  Model* model() { return rt_.model.get(); }

 private:
  Runtime& rt_;
  std::unique_lock<std::recursive_mutex> lock_;
  int lock_fd_ = -1;
  bool outer_ = false;
};

// Releases handles whose descriptors are gone (closed behind our back); with `all`, every handle.
void ReapHandles(bool all);

// The tape driver lets one open of a drive exist in the whole system. With a state file, other
// processes see the library too: an open of a drive's tape node takes a lock on
// <state>.drive<N>.open, which the kernel gives up when the last descriptor of it goes (a close,
// the end of the process). False when another process holds the drive; `hold` is the lock's
// descriptor, -1 without a state file. `cloexec`: the lock goes with the node's descriptor at exec.
// A lock file that cannot be opened or locked ends the process (status 2).
bool HoldDrive(int drive, bool cloexec, int* hold);
// Gives a lock from HoldDrive up (for this process; a forked child's copy keeps it).
void DropHold(int& hold);

// Appends a line to the file named by VTL_LOG (nothing when unset).
void LogLine(const std::string& line);

// Virtual clock.
bool FastTime();
void AddVirtualNanoseconds(std::uint64_t ns, bool record);

// Real libc functions (the next definition after ours).
void* RealSymbol(const char* name);

}  // namespace vtl
