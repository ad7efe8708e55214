#pragma once
// The log tee: everything the tool shows goes to the console, to the log file and to an
// in-memory capture that becomes the report. Colours reach the console only.
#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>

namespace Hcl {

using Manipulator = std::ostream& (*)(std::ostream&);

// Colour manipulators: each writes its escape sequence only on a stream that a log tee
// uses as its console, and nothing on any other stream.
std::ostream& Red(std::ostream& os);
std::ostream& Green(std::ostream& os);
std::ostream& Blue(std::ostream& os);
std::ostream& Yellow(std::ostream& os);
std::ostream& ResetColor(std::ostream& os);

// A value printed between a colour and the reset.
struct ColoredText {
  ColoredText(const char* text, Manipulator colour, Manipulator reset = ResetColor)
      : present(text != nullptr), value(text ? text : ""), colour(colour), reset(reset) {}
  ColoredText(std::string text, Manipulator colour, Manipulator reset = ResetColor)
      : present(true), value(std::move(text)), colour(colour), reset(reset) {}
  ColoredText(std::uint32_t number, Manipulator colour, Manipulator reset = ResetColor)
      : present(true), value(std::to_string(number)), colour(colour), reset(reset) {}

  bool present;
  std::string value;
  Manipulator colour;
  Manipulator reset;
};

// Text that a device supplied (identities, barcodes, attributes). It is printed with its
// control bytes (below 0x20, and 0x7F) escaped as "\xNN", so a device cannot move the
// cursor or change colours, and the log file stays the console text without colours.
struct DeviceText {
  explicit DeviceText(std::string_view text) : text(text) {}
  std::string text;
};

// The escaped form of device-supplied text.
std::string EscapeDeviceText(std::string_view text);

// Writes colour, value and reset on one stream alone.
std::ostream& operator<<(std::ostream& os, const ColoredText& text);

class LogStream {
 public:
  // The tee over the console and the log file at logPath (none when null). A failed console
  // write is dropped; the file and the capture still get the text. The file is
  // created with mode 0644, or truncated once it is open; anything but a regular file with
  // one link in its place (a symbolic or hard link, a FIFO, a device) is neither followed,
  // opened nor changed. When there is no log file the tee works without it, silently. The new
  // tee becomes the one that Log() answers while it is the newest live tee.
  // The console and the file are unit-buffered: what the tee wrote is in their descriptors when
  // it returns. Each write goes to the file and the capture first, then to the console, so a
  // console that blocks holds nothing back from the file. A line from a signal handler
  // (WriteSignalLine) reaches a console that is std::cout through standard output, and no other
  // console.
  LogStream(std::ostream& console, const char* logPath);
  ~LogStream();
  LogStream(const LogStream&) = delete;
  LogStream& operator=(const LogStream&) = delete;

  std::ostream& Console() { return console_; }
  bool HasLogFile() const { return fileBuffer_ != nullptr; }
  // Everything written to the tee so far, without colours.
  std::string GetCapturedText() const { return capture_.str(); }

  LogStream& operator<<(const char* text);
  LogStream& operator<<(const std::string& text);
  template <std::unsigned_integral T>
  LogStream& operator<<(T number) {
    return *this << std::to_string(number);
  }
  // A manipulator on the console, the file and the capture in turn: std::endl writes the
  // line end and flushes each of them; a colour reaches the console only.
  LogStream& operator<<(Manipulator manipulator);
  LogStream& operator<<(const ColoredText& text);
  LogStream& operator<<(const DeviceText& text);

  // For a signal handler: writes `line` (ending with its line end; text that stays valid, such
  // as a string literal) on the log file and the console of the tee in use, each on a line of its
  // own: where that descriptor's text ends in the middle of a line, a line end comes first. The
  // log file gets it at once unless the file part of a write is in progress, the console at once
  // unless a write whose console part has not ended is in progress. A line held back is written
  // by that write as its part ends, also by an exception: a write begun before the signal comes
  // before the line on both, and a console that blocks or went away never keeps the line from
  // the log file. Lines held back together come out in the order they came (up to 16 a part; more
  // are given up). The line is not part of the capture. `consoleOut` (none when null) is called
  // once, as soon as the console part is done: the line written there or given up (no console
  // descriptor, a failed write), in this call or by the write it waited for. Async-signal-safe:
  // lock-free atomics and write(2) alone.
  using LineOut = void (*)() noexcept;
  static void WriteSignalLine(const char* line, LineOut consoleOut) noexcept;
  // For a signal handler that ends the process once it returns: writes the lines that still wait
  // for a write in progress, then `text` (lines, each with its line end), on the log file and the
  // console of the tee in use, without waiting for any write in progress. The console gets them
  // only as far as it takes them without blocking, so a console that takes no text does not keep
  // the process from ending. Async-signal-safe: lock-free atomics, poll(2) and write(2) alone.
  static void WriteLastLines(const char* text) noexcept;

 private:
  // Where a write leaves the text: at the start of a line, in the middle of one, or where it was
  // (a write without text, such as a colour).
  enum class Ending { LineStart, MidLine, Unchanged };
  static Ending EndingOf(std::string_view text);

  // The parts of a write that hold a signal's line back from a descriptor while they last: the
  // file's (with the capture), and the console's, which lasts from the start of the write to the
  // end of its console part. PartInProgress counts one for its scope.
  enum class Part { File, Console };
  class PartInProgress;
  // Writes the line (none when null; its first `length` bytes, all of it when 0) on that descriptor
  // of the tee in use, then calls `out` (none when null). Async-signal-safe.
  static void WriteLinePart(Part part, const char* line, LineOut out, std::size_t length = 0) noexcept;
  // Writes the lines held back for that part, unless another call is writing them, which then
  // writes this one's too. Async-signal-safe.
  static void WriteHeldLines(Part part) noexcept;

  std::ostream& ConsoleToWrite();
  template <typename Item>
  LogStream& Write(const Item& item, Ending ending);

  // What WriteSignalLine reads of one descriptor: its number (-1: none) and whether the text
  // written on it so far ends with a line end.
  struct Output {
    std::atomic<int> descriptor{-1};
    std::atomic<bool> atLineStart{true};
  };
  Output& OutputOf(Part part) { return part == Part::File ? fileOutput_ : consoleOutput_; }

  std::ostream& console_;
  std::unique_ptr<std::streambuf> fileBuffer_;
  std::ostream file_;
  std::stringstream capture_;
  Output fileOutput_;
  Output consoleOutput_;
};

// The tee in use: the newest live LogStream, or a console-only tee when there is none.
LogStream& Log();

// Writes the text, without a line end, on the tee.
LogStream& Print(LogStream& tee, const char* text);
// Writes a coloured line prefix on the tee.
LogStream& PrintPrefix(LogStream& tee, const ColoredText& prefix);

}  // namespace Hcl
