#!/usr/bin/env bash
# mtx: inquiry, status, load, unload and transfer; the status after every move is checked, each
# command being its own process that sees the library through the state file.
. "$(dirname "$0")/common.sh" "$@"

run mtx -f /dev/sg0 inquiry
expect "Product Type: Medium Changer"
expect "Vendor ID: 'VIRTUAL '"
expect "Product ID: 'LIBRARY-12      '"

run mtx -f /dev/sg0 status
expect 'Storage Changer /dev/sg0:2 Drives, 13 Slots \( 1 Import/Export \)'
expect '^Data Transfer Element 0:Empty'
expect '^ +Storage Element 1:Full :VolumeTag=VOL001L6'
expect '^ +Storage Element 6:Empty'
expect '^ +Storage Element 13 IMPORT/EXPORT:Full :VolumeTag=VOL006L6'

run mtx -f /dev/sg0 load 1 0
run mtx -f /dev/sg0 status
expect '^Data Transfer Element 0:Full \(Storage Element 1 Loaded\):VolumeTag = VOL001L6'
expect '^ +Storage Element 1:Empty'

run mtx -f /dev/sg0 load 3 1
run mtx -f /dev/sg0 status
expect '^Data Transfer Element 1:Full \(Storage Element 3 Loaded\):VolumeTag = VOL003L6'

# Into a full drive, from an empty slot: refused with the sense data of SMC.
if run mtx -f /dev/sg0 load 2 0; then fail "load into a full drive succeeded"; fi
if run mtx -f /dev/sg0 load 7 1; then fail "load from an empty slot succeeded"; fi

run mtx -f /dev/sg0 unload 1 0
run mtx -f /dev/sg0 status
expect '^Data Transfer Element 0:Empty'
expect '^ +Storage Element 1:Full :VolumeTag=VOL001L6'

# Unload to another slot than the source.
run mtx -f /dev/sg0 unload 8 1
run mtx -f /dev/sg0 status
expect '^Data Transfer Element 1:Empty'
expect '^ +Storage Element 3:Empty'
expect '^ +Storage Element 8:Full :VolumeTag=VOL003L6'

run mtx -f /dev/sg0 transfer 2 9
run mtx -f /dev/sg0 transfer 13 2
run mtx -f /dev/sg0 status
expect '^ +Storage Element 2:Full :VolumeTag=VOL006L6'
expect '^ +Storage Element 9:Full :VolumeTag=VOL002L6'
expect '^ +Storage Element 13 IMPORT/EXPORT:Empty'

if run mtx -f /dev/sg0 transfer 9 2; then fail "transfer onto a full slot succeeded"; fi
run mtx -f /dev/sg0 status
expect '^ +Storage Element 9:Full :VolumeTag=VOL002L6'
echo PASSED
