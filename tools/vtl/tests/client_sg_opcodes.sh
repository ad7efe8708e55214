#!/usr/bin/env bash
# sg_opcodes: REPORT SUPPORTED OPERATION CODES in both forms, with time-outs, on a drive and a changer.
. "$(dirname "$0")/common.sh" "$@"

run sg_opcodes /dev/sg0
expect 'Peripheral device type: medium changer'
expect '^ a5 +12 .*Move medium'
expect '^ b8 +12 .*Read element status'
expect '^ a6 +12 .*Exchange medium'
expect_not 'Rewind'

run sg_opcodes /dev/st0
expect 'Peripheral device type: tape'
expect '^ 01 +6 .*Rewind'
expect '^ 19 +6 .*Erase'
expect '^ 8c +16 .*Read attribute'
expect_not 'Move medium'

run sg_opcodes -R /dev/st0
expect '^ 19 +6 +60 +14400 +Erase'

run sg_opcodes -R -o 0x19 /dev/st0
expect 'Command is supported'
expect 'nominal timeout: 60 secs, recommended timeout: 14400 secs'

run sg_opcodes -o 0x2c /dev/st0
expect 'Command is NOT supported'
echo PASSED
