#!/usr/bin/env bash
# VTL_FAST_TIME=1: sleeps advance a virtual clock at once, and the process's clocks agree with it.
. "$(dirname "$0")/common.sh" "$@"
export VTL_FAST_TIME=1

start=$(date +%s)
run sleep 300
[ $(( $(date +%s) - start )) -lt 60 ] || fail "sleep 300 took real time"

run python3 -c 'import time
a, m = time.time(), time.monotonic()
time.sleep(100)
print("wall %d mono %d" % (round(time.time() - a), round(time.monotonic() - m)))'
expect '^wall 100 mono 100$'
echo PASSED
