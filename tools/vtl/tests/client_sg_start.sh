#!/usr/bin/env bash
# sg_start --load on a drive that is becoming ready returns when it is ready, or fails after its
# time-out (120 s); with --immed it returns at once.
. "$(dirname "$0")/common.sh" "$@"
sed -e 's/"serial": "VDRV000001",/"serial": "VDRV000001", "becoming_ready": {"seconds": 30},/' \
    -e 's/"serial": "VDRV000002",/"serial": "VDRV000002", "becoming_ready": {"seconds": 600},/' \
    "$VTL_LIBRARIES/small.json" >"$work/library.json"
export VTL_CONFIG=$work/library.json VTL_FAST_TIME=1 VTL_LOG=$work/log

run mtx -f /dev/sg0 load 1 0
run mtx -f /dev/sg0 load 2 1
run sg_turs /dev/sg1 || true   # the unit attention of the load
if run sg_turs /dev/sg1; then fail "drive 0 was ready at once"; fi
expect 'not ready'
run sg_start --load --immed /dev/sg1
if run sg_turs /dev/sg1; then fail "drive 0 was ready after a load with --immed"; fi
run sg_start --load /dev/sg1
grep -Eq '^\[[0-9]+\] wait [0-9]{5} ms \(virtual\)' "$work/log" || fail "the load did not wait for the drive"
run sg_turs /dev/sg1

# Ten minutes to become ready: the load outlives its time-out.
run sg_turs /dev/sg2 || true
run sg_start --load /dev/sg2 || true   # sg_start reports the time-out, its status does not
expect 'DID_TIME_OUT'
grep -q 'wait 120000 ms (virtual)' "$work/log" || fail "the time-out did not pass"
if run sg_turs /dev/sg2; then fail "drive 1 was ready after the time-out"; fi
echo PASSED
