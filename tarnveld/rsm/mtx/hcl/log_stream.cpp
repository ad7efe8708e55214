#include "tarnveld/rsm/mtx/hcl/log_stream.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <ext/stdio_filebuf.h>
#include <iostream>
#include <vector>

namespace Hcl {

namespace {

// Marks the streams that are the console of a tee; the colour manipulators look at it.
int ConsoleMark() {
  static const int index = std::ios_base::xalloc();
  return index;
}

std::ostream& Colour(std::ostream& os, const char* sequence) {
  if (os.iword(ConsoleMark()) != 0) os << sequence;
  return os;
}

// The live tees, newest last.
std::vector<LogStream*>& LiveTees() {
  static std::vector<LogStream*> tees;
  return tees;
}

// What a signal handler reads and writes (WriteSignalLine): lock-free atomics only. The tee in
// use and, for each part of a write (file, console), the parts in progress and the signals' lines
// that wait for them to end, in the order they came, each with what to call once it is out. The
// handlers of the signals that write lines block one another, so one line is added at a time; the
// lines are written by whoever holds `writing`, the part that ends last or a handler.
std::atomic<LogStream*> teeInUse{nullptr};
constexpr unsigned kHeldLines = 16;
struct HeldLines {
  std::atomic<int> writes{0};
  std::atomic<unsigned> added{0};    // lines added so far
  std::atomic<unsigned> written{0};  // of those, the lines written or given up
  std::atomic<const char*> lines[kHeldLines] = {};
  std::atomic<LogStream::LineOut> outs[kHeldLines] = {};
  std::atomic_flag writing;
};
HeldLines heldLines[2];
static_assert(std::atomic<LogStream*>::is_always_lock_free && std::atomic<int>::is_always_lock_free &&
              std::atomic<unsigned>::is_always_lock_free && std::atomic<bool>::is_always_lock_free &&
              std::atomic<const char*>::is_always_lock_free &&
              std::atomic<LogStream::LineOut>::is_always_lock_free);

void PublishTeeInUse() { teeInUse.store(LiveTees().empty() ? nullptr : LiveTees().back()); }

// Writes all bytes, as far as the descriptor takes them; a failure is given up silently.
void WriteAll(int fd, const char* bytes, std::size_t count) noexcept {
  while (count > 0) {
    const ssize_t written = ::write(fd, bytes, count);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    bytes += written;
    count -= static_cast<std::size_t>(written);
  }
}

// The log file's descriptor, or -1. The name is looked at first, without following it: only a
// name that does not exist or holds a regular file with one link is opened, so a FIFO's reader,
// a device's driver or a link's target never sees an open. The open neither blocks, follows a
// link nor truncates, and creates a file only where there was none (a FIFO made in between is
// not opened). The open descriptor must then be that regular file with one link (same device
// and inode as looked at, where the name existed). Truncation comes last, once every other step
// worked, so an earlier run's log is kept when the open fails. Anything else is a log file that
// cannot be created.
int OpenLogFile(const char* path) {
  struct stat named {};
  bool exists = true;
  if (lstat(path, &named) != 0) {
    if (errno != ENOENT) return -1;
    exists = false;
  } else if (!S_ISREG(named.st_mode) || named.st_nlink != 1) {
    return -1;
  }
  const int create = exists ? 0 : O_CREAT | O_EXCL;
  const int fd = ::open(path, O_WRONLY | create | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  struct stat opened {};
  const bool same = fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_nlink == 1 &&
                    (!exists || (opened.st_dev == named.st_dev && opened.st_ino == named.st_ino));
  const int flags = same ? fcntl(fd, F_GETFL) : -1;
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 || ftruncate(fd, 0) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::ostream& Red(std::ostream& os) { return Colour(os, "\033[0;31m"); }
std::ostream& Green(std::ostream& os) { return Colour(os, "\033[0;32m"); }
std::ostream& Blue(std::ostream& os) { return Colour(os, "\033[0;34m"); }
std::ostream& Yellow(std::ostream& os) { return Colour(os, "\033[0;33m"); }
std::ostream& ResetColor(std::ostream& os) { return Colour(os, "\033[0m"); }

std::string EscapeDeviceText(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

std::ostream& operator<<(std::ostream& os, const ColoredText& text) {
  text.colour(os);
  if (text.present) os << text.value;
  text.reset(os);
  return os;
}

LogStream::LogStream(std::ostream& console, const char* logPath) : console_(console), file_(nullptr) {
  console_.iword(ConsoleMark()) = 1;
  console_.setf(std::ios_base::unitbuf);
  if (&console_ == &std::cout) consoleOutput_.descriptor.store(STDOUT_FILENO);
  if (logPath != nullptr) {
    const int fd = OpenLogFile(logPath);
    if (fd >= 0) {
      fileBuffer_ = std::make_unique<__gnu_cxx::stdio_filebuf<char>>(fd, std::ios_base::out);
      file_.rdbuf(fileBuffer_.get());
      file_.setf(std::ios_base::unitbuf);
      fileOutput_.descriptor.store(fd);
    }
  }
  LiveTees().push_back(this);
  PublishTeeInUse();
}

LogStream::~LogStream() {
  // No signal's line goes to the file once it is closed.
  std::erase(LiveTees(), this);
  PublishTeeInUse();
  file_.flush();
  file_.rdbuf(nullptr);
  fileBuffer_.reset();  // closes the file
}

std::ostream& LogStream::ConsoleToWrite() {
  // A console that went away (a closed pipe, a hung-up terminal) loses only what could not
  // be written: the next line is tried again, and the file and the capture keep everything.
  if (!console_) console_.clear();
  return console_;
}

LogStream::Ending LogStream::EndingOf(std::string_view text) {
  if (text.empty()) return Ending::Unchanged;
  return text.back() == '\n' ? Ending::LineStart : Ending::MidLine;
}

class LogStream::PartInProgress {
 public:
  explicit PartInProgress(Part part) : part_(part), held_(heldLines[static_cast<int>(part)]) {
    held_.writes.fetch_add(1);
  }
  // The last part in progress writes the lines that waited for it, also when its stream threw.
  ~PartInProgress() {
    if (held_.writes.fetch_sub(1) == 1) WriteHeldLines(part_);
  }
  PartInProgress(const PartInProgress&) = delete;
  PartInProgress& operator=(const PartInProgress&) = delete;

 private:
  Part part_;
  HeldLines& held_;
};

// The file and the capture first, then the console. The console's part counts from the start,
// so a signal's line that comes during the file part follows this write on the console too.
template <typename Item>
LogStream& LogStream::Write(const Item& item, Ending ending) {
  const PartInProgress consolePart(Part::Console);
  {
    const PartInProgress filePart(Part::File);
    file_ << item;
    capture_ << item;
    if (ending != Ending::Unchanged) fileOutput_.atLineStart.store(ending == Ending::LineStart);
  }
  ConsoleToWrite() << item;
  if (ending != Ending::Unchanged) consoleOutput_.atLineStart.store(ending == Ending::LineStart);
  return *this;
}

LogStream& LogStream::operator<<(const char* text) { return Write(text, EndingOf(text)); }

LogStream& LogStream::operator<<(const std::string& text) { return Write(text, EndingOf(text)); }

LogStream& LogStream::operator<<(Manipulator manipulator) {
  const bool lineEnd = manipulator == static_cast<Manipulator>(std::endl<char, std::char_traits<char>>);
  return Write(manipulator, lineEnd ? Ending::LineStart : Ending::Unchanged);
}

LogStream& LogStream::operator<<(const ColoredText& text) {
  return Write(text, text.present ? EndingOf(text.value) : Ending::Unchanged);
}

LogStream& LogStream::operator<<(const DeviceText& text) { return *this << EscapeDeviceText(text.text); }

void LogStream::WriteSignalLine(const char* line, LineOut consoleOut) noexcept {
  for (const Part part : {Part::File, Part::Console}) {
    const LineOut out = part == Part::Console ? consoleOut : nullptr;
    HeldLines& held = heldLines[static_cast<int>(part)];
    // A line with no descriptor to go to is given up at once, whatever is in progress.
    LogStream* const tee = teeInUse.load();
    const unsigned added = held.added.load();
    if (tee == nullptr || tee->OutputOf(part).descriptor.load() < 0 || added - held.written.load() == kHeldLines) {
      WriteLinePart(part, nullptr, out);
      continue;
    }
    held.lines[added % kHeldLines].store(line);
    held.outs[added % kHeldLines].store(out);
    held.added.store(added + 1);
    // The part in progress writes it when it ends; with none, or once it ended meanwhile on another
    // thread, maybe before it could see the line, the line is written here.
    if (held.writes.load() == 0) WriteHeldLines(part);
  }
}

void LogStream::WriteHeldLines(Part part) noexcept {
  HeldLines& held = heldLines[static_cast<int>(part)];
  // Whoever writes them sees every line added while it holds `writing`; a line added after its
  // last look is written by the next round.
  while (held.written.load() != held.added.load()) {
    if (held.writing.test_and_set()) return;
    for (unsigned next = held.written.load(); next != held.added.load(); next = held.written.load()) {
      WriteLinePart(part, held.lines[next % kHeldLines].load(), held.outs[next % kHeldLines].load());
      held.written.store(next + 1);
    }
    held.writing.clear();
  }
}

void LogStream::WriteLastLines(const char* text) noexcept {
  for (const Part part : {Part::File, Part::Console}) {
    LogStream* const tee = teeInUse.load();
    const int fd = tee != nullptr ? tee->OutputOf(part).descriptor.load() : -1;
    if (fd < 0) continue;
    // A console that takes no text (a full pipe nobody reads) must not keep the process from
    // ending: what it cannot take at once is given up.
    const auto takes = [&] {
      if (part == Part::File) return true;
      pollfd console{fd, POLLOUT, 0};
      return poll(&console, 1, 0) == 1 && (console.revents & POLLOUT) != 0;
    };
    // The lines that still wait for a write the process does not finish come first.
    HeldLines& held = heldLines[static_cast<int>(part)];
    for (unsigned next = held.written.load(); next != held.added.load() && takes(); ++next) {
      WriteLinePart(part, held.lines[next % kHeldLines].load(), nullptr);
    }
    // A line at a time, each shorter than what a pipe with room takes without blocking.
    for (const char* line = text; *line != '\0' && takes();) {
      const char* end = line;
      while (*end != '\0' && *end++ != '\n') {
      }
      WriteLinePart(part, line, nullptr, static_cast<std::size_t>(end - line));
      line = end;
    }
  }
}

void LogStream::WriteLinePart(Part part, const char* line, LineOut out, std::size_t length) noexcept {
  LogStream* const tee = teeInUse.load();
  if (tee != nullptr && line != nullptr) {
    Output& output = tee->OutputOf(part);
    if (const int fd = output.descriptor.load(); fd >= 0) {
      const int savedErrno = errno;
      if (!output.atLineStart.load()) WriteAll(fd, "\n", 1);
      WriteAll(fd, line, length != 0 ? length : std::char_traits<char>::length(line));
      output.atLineStart.store(true);
      errno = savedErrno;
    }
  }
  if (out != nullptr) out();
}

LogStream& Log() {
  if (!LiveTees().empty()) return *LiveTees().back();
  static LogStream consoleOnly(std::cout, nullptr);
  return consoleOnly;
}

LogStream& Print(LogStream& tee, const char* text) { return tee << text; }

LogStream& PrintPrefix(LogStream& tee, const ColoredText& prefix) { return tee << prefix; }

}  // namespace Hcl
