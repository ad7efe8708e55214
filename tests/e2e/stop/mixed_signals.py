#!/usr/bin/env python3
"""Stop signals of different kinds: together, from a shell whose terminal goes away, or later.

    mixed_signals.py TOOL PRELOAD LIBRARY CASE

Runs the tool's drive tests on the library (a WORM cartridge set aside from the drive slot, a data
tape mounted from storage) in a pseudo-terminal that this script makes. The library stops the tool
(SIGSTOP) at its first write to the tape, and again at the moves that put the tapes back. CASE is
one of:

  shell-hangup          The tool is a job of an interactive bash. While the library holds it,
                        Ctrl-Z is typed; once bash holds the job stopped, the terminal closes: bash
                        sends the job SIGHUP and SIGCONT, then SIGTERM and SIGCONT, and ends. (bash
                        sends SIGTERM only to a job it still holds stopped: when the tool, let go by
                        its SIGCONT, tells bash it goes on before bash gets there, which a busy
                        machine rarely makes happen, the job gets SIGHUP alone.)
  shell-hangup-timeout  The same with the job `timeout 600 TOOL`, which relays what it gets.
  term-and-hup          This script sends SIGTERM and SIGHUP back to back while the library holds
                        the tool, and lets it go.

Each is one stop: the stopped run's last line names a signal, the status is 128 + its number, that
signal's stop line is there once, nothing on standard error, and the library is as before the run.

  ctrl-c-then-hangup    The tool alone in the terminal, the session leader: a Ctrl-C at the first
                        write, and the terminal closes more than half a second later, while the
                        library holds the tool at the first move of the put-back (the kernel sends
                        the tool SIGHUP and SIGCONT). The put-back goes on: stopped by SIGINT.
  term-then-int         SIGTERM at the first write, then SIGINT from `kill` more than half a second
                        later, while the library holds the tool at the first move of the put-back:
                        the tool ends at once by SIGINT, with the tapes left away and no stopped
                        run's last line.

The job's status in the shell cases: bash, its parent, ends with the terminal, so this script
makes itself the subreaper of what it starts (PR_SET_CHILD_SUBREAPER); the job comes to it once bash
has ended, and it waits for the job. The library holds the tool at both moves of the put-back; the
SIGCONTs sent with the stop (by bash, and by `timeout` as it relays) come together, long before the
tool gets past both, so the job is still there when bash ends and bash cannot take its status. This
script lets the tool go on once bash has ended.
"""
import contextlib
import ctypes
import os
import shlex
import signal
import subprocess
import sys
import tempfile
import time

import signal_twice
from relayed_stop import INTERRUPT, PAUSE_AT_PUT_BACK, TerminalRun, let_go, pending
from signal_twice import (LATER, LIMIT, PAUSE_AT_WRITE, check_ended_at_once, check_stopped_run, child_of,
                          process_state, wait_for)

# The last move of the put-back: the WORM cartridge back into the drive.
PAUSE_AT_LAST_MOVE = dict(PAUSE_AT_PUT_BACK, nth=4)
SUSPEND = b"\x1a"
PROMPT = "shell-ready$ "
PR_SET_CHILD_SUBREAPER = 36


class ShellRun(TerminalRun):
    """The tool as a job of an interactive bash in the terminal; its status reaches this script,
    the subreaper, once bash has ended."""

    def start_in_shell(self, prefix):
        libc = ctypes.CDLL(None, use_errno=True)
        if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
            sys.exit("no subreaper: " + os.strerror(ctypes.get_errno()))
        # No history file: bash saves its history on a hangup.
        env = dict(self.env, PS1=PROMPT, HISTFILE="")
        self.open_terminal(["bash", "--norc", "--noprofile", "-i"], env, stderr=False)
        self.shell_code = None
        wait_for("the shell's prompt", lambda: PROMPT.encode() in self.output)
        command = list(prefix) + self.tool_command()
        self.type((shlex.join(command) + " 2>" + shlex.quote(self.stderr_path) + "\n").encode())
        self.job = wait_for("the shell starting the job", lambda: child_of(self.leader))
        self.tool_pid = wait_for("the tool started", lambda: child_of(self.job)) if prefix else self.job

    def exited(self):
        """Whether bash has ended."""
        if self.shell_code is None:
            pid, code = os.waitpid(self.leader, os.WNOHANG)
            if pid:
                self.shell_code = code
        return self.shell_code is not None

    def job_ended(self):
        """Whether the job has ended; lets the tool (or `timeout`) go wherever the library or a
        stop holds it."""
        try:
            pid, code = os.waitpid(self.job, os.WNOHANG)
        except ChildProcessError:
            # bash took its status before it ended.
            return True
        if pid:
            self.code = os.waitstatus_to_exitcode(code)
            return True
        for pid in {self.tool_pid, self.job}:
            if process_state(pid) == "T":
                let_go(pid)
        return False

    def wait_holding_stopped(self, what):
        """Waits until bash holds the job stopped: it takes the terminal back then."""
        wait_for(what, lambda: os.tcgetpgrp(self.terminal) == self.leader)

    def finish(self):
        self.hang_up()
        wait_for("bash ending with its terminal", self.exited)
        wait_for("the end of the job", self.job_ended)
        with open(self.stderr_path, encoding="utf-8", errors="replace") as f:
            errors = f.read()
        return self.status(), self.log(), errors


@contextlib.contextmanager
def shell_run_at_first_write(tool, preload, path, prefix):
    """A ShellRun of the tool under `prefix` (a command such as `timeout 600`, or none) that the
    library holds at its first write to the tape, and again at both moves of the put-back; it is
    stopped when the block ends."""
    with tempfile.TemporaryDirectory() as work:
        run = ShellRun(work, tool, preload, path, [PAUSE_AT_WRITE, PAUSE_AT_PUT_BACK, PAUSE_AT_LAST_MOVE])
        try:
            run.start_in_shell(prefix)
            run.wait_paused("the library pausing the tool at its first write to the tape")
            yield run
        finally:
            run.stop()


def shell_hangup(tool, preload, path, prefix):
    with shell_run_at_first_write(tool, preload, path, prefix) as run:
        # bash may have seen the tool stop already; `timeout` stops on the Ctrl-Z. bash takes the
        # terminal back once it holds the job stopped. (Its "Stopped" line is no sign: a Ctrl-Z
        # flushes what the terminal holds unread.)
        run.type(SUSPEND)
        run.wait_holding_stopped("bash holding the job stopped")
        after, log, errors = run.finish()
    return check_shell_run(run, after, log, errors), log


def check_shell_run(run, after, log, errors, name=None):
    """The problems of a shell run: its job ended as a stopped run does (check_stopped_run), and
    its status reached this script."""
    problems = []
    if run.code is None:
        problems.append("bash took the job's status")
    check_stopped_run(problems, run, after, log, errors, name)
    return problems


def term_and_hup(tool, preload, path):
    with tempfile.TemporaryDirectory() as work:
        run = TerminalRun(work, tool, preload, path, [PAUSE_AT_WRITE])
        try:
            run.start_in_terminal()
            run.wait_paused("the library pausing the tool at its first write to the tape")
            os.kill(run.tool_pid, signal.SIGTERM)
            os.kill(run.tool_pid, signal.SIGHUP)
            os.kill(run.tool_pid, signal.SIGCONT)
            after, log, errors = run.finish()
        finally:
            run.stop()
    problems = []
    check_stopped_run(problems, run, after, log, errors)
    return problems, log


def stop_then_later(run, first, later):
    """`first` stops the run at the first write; `later` comes while the library holds the tool
    at the first move of the put-back, more than LATER seconds after the tool took `first`."""
    run.start_in_terminal()
    run.wait_paused("the library pausing the tool at its first write to the tape")
    first(run)
    run.wait_paused("the library pausing the tool at the first move of the put-back")
    # The tool wrote the stop line when it took the first signal: no later than now.
    if signal_twice.stopped_by(run.log()) is None:
        sys.exit("the log file does not hold the stop signal's line at the put-back:\n" + run.log())
    time.sleep(LATER)
    later(run)


def ctrl_c(run):
    run.type(INTERRUPT)
    wait_for("the Ctrl-C reaching the tool", lambda: pending(run.tool_pid, signal.SIGINT))
    let_go(run.tool_pid)


def ctrl_c_then_hangup(tool, preload, path):
    with tempfile.TemporaryDirectory() as work:
        run = TerminalRun(work, tool, preload, path, [PAUSE_AT_WRITE, PAUSE_AT_PUT_BACK])
        try:
            stop_then_later(run, ctrl_c, TerminalRun.hang_up)
            after, log, errors = run.finish()
        finally:
            run.stop()
    problems = []
    check_stopped_run(problems, run, after, log, errors, "SIGINT")
    return problems, log


def term_then_int(tool, preload, path):
    def sigterm(run):
        os.kill(run.tool_pid, signal.SIGTERM)
        let_go(run.tool_pid)

    def sigint(run):
        subprocess.run(["kill", "-INT", str(run.tool_pid)], check=True, timeout=LIMIT)
        let_go(run.tool_pid)

    with tempfile.TemporaryDirectory() as work:
        run = TerminalRun(work, tool, preload, path, [PAUSE_AT_WRITE, PAUSE_AT_PUT_BACK])
        try:
            stop_then_later(run, sigterm, sigint)
            wait_for("the end of the run", run.exited)
            run.read_to_end()
            after, log, errors = run.finish()
        finally:
            run.stop()
    problems = []
    check_ended_at_once(problems, run, after, log, errors, "SIGTERM", "SIGINT", run.output.decode(errors="replace"))
    return problems, log


CASES = {
    "shell-hangup": lambda *paths: shell_hangup(*paths, []),
    "shell-hangup-timeout": lambda *paths: shell_hangup(*paths, ["timeout", "600"]),
    "term-and-hup": term_and_hup,
    "ctrl-c-then-hangup": ctrl_c_then_hangup,
    "term-then-int": term_then_int,
}


if __name__ == "__main__":
    signal_twice.run_case(CASES)
