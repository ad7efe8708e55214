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
                   last line and the tape left in the drive, which a line of the log file and the
                   console names (check_ended_at_once).
  second-later     The same with the second SIGTERM a second after the first.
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
        self.description = description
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


def check_ended_at_once(problems, run, after, log, errors, first, second, console=None):
    """The run stopped by `first` ended at once by the second signal `second`: killed by it with
    nothing on standard error, the tapes left away, the first's stop line once and no stopped
    run's last line. After the stop line, the log file, and the console text where the case has
    it (`console`), name each tape that is away from where the run found it, and no other
    (check_not_put_back)."""
    if run.returncode != -signal.Signals[second]:
        problems.append("%s, not killed by %s" % (run.ended(), second))
    if errors:
        problems.append("standard error: " + errors)
    if after == run.before:
        problems.append("the tapes went back:\n" + after)
    check_stop_line(problems, log, first)
    if "The run was stopped by" in log:
        problems.append("the log file holds the stopped run's last line")
    check_not_put_back(problems, run, after, log, "the log file")
    if console is not None:
        check_not_put_back(problems, run, after, TERMINAL.sub("", console).replace("\r", ""), "the console")


# What a terminal adds to the text: colours, and the echo of a typed Ctrl-C or Ctrl-Z, which a
# line written at the start of a line follows on that line.
TERMINAL = re.compile(r"\033\[[0-9;]*m|\^C|\^Z")
# The place of an element as the tool names it: what each kind is called, and its address.
PLACE = r"(?:drive slot|import slot|transport element|slot) '[0-9]+'"
# The line a tape away from where the run found it gets when a second signal ends the run: with
# its volume tag, or named by where the run found it.
NOT_PUT_BACK = re.compile(r"^Not put back: the tape (?:'(?P<tag>[^'\n]*)', from (?P<origin>%s),|from "
                          r"(?P<untagged>%s)) is (?P<where>[^\n]*)\.$" % (PLACE, PLACE), re.M)
# Where such a line says the tape is: in a place; between two, in a move that was in progress; in
# one of two, unknown which; in one or more transport elements; nowhere the library reports.
WHERE = re.compile(r"in (?P<in>{0})|between (?P<a>{0}) and (?P<b>{0}), in a move that was in progress"
                   r"|in (?P<either>{0}) or in (?P<or>{0}): the library did not tell which"
                   r"|in one of transport elements '[0-9]+'(?:, '[0-9]+')+"
                   r"|reported by no element of the library".format(PLACE))
DATA_TRANSFER = re.compile(r"^Data Transfer Element ([0-9]+):Full(?: \(Storage Element [0-9]+ Loaded\))?"
                           r"(?::VolumeTag ?= ?(\S+))?", re.M)
STORAGE = re.compile(r"^ *Storage Element ([0-9]+)( IMPORT/EXPORT)?:Full(?: :VolumeTag=(\S+))?", re.M)


def tape_places(status, description):
    """The tapes that `mtx status` of the changer /dev/sg0 shows, as (volume tag or None, place)
    with the place as the tool names it. mtx numbers the elements of each kind in the order of
    their addresses, storage slots before import slots, from 1, and drives from 0; the addresses
    come from the library's description, with the virtual library's defaults."""
    changer = next(c for c in description["changers"] if c["sg"] == 0)

    def first(kind, default):
        return int(str(changer.get(kind, {}).get("first", default)), 0)

    storage, import_export = first("storage", 0x1000), first("import_export", 0x10)
    count = int(str(changer.get("storage", {}).get("count", 0)), 0)
    drives = int(str(changer.get("drive_first", 0x100)), 0)
    tapes = [(tag, "drive slot '%d'" % (drives + int(n))) for n, tag in DATA_TRANSFER.findall(status)]
    for n, imports, tag in STORAGE.findall(status):
        n = int(n) - 1
        tapes.append((tag or None, "import slot '%d'" % (import_export + n - count) if imports
                      else "slot '%d'" % (storage + n)))
    return [(tag or None, place) for tag, place in tapes]


def check_not_put_back(problems, run, after, text, where):
    """In `text` (the log file's or the console's), after the stop line: for each tape whose place
    in the library differs before and after the run (`mtx status`), one line "Not put back: ..."
    that names it and where it was, and says where it is now; none for a tape where the run found
    it. Tapes are told apart by their volume tags; a tape without one is named by where it was."""
    stop = text.find("Stopping on ")
    lines = list(NOT_PUT_BACK.finditer(text))
    # (A console that a typed Ctrl-C dropped the stop line from has the lines in any order.)
    if any(line.start() < stop for line in lines):
        problems.append("%s names a tape not put back before the stop line" % where)
    before, now = tape_places(run.before, run.description), tape_places(after, run.description)
    if sorted(place for tag, place in before if tag is None) != sorted(place for tag, place in now if tag is None):
        problems.append("tapes without a volume tag moved; these cases cannot tell them apart")
    found = dict((tag, place) for tag, place in now if tag)
    named = {}
    for line in lines:
        named.setdefault(line["tag"] or ("from " + line["untagged"]), []).append(line)
    for tag, origin in before:
        if tag is None:
            continue
        place = found.get(tag)
        lines_of = named.pop(tag, [])
        if place == origin:
            if lines_of:
                problems.append("%s says the tape '%s', back in %s, was not put back: %s"
                                % (where, tag, origin, lines_of[0][0]))
            continue
        if len(lines_of) != 1:
            problems.append("%s has %d lines, not one, for the tape '%s', which is no longer in %s but in %s"
                            % (where, len(lines_of), tag, origin, place or "no element mtx shows"))
            continue
        line = lines_of[0]
        said = WHERE.fullmatch(line["where"])
        if line["origin"] != origin:
            problems.append("%s does not say that the tape '%s' is away from %s: %s" % (where, tag, origin, line[0]))
        elif not said:
            problems.append("%s says where the tape '%s' is in none of the known ways: %s" % (where, tag, line[0]))
        elif place is None and (said["in"] or said["a"] or said["either"]) and "transport element" not in line[0]:
            problems.append("%s puts the tape '%s' in an element where mtx shows none: %s" % (where, tag, line[0]))
        elif place is not None and place not in (said["in"], said["a"], said["b"], said["either"], said["or"]):
            problems.append("%s does not say that the tape '%s' is in %s: %s" % (where, tag, place, line[0]))
    for lines_of in named.values():
        for line in lines_of:
            problems.append("%s names a tape that was not away: %s" % (where, line[0]))


def signal_twice(run, later, stdout=subprocess.DEVNULL):
    """Starts the run with standard output `stdout`. The first SIGTERM at the first write, the
    second where the tool puts the tape back: from `kill` once `later` seconds passed since the
    first; else (None) from this script, but none when that is more than SAME_SIGNAL_BOUND after
    the first. Returns the seconds from the first to the second."""
    run.start(stdout=stdout)
    run.wait_paused("the library pausing the tool at its first write to the tape")
    first = time.monotonic()
    os.kill(run.process.pid, signal.SIGTERM)
    os.kill(run.process.pid, signal.SIGCONT)
    run.wait_paused("the library pausing the tool where it puts the tape back")
    if stopping("SIGTERM") not in run.log():
        sys.exit("the log file does not hold the stop signal's line at the putting back:\n" + run.log())
    gap = time.monotonic() - first
    if later is not None:
        time.sleep(max(0, first + later - time.monotonic()))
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
                gap = signal_twice(run, None)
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


def later(tool, preload, path, seconds):
    with tempfile.TemporaryDirectory() as work:
        run = Run(work, tool, preload, path, [PAUSE_AT_WRITE, PAUSE_AT_PUT_BACK])
        try:
            with open(os.path.join(work, "console"), "w+b") as console:
                signal_twice(run, seconds, console)
                after, log, errors = run.finish()
                console.seek(0)
                shown = console.read().decode(errors="replace")
        finally:
            run.stop()
    problems = []
    check_ended_at_once(problems, run, after, log, errors, "SIGTERM", "SIGTERM", shown)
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


CASES = {
    "same-process": same_process,
    "timeout": under_timeout,
    "later": lambda *paths: later(*paths, LATER),
    "second-later": lambda *paths: later(*paths, 1.0),
}


def run_case(cases):
    """Runs the case the command line names (TOOL PRELOAD LIBRARY CASE) and reports its problems."""
    tool, preload, path = (os.path.abspath(arg) for arg in sys.argv[1:4])
    problems, log = cases[sys.argv[4]](tool, preload, path)
    if problems:
        sys.exit("\n".join(problems) + "\n-- the log file:\n" + log)
    print(log, end="")


if __name__ == "__main__":
    run_case(CASES)
