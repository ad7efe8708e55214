#!/usr/bin/env python3
"""The tool's inventory listing against Debian's mtx and sg3-utils on the same virtual library.

    inventory_vs_mtx.py TOOL PRELOAD LIBRARY

Runs the tool's inventory test alone on the library's changer (/dev/sg0), then `mtx status`,
and checks that both list the same storage, import/export and drive elements in the same
order, each full or empty alike and with the same barcode. The serial number the tool prints
for a full drive slot must be the unit serial number (sg_inq) of the drive that holds a
loaded tape (sg_turs).
"""
import os
import re
import subprocess
import sys
import tempfile


def run(args, env, stdin=b""):
    return subprocess.run(args, env=env, input=stdin, capture_output=True, check=False, timeout=60)


def tool_listing(text):
    """{kind: [(full, barcode, serial)]} from the inventory section of the log."""
    kinds = {"  Storage slots:": "storage", "  Import slots:": "import", "  Drive slots:": "drive"}
    listing = {"storage": [], "import": [], "drive": []}
    current = None
    for line in text.splitlines():
        body = line[len("[ INFO   ] "):] if line.startswith("[ INFO   ] ") else None
        if body is None:
            continue
        if body in kinds:
            current = listing[kinds[body]]
        elif current is not None and re.fullmatch(r"    Slot \d+: empty", body):
            current.append([False, "", ""])
        elif current is not None and re.fullmatch(r"    Slot \d+", body):
            current.append([True, "", ""])
        elif current and (m := re.fullmatch(r"      Barcode: '(.*)'", body)):
            current[-1][1] = m.group(1)
        elif current and (m := re.fullmatch(r"    Assigned with tape drive: '(.*)'", body)):
            current[-1][2] = m.group(1)
    return listing


def mtx_listing(text):
    listing = {"storage": [], "import": [], "drive": []}
    for line in text.splitlines():
        line = line.strip()
        m = re.match(r"Data Transfer Element \d+:(Empty|Full)(?:.*VolumeTag = (\S*))?", line)
        if m:
            listing["drive"].append([m.group(1) == "Full", m.group(2) or "", ""])
            continue
        m = re.match(r"Storage Element \d+( IMPORT/EXPORT)?:(Empty|Full)(?: :VolumeTag=(\S*))?", line)
        if m:
            kind = "import" if m.group(1) else "storage"
            listing[kind].append([m.group(2) == "Full", m.group(3) or "", ""])
    return listing


def main():
    tool, preload, library = (os.path.abspath(a) for a in sys.argv[1:4])
    # mtx is in /usr/sbin, which is not on the PATH of a user who is not root.
    path = os.environ.get("PATH", "") + ":/usr/sbin:/sbin"
    env = dict(os.environ, LD_PRELOAD=preload, VTL_CONFIG=library, VTL_FAST_TIME="1", PATH=path)
    failures = []
    with tempfile.TemporaryDirectory() as work:
        # Only the changer, only its inventory test.
        result = subprocess.run([tool, "--disable-report", "--disable-pause", "--disable-move", "--disable-eject"],
                                env=env, input=b"1\n\n\n\n\n", capture_output=True, cwd=work, timeout=60, check=False)
        with open(os.path.join(work, "brenvik_tape_hcl.txt"), encoding="utf-8", errors="replace") as log:
            text = log.read()
    if result.returncode != 0 or "[ TEST   ] Inventory" not in text:
        print(text)
        sys.exit("the tool did not run its inventory test")
    ours = tool_listing(text)
    mtx = run(["mtx", "-f", "/dev/sg0", "status"], env)
    if mtx.returncode != 0:
        sys.exit("mtx status failed: " + mtx.stderr.decode())
    theirs = mtx_listing(mtx.stdout.decode())
    for kind in ("storage", "import", "drive"):
        a = [(full, barcode) for full, barcode, _ in ours[kind]]
        b = [(full, barcode) for full, barcode, _ in theirs[kind]]
        if a != b:
            failures.append(f"{kind} elements differ:\n  tool: {a}\n  mtx:  {b}")
        if not a:
            failures.append(f"no {kind} element listed")
    # The drive holding a loaded tape answers TEST UNIT READY; its serial number is the one
    # the tool shows for the full drive slot.
    ready = []
    for n in range(16):
        node = f"/dev/st{n}"
        inq = run(["sg_inq", "-p", "0x80", node], env)
        if inq.returncode != 0:
            break
        serial = re.search(r"Unit serial number: (.*)", inq.stdout.decode("latin-1"))
        if serial and run(["sg_turs", node], env).returncode == 0:
            ready.append(serial.group(1).strip())
    assigned = [serial for full, _, serial in ours["drive"] if full]
    if sorted(assigned) != sorted(ready) or not ready:
        failures.append(f"drive serial numbers differ: tool {assigned}, ready drives {ready}")
    for failure in failures:
        print(failure)
    print("tool:", ours)
    print("mtx: ", theirs)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
