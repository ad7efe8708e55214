#!/usr/bin/env bash
# dd writes records to the tape and reads them back byte for byte, stopping at the filemark; the
# rewinding node rewinds at close, and a record larger than the read buffer is an error.
. "$(dirname "$0")/common.sh" "$@"

run mtx -f /dev/sg0 load 4 1 || true   # VOL004L6 is write protected
run mtx -f /dev/sg0 load 2 0

head -c 65536 /dev/urandom >"$work/first"
head -c 10000 /dev/urandom >"$work/second"
run dd if="$work/first" of=/dev/nst0 bs=8192
expect '^8\+0 records out'
run dd if="$work/second" of=/dev/nst0 bs=4096
expect '^2\+1 records out'

run mt -f /dev/nst0 rewind
run dd if=/dev/nst0 of="$work/back1" bs=65536
expect '^0\+8 records in'     # one record per read: eight of 8192 bytes, then the filemark ends the file
cmp "$work/first" "$work/back1" || fail "first file differs"
run dd if=/dev/nst0 of="$work/back2" bs=65536
expect '^0\+3 records in'
cmp "$work/second" "$work/back2" || fail "second file differs"
# At end of data: nothing more.
run dd if=/dev/nst0 of="$work/back3" bs=65536
expect '^0\+0 records in'

# A read buffer smaller than the record: the driver refuses it.
run mt -f /dev/nst0 rewind
if run dd if=/dev/nst0 of="$work/short" bs=4096 count=1; then fail "short read succeeded"; fi
expect 'Cannot allocate memory'

# /dev/st0 rewinds at close.
run mt -f /dev/nst0 fsf 1
run dd if=/dev/st0 of="$work/back4" bs=65536
cmp "$work/second" "$work/back4" || fail "second file via st0 differs"
run mt -f /dev/nst0 tell
expect 'At block 0\.'

# Fixed block mode: a count that is not a multiple of the block size is refused.
run mt -f /dev/nst0 setblk 4096
if run dd if="$work/second" of=/dev/nst0 bs=1000 count=1; then fail "odd-size write in fixed mode succeeded"; fi
expect 'Invalid argument'

# A write-protected cartridge cannot be opened for writing.
if run dd if="$work/second" of=/dev/nst1 bs=4096; then fail "write to a protected cartridge succeeded"; fi
expect 'Read-only file system'
echo PASSED
