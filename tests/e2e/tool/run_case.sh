#!/usr/bin/env bash
# Runs the tool in a fresh folder with the arguments and standard input of one case and
# compares its exit status, its console text and its log file with the case's transcripts.
#   run_case.sh <tool> <case folder>
# The case folder holds: args (one argument a line), status, console and log (expected
# texts; "\e" stands for the escape byte), and optionally stdin, old_log (a log file
# left by an earlier run) and closed (standard descriptors the tool starts without, e.g.
# "1" or "0 1 2"). Error locations, which move with the sources, are masked.
set -u
tool=$1
case_dir=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

args=()
if [[ -s "$case_dir/args" ]]; then mapfile -t args <"$case_dir/args"; fi
input=/dev/null
[[ -f "$case_dir/stdin" ]] && input="$case_dir/stdin"
[[ -f "$case_dir/old_log" ]] && cp "$case_dir/old_log" "$work/brenvik_tape_hcl.txt"
closed=()
[[ -f "$case_dir/closed" ]] && read -r -a closed <"$case_dir/closed"

(
  cd "$work" || exit 125
  exec <"$input" >"$work/console.out"
  for fd in "${closed[@]}"; do exec {fd}>&-; done
  exec "$tool" "${args[@]}"
)
status=$?

mask() {
  sed -e 's/\x1b/\\e/g' \
      -e 's/^| line: 0x[0-9a-f]*$/| line: <id>/' \
      -e 's/^\(| file: .*\):[0-9]*$/\1:<n>/' \
      -e 's/^| \$module: .*$/| $module: <module>/' "$1"
}

failed=0
expected_status=$(cat "$case_dir/status")
if [[ "$status" != "$expected_status" ]]; then
  echo "exit status $status, expected $expected_status"
  failed=1
fi
if ! diff -u "$case_dir/console" <(mask "$work/console.out"); then
  echo "console text differs (expected: -, actual: +)"
  failed=1
fi
if [[ ! -f "$work/brenvik_tape_hcl.txt" ]]; then
  echo "no log file"
  failed=1
elif ! diff -u "$case_dir/log" <(mask "$work/brenvik_tape_hcl.txt"); then
  echo "log file differs (expected: -, actual: +)"
  failed=1
fi
if grep -q $'\x1b' "$work/brenvik_tape_hcl.txt" 2>/dev/null; then
  echo "the log file holds an escape byte"
  failed=1
fi
exit $failed
