#!/usr/bin/env python3
"""One answer of the library that fails, in every place of a run.

    fault_sweep.py TOOL PRELOAD LIBRARY

SWEEP_TOOL_PRELOAD_FIRST, when set, names a module preloaded into the tool before PRELOAD (the
sanitizer runtime of a sanitized tool, which must come first; PRELOAD is built without it).

Runs the tool once on the library (its move test and each drive's test with the library's
moves, no data written) to count the READ ELEMENT STATUS, MODE SENSE and MOVE MEDIUM commands it
sends to the changer, and once without answers to count those of discovery alone, where the
library's drive slots are paired with the drives; then once per command with that command failing
once (a hardware error; a move also once after it took effect, and once stopped half-way with the
tape left in the transport element; the pairing's commands also aborted and timed out), and once
per READ ELEMENT STATUS with it and the one after it failing (so that a read asked once more fails
too). After every run `mtx status` must show the library as it was before, the drives'
remembered source slots aside, no line may name a tape that was not put back (but the tape left in
the transport, once, with that element, and nothing else changed), no line may call a drive not
the one in its slot (each drive of the library is its slot's), the run must end with status 0 or
255 and nothing on standard error, and it must list the devices as the run without a fault does: a
pairing question that fails once is asked again. One that fails twice leaves the drives unpaired:
the run says so and lists them as standalone drives, which are then tested as such. The runs go
side by side, each on a state file of its own.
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


class Library:
    def __init__(self, tool, preload, description):
        self.tool, self.preload, self.description = tool, preload, description
        self.tool_preload = ":".join(filter(None, [os.environ.get("SWEEP_TOOL_PRELOAD_FIRST"), preload]))
        self.env = dict(os.environ, PATH=os.environ.get("PATH", "") + ":/usr/sbin:/sbin")

    def _under(self, work, faults, command, **kwargs):
        path = os.path.join(work, "library.json")
        with open(path, "w", encoding="utf-8") as f:
            json.dump(dict(self.description, faults=faults), f)
        preload = self.tool_preload if command[0] == self.tool else self.preload
        env = dict(self.env, LD_PRELOAD=preload, VTL_CONFIG=path, VTL_STATE=os.path.join(work, "state"),
                   VTL_FAST_TIME="1", VTL_LOG=os.path.join(work, "vtl.log"))
        return subprocess.run(command, env=env, cwd=work, capture_output=True, text=True, timeout=300, **kwargs)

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
            with open(os.path.join(work, "vtl.log"), encoding="utf-8", errors="replace") as f:
                sent = [int(line.split(" cdb ", 1)[1][:2], 16) for line in f if " /dev/sg0 SG_IO cdb " in line]
            return result, sent, self._status(work, faults)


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


def main():
    tool, preload, path = (os.path.abspath(arg) for arg in sys.argv[1:4])
    with open(path, encoding="utf-8") as f:
        library = Library(tool, preload, json.load(f))
    before = library.status()
    result, sent, after = library.run([])
    devices = device_list(result.stdout)
    if result.returncode != 0 or after != before or devices is None:
        sys.exit("the run without a fault does not pass:\n" + result.stdout + after)
    # Without answers the run ends after the device list: the commands of discovery alone.
    _, discovery, _ = library.run([], answers="")
    runs = []
    for what, opcode, effect, pairing, times in KINDS:
        count = (discovery if pairing else sent).count(opcode)
        for nth in range(1, count + 1):
            fault = dict({"node": "/dev/sg0", "opcode": "0x%02X" % opcode, "nth": nth, "times": times}, **effect)
            # A pairing question that fails twice leaves the drives unpaired.
            unpaired = times > 1 and nth <= discovery.count(opcode)
            runs.append(("%s: command %d of %d" % (what, nth, count), fault, what == STOPPED_HALF_WAY, unpaired))
        print("%s: %d runs" % (what, count))
    failures = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count()) as pool:
        for (name, _, stopped, unpaired), (result, _, after) in zip(runs,
                                                                   pool.map(lambda run: library.run([run[1]]), runs)):
            problems = []
            if result.returncode not in (0, 255):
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
            if problems:
                failures += 1
                print("== " + name)
                print("\n".join(problems))
                print("-- the run:\n" + result.stdout)
    if failures:
        sys.exit("%d of %d runs did not pass" % (failures, len(runs)))
    print("every one of %d runs passed" % len(runs))


if __name__ == "__main__":
    main()
