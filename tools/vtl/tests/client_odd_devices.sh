#!/usr/bin/env bash
# Devices as other sites have them: changers without a barcode reader answering element
# descriptors of 12 and of 16 bytes (mtx status reads both), a changer that rejects the unit
# serial number page (sg_inq), and /dev listing nodes with gaps in their numbers (ls).
. "$(dirname "$0")/common.sh" "$@"

library() {  # $1: extra changer fields
  cat <<JSON
{"disks": [{"sg": 0}],
 "drives": [{"st": 0, "sg": 3, "serial": "DRV0000001"}, {"st": 2, "sg": 4, "serial": "DRV0000002"}],
 "changers": [{"sg": 2, "storage": {"first": 4096, "count": 4}, "import_export": {"first": 16, "count": 1},
               "drive_first": 256, "drives": [0, 1], "barcode_reader": false $1}],
 "cartridges": [{"barcode": "T00001", "changer": 0, "slot": 0}, {"barcode": "T00002", "changer": 0, "slot": 2}]}
JSON
}

for layout in 12 16; do
  extra=""
  [[ $layout == 16 ]] && extra=', "zeroed_identifier_header": true'
  library "$extra" >"$work/library$layout.json"
  export VTL_CONFIG=$work/library$layout.json VTL_STATE=$work/state$layout.json
  run mtx -f /dev/sg2 status
  expect 'Storage Changer /dev/sg2:2 Drives, 5 Slots \( 1 Import/Export \)'
  expect '^Data Transfer Element 0:Empty'
  expect '^ +Storage Element 1:Full *$'
  expect '^ +Storage Element 2:Empty'
  expect '^ +Storage Element 3:Full *$'
  expect '^ +Storage Element 5 IMPORT/EXPORT:Empty'
  expect_not 'VolumeTag'
  run mtx -f /dev/sg2 load 3 1
  run mtx -f /dev/sg2 status
  expect '^Data Transfer Element 1:Full \(Storage Element 3 Loaded\) *$'
  expect '^ +Storage Element 3:Empty'
done

# A changer that rejects the unit serial number page: the page is refused, INQUIRY answers.
library ', "reject_vpd80": true' >"$work/library_vpd.json"
export VTL_CONFIG=$work/library_vpd.json VTL_STATE=$work/state_vpd.json
if run sg_inq -p 0x80 /dev/sg2; then fail "sg_inq -p 0x80 of the changer succeeded"; fi
expect 'Illegal [Rr]equest|not supported|Invalid field|out of domain'
run sg_inq /dev/sg2
expect 'Peripheral device type: medium changer'
run sg_inq -p 0x80 /dev/sg3
expect 'Unit serial number: DRV0000001'

# /dev lists the virtual nodes, gaps and all; each entry is what stat finds.
run ls -l /dev
expect '^c.* sg0$'
expect '^c.* sg2$'
expect '^c.* sg4$'
expect '^c.* st0$'
expect '^c.* st2$'
expect '^c.* nst2$'
expect_not ' sg1$'
expect_not ' st1$'
echo PASSED
