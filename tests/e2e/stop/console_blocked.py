#!/usr/bin/env python3
"""A stop signal while the console blocks.

    console_blocked.py TOOL PRELOAD LIBRARY

Runs the tool's drive tests on the library (a drive that gets a tape from storage) with standard
output a pipe. The library stops the tool (SIGSTOP) at the first write to the tape; this script
then fills the pipe, lets the tool go on until its next console write blocks, and sends SIGTERM.
The log file must get the "Stopping on SIGTERM" line while the tool is still blocked on the
console. Once the pipe is drained, the run must end as a stopped run does: status 143, nothing
on standard error, the library as before the run, and the console the same text as the log file.
"""
import json
import os
import re
import select
import signal
import subprocess
import sys
import tempfile
import time

ARGS = ["--disable-report", "--disable-pause", "--data-size=1M", "--silent", "--disable-inventory",
        "--disable-move", "--disable-eject", "--disable-tape-attributes"]
# The tool stops itself at its first write to the tape, in its basic test.
PAUSE = {"on": "write", "node": "/dev/st0", "nth": 1, "signal": int(signal.SIGSTOP)}
STOPPING = "Stopping on SIGTERM after the command in progress"
# Bounded waits: generous, as the machine may be busy; they end as soon as what they wait for is seen.
LIMIT = 60


def wait_for(what, seen):
    deadline = time.monotonic() + LIMIT
    while not seen():
        if time.monotonic() > deadline:
            sys.exit("not seen within %d seconds: %s" % (LIMIT, what))
        time.sleep(0.01)


def read_available(fd):
    """What the pipe holds now, without waiting for more."""
    data = b""
    while select.select([fd], [], [], 0)[0]:
        chunk = os.read(fd, 65536)
        if not chunk:
            break
        data += chunk
    return data


def fill(write_end):
    """Fills the pipe through a description of its own, non-blocking (the tool's stays blocking),
    so that the tool's next write blocks; returns the number of bytes written."""
    fd = os.open("/proc/self/fd/%d" % write_end, os.O_WRONLY | os.O_NONBLOCK)
    filled = 0
    try:
        for size in (4096, 1):
            while True:
                try:
                    filled += os.write(fd, b"." * size)
                except BlockingIOError:
                    break
    finally:
        os.close(fd)
    return filled


def shown_text(console, filled):
    """What the console (bytes read from the pipe) shows, without the filler of `filled` bytes
    and the colours."""
    shown = console.decode(errors="replace")
    filler = shown.find("." * filled)
    if filler >= 0:
        shown = shown[:filler] + shown[filler + filled:]
    return re.sub("\x1b\\[[0-9;]*m", "", shown)


def blocked_on_a_pipe(pid):
    """Whether the tool sleeps in a write to a pipe (its only pipe is standard output); kernels
    before 5.5 name that sleep pipe_wait. A kernel that does not name where a process sleeps (its
    wchan reads 0) leaves the process's state: with the library's virtual clock, the tool sleeps
    only in a write to its console."""
    with open("/proc/%d/wchan" % pid, encoding="ascii") as f:
        wchan = f.read()
    if wchan not in ("", "0"):
        return wchan.endswith(("pipe_write", "pipe_wait"))
    with open("/proc/%d/stat" % pid, encoding="ascii") as f:
        return f.read().rsplit(")", 1)[1].split()[0] == "S"


def main():
    tool, preload, path = (os.path.abspath(arg) for arg in sys.argv[1:4])
    with open(path, encoding="utf-8") as f:
        description = dict(json.load(f), faults=[PAUSE])
    with tempfile.TemporaryDirectory() as work:
        library = os.path.join(work, "library.json")
        with open(library, "w", encoding="utf-8") as f:
            json.dump(description, f)
        env = dict(os.environ, PATH=os.environ.get("PATH", "") + ":/usr/sbin:/sbin", LD_PRELOAD=preload,
                   VTL_CONFIG=library, VTL_STATE=os.path.join(work, "state"), VTL_FAST_TIME="1")
        status = ["mtx", "-f", "/dev/sg0", "status"]
        before = subprocess.run(status, env=env, capture_output=True, text=True, timeout=LIMIT).stdout
        log_path = os.path.join(work, "brenvik_tape_hcl.txt")

        read_end, write_end = os.pipe()
        with open(os.path.join(work, "stderr"), "w+b") as stderr:
            tool_run = subprocess.Popen([tool] + ARGS, stdin=subprocess.DEVNULL, stdout=write_end, stderr=stderr,
                                        cwd=work, env=env)
            try:
                console = b""

                def paused():
                    nonlocal console
                    console += read_available(read_end)
                    pid, code = os.waitpid(tool_run.pid, os.WNOHANG | os.WUNTRACED)
                    if pid and not os.WIFSTOPPED(code):
                        sys.exit("the run ended before the library paused it:\n" + console.decode(errors="replace"))
                    return pid != 0

                wait_for("the library pausing the tool at its first write to the tape", paused)
                console += read_available(read_end)
                filled = fill(write_end)
                os.kill(tool_run.pid, signal.SIGCONT)
                wait_for("the tool blocked on its console", lambda: blocked_on_a_pipe(tool_run.pid))
                os.kill(tool_run.pid, signal.SIGTERM)

                def logged():
                    with open(log_path, encoding="utf-8", errors="replace") as f:
                        return STOPPING in f.read()

                wait_for("the log file holding the stop signal's line while the console blocks", logged)
                if not blocked_on_a_pipe(tool_run.pid):
                    sys.exit("the tool was no longer blocked on its console when the log file got the line")

                os.close(write_end)
                while True:
                    chunk = os.read(read_end, 65536)
                    if not chunk:
                        break
                    console += chunk
                os.close(read_end)
                code = tool_run.wait(timeout=LIMIT)
                stderr.seek(0)
                errors = stderr.read().decode(errors="replace")
            finally:
                # A run that did not get so far is not left behind.
                if tool_run.poll() is None:
                    tool_run.kill()
                    tool_run.wait()
        after = subprocess.run(status, env=env, capture_output=True, text=True, timeout=LIMIT).stdout
        with open(log_path, encoding="utf-8", errors="replace") as f:
            log = f.read()

    shown = shown_text(console, filled)
    problems = []
    if code != 128 + signal.SIGTERM:
        problems.append("exit status %d, not %d" % (code, 128 + signal.SIGTERM))
    if errors:
        problems.append("standard error: " + errors)
    if after != before:
        problems.append("mtx status before:\n" + before + "after:\n" + after)
    if log.count(STOPPING) != 1 or "The run was stopped by SIGTERM." not in log:
        problems.append("the log file does not hold the stop's lines once")
    if shown != log:
        problems.append("the console is not the log file's text:\n" + shown)
    if problems:
        sys.exit("\n".join(problems) + "\n-- the log file:\n" + log)
    print(log, end="")


if __name__ == "__main__":
    main()
