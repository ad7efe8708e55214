#include "tarnveld/rsm/mtx/hcl/log_stream.h"

#include <fcntl.h>
#include <unistd.h>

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
  if (logPath != nullptr) {
    const int fd = ::open(logPath, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
      fileBuffer_ = std::make_unique<__gnu_cxx::stdio_filebuf<char>>(fd, std::ios_base::out);
      file_.rdbuf(fileBuffer_.get());
    }
  }
  LiveTees().push_back(this);
}

LogStream::~LogStream() {
  file_.flush();
  file_.rdbuf(nullptr);
  fileBuffer_.reset();  // closes the file
  std::erase(LiveTees(), this);
}

std::ostream& LogStream::ConsoleToWrite() {
  // A console that went away (a closed pipe, a hung-up terminal) loses only what could not
  // be written: the next line is tried again, and the file and the capture keep everything.
  if (!console_) console_.clear();
  return console_;
}

LogStream& LogStream::operator<<(const char* text) {
  ConsoleToWrite() << text;
  file_ << text;
  capture_ << text;
  return *this;
}

LogStream& LogStream::operator<<(const std::string& text) {
  ConsoleToWrite() << text;
  file_ << text;
  capture_ << text;
  return *this;
}

LogStream& LogStream::operator<<(Manipulator manipulator) {
  manipulator(ConsoleToWrite());
  manipulator(file_);
  manipulator(capture_);
  return *this;
}

LogStream& LogStream::operator<<(const ColoredText& text) {
  ConsoleToWrite() << text;
  file_ << text;
  capture_ << text;
  return *this;
}

LogStream& LogStream::operator<<(const DeviceText& text) { return *this << EscapeDeviceText(text.text); }

LogStream& Log() {
  if (!LiveTees().empty()) return *LiveTees().back();
  static LogStream consoleOnly(std::cout, nullptr);
  return consoleOnly;
}

LogStream& Print(LogStream& tee, const char* text) { return tee << text; }

LogStream& PrintPrefix(LogStream& tee, const ColoredText& prefix) { return tee << prefix; }

}  // namespace Hcl
