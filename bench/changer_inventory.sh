#!/usr/bin/env bash
# The inventory of the 10,000-slot virtual library read through the changer model (every
# element's full/empty, medium type and bar code, and each drive's identity) against
# `mtx status` on the same library, both as whole processes under the preload object: the SCSI
# commands each sends (counted from the library's command log, VTL_LOG, in a run of its own)
# and the wall time. Each time is the best of several runs; the ratio is model / mtx.
set -euo pipefail
build=${1:-build}
here=$(cd "$(dirname "$0")/.." && pwd)
preload=$(cd "$build" && pwd)/tools/vtl/libvtl_preload.so
listing=$(cd "$build" && pwd)/tests/mtx/mtx_inventory_listing
config=$here/tools/vtl/libraries/big.json
mtx=$(command -v mtx || echo /usr/sbin/mtx)
for f in "$preload" "$listing"; do
  [ -x "$f" ] || [ -f "$f" ] || { echo "changer_inventory: $f is not built"; exit 1; }
done

# Best wall time in nanoseconds of `runs` runs of a command under the library.
best() {
  local runs=$1; shift
  local best=
  for _ in $(seq 1 "$runs"); do
    local t0 t1
    t0=$(date +%s%N)
    LD_PRELOAD=$preload VTL_CONFIG=$config "$@" >/dev/null
    t1=$(date +%s%N)
    local d=$((t1 - t0))
    if [ -z "$best" ] || [ "$d" -lt "$best" ]; then best=$d; fi
  done
  echo "$best"
}

# The SCSI commands of one run of a program, as "<label> <opcode> <count>" lines.
commands() {
  local label=$1 log
  shift
  log=$(mktemp)
  LD_PRELOAD=$preload VTL_CONFIG=$config VTL_LOG=$log "$@" >/dev/null
  sed -n 's/.* SG_IO cdb \([0-9a-f][0-9a-f]\) .*/\1/p' "$log" | sort | uniq -c | awk -v l="$label" '{ print l, $2, $1 }'
  rm -f "$log"
}
echo "SCSI commands of one inventory of $(basename "$config") (changer model / mtx status):"
{ commands model "$listing"; commands mtx "$mtx" -f /dev/sg0 status; } | awk '
  BEGIN { name["12"] = "INQUIRY"; name["1a"] = "MODE SENSE(6)"; name["5a"] = "MODE SENSE(10)"
          name["b8"] = "READ ELEMENT STATUS"; name["00"] = "TEST UNIT READY"; name["07"] = "INITIALIZE ELEMENT STATUS" }
  { n[$1, $2] = $3; ops[$2] = 1; total[$1] += $3 }
  END {
    for (op in ops) printf "  0x%s %-26s %8d %8d\n", op, (op in name ? name[op] : ""), n["model", op], n["mtx", op] | "sort"
    close("sort")
    printf "  %-31s %8d %8d\n", "all", total["model"], total["mtx"]
  }'

elements=$(LD_PRELOAD=$preload VTL_CONFIG=$config "$listing" | grep -c ':')
model=$(best 5 "$listing")
baseline=$(best 5 "$mtx" -f /dev/sg0 status)
awk -v n="$elements" -v m="$model" -v b="$baseline" 'BEGIN {
  printf "inventory of %d elements: changer model %8.2f ms, mtx status %8.2f ms, ratio %.2f\n",
    n, m / 1e6, b / 1e6, m / b }'
