#pragma once
// Starts a program for a test and collects what it printed and how it ended.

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

// Copies a file byte for byte, with its mode; writes bytes to a file.
bool CopyFile(const std::string& from, const std::string& to);
bool WriteFile(const std::string& path, const std::string& bytes);
std::string ReadFile(const std::string& path);

}  // namespace Common::Testing
