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

# The state folder stops taking writes mid-run (a file size limit, as a full file system would;
# it holds for root too): the client that cannot write its change ends with the VTL's message and
# status 2, and the state keeps only what was written.
run mtx -f /dev/sg0 load 2 1
head -c 2097152 /dev/urandom >"$work/block"
run dd if="$work/block" of=/dev/nst1 bs=65536
rc=0
(ulimit -f 2048 && trap '' XFSZ && run dd if=/etc/hostname of=/dev/nst1 bs=512) || rc=$?
[ "$rc" -eq 2 ] || fail "a write the state could not keep ended with status $rc"
expect '^vtl: .*\.tapes/VOL002L6\..*: cannot be written: File too large'
run mt -f /dev/nst1 rewind
run dd if=/dev/nst1 of="$work/back" bs=65536
cmp "$work/block" "$work/back" || fail "the tape does not hold what was written before"
run dd if=/dev/nst1 of="$work/back" bs=65536
[ ! -s "$work/back" ] || fail "the record the state could not keep was read back"
run mtx -f /dev/sg0 unload 2 1

# A state file that is there but cannot be read (a folder in its place): the client ends with the
# VTL's message and status 2.
mkdir "$work/folder.json"
rc=0
(export VTL_STATE=$work/folder.json && run mt -f /dev/nst0 status) || rc=$?
[ "$rc" -eq 2 ] || fail "a client on a state that cannot be read ended with status $rc"
expect '^vtl: .*/folder\.json: cannot be read: Is a directory'

# Reads at end of data of a blank tape, one process each: the first reads nothing, the others
# fail, and each leaves a state the next process loads.
run mtx -f /dev/sg0 load 3 1
run dd if=/dev/nst1 of="$work/back" bs=64k count=1
expect '^0\+0 records in'
for i in 2 3 4 5; do
  rc=0
  run dd if=/dev/nst1 of="$work/back" bs=64k count=1 || rc=$?
  [ "$rc" -eq 1 ] || fail "read $i at end of data ended with status $rc"
  expect 'Input/output error'
done
run mt -f /dev/nst1 status
expect ' EOD '
run mtx -f /dev/sg0 unload 3 1

# The unit attention that the library with faults describes on drive 0, taken by one process, is
# gone for the next: its TEST UNIT READY finds the drive empty.
(
  export VTL_CONFIG=$VTL_LIBRARIES/faults.json VTL_STATE=$work/faults.state
  rc=0
  run sg_turs /dev/sg1 || rc=$?
  [ "$rc" -eq 6 ] || fail "the first TEST UNIT READY ended with status $rc"
  expect 'Unit attention'
  rc=0
  run sg_turs /dev/sg1 || rc=$?
  [ "$rc" -eq 2 ] || fail "the second TEST UNIT READY ended with status $rc"
  expect 'device not ready'
  expect_not 'Unit attention|^vtl:'
)

# A drive attached to another host (no node here) before the one that is: moves into and out of
# both, each in a process of its own, land on their own drive.
cat >"$work/elsewhere.json" <<'JSON'
{"name": "elsewhere",
 "drives": [{"attached": false, "serial": "AWAY000001"}, {"st": 1, "sg": 2, "serial": "HERE000002"}],
 "changers": [{"sg": 0, "storage": {"first": 4096, "count": 4}, "drive_first": 256, "drives": [0, 1]}],
 "cartridges": [{"barcode": "AWAY01L6", "changer": 0, "slot": 0}, {"barcode": "HERE02L6", "changer": 0, "slot": 1}]}
JSON
export VTL_CONFIG=$work/elsewhere.json VTL_STATE=$work/elsewhere.state
run mtx -f /dev/sg0 load 1 0
run mtx -f /dev/sg0 load 2 1
run mtx -f /dev/sg0 status
expect '^Data Transfer Element 0:Full \(Storage Element 1 Loaded\):VolumeTag = AWAY01L6'
expect '^Data Transfer Element 1:Full \(Storage Element 2 Loaded\):VolumeTag = HERE02L6'
run mtx -f /dev/sg0 unload 1 0
run mtx -f /dev/sg0 status
expect '^Data Transfer Element 0:Empty'
expect '^Data Transfer Element 1:Full \(Storage Element 2 Loaded\):VolumeTag = HERE02L6'
expect '^ +Storage Element 1:Full :VolumeTag=AWAY01L6'
run mtx -f /dev/sg0 unload 2 1
run mtx -f /dev/sg0 status
expect '^Data Transfer Element 0:Empty'
expect '^Data Transfer Element 1:Empty'
expect '^ +Storage Element 2:Full :VolumeTag=HERE02L6'
echo PASSED
