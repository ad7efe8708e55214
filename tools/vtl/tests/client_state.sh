#!/usr/bin/env bash
# Several processes in a row and in parallel share one library through VTL_STATE.
. "$(dirname "$0")/common.sh" "$@"

run mtx -f /dev/sg0 load 1 0
run dd if=/etc/hostname of=/dev/nst0 bs=512
run mtx -f /dev/sg0 status
expect '^Data Transfer Element 0:Full \(Storage Element 1 Loaded\):VolumeTag = VOL001L6'

# Two loops of transfers in parallel on different slots: no update may get lost.
loop() {
  for i in $(seq 1 25); do
    LD_PRELOAD=$VTL_PRELOAD mtx -f /dev/sg0 transfer "$1" "$2" >/dev/null
    LD_PRELOAD=$VTL_PRELOAD mtx -f /dev/sg0 transfer "$2" "$1" >/dev/null
  done
}
# Beside them, transfers that fail (slot 12 holds a cartridge): each client ends with its node
# open and releases it at exit while the others change the state; it must end with status 1.
refused() {
  for i in $(seq 1 10); do
    rc=0
    LD_PRELOAD=$VTL_PRELOAD mtx -f /dev/sg0 transfer 4 12 >/dev/null 2>&1 || rc=$?
    [ "$rc" -eq 1 ] || { echo "transfer to a full slot ended with status $rc" >&2; return 1; }
  done
}
loop 2 7 & p1=$!
loop 3 8 & p2=$!
refused & p3=$!
wait $p1 || fail "first loop failed"
wait $p2 || fail "second loop failed"
wait $p3 || fail "refused transfers did not end with status 1"
run mtx -f /dev/sg0 status
expect '^ +Storage Element 2:Full :VolumeTag=VOL002L6'
expect '^ +Storage Element 3:Full :VolumeTag=VOL003L6'
expect '^ +Storage Element 7:Empty'
expect '^ +Storage Element 8:Empty'

# The tape written by the first process reads back in another one.
run mt -f /dev/nst0 rewind
run dd if=/dev/st0 of="$work/back" bs=512
cmp /etc/hostname "$work/back" || fail "tape contents were not shared"
echo PASSED
