#!/usr/bin/env bash
# sg_modes: the extended device capabilities page tells whether an import/export element is
# opened by hand.
. "$(dirname "$0")/common.sh" "$@"

run sg_modes -6 -p 0x1f,0x41 /dev/sg0
expect '^ 00 +5f 41 00 0f 01 '
sed 's/"drive_first": 256,/"drive_first": 256, "manual_opening_required": true,/' \
    "$VTL_LIBRARIES/small.json" >"$work/library.json"
export VTL_CONFIG=$work/library.json VTL_STATE=$work/manual.json
run sg_modes -6 -p 0x1f,0x41 /dev/sg0
expect '^ 00 +5f 41 00 0f 03 '
echo PASSED
