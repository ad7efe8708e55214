#!/usr/bin/env bash
# `mtx status` on the 10,000-slot virtual library against the small one: time per element, and the
# ratio of the two. Each figure is the best of several runs; the start-up of a process and the
# loading of the description (measured with `mtx inquiry` on the same library) are shown apart.
# Then `mtx status` on the 10,000-slot library with a state file (VTL_STATE, made by a first
# untimed run) against the same without one.
set -euo pipefail
build=${1:-build}
here=$(cd "$(dirname "$0")/.." && pwd)
preload=$(cd "$build" && pwd)/tools/vtl/libvtl_preload.so
libraries=$here/tools/vtl/libraries
mtx=$(command -v mtx || echo /usr/sbin/mtx)
[ -f "$preload" ] || { echo "vtl_mtx_status: $preload is not built"; exit 1; }

# Best wall time in nanoseconds of `runs` runs of a command under the library (with the state
# file named by $state, when set).
best() {
  local config=$1 runs=$2; shift 2
  local best=
  for _ in $(seq 1 "$runs"); do
    local t0 t1
    t0=$(date +%s%N)
    LD_PRELOAD=$preload VTL_CONFIG=$config VTL_STATE=${state:-} "$@" >/dev/null
    t1=$(date +%s%N)
    local d=$((t1 - t0))
    if [ -z "$best" ] || [ "$d" -lt "$best" ]; then best=$d; fi
  done
  echo "$best"
}

# Sets n, t (status time) and net (status time less start-up) for one library.
measure() {
  local name=$1 runs=$2
  local config=$libraries/$name.json
  n=$(LD_PRELOAD=$preload VTL_CONFIG=$config "$mtx" -f /dev/sg0 status | grep -c 'Element')
  t=$(best "$config" "$runs" "$mtx" -f /dev/sg0 status)
  local startup
  startup=$(best "$config" "$runs" "$mtx" -f /dev/sg0 inquiry)
  net=$((t > startup ? t - startup : 0))
  awk -v name="$name" -v n="$n" -v t="$t" -v s="$startup" -v net="$net" 'BEGIN {
    printf "%-6s %6d elements  status %8.2f ms  start-up %8.2f ms  per element: %8.2f us (%7.2f us without start-up)\n",
      name, n, t / 1e6, s / 1e6, t / n / 1e3, net / n / 1e3 }'
}

measure small 20
small_n=$n small_t=$t small_net=$net
measure big 10
awk -v sn="$small_n" -v st="$small_t" -v snet="$small_net" -v bn="$n" -v bt="$t" -v bnet="$net" 'BEGIN {
  printf "time per element, 10,000-slot library / small library: %.3f (without start-up: %.3f)\n",
    (bt / bn) / (st / sn), (bnet / bn) / ((snet + 1) / sn) }'

# With a state file: the first run makes it; the timed runs read it (and write nothing: status
# changes nothing).
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
state=$work/state.json
LD_PRELOAD=$preload VTL_CONFIG=$libraries/big.json VTL_STATE=$state "$mtx" -f /dev/sg0 status >/dev/null
with=$(best "$libraries/big.json" 10 "$mtx" -f /dev/sg0 status)
state=
without=$(best "$libraries/big.json" 10 "$mtx" -f /dev/sg0 status)
awk -v w="$with" -v wo="$without" 'BEGIN {
  printf "mtx status on the 10,000-slot library: %.1f ms with a state file, %.1f ms without; ratio %.2f\n",
    w / 1e6, wo / 1e6, w / wo }'
