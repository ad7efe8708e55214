#!/usr/bin/env bash
# A soft file-size limit on the clients (`ulimit -S -f 1`: 1 KiB, the hard limit unchanged) holds
# for their own files only: the state file, the journal, the tape files and VTL_LOG grow past it,
# and the state the clients changed under it is kept whole.
. "$(dirname "$0")/common.sh" "$@"
export VTL_LOG=$work/vtl.log
limit=1024

# Runs a client as `run` does, under the limit; its output goes through a pipe, which no limit
# cuts short.
run_limited() {
  echo "\$ (ulimit -S -f $((limit / 1024)); $*)" >&2
  set +e
  (ulimit -S -f $((limit / 1024)) && LD_PRELOAD=$VTL_PRELOAD exec "$@") 2>&1 | cat >"$work/out"
  rc=${PIPESTATUS[0]}
  set -e
  cat "$work/out" >&2
  return "$rc"
}

run_limited mtx -f /dev/sg0 load 1 0
run_limited dd if=/etc/services of=/dev/nst0 bs=4096
run_limited mt -f /dev/nst0 rewind
# The client's own file still ends at the limit, by SIGXFSZ (status 128 + 25), after the reads
# from the tape changed the state.
rc=0
run_limited dd if=/dev/nst0 of="$work/cut" bs=4096 || rc=$?
[ "$rc" -eq 153 ] || fail "dd writing past the limit ended with status $rc"
[ "$(stat -c %s "$work/cut")" -eq "$limit" ] || fail "dd's file is not cut at the limit"
run_limited mtx -f /dev/sg0 unload 1 0

tape=$(ls "$VTL_STATE".tapes/VOL001L6.*.tape)
for file in "$VTL_STATE" "$VTL_STATE.journal" "$tape" "$VTL_LOG"; do
  size=$(stat -c %s "$file")
  [ "$size" -gt "$limit" ] || fail "$file holds $size bytes, within the limit: the test proves nothing"
done
run mtx -f /dev/sg0 status
expect '^Data Transfer Element 0:Empty'
expect '^ +Storage Element 1:Full :VolumeTag=VOL001L6'
run mtx -f /dev/sg0 load 1 0
run dd if=/dev/nst0 of="$work/back" bs=4096
cmp /etc/services "$work/back" || fail "the tape written under the limit does not read back"
echo PASSED
