#!/usr/bin/env bash
# A cleaning cartridge and a WORM cartridge in a drive, as dd, mt and sg_turs see them.
. "$(dirname "$0")/common.sh" "$@"
cat >"$work/library.json" <<'EOF'
{"drives": [{"st": 0, "sg": 1}],
 "changers": [{"sg": 0, "storage": {"first": 4096, "count": 3}, "drive_first": 256, "drives": [0]}],
 "cartridges": [{"barcode": "CLN001L1", "changer": 0, "slot": 0, "medium_type": "cleaning"},
                {"barcode": "WRM001L6", "changer": 0, "slot": 1, "medium_type": 4}]}
EOF
export VTL_CONFIG=$work/library.json

# A cleaning cartridge: the drive never becomes ready for data.
run mtx -f /dev/sg0 load 1 0
if run dd if=/etc/services of=/dev/nst0 bs=4096; then fail "dd to a drive with a cleaning cartridge succeeded"; fi
expect 'Input/output error'
if run dd if=/dev/nst0 of="$work/back" bs=4096; then fail "dd from a drive with a cleaning cartridge succeeded"; fi
expect 'Input/output error'
run mt -f /dev/nst0 status
expect 'File number=-1'
expect_not 'ONLINE|DR_OPEN'
run sg_turs /dev/sg1 || true   # the unit attention of the load
if run sg_turs /dev/sg1; then fail "a drive with a cleaning cartridge is ready"; fi
expect 'not ready'
run mtx -f /dev/sg0 unload 1 0

# A WORM cartridge: the first write from the start of the empty tape works, the second one
# (over the data) fails, as does an erase; an append at end of data works.
run mtx -f /dev/sg0 load 2 0
head -c 8192 /dev/urandom >"$work/first"
head -c 4096 /dev/urandom >"$work/second"
run dd if="$work/first" of=/dev/st0 bs=4096
expect '^2\+0 records out'
if run dd if="$work/second" of=/dev/st0 bs=4096; then fail "a second write from the start succeeded"; fi
expect 'Input/output error'
if run mt -f /dev/st0 erase; then fail "an erase of a WORM cartridge succeeded"; fi
run mt -f /dev/nst0 eod
run dd if="$work/second" of=/dev/nst0 bs=4096
expect '^1\+0 records out'
run mt -f /dev/nst0 rewind
run dd if=/dev/nst0 of="$work/back1" bs=4096
cmp "$work/first" "$work/back1" || fail "the first file was changed"
run dd if=/dev/nst0 of="$work/back2" bs=4096
cmp "$work/second" "$work/back2" || fail "the appended file differs"
echo PASSED
