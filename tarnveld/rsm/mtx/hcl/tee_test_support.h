#pragma once
// Helpers of the tool's unit tests: a tee over an in-memory console and a scratch log
// file, fresh process-wide results, and standard input fed from a pipe.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio_ext.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <sstream>
#include <string>
#include <utility>

#include "core/testing/run_program.h"
#include "core/testing/temp_dir.h"
#include "tarnveld/rsm/mtx/hcl/device_run.h"
#include "tarnveld/rsm/mtx/hcl/log_stream.h"
#include "tarnveld/rsm/mtx/hcl/options.h"
#include "tarnveld/rsm/mtx/hcl/section.h"
#include "tools/vtl/vtl.h"

namespace Hcl::Testing {

// The console text without its colour sequences.
inline std::string StripColours(const std::string& text) {
  static const std::regex kEscape("\033\\[[0-9;]*m");
  return std::regex_replace(text, kEscape, "");
}

// A tee whose console is a string and whose log file lies in a scratch folder; the
// results of earlier tests are cleared.
class TeeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = Common::Testing::TempDir("hcl_tee");
    ASSERT_FALSE(dir_.Path().empty());
    logPath_ = dir_.Path() + "/brenvik_tape_hcl.txt";
    tee_ = std::make_unique<LogStream>(console_, logPath_.c_str());
    Results.clear();
    HasErrors = false;
    CurrentSection = nullptr;
    LastError = Common::SuccessError();
  }
  void TearDown() override { tee_.reset(); }

  std::string Console() const { return console_.str(); }
  std::string Captured() const { return tee_->GetCapturedText(); }
  std::string LogFile() const { return Common::Testing::ReadFile(logPath_); }

  // One whole run of the device tests the options choose, on the virtual library's command log
  // and the results cleared first: its exit status, and the text it wrote.
  std::pair<int, std::string> RunAllDeviceTests(const Options& options) {
    vtl::ClearCommandLog();
    Results.clear();
    const std::size_t start = Captured().size();
    const int status = RunReportingErrors([&] { return RunDeviceTests(options); });
    return {status, Captured().substr(start)};
  }

  // The log file equals the capture, neither holds an escape byte, and the console is
  // the same text with colours. A line end first brings the file up to date.
  void ExpectSameTextEverywhere() const {
    *tee_ << std::endl;
    const std::string captured = Captured();
    EXPECT_EQ(LogFile(), captured);
    EXPECT_EQ(captured.find('\033'), std::string::npos);
    EXPECT_EQ(StripColours(Console()), captured);
  }

  std::ostringstream console_;
  Common::Testing::TempDir dir_;  // outlives the tee, which holds the log file open
  std::string logPath_;
  std::unique_ptr<LogStream> tee_;
};

// Replaces standard input with the read end of a pipe holding the bytes (then end of
// input); the original input comes back when the feeder goes.
class StdinFeeder {
 public:
  StdinFeeder() : saved_(dup(STDIN_FILENO)) {}
  ~StdinFeeder() {
    __fpurge(stdin);
    clearerr(stdin);
    if (saved_ >= 0) {
      dup2(saved_, STDIN_FILENO);
      ::close(saved_);
    }
  }
  StdinFeeder(const StdinFeeder&) = delete;
  StdinFeeder& operator=(const StdinFeeder&) = delete;

  void Feed(const std::string& bytes) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_LT(bytes.size(), 4096u);  // fits the pipe without a reader
    ASSERT_EQ(write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fds[1]);
    dup2(fds[0], STDIN_FILENO);
    ::close(fds[0]);
    __fpurge(stdin);
    clearerr(stdin);
  }

 private:
  int saved_;
};

}  // namespace Hcl::Testing
