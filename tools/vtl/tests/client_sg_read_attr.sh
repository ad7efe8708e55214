#!/usr/bin/env bash
# sg_read_attr: MAM attributes of a loaded cartridge, their list, and no medium.
. "$(dirname "$0")/common.sh" "$@"

# No cartridge in the drive.
if run sg_read_attr /dev/st0; then fail "READ ATTRIBUTE without a cartridge succeeded"; fi
expect 'Not ready|not ready'

run mtx -f /dev/sg0 load 2 0
# The load leaves a unit attention for the next command, as a real drive does.
if run sg_read_attr /dev/st0; then fail "the unit attention after the load was not reported"; fi
expect 'Unit attention'

run sg_read_attr /dev/st0
expect 'Remaining capacity in partition \[MiB\]: 256'
expect 'Maximum capacity in partition \[MiB\]: 256'
expect 'Medium manufacturer: VIRTUAL'
expect 'Barcode: VOL002L6'
expect 'Medium type: 0x0'

run sg_read_attr -s al /dev/st0
expect 'Barcode'
expect 'Medium serial number'

# The first attribute identifier is honoured.
run sg_read_attr --first=0x806 /dev/st0
expect 'Barcode: VOL002L6'
expect_not 'Medium manufacturer'
echo PASSED
