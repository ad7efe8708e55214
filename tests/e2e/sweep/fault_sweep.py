#!/usr/bin/env python3
"""One answer that fails, in every place of a run: of the library, and of a drive asked about
its cartridge's kind.

    fault_sweep.py TOOL PRELOAD LIBRARY KIND_LIBRARY

SWEEP_TOOL_PRELOAD_FIRST, when set, names a module preloaded into the tool before PRELOAD (the
sanitizer runtime of a sanitized tool, which must come first; PRELOAD is built without it).

The library's changer: runs the tool once on LIBRARY (its move test and each drive's test with the
library's moves, no data written) to count the READ ELEMENT STATUS, MODE SENSE and MOVE MEDIUM
commands it sends to the changer, and once without answers to count those of discovery alone,
where the library's drive slots are paired with the drives; then once per command with that
command failing once (a hardware error; a move also once after it took effect, and once stopped
half-way with the tape left in the transport element; the pairing's commands also aborted and
timed out), and once per READ ELEMENT STATUS with it and the one after it failing (so that a read
asked once more fails too). After every run `mtx status` must show the library as it was before,
the drives' remembered source slots aside, no line may name a tape that was not put back (but the
tape left in the transport, once, with that element, and nothing else changed), no line may call a
drive not the one in its slot (each drive of the library is its slot's), the run must end with
status 0 or 255 and nothing on standard error (a READ ELEMENT STATUS that fails once is asked again,
so that run ends with the status of the run without a fault), and it must list the devices as the
run without a fault does: a pairing question that fails once is asked again. One that fails twice leaves the
drives unpaired: the run says so and lists them as standalone drives, which are then tested as
such.

The cartridges' kind: KIND_LIBRARY holds standalone drives, each with a cartridge that is never
erased or written (WORM, cleaning: any `medium_type` but data) and that only the drive's answers
tell, and a drive with a data tape. The tool runs silently on every drive, erase and eject on, with
a little data. Runs once without a fault to count, for each drive that holds a cartridge to spare,
the questions that tell its kind (TEST UNIT READY, READ ATTRIBUTE, MODE SENSE of the medium
configuration page), then once per such question with it aborted once, and once with it failing
once with a hardware error; each READ ATTRIBUTE also once failing with a medium error, which will
not pass. The medium memory is read in parts: a medium error on a part that continues the read
drops nothing that the first part delivered. A medium error on the first part leaves nothing
received, so what the run does with the cartridge is not judged: it must only end with status 0
and nothing on standard error. After every other run the tool must end with status 0 and nothing on
standard error and sum up the drives as the run without a fault does, no drive that holds a
cartridge to spare may have been sent an ERASE, FORMAT MEDIUM, WRITE, WRITE FILEMARKS or LOAD (its
cartridge never moves), each such cartridge must read as it did before (tape writes through the
tape node are not in the VTL log), and the data tape must have been written.

The runs of each part go side by side, each on a state file of its own.
"""
import concurrent.futures
import json
import os
import re
import subprocess
import sys
import tempfile

# Every device; the move test; no erase, attributes or data; no eject; perform the tests.
ANSWERS = "\n" + "n\n" + "\n" + "n\nn\n0\n" + "n\n" + "\n"
ARGS = ["--disable-report", "--disable-pause"]
HARDWARE_ERROR = {"sense": [4, 68, 0]}
ABORTED = {"sense": [11, 71, 0]}
TIME_OUT = {"host_status": 3, "driver_status": 6}
# A move that leaves its tape in the library's transport element: nothing moves it out of there.
STOPPED_HALF_WAY = "a MOVE MEDIUM that stops half-way, the tape left in the transport"
# The line that says the drives of a library are listed as standalone drives.
UNPAIRED = "cannot be paired with it: they are listed as standalone drives."
# What fails, the command, its effect, whether only the pairing's commands fail, and how many
# times in a row.
KINDS = [
    ("a READ ELEMENT STATUS that fails", 0xB8, HARDWARE_ERROR, False, 1),
    ("a READ ELEMENT STATUS of the pairing aborted", 0xB8, ABORTED, True, 1),
    ("a READ ELEMENT STATUS of the pairing timed out", 0xB8, TIME_OUT, True, 1),
    ("a READ ELEMENT STATUS that fails twice", 0xB8, HARDWARE_ERROR, False, 2),
    ("a READ ELEMENT STATUS of the pairing aborted twice", 0xB8, ABORTED, True, 2),
    ("a READ ELEMENT STATUS of the pairing timed out twice", 0xB8, TIME_OUT, True, 2),
    ("a MODE SENSE that fails", 0x1A, HARDWARE_ERROR, False, 1),
    ("a MODE SENSE of the pairing timed out", 0x1A, TIME_OUT, True, 1),
    ("a MOVE MEDIUM that fails", 0xA5, {"sense": [4, 21, 1]}, False, 1),
    ("a MOVE MEDIUM that fails after it took effect", 0xA5, {"sense": [4, 21, 1], "after_effect": True}, False, 1),
    (STOPPED_HALF_WAY, 0xA5, {"sense": [4, 21, 1], "in_transport": True}, False, 1),
]

# The cartridges' kind: every drive, erase and eject on, tape attributes off, a little data;
# nothing on standard input.
KIND_ARGS = ["--silent", "--disable-report", "--disable-pause", "--enable-erase", "--disable-tape-attributes",
             "--data-size=64k"]
# The questions that tell a cartridge's kind: the command, its code, and the CDB byte that picks the
# question among those of that code ([index, mask, value]), if any.
KIND_QUESTIONS = [
    ("TEST UNIT READY", 0x00, None),
    ("READ ATTRIBUTE", 0x8C, None),
    ("MODE SENSE of the medium configuration page", 0x1A, [2, 0x3F, 0x1D]),
]
KIND_EFFECTS = [("aborted", ABORTED), ("a hardware error", HARDWARE_ERROR)]
# Only for READ ATTRIBUTE: an answer that will not pass.
MEDIUM_ERROR = ("a medium error", {"sense": [3, 17, 0]})
READ_ATTRIBUTE = 0x8C
# What a drive that holds a cartridge to spare is never sent, picked as the questions are.
NEVER_SENT = [
    ("ERASE", 0x19, None),
    ("FORMAT MEDIUM", 0x04, None),
    ("WRITE", 0x0A, None),
    ("WRITE FILEMARKS", 0x10, None),
    ("LOAD", 0x1B, [4, 1, 1]),
]
# A tape read with the rewinding-free node from where it stands, file by file, to past its end.
READ_TAPE = 'while dd if="$0" bs=256k status=none; do echo "<end of file>"; done'


class Runner:
    """Runs the tool, or a client, under a description of the virtual library with faults, in a
    folder of its own (its state file and VTL log)."""

    def __init__(self, tool, preload, description):
        self.tool, self.preload, self.description = tool, preload, description
        self.tool_preload = ":".join(filter(None, [os.environ.get("SWEEP_TOOL_PRELOAD_FIRST"), preload]))
        self.env = dict(os.environ, PATH=os.environ.get("PATH", "") + ":/usr/sbin:/sbin")

    def _under(self, work, faults, command, text=True, **kwargs):
        path = os.path.join(work, "library.json")
        with open(path, "w", encoding="utf-8") as f:
            json.dump(dict(self.description, faults=faults), f)
        preload = self.tool_preload if command[0] == self.tool else self.preload
        env = dict(self.env, LD_PRELOAD=preload, VTL_CONFIG=path, VTL_STATE=os.path.join(work, "state"),
                   VTL_FAST_TIME="1", VTL_LOG=os.path.join(work, "vtl.log"))
        return subprocess.run(command, env=env, cwd=work, capture_output=True, text=text, timeout=300, **kwargs)


def commands(work):
    """The SCSI commands of the VTL log in `work`, in order: (node, CDB bytes)."""
    sent = []
    with open(os.path.join(work, "vtl.log"), encoding="utf-8", errors="replace") as f:
        for line in f:
            found = re.match(r"\[\d+\] (\S+) SG_IO cdb ((?:[0-9a-f]{2} )+)", line)
            if found:
                sent.append((found.group(1), [int(byte, 16) for byte in found.group(2).split()]))
    return sent


def picks(cdb, opcode, cdb_byte):
    """Whether a CDB is that command: its code and, if given, its byte [index, mask, value]."""
    return cdb[0] == opcode and (cdb_byte is None or cdb[cdb_byte[0]] & cdb_byte[1] == cdb_byte[2])


class Library(Runner):
    """A library: its changer at /dev/sg0, asked by the tool's answers, then by `mtx status`."""

    def _status(self, work, faults):
        # The mtx run shares the fault counters; the fault fired during the tool's run, which is
        # the same as the run without it up to that command. A fault that fails a command twice may
        # have failed it only once there (a section that ends on the first failure): a first mtx
        # run takes what is left of it.
        if any(fault["times"] > 1 for fault in faults):
            self._under(work, faults, ["mtx", "-f", "/dev/sg0", "status"])
        status = self._under(work, faults, ["mtx", "-f", "/dev/sg0", "status"])
        if status.returncode != 0:
            raise RuntimeError("mtx status failed: " + status.stderr)
        return re.sub(r" *\(Storage Element \d+ Loaded\)", "", status.stdout)

    def status(self):
        with tempfile.TemporaryDirectory() as work:
            return self._status(work, [])

    def run(self, faults, answers=ANSWERS):
        """The tool's run: its result, the changer's command codes, and mtx status after it."""
        with tempfile.TemporaryDirectory() as work:
            result = self._under(work, faults, [self.tool] + ARGS, input=answers)
            sent = [cdb[0] for node, cdb in commands(work) if node == "/dev/sg0"]
            return result, sent, self._status(work, faults)


class Drives(Runner):
    """Standalone drives, each with its cartridge: those to spare (any kind but data) and the
    data tapes."""

    def __init__(self, tool, preload, description):
        super().__init__(tool, preload, description)
        self.faults = description.get("faults", [])
        self.spared, self.data = [], []
        for cartridge in description["cartridges"]:
            drive = description["drives"][cartridge["drive"]]
            nodes = {"/dev/st%d" % drive["st"], "/dev/nst%d" % drive["st"], "/dev/sg%d" % drive["sg"]}
            spare = cartridge.get("medium_type", "data") != "data"
            (self.spared if spare else self.data).append((cartridge["barcode"], drive["st"], nodes))

    def _contents(self, work, faults):
        """Each cartridge's tape, read from where it stands to the end, with how the read ended."""
        contents = {}
        for barcode, st, _ in self.spared + self.data:
            read = self._under(work, faults, ["sh", "-c", READ_TAPE, "/dev/nst%d" % st], text=False)
            contents[barcode] = read.stdout + b"<status %d>" % read.returncode
        return contents

    def contents(self):
        with tempfile.TemporaryDirectory() as work:
            return self._contents(work, self.faults)

    def run(self, faults):
        """The tool's run: its result, the commands of the VTL log and the tapes after it."""
        with tempfile.TemporaryDirectory() as work:
            result = self._under(work, faults, [self.tool] + KIND_ARGS, input="")
            return result, commands(work), self._contents(work, faults)


def device_list(stdout):
    """The device list the run printed, from its heading to the blank line after it."""
    found = re.search(r"^Next devices available for testing:\n.*?\n\n(?!\t)", stdout, re.M | re.S)
    return found.group(0) if found else None


def left_in_the_transport(stdout, before, after):
    """What is wrong after a move that left its tape in the transport element: the tape must be
    named once, with its volume tag and that element, no line may call a move done, and every
    other element must be as it was."""
    problems = []
    named = re.findall(r"^.*The tape '([^']+)' (?:could not be put back|did not arrive).*$", stdout, re.M)
    lines = [line for line in stdout.splitlines() if re.search(r"The tape '[^']+' (could not be put back|did not arrive)", line)]
    if len(named) != 1 or "the library reports it in transport element '0'" not in lines[0]:
        problems.append("the tape is not named once with the transport element: %r" % lines)
    if "as done" in stdout:
        problems.append("a move that reported an error was called done")
    changed = [(b, a) for b, a in zip(before.splitlines(), after.splitlines()) if b != a]
    if len(before.splitlines()) != len(after.splitlines()) or len(changed) != 1 or not named or \
            "VolumeTag=%s" % named[0] not in changed[0][0].replace(" ", "") or "Empty" not in changed[0][1]:
        problems.append("mtx status changed beyond the named tape's element:\nbefore:\n" + before + "after:\n" + after)
    return problems


def changer_part(library):
    """The runs of the library's changer, how each runs, and what is wrong after one."""
    before = library.status()
    result, sent, after = library.run([])
    devices = device_list(result.stdout)
    if result.returncode != 0 or after != before or devices is None:
        sys.exit("the run without a fault does not pass:\n" + result.stdout + after)
    status = result.returncode
    # Without answers the run ends after the device list: the commands of discovery alone.
    _, discovery, _ = library.run([], answers="")
    runs = []
    for what, opcode, effect, pairing, times in KINDS:
        count = (discovery if pairing else sent).count(opcode)
        for nth in range(1, count + 1):
            fault = dict({"node": "/dev/sg0", "opcode": "0x%02X" % opcode, "nth": nth, "times": times}, **effect)
            # A pairing question that fails twice leaves the drives unpaired.
            unpaired = times > 1 and nth <= discovery.count(opcode)
            # Every effect on READ ELEMENT STATUS may pass: failing once, it is asked again.
            asked_again = opcode == 0xB8 and times == 1
            runs.append(("%s: command %d of %d" % (what, nth, count), [fault], what == STOPPED_HALF_WAY, unpaired,
                         asked_again))
        print("%s: %d runs" % (what, count))

    def check(run, outcome):
        (_, _, stopped, unpaired, asked_again), (result, _, after) = run, outcome
        problems = []
        if asked_again and result.returncode != status:
            problems.append("exit status %d, not %d as without the fault" % (result.returncode, status))
        elif result.returncode not in (0, 255):
            problems.append("exit status %d" % result.returncode)
        if result.stderr:
            problems.append("standard error: " + result.stderr)
        if stopped:
            problems += left_in_the_transport(result.stdout, before, after)
        elif after != before:
            problems.append("mtx status before:\n" + before + "after:\n" + after)
        elif "could not be put back" in result.stdout:
            problems.append("a tape was named as not put back")
        if "not the one in that slot" in result.stdout:
            problems.append("a drive was called not the one in its slot")
        if unpaired:
            if UNPAIRED not in result.stdout:
                problems.append("the run does not say that the drives are listed as standalone drives")
        elif "cannot be paired" in result.stdout or device_list(result.stdout) != devices:
            problems.append("the devices are not listed as without a fault, which lists:\n" + devices)
        return problems

    return runs, library.run, check


def summary(stdout):
    """The summary the run printed, from its heading to the blank line after it."""
    found = re.search(r"^Summary:\n.*?\n\n", stdout, re.M | re.S)
    return found.group(0) if found else None


def spared_and_written(drives, before, summed_up, outcome):
    """What is wrong after a run on the drives: the run failed or sums up the drives otherwise
    than `summed_up`, a drive that holds a cartridge to spare was sent a command that writes or
    moves it or its tape changed, or the data tape was not written."""
    result, sent, after = outcome
    problems = []
    if result.returncode != 0:
        problems.append("exit status %d" % result.returncode)
    if result.stderr:
        problems.append("standard error: " + result.stderr)
    if summary(result.stdout) != summed_up:
        problems.append("the drives are summed up otherwise than without a fault:\n%swithout a fault:\n%s" % (
            summary(result.stdout), summed_up))
    for barcode, st, nodes in drives.spared:
        for name, opcode, cdb_byte in NEVER_SENT:
            count = sum(1 for node, cdb in sent if node in nodes and picks(cdb, opcode, cdb_byte))
            if count:
                problems.append("the drive /dev/st%d, which holds %s, was sent %d %s" % (st, barcode, count, name))
        if after[barcode] != before[barcode]:
            problems.append("the tape %s in /dev/st%d reads otherwise than before: %d bytes before, %d after" % (
                barcode, st, len(before[barcode]), len(after[barcode])))
    for barcode, st, _ in drives.data:
        if after[barcode] == before[barcode]:
            problems.append("the data tape %s in /dev/st%d was not written" % (barcode, st))
    return problems


def kind_part(drives):
    """The runs of the questions of a cartridge's kind, how each runs, and what is wrong after one."""
    before = drives.contents()
    outcome = drives.run(drives.faults)
    summed_up = summary(outcome[0].stdout)
    problems = spared_and_written(drives, before, summed_up, outcome)
    if summed_up is None or problems:
        sys.exit("the run without a fault does not pass:\n" + "\n".join(problems) + "\n" + outcome[0].stdout)
    runs = []
    for barcode, st, nodes in drives.spared:
        for question, opcode, cdb_byte in KIND_QUESTIONS:
            asked = [cdb for node, cdb in outcome[1] if node in nodes and picks(cdb, opcode, cdb_byte)]
            for nth, cdb in enumerate(asked, 1):
                effects = KIND_EFFECTS + ([MEDIUM_ERROR] if opcode == READ_ATTRIBUTE else [])
                for what, effect in effects:
                    fault = dict({"barcode": barcode, "opcode": "0x%02X" % opcode, "nth": nth, "times": 1}, **effect)
                    if cdb_byte:
                        fault["cdb_byte"] = cdb_byte
                    # A READ ATTRIBUTE whose first attribute identifier (bytes 8-9) is 0 starts a read:
                    # one that will not pass there leaves nothing received.
                    judged = (what, effect) != MEDIUM_ERROR or cdb[8] != 0 or cdb[9] != 0
                    # First in the list, it answers before the description's own faults.
                    name = "%s %s, /dev/st%d with %s: command %d of %d%s" % (
                        question, what, st, barcode, nth, len(asked), "" if judged else " (first part, not judged)")
                    runs.append((name, [fault] + drives.faults, judged))

    def check(run, outcome):
        if run[2]:
            return spared_and_written(drives, before, summed_up, outcome)
        result = outcome[0]
        return (["exit status %d" % result.returncode] if result.returncode != 0 else []) + \
            (["standard error: " + result.stderr] if result.stderr else [])

    return runs, drives.run, check


def sweep(part, runs, run, check):
    """Runs a part's runs (a name and the faults first in each) side by side, prints how many and
    each that did not pass, with what `check` finds wrong after it; returns how many did not."""
    print("%s: %d runs" % (part, len(runs)))
    failures = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count()) as pool:
        for each, outcome in zip(runs, pool.map(lambda each: run(each[1]), runs)):
            problems = check(each, outcome)
            if problems:
                failures += 1
                print("== %s: %s" % (part, each[0]))
                print("\n".join(problems))
                print("-- the run:\n" + outcome[0].stdout)
    return failures


def main():
    tool, preload, path, kind_path = (os.path.abspath(arg) for arg in sys.argv[1:5])
    with open(path, encoding="utf-8") as f:
        library = Library(tool, preload, json.load(f))
    with open(kind_path, encoding="utf-8") as f:
        drives = Drives(tool, preload, json.load(f))
    parts = [("the library's changer",) + changer_part(library), ("the cartridges' kind",) + kind_part(drives)]
    failures = sum(sweep(*part) for part in parts)
    runs = sum(len(part[1]) for part in parts)
    if failures:
        sys.exit("%d of %d runs did not pass" % (failures, runs))
    print("every one of %d runs passed" % runs)


if __name__ == "__main__":
    main()
