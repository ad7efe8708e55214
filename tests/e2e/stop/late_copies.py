#!/usr/bin/env python3
"""Copies of one stop that the tool handles more than half a second after the first.

    late_copies.py TOOL PRELOAD LIBRARY CASE

Runs the tool's drive tests on the library (a WORM cartridge set aside from the drive slot, a data
tape mounted from storage). The library stops the tool (SIGSTOP) at its first write to the tape.
CASE is one of:

  ctrl-c-then-shell-hangup  The tool is a job of an interactive bash in a pseudo-terminal. bash
                            reports it stopped at the first write and takes the terminal; `fg`
                            lets it go on, and one Ctrl-C stops the run. The library stops the tool
                            again at the first move of the put-back; once bash holds the job
                            stopped and a second has passed since the stop line, the terminal
                            closes: bash sends the job SIGHUP and SIGCONT, then SIGTERM and
                            SIGCONT, and ends. That SIGTERM is the hangup's: the put-back goes on,
                            stopped by SIGINT (status 130).
  ctrl-c-then-shell-hangup-timeout
                            The same with the job `timeout 600 TOOL`. `timeout`, bash's own child,
                            stops on a Ctrl-Z typed at each pause, so that bash holds the job
                            stopped; it relays the Ctrl-C, and each of bash's signals, to the tool
                            and its process group, so the tool gets the hangup's SIGHUP and SIGTERM
                            from two processes, in an order the scheduler picks. Each copy is that
                            same act: stopped by SIGINT (status 130).
  ctrl-c-relayed-late
                            The tool under `timeout 600` in a terminal of its own, as relayed_stop.py
                            runs it: a Ctrl-C at the first write while this script holds `timeout`
                            (SIGSTOP), which it lets go LATE seconds after the library held the tool
                            at the first move of the put-back. `timeout` then relays the Ctrl-C
                            (SIGINT from the tool's parent) and lets the tool go on (SIGCONT): the
                            tool handles that copy more than half a second after its stop line, as
                            on a busy machine where `timeout`, or the tool after the relay, gets no
                            CPU for a while. It is that same Ctrl-C: stopped by SIGINT (status 130).
  term-twice-console-blocked
                            Standard output is a pipe with less room than the stop line. SIGTERM
                            at the first write: the tool blocks writing its stop line on the
                            console. A second SIGTERM from this script 0.1 s later waits behind
                            that write; the pipe is drained a second after. The second is that
                            stop again: status 143.
  hup-then-term-console-blocked
                            The same with SIGHUP first: status 129, stopped by SIGHUP.

Each ends as a stopped run does: the stopped run's last line names the first signal, the stop's
line is there once, nothing on standard error, and the library is as before the run; in the
console cases the console shows the log file's text.

The shell case keeps the job from bash as mixed_signals.py does: the library holds the tool again
at the last move of the put-back, and this script, the subreaper, waits for the job and lets the
tool go on once bash has ended. (bash sends SIGTERM only to a job it still holds stopped: when the
tool, let go by the hangup's SIGCONT, tells bash it goes on before bash gets there, which a busy
machine rarely makes happen, the job gets SIGHUP alone.)
"""
import fcntl
import os
import signal
import sys
import tempfile
import time

import signal_twice
from console_blocked import blocked_on_a_pipe, fill, read_available, shown_text
from mixed_signals import SUSPEND, check_shell_run, shell_run_at_first_write
from relayed_stop import INTERRUPT, one_stop, pending
from signal_twice import PAUSE_AT_WRITE, Run, check_stopped_run, stopping, wait_for

# Past the half second after the stop line: a SIGINT or SIGTERM then that nothing else explains is
# a second signal.
LATE = 1.0
# The pipe of standard output in the console cases: one page, less room than the stop line once
# full.
PIPE_SIZE = 4096


def hold_stopped(run, prefix, what):
    """Waits until bash holds the job stopped, the library holding the tool. Under a prefix
    (`timeout`), bash's child is the prefix, which a Ctrl-Z stops."""
    if prefix:
        run.type(SUSPEND)
    run.wait_holding_stopped(what)


def ctrl_c_then_shell_hangup(tool, preload, path, prefix):
    with shell_run_at_first_write(tool, preload, path, prefix) as run:
        hold_stopped(run, prefix, "bash holding the job stopped")
        run.type(b"fg\n")
        wait_for("bash giving the job the terminal", lambda: os.tcgetpgrp(run.terminal) == run.job)
        run.type(INTERRUPT)
        wait_for("the stop line in the log file", lambda: stopping("SIGINT") in run.log())
        stopped = time.monotonic()
        run.wait_paused("the library pausing the tool at the first move of the put-back")
        hold_stopped(run, prefix, "bash holding the job stopped again")
        time.sleep(max(0, stopped + LATE - time.monotonic()))
        after, log, errors = run.finish()
    return check_shell_run(run, after, log, errors, "SIGINT"), log


def read_to_end(fd):
    data = b""
    while chunk := os.read(fd, 65536):
        data += chunk
    return data


def second_behind_blocked_console(tool, preload, path, first):
    """`first` at the first write while the console pipe is full; a SIGTERM 0.1 s later while the
    tool still blocks writing the stop line; the pipe drained LATE seconds after that."""
    with tempfile.TemporaryDirectory() as work:
        run = Run(work, tool, preload, path, [PAUSE_AT_WRITE])
        read_end, write_end = os.pipe()
        try:
            run.start(stdout=write_end)
            run.wait_paused("the library pausing the tool at its first write to the tape")
            pid = run.process.pid
            console = read_available(read_end)
            fcntl.fcntl(write_end, fcntl.F_SETPIPE_SZ, PIPE_SIZE)
            filled = fill(write_end)
            os.kill(pid, signal.Signals[first])
            os.kill(pid, signal.SIGCONT)
            wait_for("the tool blocked writing its stop line on the console",
                     lambda: stopping(first) in run.log() and blocked_on_a_pipe(pid))
            time.sleep(0.1)
            os.kill(pid, signal.SIGTERM)
            if not (pending(pid, signal.SIGTERM) and blocked_on_a_pipe(pid)):
                sys.exit("the second SIGTERM did not wait behind the blocked console write")
            time.sleep(LATE)
            os.close(write_end)
            write_end = None
            console += read_to_end(read_end)
            after, log, errors = run.finish()
        finally:
            run.stop()
            for fd in (read_end, write_end):
                if fd is not None:
                    os.close(fd)
    problems = []
    check_stopped_run(problems, run, after, log, errors, first)
    shown = shown_text(console, filled)
    if shown != log:
        problems.append("the console is not the log file's text:\n" + shown)
    return problems, log


CASES = {
    "ctrl-c-then-shell-hangup": lambda *paths: ctrl_c_then_shell_hangup(*paths, []),
    "ctrl-c-then-shell-hangup-timeout": lambda *paths: ctrl_c_then_shell_hangup(*paths, ["timeout", "600"]),
    "ctrl-c-relayed-late": lambda *paths: one_stop(*paths, ["600"], lambda run: run.type(INTERRUPT), "SIGINT", LATE),
    "term-twice-console-blocked": lambda *paths: second_behind_blocked_console(*paths, "SIGTERM"),
    "hup-then-term-console-blocked": lambda *paths: second_behind_blocked_console(*paths, "SIGHUP"),
}


if __name__ == "__main__":
    signal_twice.run_case(CASES)
