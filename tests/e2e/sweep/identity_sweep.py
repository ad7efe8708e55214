#!/usr/bin/env python3
"""Each identity read of a run (an INQUIRY or the unit serial number page) failing once, and twice.

    identity_sweep.py TOOL PRELOAD LIBRARY

Runs the tool once on the library without a fault (the library's move test, each drive's test
without data) and once without answers, which ends after the device list: the commands of
discovery alone. Each INQUIRY of the run without a fault is a place: discovery's probe (the only
command of a fresh open of its node), the rest of discovery with the pairing, or a test that takes
a device. Each place then fails with an aborted command, a hardware error and a time-out, once
and twice (the read and its repeat):
- once, the run is the run without the fault: the same output and exit status, and the same
  commands but the failed one;
- twice, a probe skips its node: the device it lists is missing from the device list, and every
  other one is there. A serial number page answered with sense is refused: the run is the one
  whose page is refused once (ILLEGAL REQUEST, never asked again). Any other read fails as it
  always did: the run shows the error and ends with status 255 without a summary, or, inside a
  test section, the section fails and the summary differs only in that device's line, which says
  it finished with errors.
After every run nothing is on standard error, and after every run that fails twice the library is
as it was before. The runs go side by side, each on a state file of its own.
"""
import collections
import concurrent.futures
import json
import os
import re
import subprocess
import sys
import tempfile

# Every device; the library: no inventory, the move test, no erase, attributes or data, no eject;
# the standalone drive: no erase, attributes or data, no eject; perform the tests.
ANSWERS = "\n" + "n\n\nn\nn\n0\nn\n" + "n\nn\n0\nn\n" + "\n"
ARGS = ["--disable-report", "--disable-pause"]
TIME_OUT = "a time-out"
EFFECTS = [
    ("an aborted command", {"sense": [11, 71, 0]}),
    ("a hardware error", {"sense": [4, 68, 0]}),
    (TIME_OUT, {"host_status": 3, "driver_status": 6}),
]
REFUSED = {"sense": [5, 36, 0]}
PROBE, DISCOVERY, TEST = "discovery's probe", "discovery and pairing", "a test taking the device"
# One run: the place (node, EVPD, nth, phase), the effect's name (None: the page refused once), how
# many times the read fails, and the fault.
Run = collections.namedtuple("Run", "place effect times fault")


class Library:
    def __init__(self, tool, preload, description):
        self.tool, self.preload, self.description = tool, preload, description
        self.env = dict(os.environ, PATH=os.environ.get("PATH", "") + ":/usr/sbin:/sbin")

    def _under(self, work, faults, command, **kwargs):
        path = os.path.join(work, "library.json")
        with open(path, "w", encoding="utf-8") as f:
            json.dump(dict(self.description, faults=faults), f)
        env = dict(self.env, LD_PRELOAD=self.preload, VTL_CONFIG=path, VTL_STATE=os.path.join(work, "state"),
                   VTL_FAST_TIME="1", VTL_LOG=os.path.join(work, "vtl.log"))
        return subprocess.run(command, env=env, cwd=work, capture_output=True, text=True, timeout=120, **kwargs)

    def run(self, faults, answers=ANSWERS, status=True):
        """The tool's run, the opens and commands of the VTL log, and mtx status after it (when
        `status`)."""
        with tempfile.TemporaryDirectory() as work:
            result = self._under(work, faults, [self.tool] + ARGS, input=answers)
            with open(os.path.join(work, "vtl.log"), encoding="utf-8", errors="replace") as f:
                sent = events(f)
            if not status:
                return result, sent, None
            # mtx shares the fault counts: a fault the tool did not use up would meet it.
            mtx = self._under(work, faults, ["mtx", "-f", "/dev/sg0", "status"])
            after = mtx.stdout if mtx.returncode == 0 else "mtx status failed: " + mtx.stderr
            return result, sent, re.sub(r" *\(Storage Element \d+ Loaded\)", "", after)


def events(lines):
    """Each open of a node and each SCSI command, in order: (node, "open") or (node, CDB in hex)."""
    out = []
    for line in lines:
        words = line.split()
        if len(words) > 2 and words[1] == "open":
            out.append((words[2], "open"))
        elif len(words) > 3 and words[2] == "SG_IO":
            out.append((words[1], line.split(" cdb ", 1)[1].split(" dxfer_len", 1)[0]))
    return out


def reads(sent):
    """Each INQUIRY: its index in `sent`, its node, whether it asks for a page (EVPD), and how many
    of its node's INQUIRYs of its kind came up to it."""
    counts, out = {}, []
    for index, (node, cdb) in enumerate(sent):
        if cdb.startswith("12 "):
            evpd = int(cdb.split()[1], 16) & 1
            counts[node, evpd] = counts.get((node, evpd), 0) + 1
            out.append((index, node, evpd, counts[node, evpd]))
    return out


def is_probe(sent, index):
    """Whether the command at `index` is the only one of a fresh open of its node."""
    mine = [i for i, (node, _) in enumerate(sent) if node == sent[index][0]]
    k = mine.index(index)
    return k > 0 and sent[mine[k - 1]][1] == "open" and (k + 1 == len(mine) or sent[mine[k + 1]][1] == "open")


def without_read(sent, node, evpd, nth):
    """The commands of `sent` without the opens and without that node's nth INQUIRY of that kind."""
    dropped = next(index for index, n, e, count in reads(sent) if (n, e, count) == (node, evpd, nth))
    return [event for index, event in enumerate(sent) if index != dropped and event[1] != "open"]


def plain(text):
    return re.sub(r"\x1b\[[0-9;]*m", "", text)


def device_list(stdout):
    """The device list the run printed, from its heading to the blank line after it."""
    found = re.search(r"^Next devices available for testing:\n.*?\n\n(?!\t)", plain(stdout), re.M | re.S)
    return found.group(0) if found else None


def summary(stdout):
    """The summary's lines, or None."""
    found = re.search(r"^Summary:\n((?:.+\n?)*)", plain(stdout), re.M)
    return found.group(1).splitlines() if found else None


def one_test_failed(lines, base_lines):
    """Whether a summary differs from the one without a fault only in one device's line, which says
    that its test finished with errors."""
    if lines is None or len(lines) != len(base_lines):
        return False
    changed = [line for line, base in zip(lines, base_lines) if line != base]
    return len(changed) == 1 and changed[0].endswith(": Finished with errors.")


def first_difference(a, b):
    for i, (x, y) in enumerate(zip(a, b)):
        if x != y:
            return "at %d: %r instead of %r" % (i, x, y)
    return "%d instead of %d" % (len(a), len(b))


def main():
    tool, preload, path = (os.path.abspath(arg) for arg in sys.argv[1:4])
    with open(path, encoding="utf-8") as f:
        description = json.load(f)
    library = Library(tool, preload, description)
    base, base_sent, before = library.run([])
    devices = device_list(base.stdout)
    if base.returncode != 0 or base.stderr or devices is None or before.startswith("mtx status failed"):
        sys.exit("the run without a fault does not pass:\n" + base.stdout + base.stderr + before)
    # The serial number of the device that each node lists, and the devices listed without a fault.
    listing = {"/dev/st%d" % d["st"]: d["serial"] for d in description.get("drives", []) if "st" in d}
    listing.update({"/dev/sg%d" % c["sg"]: c["serial"] for c in description.get("changers", [])})
    listed = [serial for serial in listing.values() if "(%s)" % serial in devices]
    # Without answers the run ends after the device list: the commands of discovery alone.
    _, discovery_sent, _ = library.run([], answers="")
    discovery = {(node, evpd, nth): index for index, node, evpd, nth in reads(discovery_sent)}

    places, counts = [], {}
    for _, node, evpd, nth in reads(base_sent):
        found = discovery.get((node, evpd, nth))
        phase = TEST if found is None else PROBE if is_probe(discovery_sent, found) else DISCOVERY
        places.append((node, evpd, nth, phase))
        what = ("serial number page" if evpd else "INQUIRY") + " at " + phase
        counts[what] = counts.get(what, 0) + 1
    for what, count in counts.items():
        print("%s: %d places" % (what, count))

    runs = []
    for place in places:
        node, evpd, nth, _ = place
        fault = {"node": node, "opcode": "0x12", "cdb_byte": [1, 1, evpd], "nth": nth}
        if evpd:
            runs.append(Run(place, None, 1, dict(fault, times=1, **REFUSED)))
        for effect, answer in EFFECTS:
            for times in (1, 2):
                runs.append(Run(place, effect, times, dict(fault, times=times, **answer)))
    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count()) as pool:
        # A run that fails once sends the commands of the run without a fault (checked below), which
        # leaves the library as it was: mtx status is read after the others.
        outcomes = list(pool.map(lambda run: library.run([run.fault], status=run.times == 2), runs))
    refused = {run.place: outcome for run, outcome in zip(runs, outcomes) if run.effect is None}

    failures = 0
    checked = 0
    for (place, effect, times, _), (result, sent, after) in zip(runs, outcomes):
        if effect is None:
            continue
        checked += 1
        node, evpd, nth, phase = place
        problems = []
        if result.returncode not in (0, 255):
            problems.append("exit status %d" % result.returncode)
        if result.stderr:
            problems.append("standard error: " + result.stderr)
        if after is not None and after != before:
            problems.append("mtx status before:\n" + before + "after:\n" + after)
        if times == 1:
            commands, expected = without_read(sent, node, evpd, nth), [e for e in base_sent if e[1] != "open"]
            if result.stdout != base.stdout or result.returncode != base.returncode:
                problems.append("the run does not test and sum up as without the fault (exit status %d)"
                                % result.returncode)
            elif commands != expected:
                problems.append("the commands, the failed one left out, are not those without the fault: " +
                                first_difference(commands, expected))
        elif phase == PROBE:
            now = device_list(result.stdout) or ""
            for serial in listed:
                if ("(%s)" % serial in now) != (serial != listing.get(node)):
                    problems.append("%s is %slisted" % (serial, "" if "(%s)" % serial in now else "not "))
        elif evpd and effect != TIME_OUT:
            reference, _, _ = refused[place]
            if result.stdout != reference.stdout or result.returncode != reference.returncode:
                problems.append("the run is not the one whose page is refused:\n" + reference.stdout)
        else:
            lines, base_lines = summary(result.stdout), summary(base.stdout)
            if "Error 0x" not in result.stdout:
                problems.append("no error is shown")
            if result.returncode == 255:
                if lines is not None:
                    problems.append("the run ended with a summary")
            elif phase != TEST or not one_test_failed(lines, base_lines):
                problems.append("the run neither ended nor failed one device's test (exit status %d)"
                                % result.returncode)
        if problems:
            failures += 1
            print("== %s %d of %s at %s, %s %s" % ("serial number page" if evpd else "INQUIRY", nth, node, phase,
                                                  effect, "once" if times == 1 else "twice"))
            print("\n".join(problems))
            print("-- the run:\n" + plain(result.stdout))
    if failures:
        sys.exit("%d of %d runs did not pass" % (failures, checked))
    print("every one of %d runs passed" % checked)


if __name__ == "__main__":
    main()
