#!/usr/bin/env python3
"""SIGTERM twice while the tests run: the same signal sent again at once, or later.

    signal_twice.py TOOL PRELOAD LIBRARY CASE

Runs the tool's drive tests on the library (a drive that gets a tape from storage). The library
stops the tool (SIGSTOP) at its first write to the tape, where the run gets its first SIGTERM.
CASE is one of:

  same-process     The library stops the tool again where it puts the tape back; this script, which
                   sent the first SIGTERM, sends it again, within 0.4 seconds of the first (a run
                   that gets there later is made again). That is the first signal: the run ends as
                   a stopped run does (status 143, the library as before the run, the stop's lines
                   once).
  timeout          The tool runs under `timeout`, whose expiry (SIGALRM to it) sends SIGTERM to the
                   tool and then to its process group while the tool writes: one stop, the library
                   as before the run, status 124.
  later            As same-process, but `kill` sends the second SIGTERM, more than half a second
                   after the first: it ends the tool at once by that signal, with no stopped run's
                   last line and the tape left in the drive.
"""
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

ARGS = ["--disable-report", "--disable-pause", "--data-size=1M", "--silent", "--disable-inventory",
        "--disable-move", "--disable-eject", "--disable-tape-attributes"]
# The tool stops itself at its first write to the tape, in its basic test, and, in the cases with
# a second signal, at the MOVE MEDIUM that puts the tape back (the first one mounted it).
PAUSE_AT_WRITE = {"on": "write", "node": "/dev/st0", "nth": 1, "signal": int(signal.SIGSTOP)}
PAUSE_AT_PUT_BACK = {"on": "scsi", "node": "/dev/sg0", "opcode": 0xA5, "nth": 2, "signal": int(signal.SIGSTOP)}
# Any stop signal the tool handles within half a second of the first is that first stop, unless
# the terminal sent both; an attempt whose two signals left this script further apart proves
# nothing.
SAME_SIGNAL_BOUND = 0.4
# Past the half second: a SIGINT or SIGTERM then is a second signal; a SIGHUP is passed over.
LATER = 0.6
ATTEMPTS = 5
# Bounded waits: generous, as the machine may be busy; they end as soon as what they wait for is
# seen.
LIMIT = 60


def wait_for(what, seen):
    deadline = time.monotonic() + LIMIT
    while True:
        result = seen()
        if result:
            return result
        if time.monotonic() > deadline:
            sys.exit("not seen within %d seconds: %s" % (LIMIT, what))
        time.sleep(0.001)


def process_state(pid):
    """The state letter of /proc/PID/stat, or None once the process is gone."""
    try:
        with open("/proc/%d/stat" % pid, encoding="ascii") as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except (FileNotFoundError, ProcessLookupError):
        return None


def child_of(parent):
    """The process id of a child of `parent`, or None while it has none."""
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry, encoding="ascii") as f:
                    if int(f.read().rsplit(")", 1)[1].split()[1]) == parent:
                        return int(entry)
            except (FileNotFoundError, ProcessLookupError):
                pass
    return None


class Run:
    """One run of the tool in a directory of its own, on a copy of the library with `faults`."""

    def __init__(self, work, tool, preload, path, faults):
        with open(path, encoding="utf-8") as f:
            description = dict(json.load(f), faults=faults)
        library = os.path.join(work, "library.json")
        with open(library, "w", encoding="utf-8") as f:
            json.dump(description, f)
        self.tool = tool
        self.work = work
        self.env = dict(os.environ, PATH=os.environ.get("PATH", "") + ":/usr/sbin:/sbin", VTL_CONFIG=library,
                        VTL_STATE=os.path.join(work, "state"), VTL_FAST_TIME="1")
        self.preload = preload
        self.log_path = os.path.join(work, "brenvik_tape_hcl.txt")
        self.before = self.status()
        self.process = None

    def status(self):
        return subprocess.run(["mtx", "-f", "/dev/sg0", "status"], env=dict(self.env, LD_PRELOAD=self.preload),
                              capture_output=True, text=True, timeout=LIMIT).stdout

    def start(self, prefix=(), stdout=subprocess.DEVNULL):
        """Starts the tool, after `prefix` (a program that runs it, without the library's preload),
        with standard output `stdout`."""
        tool = [self.tool] + ARGS
        if prefix:
            tool = list(prefix) + ["env", "LD_PRELOAD=" + self.preload] + tool
            env = self.env
        else:
            env = dict(self.env, LD_PRELOAD=self.preload)
        self.stderr = open(os.path.join(self.work, "stderr"), "w+b")
        self.process = subprocess.Popen(tool, stdin=subprocess.DEVNULL, stdout=stdout, stderr=self.stderr,
                                        cwd=self.work, env=env)

    def log(self):
        try:
            with open(self.log_path, encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def wait_paused(self, what):
        """Waits until the library stopped the tool (a child of this script)."""
        def paused():
            pid, code = os.waitpid(self.process.pid, os.WNOHANG | os.WUNTRACED)
            if pid and not os.WIFSTOPPED(code):
                self.process.returncode = (-os.WTERMSIG(code) if os.WIFSIGNALED(code) else os.WEXITSTATUS(code))
                sys.exit("the run ended (%s) before %s:\n%s" % (self.ended(), what, self.log()))
            return pid != 0

        wait_for(what, paused)

    @property
    def returncode(self):
        """The run's status as subprocess gives it: the exit status, or minus the signal that ended
        it; None while unknown."""
        return self.process.returncode

    def ended(self):
        code = self.returncode
        if code is None:
            return "an unknown status"
        return "killed by %s" % signal.Signals(-code).name if code < 0 else "exit status %d" % code

    def finish(self):
        """Waits for the tool; the library's status then, the log file and standard error."""
        self.process.wait(timeout=LIMIT)
        self.stderr.seek(0)
        errors = self.stderr.read().decode(errors="replace")
        self.stderr.close()
        return self.status(), self.log(), errors

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        if self.process and not self.stderr.closed:
            self.stderr.close()


def stopping(name):
    return "Stopping on %s after the command in progress" % name


def stopped(name):
    return "The run was stopped by %s.\n" % name


def stopped_by(log):
    """The signal the log file names as the stop's: in its last line, else in the stop's line."""
    found = (re.findall(r"The run was stopped by (SIG[A-Z]+)\.\n\Z", log)
             or re.findall(stopping("(SIG[A-Z]+)"), log))
    return found[0] if found else None


def check_stop_line(problems, log, name):
    """The log file shows the line of one stop, by `name`."""
    names = re.findall(stopping("(SIG[A-Z]+)"), log)
    if names != [name]:
        problems.append("the log file holds the stop lines of %s, not that of %s once" % (names, name))


def check_stopped_run(problems, run, after, log, errors, name=None, code=None):
    """The run ended as a stopped run does: stopped by `name` (by default the signal the log file
    names), with exit status `code` (by default 128 + that signal's number), nothing on standard
    error, the library as before the run, the stop's lines once. `run.returncode` is the status as
    subprocess gives it, whether subprocess or waitpid got it."""
    if errors:
        problems.append("standard error: " + errors)
    if after != run.before:
        problems.append("mtx status before:\n" + run.before + "after:\n" + after)
    name = name or stopped_by(log)
    if name is None:
        problems.append("%s, and the log file names no stop signal" % run.ended())
        return
    code = 128 + signal.Signals[name] if code is None else code
    if run.returncode != code:
        problems.append("%s, not exit status %d" % (run.ended(), code))
    check_stop_line(problems, log, name)
    if not log.endswith(stopped(name)):
        problems.append("the log file does not end with: " + stopped(name))


def check_ended_at_once(problems, run, after, log, errors, first, second):
    """The run stopped by `first` ended at once by the second signal `second`: killed by it with
    nothing on standard error, the tapes left away, the first's stop line once and no stopped
    run's last line."""
    if run.returncode != -signal.Signals[second]:
        problems.append("%s, not killed by %s" % (run.ended(), second))
    if errors:
        problems.append("standard error: " + errors)
    if after == run.before:
        problems.append("the tapes went back:\n" + after)
    check_stop_line(problems, log, first)
    if "The run was stopped by" in log:
        problems.append("the log file holds the stopped run's last line")


def signal_twice(run, later):
    """The first SIGTERM at the first write, the second where the tool puts the tape back: from
    `kill` once LATER seconds passed since the first; else from this script, but none when that
    is more than SAME_SIGNAL_BOUND after the first. Returns the seconds from the first to the
    second."""
    run.start()
    run.wait_paused("the library pausing the tool at its first write to the tape")
    first = time.monotonic()
    os.kill(run.process.pid, signal.SIGTERM)
    os.kill(run.process.pid, signal.SIGCONT)
    run.wait_paused("the library pausing the tool where it puts the tape back")
    if stopping("SIGTERM") not in run.log():
        sys.exit("the log file does not hold the stop signal's line at the putting back:\n" + run.log())
    gap = time.monotonic() - first
    if later:
        time.sleep(max(0, first + LATER - time.monotonic()))
        subprocess.run(["kill", "-TERM", str(run.process.pid)], check=True, timeout=LIMIT)
    elif gap <= SAME_SIGNAL_BOUND:
        os.kill(run.process.pid, signal.SIGTERM)
    os.kill(run.process.pid, signal.SIGCONT)
    return gap


def same_process(tool, preload, path):
    for attempt in range(1, ATTEMPTS + 1):
        with tempfile.TemporaryDirectory() as work:
            run = Run(work, tool, preload, path, [PAUSE_AT_WRITE, PAUSE_AT_PUT_BACK])
            try:
                gap = signal_twice(run, False)
                after, log, errors = run.finish()
            finally:
                run.stop()
        if gap > SAME_SIGNAL_BOUND:
            print("attempt %d: the tape was going back %.3f s after the first SIGTERM; none sent again"
                  % (attempt, gap))
            continue
        problems = []
        check_stopped_run(problems, run, after, log, errors, "SIGTERM")
        return problems, log
    return ["no attempt of %d sent SIGTERM again within %.1f s" % (ATTEMPTS, SAME_SIGNAL_BOUND)], ""


def later(tool, preload, path):
    with tempfile.TemporaryDirectory() as work:
        run = Run(work, tool, preload, path, [PAUSE_AT_WRITE, PAUSE_AT_PUT_BACK])
        try:
            signal_twice(run, True)
            after, log, errors = run.finish()
        finally:
            run.stop()
    problems = []
    check_ended_at_once(problems, run, after, log, errors, "SIGTERM", "SIGTERM")
    return problems, log


def under_timeout(tool, preload, path):
    with tempfile.TemporaryDirectory() as work:
        run = Run(work, tool, preload, path, [PAUSE_AT_WRITE])
        try:
            run.start(["timeout", "600"])

            def started():
                if run.process.poll() is not None:
                    sys.exit("timeout ended (status %d) before it started the tool" % run.process.returncode)
                return child_of(run.process.pid)

            pid = wait_for("the tool started by timeout", started)

            def paused():
                state = process_state(pid)
                if state is None or run.process.poll() is not None:
                    sys.exit("the run ended before the library paused it:\n" + run.log())
                return state == "T"

            wait_for("the library pausing the tool at its first write to the tape", paused)
            # The tool writes on, with most of its data to go, when timeout's time is up.
            os.kill(pid, signal.SIGCONT)
            os.kill(run.process.pid, signal.SIGALRM)
            after, log, errors = run.finish()
        finally:
            run.stop()
    problems = []
    check_stopped_run(problems, run, after, log, errors, "SIGTERM", 124)
    return problems, log


CASES = {"same-process": same_process, "timeout": under_timeout, "later": later}


def run_case(cases):
    """Runs the case the command line names (TOOL PRELOAD LIBRARY CASE) and reports its problems."""
    tool, preload, path = (os.path.abspath(arg) for arg in sys.argv[1:4])
    problems, log = cases[sys.argv[4]](tool, preload, path)
    if problems:
        sys.exit("\n".join(problems) + "\n-- the log file:\n" + log)
    print(log, end="")


if __name__ == "__main__":
    run_case(CASES)
