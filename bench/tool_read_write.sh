#!/usr/bin/env bash
# The tool's read/write test against `dd` on a standalone drive of the virtual library, like for
# like, write and read apart per block size. Usage: tool_read_write.sh [build] [rounds]
. "$(dirname "$0")/common.sh" "$@"
rounds=${2:-5}
for f in "$preload" "$tool"; do [ -e "$f" ] || { echo "tool_read_write: $f is not built"; exit 1; }; done

gib=1073741824
sizes=(16384 65536 1048576)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

cat <<TEXT
Method: every process starts from a description of one standalone drive holding a 2 GiB cartridge
pre-filled with 1 GiB of non-zero records (of the block size measured for dd; of 16k for the tool,
which erases the tape before each pass), so both sides write over (and free) the same amount of
stored payload. The tool runs its read/write test with a data size of 1 GiB (passes of 16k, 64k
and 1M blocks; each writes 1 GiB, flushes and reads it back); its figures are its own timers
(first write to the end of the flush; first read to the last). dd writes a 1 GiB file of one
random 128 KiB repeated, and reads the 1 GiB of pre-filled payload, in the same block sizes; its
figures are its own timer (the copy, without start-up and loading). Both run under the same
preload object and keep the memory that freed records leave (malloc tunables); each figure is
the median of $rounds interleaved rounds.
TEXT

# One description per block size; the tool starts from the first.
head -c 131072 /dev/urandom >data
for _ in $(seq 13); do cat data data >data2; mv data2 data; done
for bs in "${sizes[@]}"; do
  payload=$(head -c "$bs" /dev/urandom | tr '\0' '\1' | od -An -v -tx1 | tr -d ' \n')
  cat >"filled-$bs.json" <<JSON
{"drives": [{"st": 0, "sg": 0, "vendor": "VIRTUAL", "product": "ULTRIUM-6", "serial": "VBENCH0001"}],
 "cartridges": [{"barcode": "BEN001L6", "drive": 0, "loaded": true, "capacity": 2147483648,
                 "contents": [{"hex": "$payload", "count": $((gib / bs))}]}]}
JSON
done

# Freed records stay with the process for both sides (glibc would give large ones back to the
# system and fault fresh pages in for the next ones, a cost that depends on the record size the
# description was loaded with).
tunables=glibc.malloc.mmap_threshold=33554432:glibc.malloc.trim_threshold=17179869184
under() { GLIBC_TUNABLES=$tunables LD_PRELOAD=$preload VTL_FAST_TIME=1 VTL_CONFIG=$1 "${@:2}"; }

# A speed as the tool prints it ("812.5M/sec") in MiB/s.
mibs() {
  awk -v s="$1" 'BEGIN { u = substr(s, length(s)); v = substr(s, 1, length(s) - 1) + 0
    f = u == "k" ? 1 / 1024 : u == "M" ? 1 : u == "G" ? 1024 : u == "T" ? 1048576 : 0
    if (f == 0) { v = s + 0; f = 1 / 1048576 }
    printf "%.1f", v * f }'
}

# The tool's three passes; appends "bs write read" (MiB/s) per pass to tool.txt.
tool_round() {
  local status=0
  under "filled-${sizes[0]}.json" "$tool" --silent --disable-report --disable-pause --disable-erase --disable-eject \
    --disable-tape-attributes "--data-size=$gib" </dev/null >tool.out 2>&1 || status=$?
  local passes
  passes=$(grep -c 'Read speed: ' brenvik_tape_hcl.txt || true)
  if [ "$status" -eq 0 ] && [ "$passes" -eq 0 ] && ! grep -q 'Reading/writing' brenvik_tape_hcl.txt; then
    echo "tool_read_write: this build's drive sequence runs no read/write test; skipped"
    exit 0
  fi
  if [ "$status" -ne 0 ] || [ "$passes" -ne ${#sizes[@]} ]; then
    echo "tool_read_write: the tool ended with status $status and $passes read passes"
    tail -n 30 tool.out
    exit 1
  fi
  local writes reads i
  mapfile -t writes < <(sed -n 's/.*Average speed: \([^/]*\)\/sec.*/\1/p' brenvik_tape_hcl.txt)
  mapfile -t reads < <(sed -n 's/.*Read speed: \([^/]*\)\/sec.*/\1/p' brenvik_tape_hcl.txt)
  for i in "${!sizes[@]}"; do
    echo "${sizes[$i]} $(mibs "${writes[$i]}") $(mibs "${reads[$i]}")" >>tool.txt
  done
}

# dd's own time of a copy in seconds (from its summary line).
dd_seconds() {
  local line
  line=$(under "$@" 2>&1 >/dev/null | tail -n 1)
  awk -v l="$line" 'BEGIN { n = split(l, f, ", "); split(f[n - 1], t, " "); print t[1] }'
}

# dd write and read for each block size; appends "bs write read" (MiB/s) to dd.txt.
dd_round() {
  local bs w r
  for bs in "${sizes[@]}"; do
    w=$(dd_seconds "filled-$bs.json" dd if=data of=/dev/nst0 bs="$bs")
    r=$(dd_seconds "filled-$bs.json" dd if=/dev/nst0 of=/dev/null bs="$bs" count=$((gib / bs)))
    awk -v bs="$bs" -v w="$w" -v r="$r" -v g="$gib" 'BEGIN {
      printf "%d %.1f %.1f\n", bs, g / 1048576 / w, g / 1048576 / r }' >>dd.txt
  done
}

for _ in $(seq "$rounds"); do
  tool_round
  dd_round
done

# Medians per block size, and the cost per byte of the tool against dd's.
median() { sort -g | awk '{ v[NR] = $1 } END { print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
printf "  %8s  %10s %10s %6s   %10s %10s %6s\n" block "tool write" "dd write" "ratio" "tool read" "dd read" "ratio"
for bs in "${sizes[@]}"; do
  tw=$(awk -v b="$bs" '$1 == b { print $2 }' tool.txt | median)
  tr=$(awk -v b="$bs" '$1 == b { print $3 }' tool.txt | median)
  dw=$(awk -v b="$bs" '$1 == b { print $2 }' dd.txt | median)
  dr=$(awk -v b="$bs" '$1 == b { print $3 }' dd.txt | median)
  awk -v bs="$bs" -v tw="$tw" -v tr="$tr" -v dw="$dw" -v dr="$dr" 'BEGIN {
    printf "  %8d  %6.0f MiB/s %6.0f MiB/s %6.2f   %6.0f MiB/s %6.0f MiB/s %6.2f\n", bs, tw, dw, dw / tw, tr, dr, dr / tr }'
done
echo "(MiB/s: medians; ratio: the tool's cost per byte / dd's, below 1 when the tool is faster)"
