/*
 * Runs a test's child program with fork and exec and collects its standard output through a pipe,
 * while its standard error goes to /dev/null; the parent then reaps the child and records its exit
 * status or the signal that ended it. DefaultSignals resets chosen signals for a child, and the
 * file helpers read, write or copy whole files, CopyFile keeping the permission bits.
 */
#include "core/testing/run_program.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace Common::Testing {

ProgramResult RunProgram(const std::vector<std::string>& argv, const std::string& directory,
                         const std::vector<std::string>& environment) {
  ProgramResult result;
  int fds[2];
  // A failed pipe returns the result untouched: status -1 and signal 0, as if the program never
  // exited normally.
  if (pipe(fds) != 0) return result;
  pid_t pid = fork();
  if (pid == 0) {
    // Both original pipe ends are closed, so the parent's read reaches end of file once every
    // writer has gone.
    dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, 2);
    for (const std::string& e : environment) {
      auto eq = e.find('=');
      // An entry without '=' removes the variable; otherwise all after the first '=' is the value,
      // so "A=b=c" sets A to "b=c".
      if (eq == std::string::npos) unsetenv(e.c_str());
      else setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
    }
    // Exit code 126 marks a failed chdir and 127 a failed exec, both seen in result.status.
    if (chdir(directory.c_str()) != 0) _exit(126);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  ::close(fds[1]);
  char buf[512];
  // Output is drained before waitpid, so a child that fills the pipe cannot block while the parent
  // waits for it.
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) result.out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

void DefaultSignals(std::initializer_list<int> signals) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : signals) {
    sigaction(signal, &action, nullptr);
    sigaddset(&set, signal);
  }
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

bool CopyFile(const std::string& from, const std::string& to) {
  std::ifstream in(from, std::ios::binary);
  if (!in) return false;
  std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  struct stat st{};
  if (stat(from.c_str(), &st) != 0 || !WriteFile(to, bytes)) return false;
  return chmod(to.c_str(), st.st_mode & 07777) == 0;
}

bool WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace Common::Testing
