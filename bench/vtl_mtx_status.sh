#!/usr/bin/env bash
# `mtx status` on the 10,000-slot virtual library against the small one: time per element, and the
# ratio of the two. Each figure is the best of several runs; the start-up of a process and the
# loading of the description (measured with `mtx inquiry` on the same library) are shown apart.
# A time without start-up is the difference of two measured times, so it is shown only where it
# stands above their noise, and a ratio only where its baseline does; otherwise the line says
# that it was left out and why. Then `mtx status` on the 10,000-slot library with a state file
# (VTL_STATE, made by a first untimed run) against the same without one.
set -euo pipefail
build=${1:-build}
here=$(cd "$(dirname "$0")/.." && pwd)
preload=$(cd "$build" && pwd)/tools/vtl/libvtl_preload.so
libraries=$here/tools/vtl/libraries
mtx=$(command -v mtx || echo /usr/sbin/mtx)
[ -f "$preload" ] || { echo "vtl_mtx_status: $preload is not built"; exit 1; }

# The best wall time in nanoseconds of `runs` runs of a command under the library (with the
# state file named by $state, when set), and its noise: how far the median run lies above the
# best. Prints "best noise".
best() {
  local config=$1 runs=$2; shift 2
  local times=()
  for _ in $(seq 1 "$runs"); do
    local t0 t1
    t0=$(date +%s%N)
    LD_PRELOAD=$preload VTL_CONFIG=$config VTL_STATE=${state:-} "$@" >/dev/null
    t1=$(date +%s%N)
    times+=($((t1 - t0)))
  done
  local sorted
  sorted=($(printf '%s\n' "${times[@]}" | sort -n))
  echo "${sorted[0]} $((sorted[runs / 2] - sorted[0]))"
}

# Sets n, t (status time), net (status time less start-up) and noise (the noise of net: that of
# the two times it is the difference of, at least 1% of the status time) for one library.
measure() {
  local name=$1 runs=$2
  local config=$libraries/$name.json
  local startup tnoise snoise
  n=$(LD_PRELOAD=$preload VTL_CONFIG=$config "$mtx" -f /dev/sg0 status | grep -c 'Element')
  read -r t tnoise < <(best "$config" "$runs" "$mtx" -f /dev/sg0 status)
  read -r startup snoise < <(best "$config" "$runs" "$mtx" -f /dev/sg0 inquiry)
  net=$((t > startup ? t - startup : 0))
  noise=$((tnoise + snoise > t / 100 ? tnoise + snoise : t / 100))
  awk -v name="$name" -v n="$n" -v t="$t" -v s="$startup" -v net="$net" -v noise="$noise" 'BEGIN {
    printf "%-6s %6d elements  status %8.2f ms  start-up %8.2f ms  per element: %8.2f us", name, n, t / 1e6, s / 1e6, t / n / 1e3
    if (net > noise) printf " (%7.2f us without start-up)\n", net / n / 1e3
    else printf " (without start-up: left out, status less start-up is %.2f ms, within the noise of %.2f ms)\n", net / 1e6, noise / 1e6 }'
}

measure small 20
small_n=$n small_t=$t small_net=$net small_noise=$noise
measure big 10
awk -v sn="$small_n" -v st="$small_t" -v snet="$small_net" -v snoise="$small_noise" \
    -v bn="$n" -v bt="$t" -v bnet="$net" -v bnoise="$noise" 'BEGIN {
  printf "time per element, 10,000-slot library / small library: %.3f", (bt / bn) / (st / sn)
  if (snet > snoise && bnet > bnoise) printf " (without start-up: %.3f)\n", (bnet / bn) / (snet / sn)
  else if (snet <= snoise)
    printf " (without start-up: left out, on the small library status less start-up is %.2f ms, within the noise of %.2f ms)\n", snet / 1e6, snoise / 1e6
  else
    printf " (without start-up: left out, on the 10,000-slot library status less start-up is %.2f ms, within the noise of %.2f ms)\n", bnet / 1e6, bnoise / 1e6 }'

# With a state file: the first run makes it; the timed runs read it (and write nothing: status
# changes nothing).
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
state=$work/state.json
LD_PRELOAD=$preload VTL_CONFIG=$libraries/big.json VTL_STATE=$state "$mtx" -f /dev/sg0 status >/dev/null
read -r with _ < <(best "$libraries/big.json" 10 "$mtx" -f /dev/sg0 status)
state=
read -r without _ < <(best "$libraries/big.json" 10 "$mtx" -f /dev/sg0 status)
awk -v w="$with" -v wo="$without" 'BEGIN {
  printf "mtx status on the 10,000-slot library: %.1f ms with a state file, %.1f ms without; ratio %.2f\n",
    w / 1e6, wo / 1e6, w / wo }'
