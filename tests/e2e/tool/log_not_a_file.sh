#!/usr/bin/env bash
# Whatever else stands at the log file's name (a symbolic link, a hard link to another file, a
# FIFO that nobody reads, a FIFO with a waiting reader) is left as it was: the tool starts at
# once, writes nothing through it, and goes on with the console alone. Both a run and --help
# are tried on each.
#   log_not_a_file.sh <tool>
set -u
tool=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
log=$work/brenvik_tape_hcl.txt
failed=0

fail() {
  echo "$1"
  failed=1
}

# No tape device on this machine: a run ends after the device search.
run_console=$'Welcome to Brenvik Hardware Compatibility Tool for Tape Devices.\nNo tape devices has been found.\nPress any key to exit.'
help_first_line='Welcome to Brenvik Hardware Compatibility Tool for Tape Devices.'

for kind in symbolic_link hard_link fifo; do
  rm -rf "$log" "$work/precious"
  printf 'keep me\n' >"$work/precious"
  case $kind in
    symbolic_link) ln -s precious "$log" ;;
    hard_link) ln "$work/precious" "$log" ;;
    fifo) mkfifo "$log" ;;
  esac
  for args in "--disable-pause --disable-report --silent" "--help"; do
    # A tool that blocks on the name is stopped after ten seconds (status 124).
    console=$(cd "$work" && timeout 10 "$tool" $args </dev/null)
    status=$?
    if [[ $args == --help ]]; then
      [[ $status == 0 ]] || fail "$kind, $args: exit status $status"
      [[ ${console%%$'\n'*} == "$help_first_line" && $console == *--disable-pause* ]] ||
        fail "$kind, $args: console: $console"
    else
      [[ $status == 255 ]] || fail "$kind, $args: exit status $status"
      [[ $console == "$run_console" ]] || fail "$kind, $args: console: $console"
    fi
    [[ "$(cat "$work/precious")" == "keep me" ]] || fail "$kind, $args: the other file was written"
  done
  case $kind in
    symbolic_link) [[ -L $log ]] || fail "$kind: the link was replaced" ;;
    hard_link) [[ $log -ef $work/precious ]] || fail "$kind: the link was replaced" ;;
    fifo) [[ -p $log ]] || fail "$kind: the FIFO was replaced" ;;
  esac
done
# A FIFO with a reader waiting on it: the reader never sees a writer. A writer that opened and
# closed the FIFO would end the reader's wait with end of file, which poll shows as POLLHUP.
rm -rf "$log"
mkfifo "$log"
for args in "--disable-pause --disable-report --silent" "--help"; do
  expected="no writer, exit status 255"
  [[ $args == --help ]] && expected="no writer, exit status 0"
  result=$(cd "$work" && python3 -c '
import os, select, subprocess, sys
reader = os.open("brenvik_tape_hcl.txt", os.O_RDONLY | os.O_NONBLOCK)
run = subprocess.run(sys.argv[1:], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, timeout=10)
poller = select.poll()
poller.register(reader, select.POLLIN)
events = dict(poller.poll(0)).get(reader, 0)
print("a writer came and went" if events & select.POLLHUP else "no writer", end="")
print(", exit status", run.returncode)
' "$tool" $args)
  [[ $result == "$expected" ]] || fail "fifo with a reader, $args: $result"
done
[[ -p $log ]] || fail "fifo with a reader: the FIFO was replaced"
exit $failed
