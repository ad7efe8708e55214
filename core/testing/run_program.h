#pragma once
// Starts a program for a test and collects what it printed and how it ended.

#include <initializer_list>
#include <string>
#include <vector>

namespace Common::Testing {

struct ProgramResult {
  std::string out;  // standard output
  int status = -1;  // exit status, or -1 when it did not exit normally
  int signal = 0;   // the signal that ended it, or 0
};

// Runs argv[0] (looked up through PATH when it holds no "/") in the directory with the
// environment changes: "NAME=value" sets, "NAME" alone removes.
ProgramResult RunProgram(const std::vector<std::string>& argv, const std::string& directory,
                         const std::vector<std::string>& environment = {});

// For a test's child process, before it runs the code under test: the signals the test sends
// it get their default action and are unblocked, whatever dispositions and signal mask the
// runner of the tests handed down (a blocked SIGINT would never arrive). Safe between fork
// and exec.
void DefaultSignals(std::initializer_list<int> signals);

// Copies a file byte for byte, with its mode; writes bytes to a file.
bool CopyFile(const std::string& from, const std::string& to);
bool WriteFile(const std::string& path, const std::string& bytes);
std::string ReadFile(const std::string& path);

}  // namespace Common::Testing
