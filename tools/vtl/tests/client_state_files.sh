#!/usr/bin/env bash
# Files of the state that are not what the state says end a client at once with the VTL's message
# and status 2 (a client that blocks is stopped by `timeout`, status 124); the description is read
# from whatever VTL_CONFIG names, a pipe too.
. "$(dirname "$0")/common.sh" "$@"

# Runs a client under the library as `run` does, stopped when it blocks.
run_stopped() {
  echo "\$ $*" >&2
  set +e
  timeout 30 env LD_PRELOAD="$VTL_PRELOAD" "$@" >"$work/out" 2>&1
  rc=$?
  set -e
  cat "$work/out" >&2
  return $rc
}
# Each of mt and dd on the drive ends with status 2 and the message that matches $1.
expect_clients_end() {
  local rc
  for client in "mt -f /dev/nst0 status" "dd if=/dev/nst0 of=$work/back bs=512"; do
    rc=0
    # shellcheck disable=SC2086
    run_stopped $client || rc=$?
    [ "$rc" -eq 2 ] || fail "${client%% *} ended with status $rc"
    expect "$1"
  done
}

run mtx -f /dev/sg0 load 1 0
run dd if=/etc/services of=/dev/nst0 bs=4096
run mt -f /dev/nst0 rewind

# The journal is a FIFO: no client waits on it.
journal=$VTL_STATE.journal
mv "$journal" "$journal.away"
mkfifo "$journal"
expect_clients_end '^vtl: .*/state\.json\.journal: cannot be read: Not a regular file'
rm "$journal"
mv "$journal.away" "$journal"
run mt -f /dev/nst0 status
expect 'BOT'

# The tape file without its last bytes (the filemark after the data): not a shorter tape.
tape=$(ls "$VTL_STATE".tapes/VOL001L6.*.tape)
cp "$tape" "$work/tape.away"
truncate -s -4 "$tape"
expect_clients_end '^vtl: .*\.tapes/VOL001L6\..*: cannot be read: shorter than the state says \([0-9]+ of [0-9]+ bytes\)'
cp "$work/tape.away" "$tape"
run dd if=/dev/nst0 of="$work/back" bs=4096
cmp /etc/services "$work/back" || fail "the tape put back does not read back"

# The description through process substitution (a pipe, /dev/fd/N), with a new state and without one.
for state in "$work/piped.json" ""; do
  rc=0
  VTL_CONFIG=<(cat "$VTL_LIBRARIES/small.json") VTL_STATE=$state LD_PRELOAD=$VTL_PRELOAD \
    mtx -f /dev/sg0 status >"$work/out" 2>&1 || rc=$?
  cat "$work/out" >&2
  [ "$rc" -eq 0 ] || fail "mtx on a piped description (state '$state') ended with status $rc"
  expect '^ +Storage Element 1:Full :VolumeTag=VOL001L6'
done
VTL_CONFIG=$work/none.json VTL_STATE=$work/piped.json LD_PRELOAD=$VTL_PRELOAD mtx -f /dev/sg0 load 1 0 >&2
VTL_CONFIG=$work/none.json VTL_STATE=$work/piped.json LD_PRELOAD=$VTL_PRELOAD mtx -f /dev/sg0 status >"$work/out" 2>&1
expect '^Data Transfer Element 0:Full \(Storage Element 1 Loaded\):VolumeTag = VOL001L6'
echo PASSED
