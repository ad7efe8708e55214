#!/usr/bin/env bash
# The tool's read/write test on a standalone drive of the virtual library with a data size of 1 GiB
# (three passes, 16k, 64k and 1M blocks, each writing and reading back 1 GiB) against `dd`
# writing and reading the same amounts in the same block sizes through the same preload object.
# The tool's fixed cost (start-up, the other drive tests, the basic-operations test) is measured
# by a run with a data size of 1 MiB and taken off.
. "$(dirname "$0")/common.sh" "$@"
for f in "$preload" "$tool"; do [ -e "$f" ] || { echo "tool_read_write: $f is not built"; exit 1; }; done

gib=1073741824
small=1048576
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
# One standalone drive with a 2 GiB tape (the shipped cartridges hold 256 MiB).
library=$work/bench.json
cat >"$library" <<JSON
{"drives": [{"st": 0, "sg": 0, "vendor": "VIRTUAL", "product": "ULTRIUM-6", "serial": "VBENCH0001"}],
 "cartridges": [{"barcode": "BEN001L6", "drive": 0, "loaded": true, "capacity": 2147483648}]}
JSON

now() { date +%s%N; }
under() { LD_PRELOAD=$preload VTL_FAST_TIME=1 VTL_CONFIG=$1 "${@:2}"; }

# Runs the tool with the data size; sets elapsed (ns). Fails unless all three passes read back.
tool_run() {
  local t0 t1 status=0
  t0=$(now)
  under "$library" "$tool" --silent --disable-report --disable-pause --disable-erase --disable-eject \
    --disable-tape-attributes "--data-size=$1" </dev/null >tool.out 2>&1 || status=$?
  t1=$(now)
  elapsed=$((t1 - t0))
  local passes
  passes=$(grep -c 'Read speed: ' brenvik_tape_hcl.txt || true)
  if [ "$status" -eq 0 ] && [ "$passes" -eq 0 ] && ! grep -q 'Reading/writing' brenvik_tape_hcl.txt; then
    echo "tool_read_write: this build's drive sequence runs no read/write test; skipped"
    exit 0
  fi
  if [ "$status" -ne 0 ] || [ "$passes" -ne 3 ]; then
    echo "tool_read_write: the tool's run with --data-size=$1 ended with status $status and $passes read passes"
    tail -n 30 tool.out
    exit 1
  fi
}

tool_run $small
tool_small=$elapsed
tool_run $gib
tool_big=$elapsed
grep -E 'Writing data with block size|Average speed|Read speed' brenvik_tape_hcl.txt | sed 's/^/  tool: /'
tool_bytes=$((3 * 2 * (gib - small)))
tool_net=$((tool_big - tool_small))

# dd: per block size, 1 GiB of data like the tool's (a random 128 KiB pattern repeated; the
# library keeps no payload for zero blocks, so /dev/zero would cost it nothing) written to a
# blank tape; then 1 GiB read from a tape that the description fills with blocks of that size.
# Those are zero blocks: a description with payload or a state file costs more to load than the
# read itself, so the read side of the baseline fills its buffer instead of copying a payload.
head -c 131072 /dev/urandom >data
for _ in $(seq 13); do cat data data >data2; mv data2 data; done
dd_total=0
for bs in 16384 65536 1048576; do
  count=$((gib / bs))
  cat >filled.json <<JSON
{"drives": [{"st": 0, "sg": 0, "serial": "VBENCH0001"}],
 "cartridges": [{"barcode": "BEN001L6", "drive": 0, "loaded": true, "capacity": 2147483648,
                 "contents": [{"zero": $bs, "count": $count}, {"filemark": true}]}]}
JSON
  t0=$(now)
  under "$library" dd if=data of=/dev/nst0 bs=$bs status=none
  t1=$(now)
  write=$((t1 - t0))
  t0=$(now)
  under filled.json dd if=/dev/nst0 of=/dev/null bs=$bs count=1 status=none
  t1=$(now)
  load=$((t1 - t0))
  t0=$(now)
  under filled.json dd if=/dev/nst0 of=/dev/null bs=$bs status=none
  t1=$(now)
  read=$((t1 - t0 - load))
  [ "$read" -gt 0 ] || read=1
  dd_total=$((dd_total + write + read))
  awk -v bs="$bs" -v w="$write" -v r="$read" -v l="$load" -v g="$gib" 'BEGIN {
    printf "  dd: block size %7d  write %6.0f MiB/s  read %6.0f MiB/s (start-up and loading: %.0f ms, taken off the read)\n",
      bs, g / 1048576 / (w / 1e9), g / 1048576 / (r / 1e9), l / 1e6 }'
done
dd_bytes=$((3 * 2 * gib))

awk -v tb="$tool_bytes" -v tn="$tool_net" -v ts="$tool_small" -v db="$dd_bytes" -v dn="$dd_total" 'BEGIN {
  tpb = tn / tb; dpb = dn / db
  printf "tool read/write test: %.2f ns per byte (%.0f MiB/s; fixed cost %.0f ms taken off)\n", tpb, 1e9 / tpb / 1048576, ts / 1e6
  printf "dd through the same preload: %.2f ns per byte (%.0f MiB/s)\n", dpb, 1e9 / dpb / 1048576
  printf "tool / dd cost per byte: %.2f\n", tpb / dpb }'
