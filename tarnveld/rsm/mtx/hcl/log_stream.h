#pragma once
// The log tee: everything the tool shows goes to the console, to the log file and to an
// in-memory capture that becomes the report. Colours reach the console only.
#include <atomic>
#include <concepts>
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
  // it returns, so a line from a signal handler (WriteSignalLine) comes after it. That line
  // reaches a console that is std::cout through standard output, and no other console.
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
  // as a string literal) on the log file and the console of the tee in use, on a line of its
  // own: where the tee's text ends in the middle of a line, a line end comes first. The log file
  // is written first, so a console that blocks or went away does not keep the line from it.
  // When the signal came during a write of a tee, the line follows that write. The line is not
  // part of the capture. Async-signal-safe: lock-free atomics and write(2) alone.
  static void WriteSignalLine(const char* line) noexcept;

 private:
  // Where a write leaves the text: at the start of a line, in the middle of one, or where it was
  // (a write without text, such as a colour).
  enum class Ending { LineStart, MidLine, Unchanged };
  static Ending EndingOf(std::string_view text);

  std::ostream& ConsoleToWrite();
  template <typename Item>
  LogStream& Write(const Item& item, Ending ending);

  std::ostream& console_;
  std::unique_ptr<std::streambuf> fileBuffer_;
  std::ostream file_;
  std::stringstream capture_;
  // What WriteSignalLine reads: the descriptors of the console and the log file (-1: none) and
  // whether the text written so far ends with a line end.
  std::atomic<int> consoleDescriptor_{-1};
  std::atomic<int> fileDescriptor_{-1};
  std::atomic<bool> atLineStart_{true};
};

// The tee in use: the newest live LogStream, or a console-only tee when there is none.
LogStream& Log();

// Writes the text, without a line end, on the tee.
LogStream& Print(LogStream& tee, const char* text);
// Writes a coloured line prefix on the tee.
LogStream& PrintPrefix(LogStream& tee, const ColoredText& prefix);

}  // namespace Hcl
