#!/usr/bin/env bash
# One inventory of a changer without a barcode reader, through the changer model under the
# preload object: the changer refuses volume tags once, and is asked without them from then on.
#   refused_volume_tags.sh LISTING PRELOAD LIBRARY...
set -euo pipefail
listing=$1 preload=$2
shift 2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for library in "$@"; do
  LD_PRELOAD=$preload VTL_CONFIG=$library VTL_FAST_TIME=1 VTL_LOG=$work/log "$listing" >"$work/out"
  reads=$(grep -c 'SG_IO cdb b8 ' "$work/log" || true)
  refused=$(grep -Ec 'SG_IO cdb b8 .* -> status 2 ' "$work/log" || true)
  elements=$(grep -c '' "$work/out")
  echo "$(basename "$library"): $elements lines listed, $reads element status reads, $refused refused"
  if (( refused != 1 || reads < elements )); then
    cat "$work/out" "$work/log"
    echo "FAILED: expected one refused read among at least $elements"
    exit 1
  fi
  rm -f "$work/log"
done
echo PASSED
