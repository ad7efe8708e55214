#include "tarnveld/rsm/mtx/hcl/log_stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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
  if (logPath != nullptr) {
    const int fd = OpenLogFile(logPath);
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
