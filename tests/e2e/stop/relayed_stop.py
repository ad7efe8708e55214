#!/usr/bin/env python3
"""One stop that reaches the tool more than once: relayed by `timeout`, or sent to a whole group.

    relayed_stop.py TOOL PRELOAD LIBRARY CASE

Runs the tool's drive tests on the library (a WORM cartridge set aside from the drive slot, a data
tape mounted from storage) under `timeout 600`, in a pseudo-terminal that this script makes: the
terminal of a session of its own, whose foreground process group is that of `timeout`, as a shell
would run it. The library stops the tool (SIGSTOP) at its first write to the tape, and again at the
move that starts putting the tapes back. The script lets the tool run again and stops the run
while it holds `timeout` (SIGSTOP); it lets `timeout` go once the tool took the stop and reached
the put-back, and the tool once the relayed copy waits for it. So the copies reach the tool one
by one, whatever the scheduling, and never merge while they wait. CASE is one of:

  ctrl-c             The interrupt character written to the terminal: the terminal sends SIGINT to
                     `timeout` and the tool, and `timeout` relays it to the tool.
  ctrl-c-foreground  The same under `timeout --foreground 600`.
  group-sigterm      SIGTERM to the process group of `timeout`, as a supervisor stops a job: the
                     tool gets it from this script and again from `timeout`.

Each is one stop: status 128 + the signal's number, the stop's line once, the stopped run's last
line, nothing on standard error, and the library as before the run.

  ctrl-c-twice       A Ctrl-C at the first write, then a second one where the library stops the tool
                     again, at the move that starts putting the tapes back: the tool ends at once by
                     SIGINT (and `timeout` with it), the tapes left away. The first is typed while
                     the tool is stopped, and `timeout`, which relays it, lets the tool go on: the
                     script waits until it has, as a SIGCONT of its sent later would let the tool go
                     on from the second stop. `timeout` then ignores SIGINT, so the second Ctrl-C
                     reaches the tool from the terminal alone.
"""
import os
import pty
import select
import signal
import sys
import tempfile
import threading
import time

import signal_twice
from signal_twice import (LIMIT, PAUSE_AT_WRITE, Run, check_ended_at_once, check_stopped_run, child_of,
                          process_state, wait_for)

# Data enough that the tool still writes when a stop typed on a busy machine reaches it: the
# terminal hands a typed character on from a worker of the kernel, which may come late.
ARGS = [arg if not arg.startswith("--data-size=") else "--data-size=128M" for arg in signal_twice.ARGS]

# The MOVE MEDIUMs of the run: the WORM cartridge set aside, the data tape mounted, then the first
# move of the put-back.
PAUSE_AT_PUT_BACK = {"on": "scsi", "node": "/dev/sg0", "opcode": 0xA5, "nth": 3, "signal": int(signal.SIGSTOP)}
INTERRUPT = b"\x03"
ECHOED_INTERRUPT = b"^C"


class TerminalRun(Run):
    """The tool in a pseudo-terminal of a session of its own: alone or under `timeout`."""

    def open_terminal(self, command, env=None, stderr=True):
        """Runs `command` in the run's directory as the leader of a session of its own, with the
        pseudo-terminal its controlling terminal, and its standard error to a file unless
        `stderr` is false; the terminal is read all along, so that nothing waits on a full one."""
        self.stderr_path = os.path.join(self.work, "stderr")
        pid, self.terminal = pty.fork()
        if pid == 0:
            try:
                os.chdir(self.work)
                if stderr:
                    os.dup2(os.open(self.stderr_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644), 2)
                os.execvpe(command[0], command, env or self.env)
            finally:
                os._exit(127)
        # The process whose status is the run's: the session leader here.
        self.leader = self.job = pid
        self.code = None
        self.output = b""
        self.hung_up = False
        self.reader = threading.Thread(target=self.read_terminal, daemon=True)
        self.reader.start()

    def tool_command(self):
        return ["env", "LD_PRELOAD=" + self.preload, self.tool] + ARGS

    def start_in_terminal(self, timeout=None):
        """Starts the tool under `timeout` with these options, or alone (None)."""
        if timeout is None:
            self.open_terminal(self.tool_command())
            self.tool_pid = self.job
            return
        self.open_terminal(["timeout"] + timeout + self.tool_command())

        def started():
            if self.exited():
                sys.exit("timeout ended (%s) before it started the tool" % self.ended())
            return child_of(self.job)

        self.tool_pid = wait_for("the tool started by timeout", started)

    def read_terminal(self):
        # A read holds the terminal open: the loop looks at `hung_up` between short waits.
        while not self.hung_up:
            if select.select([self.terminal], [], [], 0.01)[0]:
                try:
                    data = os.read(self.terminal, 4096)
                except OSError:
                    return
                if not data:
                    return
                self.output += data

    def read_to_end(self):
        """Waits until the reader has read all the run wrote to the terminal: it stops once every
        descriptor of the terminal's other end is closed (the run and what it started ended)."""
        wait_for("the terminal's last output", lambda: not self.reader.is_alive())

    def hang_up(self):
        """Closes the terminal: the kernel sends SIGHUP and SIGCONT to the session leader."""
        if not self.hung_up:
            self.hung_up = True
            self.reader.join()
            os.close(self.terminal)

    @property
    def returncode(self):
        """The status waitpid gave, as subprocess gives it."""
        return self.code

    def exited(self):
        if self.code is None:
            pid, code = os.waitpid(self.job, os.WNOHANG)
            if pid:
                self.code = os.waitstatus_to_exitcode(code)
        return self.code is not None

    def wait_paused(self, what):
        def paused():
            state = process_state(self.tool_pid)
            if state in (None, "Z") or self.exited():
                sys.exit("the run ended before %s:\n%s" % (what, self.log()))
            return state == "T"

        wait_for(what, paused)

    def type(self, characters):
        os.write(self.terminal, characters)

    def finish(self):
        """Waits for the run's end; the library's status then, the log file and standard error."""
        wait_for("the end of the run", self.exited)
        self.hang_up()
        with open(self.stderr_path, encoding="utf-8", errors="replace") as f:
            errors = f.read()
        return self.status(), self.log(), errors

    def stop(self):
        """Ends what a run that did not get so far left behind."""
        if not hasattr(self, "leader"):
            return
        if self.code is None:
            for pid in (getattr(self, "tool_pid", None), self.job, self.leader):
                if pid:
                    send(pid, signal.SIGKILL)
            for pid in {self.job, self.leader}:
                try:
                    os.waitpid(pid, 0)
                except ChildProcessError:
                    pass
        self.hang_up()


def status_fields(pid):
    """The fields of /proc/PID/status; none once the process is gone."""
    try:
        with open("/proc/%d/status" % pid, encoding="ascii") as f:
            return dict(line.split(":", 1) for line in f if ":" in line)
    except (FileNotFoundError, ProcessLookupError):
        return {}


def send(pid, sig):
    """`sig` to a process that may have ended already."""
    try:
        os.kill(pid, sig)
    except ProcessLookupError:
        pass


def let_go(pid):
    """SIGCONT to a process that may have ended already."""
    send(pid, signal.SIGCONT)


def relayed(pid, sig):
    """Whether `timeout` (process `pid`) has relayed `sig` and waits for the tool again: it ignores
    the signal once it sent it to its process group, and it sleeps only in its wait."""
    fields = status_fields(pid)
    return int(fields.get("SigIgn", "0"), 16) & (1 << (sig - 1)) and fields["State"].split()[0] == "S"


def pending(pid, sig):
    """Whether `sig` waits for process `pid`: the terminal hands a typed character on later."""
    return int(status_fields(pid).get("ShdPnd", "0"), 16) & (1 << (sig - 1))


def one_stop(tool, preload, path, timeout, stop, name, late=0):
    """The run stopped once by `stop` while it writes, with `timeout` held until the tool took the
    stop, and `late` seconds more once the tool reached the put-back; it must end as a stopped run
    does."""
    with tempfile.TemporaryDirectory() as work:
        run = TerminalRun(work, tool, preload, path, [PAUSE_AT_WRITE, PAUSE_AT_PUT_BACK])
        try:
            run.start_in_terminal(timeout)
            run.wait_paused("the library pausing the tool at its first write to the tape")
            os.kill(run.tool_pid, signal.SIGCONT)
            os.kill(run.job, signal.SIGSTOP)
            wait_for("timeout held", lambda: process_state(run.job) == "T")
            stop(run)
            run.wait_paused("the library pausing the tool at the first move of the put-back")
            if late:
                # The stop line is out before the put-back: `timeout`'s copy comes `late` seconds
                # after it at least.
                if signal_twice.stopping(name) not in run.log():
                    sys.exit("the log file does not hold the stop line at the put-back:\n" + run.log())
                time.sleep(late)
            os.kill(run.job, signal.SIGCONT)
            # `timeout` relays the stop; without --foreground it lets the tool go on (SIGCONT) too.
            sig = signal.Signals[name]
            wait_for("timeout relaying the stop",
                     lambda: pending(run.tool_pid, sig) or process_state(run.tool_pid) != "T")
            let_go(run.tool_pid)
            after, log, errors = run.finish()
        finally:
            run.stop()
    problems = []
    check_stopped_run(problems, run, after, log, errors, name)
    return problems, log


def ctrl_c_twice(tool, preload, path):
    with tempfile.TemporaryDirectory() as work:
        run = TerminalRun(work, tool, preload, path, [PAUSE_AT_WRITE, PAUSE_AT_PUT_BACK])
        try:
            run.start_in_terminal(["600"])
            run.wait_paused("the library pausing the tool at its first write to the tape")
            run.type(INTERRUPT)
            first = time.monotonic()
            # `timeout` lets the tool go on once it relayed the Ctrl-C (SIGCONT to it and the
            # group).
            wait_for("timeout relaying the first Ctrl-C", lambda: relayed(run.job, signal.SIGINT))
            run.wait_paused("the library pausing the tool at the first move of the put-back")
            echoed = run.output.count(ECHOED_INTERRUPT)
            run.type(INTERRUPT)
            gap = time.monotonic() - first
            # A typed Ctrl-C makes the terminal send SIGINT, drop the output it holds and then echo
            # ^C: the tool goes on once the echo is out, so that the lines it writes as it ends
            # stay on the console.
            wait_for("the second Ctrl-C reaching the tool",
                     lambda: pending(run.tool_pid, signal.SIGINT) and run.output.count(ECHOED_INTERRUPT) > echoed)
            os.kill(run.tool_pid, signal.SIGCONT)
            wait_for("the end of the run", run.exited)
            run.read_to_end()
            after, log, errors = run.finish()
        finally:
            run.stop()
    print("the second Ctrl-C came %.3f s after the first" % gap)
    problems = []
    check_ended_at_once(problems, run, after, log, errors, "SIGINT", "SIGINT", run.output.decode(errors="replace"))
    return problems, log


def group_sigterm(run):
    os.killpg(os.getpgid(run.job), signal.SIGTERM)


CASES = {
    "ctrl-c": lambda *paths: one_stop(*paths, ["600"], lambda run: run.type(INTERRUPT), "SIGINT"),
    "ctrl-c-foreground": lambda *paths: one_stop(*paths, ["--foreground", "600"], lambda run: run.type(INTERRUPT),
                                                 "SIGINT"),
    "group-sigterm": lambda *paths: one_stop(*paths, ["600"], group_sigterm, "SIGTERM"),
    "ctrl-c-twice": ctrl_c_twice,
}


if __name__ == "__main__":
    signal_twice.run_case(CASES)
