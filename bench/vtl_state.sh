#!/usr/bin/env bash
# The virtual library with a state file (VTL_STATE) against the same run without one: the
# tool's whole run on the 10,000-slot library (changer tests, then every drive with a little
# data), best of several runs each, and their ratio. Then the peak memory of `dd` writing
# 256 MiB of zeros to a drive, beside the bytes written.
. "$(dirname "$0")/common.sh" "$@"
config=$here/tools/vtl/libraries/big.json
for f in "$preload" "$tool"; do [ -e "$f" ] || { echo "vtl_state: $f is not built"; exit 1; }; done
runs=${VTL_STATE_RUNS:-3}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# Best wall time in nanoseconds of the tool's run, with a fresh state file per run when
# `with` is 1. Fails when the tool does not end well.
tool_best() {
  local with=$1 best=
  for _ in $(seq 1 "$runs"); do
    rm -rf state.json state.json.*
    local state= t0 t1 status=0
    [ "$with" -eq 1 ] && state=$work/state.json
    t0=$(date +%s%N)
    LD_PRELOAD=$preload VTL_CONFIG=$config VTL_STATE=$state VTL_FAST_TIME=1 "$tool" --silent --disable-report \
      --disable-pause --data-size=1M </dev/null >tool.out 2>&1 || status=$?
    t1=$(date +%s%N)
    if [ "$status" -ne 0 ]; then
      echo "vtl_state: the tool's run ended with status $status"
      tail -n 20 tool.out
      exit 1
    fi
    local d=$((t1 - t0))
    if [ -z "$best" ] || [ "$d" -lt "$best" ]; then best=$d; fi
  done
  echo "$best"
}

without=$(tool_best 0)
with=$(tool_best 1)
awk -v w="$with" -v wo="$without" 'BEGIN {
  printf "tool run on the 10,000-slot library: %.0f ms with a state file, %.0f ms without; ratio %.2f\n",
    w / 1e6, wo / 1e6, w / wo }'

# 256 MiB of zeros written to a drive with a 1 GiB tape, without and with a state file.
cat >zeros.json <<JSON
{"drives": [{"st": 0, "sg": 0, "serial": "VBENCH0001"}],
 "cartridges": [{"barcode": "ZER001L6", "drive": 0, "loaded": true, "capacity": 1073741824}]}
JSON
for with in 0 1; do
  rm -rf state.json state.json.*
  state=
  [ "$with" -eq 1 ] && state=$work/state.json
  LD_PRELOAD=$preload VTL_CONFIG=$work/zeros.json VTL_STATE=$state /usr/bin/time -f '%M' -o rss.txt \
    dd if=/dev/zero of=/dev/nst0 bs=64k count=4096 2>dd.txt
  bytes=$(sed -n 's/^\([0-9]*\) bytes.*/\1/p' dd.txt)
  label=$([ "$with" -eq 1 ] && echo "with a state file" || echo "without a state file")
  awk -v b="$bytes" -v k="$(cat rss.txt)" -v l="$label" 'BEGIN {
    printf "dd of zeros to /dev/nst0 (%s): %d bytes written (%.0f MiB), peak memory %.1f MiB\n",
      l, b, b / 1048576, k / 1024 }'
done
