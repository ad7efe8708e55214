#!/usr/bin/env bash
# The inventory of the 10,000-slot virtual library read through the changer model (every
# element's full/empty, medium type and bar code, and each drive's identity) against
# `mtx status` on the same library, both as whole processes under the preload object. Each
# figure is the best of several runs; the ratio is model / mtx.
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

elements=$(LD_PRELOAD=$preload VTL_CONFIG=$config "$listing" | grep -c ':')
model=$(best 5 "$listing")
baseline=$(best 5 "$mtx" -f /dev/sg0 status)
awk -v n="$elements" -v m="$model" -v b="$baseline" 'BEGIN {
  printf "inventory of %d elements: changer model %8.2f ms, mtx status %8.2f ms, ratio %.2f\n",
    n, m / 1e6, b / 1e6, m / b }'
