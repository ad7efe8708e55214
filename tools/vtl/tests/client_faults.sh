#!/usr/bin/env bash
# Scripted faults as dd and mt see them: a read error that follows its cartridge from drive to
# drive, an open fault on blocking opens only, and a signal sent as a write begins.
. "$(dirname "$0")/common.sh" "$@"
sed 's/^  "cartridges": \[/  "faults": [{"barcode": "VOL002L6", "on": "read", "errno": "EIO", "times": 0},\
             {"node": "\/dev\/nst1", "on": "open", "nonblock": false, "errno": "EIO", "times": 0},\
             {"node": "\/dev\/st0", "on": "write", "nth": 3, "signal": '"$(kill -l USR1)"'}],\
  "cartridges": [/' "$VTL_LIBRARIES/small.json" >"$work/library.json"
export VTL_CONFIG=$work/library.json

run mtx -f /dev/sg0 load 2 0
run dd if=/etc/services of=/dev/nst0 bs=4096
run mt -f /dev/nst0 rewind
if run dd if=/dev/nst0 of="$work/back" bs=65536; then fail "the read of VOL002L6 in drive 0 succeeded"; fi
expect 'Input/output error'
run mtx -f /dev/sg0 unload 2 0

# The same tape in the other drive fails the same way; another tape in the first drive reads.
run mtx -f /dev/sg0 load 2 1
if run dd if=/dev/st1 of="$work/back" bs=65536; then fail "the read of VOL002L6 in drive 1 succeeded"; fi
expect 'Input/output error'
run mtx -f /dev/sg0 load 1 0
# SIGUSR1 as the third write begins: dd reports its progress, and every write still writes.
run dd if=/etc/services of=/dev/st0 bs=4096
[[ $(grep -c 'records out' "$work/out") == 2 ]] || fail "dd did not report its progress once more on SIGUSR1"
run dd if=/dev/st0 of="$work/back" bs=65536
cmp /etc/services "$work/back" || fail "VOL001L6 did not read back"

# /dev/nst1 refuses blocking opens only: mt status opens it with O_NONBLOCK.
if run dd if=/dev/nst1 of="$work/back" bs=65536; then fail "a blocking open of /dev/nst1 succeeded"; fi
expect "failed to open '/dev/nst1': Input/output error"
run mt -f /dev/nst1 status
expect 'ONLINE'
echo PASSED
