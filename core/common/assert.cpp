/*
 * Reports failed consistency checks according to a mode that is read once per process from the
 * environment. OnAssertionFailed, AssertFail and AssertPerrorFail each format a bounded report
 * line and pass it to SafeAssertHandler. On first use the handler runs SetUpMode under a once
 * flag, which sets the shared mode word and output stream. The handler then copies, logs or
 * forwards the report according to each mode flag, may walk the stack through WriteStackTrace with
 * OnStackLine as the callback, may trap into an attached debugger, and may abort. ParseAssertMode
 * and FormatStackLine sit in Detail so tests can call them directly.
 */
#include "core/common/assert.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "core/common/debug_trap.h"
#include "core/common/module_path.h"

namespace Common {

namespace {

// Flags combine by OR; the default 0x4E is debug, log, event and stack. kSilent is -1, with every
// bit set, so it is compared for equality before any flag is tested.
enum : int {
  kBreak = 0x01,
  kDebug = 0x02,
  kLog = 0x04,
  kEvent = 0x08,
  kMsgBox = 0x10,
  kAbort = 0x20,
  kStack = 0x40,
  kDefaultMode = kDebug | kLog | kEvent | kStack,
  kSilent = -1,
};

// OnStackLine drops the first two of these frames (writer and handler), which leaves at most 30
// printed lines.
constexpr int kMaxStackFrames = 32;
// snprintf cuts report lines longer than 539 characters; DebugCopy keeps at most 538 of them plus
// the terminator.
constexpr std::size_t kReportSize = 540;
constexpr std::size_t kDebugCopySize = 539;

// Receives (5, 0, 27, text) of every report in event mode; nothing installs one.
using AssertEventSink = void (*)(std::uint32_t, std::uint32_t, std::uint32_t, const char*);
AssertEventSink g_eventSink = nullptr;

// Because SetUpMode runs only on the first report, later changes to the variables have no effect
// in this process.
std::once_flag g_setUpOnce;
int g_mode = kDefaultMode;
FILE* g_target = nullptr;  // nullptr: standard error
// Set only when a named file was opened; CloseLogFile closes it at exit.
FILE* g_logFile = nullptr;

FILE* Target() { return g_target ? g_target : stderr; }

void CloseLogFile() {
  if (g_logFile != nullptr) {
    FILE* f = g_logFile;
    // The target is reset before the close, so a report made after this runs goes to standard
    // error and not to a closed stream.
    g_target = nullptr;
    g_logFile = nullptr;
    std::fclose(f);
  }
}

// A log file is used only when the value itself asks for the log flag, so the default mode logs to
// standard error even if the file variable is set. A file that cannot be opened leaves the target
// at standard error.
void SetUpMode() {
  bool logFromValue = false;
  g_mode = Detail::ParseAssertMode(std::getenv("BRENVIK_SAFE_ASSERT"), logFromValue);
  if (!logFromValue) return;
  const char* file = std::getenv("BRENVIK_SAFE_ASSERT_LOGFILE");
  if (file == nullptr) return;
  if (std::strcmp(file, "stdout") == 0) {
    g_target = stdout;
  } else if (std::strcmp(file, "stderr") == 0) {
    g_target = stderr;
  } else if (FILE* f = std::fopen(file, "a")) {
    g_logFile = f;
    g_target = f;
    // Registered only for a file opened here, so stdout and stderr are not closed by it.
    std::atexit(CloseLogFile);
  }
}

// Keeps a copy where a debugger can see it; nothing is printed.
void DebugCopy(const char* text) {
  volatile char copy[kDebugCopySize];
  std::size_t i = 0;
  for (; i + 1 < kDebugCopySize && text[i] != '\0'; ++i) copy[i] = text[i];
  copy[i] = '\0';
  // The volatile stores and this empty asm, which takes the array as input and clobbers memory,
  // keep the compiler from dropping the copy, since nothing else reads it.
  __asm__ volatile("" : : "r"(copy) : "memory");
}

void LogLine(const char* text) {
  FILE* f = Target();
  std::fputs(text, f);
  std::fputc('\n', f);
  // Each line is flushed, so the output is complete even if the handler goes on to abort.
  std::fflush(f);
}

struct StackReport {
  int mode;
  std::string collected;  // the lines for the event sink
};

bool OnStackLine(void* user, int index, const char* line) {
  auto* report = static_cast<StackReport*>(user);
  if (index < 2) return true;  // the writer and the handler themselves
  if (report->mode & kDebug) DebugCopy(line);
  if (report->mode & kLog) LogLine(line);
  if (report->mode & kEvent) {
    // The lines are joined with newlines, and the handler sends them to the sink in one call after
    // the walk.
    if (!report->collected.empty()) report->collected += '\n';
    report->collected += line;
  }
  return true;
}

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The whole text as a hexadecimal number; false when it is not one or does not fit.
bool ParseHex(const char* text, unsigned long long& value) {
  value = 0;
  if (*text == '\0') return false;
  for (const char* p = text; *p; ++p) {
    if (!IsHexDigit(*p)) return false;
    // If the top four bits hold anything, one more digit would overflow 64 bits; leading zeros
    // never trip this.
    if (value >> 60) return false;
    // OR with 0x20 folds 'A' to 'F' to lower case; for example, 'C' gives 12.
    unsigned digit = *p <= '9' ? *p - '0' : (*p | 0x20) - 'a' + 10;
    value = value << 4 | digit;
  }
  return true;
}

}  // namespace

namespace Detail {

// Hex is tried first. For example, "face" parses as 0xFACE, which has the log bit. Only the low 32
// bits of a larger number are kept. A hex value whose low 32 bits are zero, such as "0", falls
// through to the word list, where it is unknown and so silent.
int ParseAssertMode(const char* value, bool& logFromValue) noexcept {
  logFromValue = false;
  if (value == nullptr || *value == '\0') return kDefaultMode;
  // A leading "0x" or "0X" is skipped, so "0x44" and "44" both give 0x44.
  const char* hex = (std::strstr(value, "0x") || std::strstr(value, "0X")) ? value + 2 : value;
  unsigned long long number = 0;
  if (ParseHex(hex, number) && static_cast<std::uint32_t>(number) != 0) {
    int mode = static_cast<int>(static_cast<std::uint32_t>(number));
    // A hex value whose low 32 bits are all ones becomes -1, which is silent.
    logFromValue = mode != kSilent && (mode & kLog) != 0;
    return mode;
  }
  // The words are split in a copy because strtok_r writes terminators into its input; a value
  // longer than 127 characters is cut.
  char words[128];
  std::strncpy(words, value, sizeof words - 1);
  words[sizeof words - 1] = '\0';
  static const struct {
    const char* word;
    int flag;
  } kWords[] = {{"break", kBreak}, {"debug", kDebug}, {"log", kLog},     {"event", kEvent},
                {"msgbox", kMsgBox}, {"abort", kAbort}, {"stack", kStack}};
  int mode = 0;
  char* save = nullptr;
  for (char* w = strtok_r(words, " \t", &save); w != nullptr; w = strtok_r(nullptr, " \t", &save)) {
    int flag = 0;
    for (const auto& k : kWords)
      if (std::strcmp(w, k.word) == 0) flag = k.flag;
    // One unknown word, or a case mismatch such as "Log", makes the whole value silent, and the
    // check on the next line keeps it silent: "log Log" and "bogus log" both give -1.
    if (flag == 0) mode = kSilent;
    if (mode != kSilent) mode |= flag;
  }
  logFromValue = mode != kSilent && (mode & kLog) != 0;
  return mode;
}

// Splits "module(name+offset) rest" at the last '(' and '+' and at the last ')' after them. It
// demangles the name and pads the module to 30, the name to 40 and the offset to 6 columns. Text
// without a parenthesised part is only padded to 40, as with "[0x1234]".
void FormatStackLine(char* out, unsigned long size, const char* symbolic) noexcept {
  const char* open = std::strrchr(symbolic, '(');
  const char* plus = std::strrchr(symbolic, '+');
  const char* after = open > plus ? open : plus;
  const char* close = after ? std::strrchr(after, ')') : nullptr;
  if (open == nullptr || close == nullptr || close < open) {
    std::snprintf(out, size, "%-40s", symbolic);
    return;
  }
  std::string module(symbolic, open);
  std::string rest(close + 1);
  // A '+' outside the parentheses is not an offset; "(plain_name)" has none, and blanks are
  // printed where " + " would go.
  bool hasOffset = plus != nullptr && plus > open && plus < close;
  std::string name = hasOffset ? std::string(open + 1, plus) : std::string(open + 1, close);
  std::string offset = hasOffset ? std::string(plus + 1, close) : std::string();
  // An empty name, as in "(+0x271ca)", skips demangling; a name that fails to demangle (non-zero
  // status) is kept as it is.
  if (!name.empty()) {
    int status = 0;
    char* demangled = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
    if (status == 0 && demangled != nullptr) name = demangled;
    std::free(demangled);
  }
  if (hasOffset)
    std::snprintf(out, size, "%-30s ( %-40s  + %-6s) %s", module.c_str(), name.c_str(), offset.c_str(), rest.c_str());
  else
    std::snprintf(out, size, "%-30s ( %-40s    %-6s) %s", module.c_str(), name.c_str(), offset.c_str(), rest.c_str());
}

}  // namespace Detail

// noinline keeps this function's own frame on the stack, and both the search for the caller and
// OnStackLine's skip of index 0 depend on that frame.
__attribute__((noinline)) bool WriteStackTrace(const StackTraceRequest& request) noexcept {
  if (request.maxFrames <= 0 || request.callback == nullptr) return false;
  // A few frames more than asked: a sanitizer runtime may put its own frame in front.
  constexpr int kSpare = 4;
  void* frames[256 + kSpare];
  int wanted = (request.maxFrames < 256 ? request.maxFrames : 256) + kSpare;
  int count = backtrace(frames, wanted);
  if (count <= 0) return false;
  // The writer's own frame is the one before our caller's.
  void* caller = __builtin_return_address(0);
  int first = 0;
  // Normally frames[1] equals the return address into the caller, so first stays 0. If a runtime
  // frame sits in front, the match moves and the frames before it are dropped. With no match at
  // all, the walk starts at frames[0].
  for (int i = 1; i < count; ++i)
    if (frames[i] == caller) {
      first = i - 1;
      break;
    }
  // Caps the lines at the requested count; for example, maxFrames 2 gives wanted 6, and with first
  // 0 count becomes 2.
  if (count - first > wanted - kSpare) count = first + wanted - kSpare;
  char** symbols = backtrace_symbols(frames + first, count - first);
  if (symbols == nullptr) return false;
  bool answer = false;
  char line[4096];
  for (int i = 0; i < count - first; ++i) {
    Detail::FormatStackLine(line, sizeof line, symbols[i]);
    // The last answer is returned, so a callback that stops the walk makes the result false.
    answer = request.callback(request.user, i, line);
    if (!answer) break;
  }
  std::free(symbols);
  return answer;
}

bool IsDebuggerAttached() noexcept {
  // Only the first 1024 bytes of the status file are searched. A TracerPid other than 0 means some
  // process is tracing this one.
  int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[1025];
  ssize_t n = read(fd, buf, 1024);
  close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  const char* field = std::strstr(buf, "TracerPid:");
  if (field == nullptr) return false;
  return std::strtol(field + 10, nullptr, 10) != 0;
}

// noinline keeps the handler as its own frame, at index 1 of the walk, which OnStackLine skips.
__attribute__((noinline)) bool SafeAssertHandler(const char* expression, const char*, int, const char* text) noexcept {
  std::call_once(g_setUpOnce, SetUpMode);
  if (g_mode == kSilent) return false;
  // The mask keeps the eight flag bits, so higher bits that come from a hex value are ignored.
  int mode = g_mode & 0xFF;

  if (text != nullptr) {
    if (mode & kDebug) DebugCopy(text);
    if (mode & kLog) LogLine(text);
    if ((mode & kEvent) && g_eventSink) g_eventSink(5, 0, 27, text);
  }
  // A stack is collected only when some output flag is also set, so the stack flag alone prints
  // nothing.
  if ((mode & kStack) && (mode & (kDebug | kLog | kEvent))) {
    try {
      // The stack lines reach the event sink in a second call, after the call that carried the
      // report line.
      StackReport report{mode, {}};
      WriteStackTrace(StackTraceRequest{kMaxStackFrames, &OnStackLine, &report});
      if ((mode & kEvent) && g_eventSink) g_eventSink(5, 0, 27, report.collected.c_str());
    } catch (...) {
      // Out of memory while collecting: the report line is out already.
    }
  }
  // A message-box request that has an expression acts as a break. AssertPerrorFail passes no
  // expression, so it is not affected.
  if ((mode & kMsgBox) && expression != nullptr) mode |= kBreak;
  if (mode & kBreak) {
    // Without a debugger, break does nothing and a set abort flag is still honoured. With a
    // debugger, the handler returns false after the trap and skips the abort.
    if (IsDebuggerAttached()) {
      Common::DebugTrap();
      return false;
    }
  }
  if (mode & kAbort) std::abort();
  return true;
}

void OnAssertionFailed(const char* expression, const char* file, int line) noexcept {
  char report[kReportSize];
  int n = std::snprintf(report, sizeof report, "Assertion failed: %s, file %s, line %d", expression ? expression : "(null)",
                        file ? file : "(null)", line);
  // If formatting fails, no text is passed, so the report line is skipped but a stack may still be
  // written.
  SafeAssertHandler(expression, file, line, n < 0 ? nullptr : report);
}

void AssertFail(const char* assertion, const char* file, unsigned int line, const char* function) noexcept {
  char report[kReportSize];
  string program;
  try {
    // If GetProgramName throws, the name stays empty and the format leaves out its ": " separator.
    program = GetProgramName();
  } catch (...) {
  }
  int n = std::snprintf(report, sizeof report, "%s%s%s:%u: %s%sAssertion `%s' failed.", program.c_str(),
                        program.empty() ? "" : ": ", file ? file : "", line, function ? function : "",
                        function ? ": " : "", assertion ? assertion : "");
  SafeAssertHandler(assertion, file, static_cast<int>(line), n < 0 ? nullptr : report);
}

void AssertPerrorFail(int errnum, const char* file, unsigned int line, const char* function) noexcept {
  char report[kReportSize];
  char message[256];
  // The returned pointer is used rather than message, because this form of strerror_r may return a
  // string of its own.
  const char* text = strerror_r(errnum, message, sizeof message);
  string program;
  try {
    program = GetProgramName();
  } catch (...) {
  }
  int n = std::snprintf(report, sizeof report, "%s%s%s:%u: %s%sUnexpected error: %s.", program.c_str(),
                        program.empty() ? "" : ": ", file ? file : "", line, function ? function : "",
                        function ? ": " : "", text);
  SafeAssertHandler(nullptr, file, static_cast<int>(line), n < 0 ? nullptr : report);
}

}  // namespace Common
