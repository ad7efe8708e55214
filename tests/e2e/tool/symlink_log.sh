#!/usr/bin/env bash
# A symbolic link named like the log file is not followed: the file it points to keeps its
# contents, the link stays, and the run goes on with the console alone.
#   symlink_log.sh <tool>
set -u
tool=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf 'keep me\n' >"$work/precious"
ln -s precious "$work/brenvik_tape_hcl.txt"
console=$(cd "$work" && "$tool" --disable-pause --disable-report --silent </dev/null)
status=$?
failed=0
[[ $status == 0 ]] || { echo "exit status $status"; failed=1; }
[[ "$console" == "Welcome to Brenvik Hardware Compatibility Tool for Tape Devices." ]] ||
  { echo "console: $console"; failed=1; }
[[ "$(cat "$work/precious")" == "keep me" ]] || { echo "the link's target was written"; failed=1; }
[[ -L "$work/brenvik_tape_hcl.txt" ]] || { echo "the link was replaced"; failed=1; }
exit $failed
