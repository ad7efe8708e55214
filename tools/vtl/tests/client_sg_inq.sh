#!/usr/bin/env bash
# sg_inq: standard INQUIRY and the unit serial number page, on the changer and on a drive.
. "$(dirname "$0")/common.sh" "$@"

run sg_inq /dev/sg0
expect 'Peripheral device type: medium changer'
expect 'Vendor identification: VIRTUAL'
expect 'Product identification: LIBRARY-12'
expect 'Product revision level: 0100'
expect 'Unit serial number: VLIB000001'

run sg_inq /dev/st1
expect 'PDT=1 '
expect 'RMB=1'
expect 'Peripheral device type: tape'
expect 'Product identification: ULTRIUM-6'

export VTL_LOG=$work/log
run sg_inq -p 0x80 /dev/st0
expect 'Unit serial number: VDRV000001'
grep -q '/dev/st0 SG_IO cdb 12 01 80 00 fc 00 dxfer_len 252 .* -> status 0 ' "$work/log" || fail "no log line for the command"
unset VTL_LOG
run sg_inq -p 0x80 /dev/sg2
expect 'Unit serial number: VDRV000002'

run sg_inq -p 0x83 /dev/st0
expect 'vendor id: VIRTUAL'
expect 'vendor specific: ULTRIUM-6 +VDRV000001'

# A node the library does not have does not exist.
if run sg_inq /dev/sg9; then fail "sg_inq /dev/sg9 succeeded"; fi
expect 'No such file|error opening'
echo PASSED
