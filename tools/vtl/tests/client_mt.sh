#!/usr/bin/env bash
# mt (mt-st) on /dev/nst0: status, rewind, weof, fsf, bsf, eod, tell and offline, with the tape
# contents written by dd between them.
. "$(dirname "$0")/common.sh" "$@"

# An empty drive: status shows the door open, a motion fails with "No medium found".
run mt -f /dev/nst0 status
expect 'DR_OPEN'
if run mt -f /dev/nst0 rewind; then fail "rewind without a tape succeeded"; fi
expect 'No medium found'

run mtx -f /dev/sg0 load 1 0
run mt -f /dev/nst0 status
expect 'File number=0, block number=0'
expect 'Density code 0x5a'
expect ' BOT ONLINE'

# Three records, then a filemark of our own; close after a weof adds none.
head -c 3000 /dev/urandom >"$work/a"
run dd if="$work/a" of=/dev/nst0 bs=1000
run mt -f /dev/nst0 tell
expect 'At block 4\.'     # the driver wrote a filemark at the close after writing
run mt -f /dev/nst0 status
expect 'File number=1, block number=0'
expect ' EOF '

run dd if="$work/a" of=/dev/nst0 bs=1500
run mt -f /dev/nst0 weof 2
run mt -f /dev/nst0 tell
expect 'At block 9\.'     # 3 records, FM (close), 2 records, FM (close), 2 FM

run mt -f /dev/nst0 rewind
run mt -f /dev/nst0 status
expect 'File number=0, block number=0'
expect ' BOT '

run mt -f /dev/nst0 fsf 1
run mt -f /dev/nst0 tell
expect 'At block 4\.'
run mt -f /dev/nst0 status
expect 'File number=1, block number=0'

run mt -f /dev/nst0 fsf 1
run mt -f /dev/nst0 bsf 1
run mt -f /dev/nst0 tell
expect 'At block 6\.'     # on the BOT side of the filemark after the second file

run mt -f /dev/nst0 eod
run mt -f /dev/nst0 tell
expect 'At block 9\.'
run mt -f /dev/nst0 status
expect 'File number=4, block number=0'
expect ' EOD '

# Spacing past the last filemark fails and leaves the tape at end of data.
if run mt -f /dev/nst0 fsf 1; then fail "fsf at end of data succeeded"; fi
run mt -f /dev/nst0 tell
expect 'At block 9\.'

run mt -f /dev/nst0 offline
run mt -f /dev/nst0 status
expect 'DR_OPEN'
run mtx -f /dev/sg0 status
expect '^Data Transfer Element 0:Full'
run mtx -f /dev/sg0 unload 1 0
run mtx -f /dev/sg0 status
expect '^ +Storage Element 1:Full :VolumeTag=VOL001L6'
echo PASSED
