#!/usr/bin/env python3
"""A file-size limit that the log file reaches while a tape is out of its slot ends nothing.

    file_size_limit.py TOOL PRELOAD LIBRARY

Runs the tool's drive tests on the library (a drive that gets a tape from storage) twice, with
standard output a pipe that this script reads. The library stops the tool (SIGSTOP) at the move
that mounts the tape and at the move that puts it back, where the script notes the size of the log
file. The first run has no limit; the second runs under a soft RLIMIT_FSIZE (as `ulimit -f` sets
it; the hard limit unchanged) halfway between the two sizes of the first run, so the log file
reaches it while the tape is in the drive. The limited run must end as the first one did: the
same exit status, nothing on standard error, the library as before the run, and on the console the
whole run with its summary. The log file holds the head of the console text up to the limit,
which it reached between the mount and the put-back.
"""
import os
import re
import resource
import signal
import subprocess
import sys
import tempfile
import threading

from signal_twice import ARGS, LIMIT, Run, wait_for

# The MOVE MEDIUMs of the run: the tape mounted from storage, then put back.
PAUSES = [{"on": "scsi", "node": "/dev/sg0", "opcode": 0xA5, "nth": nth, "signal": int(signal.SIGSTOP)}
          for nth in (1, 2)]
COLOURS = re.compile(r"\033\[[0-9;]*m")
# The speeds a run measures differ from run to run.
SPEED = re.compile(r"speed: [0-9.]+[A-Za-z]*/sec")


class ConsoleRun(Run):
    """A run whose console is a pipe that a thread of this script reads to its end."""

    def start(self, file_size_limit=None):
        env = dict(self.env, LD_PRELOAD=self.preload)

        def limit_file_size():
            hard = resource.getrlimit(resource.RLIMIT_FSIZE)[1]
            resource.setrlimit(resource.RLIMIT_FSIZE, (file_size_limit, hard))

        self.stderr = open(os.path.join(self.work, "stderr"), "w+b")
        self.process = subprocess.Popen([self.tool] + ARGS, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=self.stderr, cwd=self.work, env=env,
                                        preexec_fn=limit_file_size if file_size_limit else None)
        self.console = []
        self.reader = threading.Thread(target=lambda: self.console.append(self.process.stdout.read()))
        self.reader.start()

    def log_size_at_pause(self):
        """The log file's size once the library stopped the tool, which then goes on; None when the
        run ended instead."""
        def seen():
            pid, code = os.waitpid(self.process.pid, os.WNOHANG | os.WUNTRACED)
            if pid and not os.WIFSTOPPED(code):
                self.process.returncode = -os.WTERMSIG(code) if os.WIFSIGNALED(code) else os.WEXITSTATUS(code)
                return "ended"
            return "paused" if pid else None

        if wait_for("the library pausing the tool at a move", seen) == "ended":
            return None
        size = os.path.getsize(self.log_path)
        os.kill(self.process.pid, signal.SIGCONT)
        return size

    def finish(self):
        """Waits for the tool; the library's status then, the log file, standard error and the
        console without its colours."""
        after, log, errors = Run.finish(self)
        self.reader.join(LIMIT)
        return after, log, errors, COLOURS.sub("", b"".join(self.console).decode(errors="replace"))

    def stop(self):
        Run.stop(self)
        if self.process:
            self.reader.join(LIMIT)
            self.process.stdout.close()


def run_tool(tool, preload, path, file_size_limit=None):
    """One run: the log file's sizes at the mount and at the put-back (None where the run did not
    get there), and what ConsoleRun.finish gives, with the run itself."""
    with tempfile.TemporaryDirectory() as work:
        run = ConsoleRun(work, tool, preload, path, PAUSES)
        try:
            run.start(file_size_limit)
            sizes = [run.log_size_at_pause()]
            sizes.append(run.log_size_at_pause() if sizes[0] is not None else None)
            return sizes, run.finish(), run
        finally:
            run.stop()


def main():
    tool, preload, path = (os.path.abspath(arg) for arg in sys.argv[1:4])
    sizes, (after, log, errors, console), run = run_tool(tool, preload, path)
    if None in sizes or after != run.before or errors or run.returncode != 0 or "\nSummary:\n" not in log:
        sys.exit("the run without a limit did not end as a clean run does (%s, log sizes %s):\n%s%s"
                 % (run.ended(), sizes, errors, log))
    mounted, putting_back = sizes
    limit = (mounted + putting_back) // 2
    if not mounted < limit < putting_back:
        sys.exit("the log file grows by %d bytes only while the tape is away" % (putting_back - mounted))
    print("log file: %d bytes at the mount, %d at the put-back, %d in all; the limit: %d bytes"
          % (mounted, putting_back, len(log), limit))
    whole_run = SPEED.sub("speed: *", log)

    sizes, (after, log, errors, console), limited = run_tool(tool, preload, path, limit)
    problems = []
    if limited.returncode != run.returncode:
        problems.append("%s, not %s as without the limit" % (limited.ended(), run.ended()))
    if errors:
        problems.append("standard error: " + errors)
    if after != limited.before:
        problems.append("mtx status before:\n" + limited.before + "after:\n" + after)
    if sizes != [mounted, limit]:
        problems.append("the log file held %s bytes at the mount and the put-back, not %s"
                        % (sizes, [mounted, limit]))
    if len(log) != limit or not console.startswith(log):
        problems.append("the log file (%d bytes) is not the console's first %d bytes" % (len(log), limit))
    if "\nSummary:\n" not in console or SPEED.sub("speed: *", console) != whole_run:
        problems.append("the console does not hold the whole run as the run without the limit logged it")
    if problems:
        sys.exit("\n".join(problems) + "\n-- the console:\n" + console + "-- the log file:\n" + log)
    print(console, end="")


if __name__ == "__main__":
    main()
