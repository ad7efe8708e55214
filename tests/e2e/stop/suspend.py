#!/usr/bin/env python3
"""Ctrl-Z while the tests run, and at a question.

    suspend.py TOOL PRELOAD LIBRARY CASE

Runs the tool's drive tests on the library (a WORM cartridge set aside from the drive slot, a data
tape mounted from storage) as the foreground job of an interactive bash in a pseudo-terminal that
this script makes. In the cases while the tests run, the library holds the tool in its first write
to the tape (a fault with hold_until) until this script lets it go: the tool waits in that call
without being stopped, so a Ctrl-Z typed then reaches it as it would in any long command. CASE is
one of:

  alone        Ctrl-Z while the library holds the tool. The tool is not suspended: its state is
               never T and bash keeps the job in the foreground. The log file holds, once, the
               line that says the run cannot be suspended, and the console shows it. Let go, the
               run goes on to its end: status 0, the summary, the library as before the run.
  sudo-hangup  The job is `sudo -n -u USER env LD_PRELOAD=... VTL_...=... TOOL ...`, USER the one
               who runs this script (root in CI), so that the tool's files stay that user's.
               Debian's sudo runs the tool in a pseudo-terminal of its own (`Defaults use_pty`)
               and hands it the Ctrl-Z typed at the user's. A second after the Ctrl-Z the
               terminal closes. sudo passes the hangup on to the tool but never lets a stopped
               tool go on, so a tool that Ctrl-Z suspended would stay stopped for good, its tapes
               away from their slots. The run must
               end as a stopped run does, once (check_stopped_run: the stopped run's last line,
               the status its signal gives, the library as before the run), with the line about
               the Ctrl-Z once in the log file. Skipped (status 77), saying why, where sudo cannot
               run a command so without asking for a password (`sudo -n -u USER true` fails).
  question     Without --silent, Ctrl-Z at "All tests are configured. Perform testing?", before
               the tests: the tool is suspended as any program is (state T, bash holds the job
               stopped) and says nothing of it. `fg` and an empty answer then run the tests to
               their end: status 0, the summary, the library as before the run.

bash ends at the end of each case: `exit`, or the closed terminal. The sudo case keeps what it
starts as mixed_signals.py does: this script is the subreaper of the job, which comes to it once
bash has ended, and it waits for the job (sudo, whose status is the tool's). Whatever a case
leaves running (sudo's processes too) is killed and waited for at its end.
"""
import contextlib
import os
import pwd
import re
import signal
import subprocess
import sys
import tempfile
import termios
import threading
import time

import signal_twice
from mixed_signals import SUSPEND, ShellRun
from relayed_stop import let_go, send, status_fields
from signal_twice import ARGS, LIMIT, check_stopped_run, process_state, wait_for

SUSPEND_REFUSED = ("The run cannot be suspended while the tests run, as tapes may be away from their slots; "
                   "Ctrl-C stops it after the command in progress and puts the tapes back.")
# Past this, a Ctrl-Z that the run passed over is followed by the closed terminal.
HANGUP_AFTER = 1.0
# The questions before "Perform testing?" with these options: the devices, then inventory, moves,
# erase, tape attributes, data size and eject, each answered with its default.
QUESTIONS = 7
PERFORM = "All tests are configured. Perform testing?"
STATUS = re.compile(r"== status ([0-9]+)\r?\n")
COLOURS = re.compile(r"\033\[[0-9;]*m")
SKIP = 77


def descendants(pid):
    """The processes below `pid`, children first."""
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry, encoding="ascii") as f:
                    parents[int(entry)] = int(f.read().rsplit(")", 1)[1].split()[1])
            except (FileNotFoundError, ProcessLookupError):
                pass
    found, level = [], [pid]
    while level:
        level = [child for child, parent in parents.items() if parent in level]
        found += level
    return found


def program(pid):
    try:
        return os.readlink("/proc/%d/exe" % pid)
    except OSError:
        return None


def describe(pid):
    """A process's program, state and pending signals."""
    fields = status_fields(pid)
    return "%d %s: state %s, pending signals %s (thread) %s (process)" % (
        pid, program(pid), fields.get("State", "gone").strip(), fields.get("SigPnd", "-").strip(),
        fields.get("ShdPnd", "-").strip())


class StateWatch:
    """Looks at a process's state until stopped, noting whether it was ever T (stopped)."""

    def __init__(self, pid):
        self.pid = pid
        self.stopped = False
        self.ending = False
        self.thread = threading.Thread(target=self.watch, daemon=True)
        self.thread.start()

    def watch(self):
        while not self.ending:
            state = process_state(self.pid)
            if state in (None, "Z"):
                return
            if state == "T":
                self.stopped = True
            time.sleep(0.001)

    def end(self):
        self.ending = True
        self.thread.join()
        return self.stopped


class SuspendRun(ShellRun):
    """A job of an interactive bash, with the options `args`, held (with `hold`) at its first
    write to the tape until let go."""

    def __init__(self, work, tool, preload, path, args, hold):
        self.args = args
        self.release = os.path.join(work, "release")
        faults = [{"on": "write", "node": "/dev/st0", "nth": 1, "hold_until": self.release}] if hold else []
        super().__init__(work, tool, preload, path, faults)

    def tool_command(self):
        # The library's variables are on the command line: sudo drops the caller's environment.
        variables = ["%s=%s" % (name, self.env[name]) for name in ("VTL_CONFIG", "VTL_STATE", "VTL_FAST_TIME", "PATH")]
        return ["env", "LD_PRELOAD=" + self.preload] + variables + [self.tool] + self.args

    def start(self, prefix):
        """Starts the job; the tool is the process below bash that runs its program."""
        self.start_in_shell(prefix)
        tool = os.path.realpath(self.tool)
        self.tool_pid = wait_for("the tool started",
                                 lambda: next((p for p in descendants(self.leader) if program(p) == tool), None))
        self.started = descendants(self.leader)

    def wait_held(self):
        def held():
            if process_state(self.tool_pid) in (None, "Z"):
                sys.exit("the run ended before the library held it at its first write to the tape:\n" + self.log())
            return os.path.exists(self.release + ".held")

        wait_for("the library holding the tool at its first write to the tape", held)

    def let_go(self):
        with open(self.release, "w", encoding="ascii"):
            pass

    def console(self):
        return COLOURS.sub("", self.output.decode(errors="replace")).replace("\r", "")

    def job_in_foreground(self):
        return os.tcgetpgrp(self.terminal) == self.job

    def shell_status(self):
        """The status of the job that bash ran last, once the job has ended; bash then ends."""
        self.type(b'echo "== status $?"\n')
        status = int(wait_for("bash telling the job's status", lambda: STATUS.search(self.console()))[1])
        self.type(b"exit\n")
        wait_for("bash ending", self.exited)
        return status

    def finish_files(self):
        """The library's status after the run, the log file and standard error."""
        with open(self.stderr_path, encoding="utf-8", errors="replace") as f:
            errors = f.read()
        return self.status(), self.log(), errors

    def stop(self):
        """Kills and waits for whatever the run started that is still there, bash's and sudo's
        processes and the tool."""
        if not hasattr(self, "leader"):
            return
        for pid in [self.leader] + getattr(self, "started", []) + descendants(self.leader):
            send(pid, signal.SIGKILL)
        self.hang_up()
        while True:
            try:
                if os.waitpid(-1, 0)[0] <= 0:
                    break
            except ChildProcessError:
                break


@contextlib.contextmanager
def shell_run(tool, preload, path, prefix, args, hold):
    with tempfile.TemporaryDirectory() as work:
        run = SuspendRun(work, tool, preload, path, args, hold)
        try:
            run.start(prefix)
            yield run
        finally:
            run.stop()


def check_refused_once(problems, text, where):
    count = text.count(SUSPEND_REFUSED)
    if count != 1:
        problems.append("%s holds the line that the run cannot be suspended %d times, not once" % (where, count))


def check_whole_run(problems, run, status, after, log, errors):
    """The run went to its end: status 0, the summary, nothing on standard error, the library as
    before the run."""
    if status != 0:
        problems.append("the job's status is %d, not 0" % status)
    if "All tests are finished.\n\nSummary:\n" not in log:
        problems.append("the log file holds no summary")
    if errors:
        problems.append("standard error: " + errors)
    if after != run.before:
        problems.append("mtx status before:\n" + run.before + "after:\n" + after)


def suspend_at_write(run):
    """Ctrl-Z while the library holds the tool; waits until the tool took it: its line in the log
    file, or the tool stopped. Returns when the Ctrl-Z was typed, the state watch and the problems
    seen so far."""
    run.wait_held()
    # A typed Ctrl-Z makes a terminal send SIGTSTP and then drop the output it holds, which may
    # hold the tool's line by then: this one keeps its output (NOFLSH), so that the console shows
    # all the tool wrote.
    modes = termios.tcgetattr(run.terminal)
    modes[3] |= termios.NOFLSH
    termios.tcsetattr(run.terminal, termios.TCSANOW, modes)
    watch = StateWatch(run.tool_pid)
    run.type(SUSPEND)
    typed = time.monotonic()
    wait_for("the Ctrl-Z reaching the tool",
             lambda: SUSPEND_REFUSED in run.log() or process_state(run.tool_pid) == "T")
    problems = []
    if process_state(run.tool_pid) == "T":
        problems.append("the Ctrl-Z stopped the tool")
    return typed, watch, problems


def alone(tool, preload, path):
    with shell_run(tool, preload, path, [], ARGS, True) as run:
        _, watch, problems = suspend_at_write(run)
        if problems:
            # The rest of the run is looked at all the same.
            let_go(run.tool_pid)
        elif not run.job_in_foreground():
            problems.append("bash took the terminal back, as from a job it holds stopped")
        run.let_go()
        wait_for("the end of the run", lambda: process_state(run.tool_pid) is None)
        if watch.end():
            problems.append("the tool was stopped (state T) after the Ctrl-Z")
        status = run.shell_status()
        after, log, errors = run.finish_files()
    check_refused_once(problems, log, "the log file")
    check_refused_once(problems, run.console(), "the console")
    check_whole_run(problems, run, status, after, log, errors)
    return problems, log


# sudo as a user runs it: never asking for a password, and as the user who runs this script, so
# that the tool's files and the library's state stay that user's.
SUDO = ["sudo", "-n", "-u", pwd.getpwuid(os.getuid()).pw_name]


def sudo_can_run():
    """Why sudo cannot run a command here without a password; None when it can."""
    try:
        done = subprocess.run(SUDO + ["true"], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=LIMIT)
    except FileNotFoundError:
        return "there is no sudo"
    return None if done.returncode == 0 else "`%s true` fails: %s" % (" ".join(SUDO), done.stderr.strip())


def sudo_hangup(tool, preload, path):
    why = sudo_can_run()
    if why:
        print("skipped: sudo does not run the tool here without asking for a password; " + why)
        sys.exit(SKIP)
    with shell_run(tool, preload, path, SUDO, ARGS, True) as run:
        typed, watch, problems = suspend_at_write(run)
        if problems:
            # As a user would see it: the job stopped, then the terminal gone.
            run.wait_holding_stopped("bash holding the job stopped")
        time.sleep(max(0, typed + HANGUP_AFTER - time.monotonic()))
        run.hang_up()
        wait_for("bash ending with its terminal", run.exited)
        run.let_go()

        def ended():
            pid, code = os.waitpid(run.job, os.WNOHANG)
            if pid:
                run.code = os.waitstatus_to_exitcode(code)
            return pid != 0

        deadline = time.monotonic() + LIMIT
        while not ended():
            if time.monotonic() > deadline:
                sys.exit("the job did not end within %d s of the hangup; its processes:\n%s\n%s\n-- the log file:\n%s"
                         % (LIMIT, "\n".join(describe(pid) for pid in [run.job] + descendants(run.job)),
                            "\n".join(problems), run.log()))
            time.sleep(0.001)
        wait_for("the tool ending", lambda: process_state(run.tool_pid) in (None, "Z"))
        if watch.end():
            problems.append("the tool was stopped (state T) after the Ctrl-Z")
        after, log, errors = run.finish_files()
    check_refused_once(problems, log, "the log file")
    check_stopped_run(problems, run, after, log, errors)
    return problems, log


def question(tool, preload, path):
    args = [arg for arg in ARGS if arg != "--silent"]
    with shell_run(tool, preload, path, [], args, False) as run:
        # Typed ahead: the terminal hands the tool one line per read.
        run.type(b"\n" * QUESTIONS)
        wait_for("the question whether to perform testing", lambda: PERFORM in run.console())
        run.type(SUSPEND)
        wait_for("the Ctrl-Z reaching the tool",
                 lambda: process_state(run.tool_pid) == "T" or SUSPEND_REFUSED in run.console())
        problems = []
        if process_state(run.tool_pid) != "T":
            problems.append("the Ctrl-Z at the question did not suspend the tool")
            let_go(run.tool_pid)
        else:
            run.wait_holding_stopped("bash holding the job stopped")
            run.type(b"fg\n")
            wait_for("bash giving the job the terminal", run.job_in_foreground)
        run.type(b"\n")
        wait_for("the end of the run", lambda: process_state(run.tool_pid) is None)
        status = run.shell_status()
        after, log, errors = run.finish_files()
    if SUSPEND_REFUSED in log:
        problems.append("the log file holds the line that the run cannot be suspended")
    check_whole_run(problems, run, status, after, log, errors)
    return problems, log


CASES = {"alone": alone, "sudo-hangup": sudo_hangup, "question": question}


if __name__ == "__main__":
    signal_twice.run_case(CASES)
