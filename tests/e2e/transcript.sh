#!/usr/bin/env bash
# Runs the tool under the virtual tape library with answers on standard input and compares
# what it printed with an expected transcript.
#
#   transcript.sh TOOL PRELOAD LIBRARY EXPECTED INPUT [tool arguments...]
#
# INPUT is printf %b text (answers separated by \n). The transcript is the console text
# without colour sequences, followed by "[exit status N]". The log file must hold the same
# text as the console without the console-only lines. With TRANSCRIPT_UPDATE=1 the expected
# file is written instead of compared.
#
# TRANSCRIPT_INPUT_FROM names a file to read standard input from in place of the answers (a
# folder gives a read error). TRANSCRIPT_CONSOLE_LINES=N makes the console a pipe whose reader
# goes away after N lines, before the first answer is given: the transcript is then the log
# file, and the console must be the log's first N lines.
#
# TRANSCRIPT_RUNS=N runs the tool N times in a row on one library (a VTL state file), each
# run's transcript after the last; TRANSCRIPT_BEFORE and TRANSCRIPT_AFTER are shell commands run
# under the library before and after the runs, their output put before and after the runs'
# transcripts after a line "$ <command>". TRANSCRIPT_CHECK is a program run last under the
# library (PRELOAD names the preload module, VTL_LOG the library's log of the runs' commands);
# what it prints ends the transcript. TRANSCRIPT_HOLD names a tape node that another program (a shell under the
# library) holds open while the tool runs; it lets it go before TRANSCRIPT_AFTER and
# TRANSCRIPT_CHECK.
set -uo pipefail
tool=$1 preload=$2 library=$3 expected=$4 input=$5
shift 5

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
# The commands run before and after may use mtx, which Debian puts in /usr/sbin: not on the
# PATH of a user who is not root.
export PATH=$PATH:/usr/sbin:/sbin
printf '%b' "$input" >answers
runs=${TRANSCRIPT_RUNS:-1}
# What runs after the tool sees the library's state only through a state file.
if ((runs > 1)) || [[ -n ${TRANSCRIPT_BEFORE:-}${TRANSCRIPT_AFTER:-}${TRANSCRIPT_CHECK:-}${TRANSCRIPT_HOLD:-} ]]; then
  export VTL_STATE=$work/vtl-state.json
fi

input_from=${TRANSCRIPT_INPUT_FROM:-answers}

# The answers wait in a FIFO until the console's reader has taken its lines and gone, so the
# tool writes on after the pipe was closed whatever the scheduling. The answers' FIFO is held
# open on descriptor 3 by this shell alone, so that its end of input is the end of the answers.
run_with_console_closed() {
  rm -f answers.fifo console.fifo status
  mkfifo answers.fifo console.fifo
  exec 3<>answers.fifo
  head -n "$TRANSCRIPT_CONSOLE_LINES" <console.fifo >console 3>&- &
  local reader=$!
  { exec 3>&-
    LD_PRELOAD="$preload" VTL_CONFIG="$library" VTL_FAST_TIME=1 "$tool" "$@" <answers.fifo >console.fifo 2>stderr
    echo $? >status; } &
  local writer=$!
  wait "$reader"
  cat "$input_from" >&3
  exec 3>&-
  wait "$writer"
  status=$(<status)
}

fail=0
if [[ -n ${TRANSCRIPT_HOLD:-} ]]; then
  # The holder says "held" once the node is open, then waits until its input ends.
  mkfifo hold held
  LD_PRELOAD="$preload" VTL_CONFIG="$library" \
    bash -c 'exec 3<"$1" && echo held || echo "cannot open $1"; read -r _' holder "$TRANSCRIPT_HOLD" \
    <hold >held &
  holder=$!
  exec 8>hold
  read -r answer <held
  if [[ $answer != held ]]; then
    echo "$answer"
    fail=1
  fi
fi
: >actual
if [[ -n ${TRANSCRIPT_BEFORE:-} ]]; then
  printf '$ %s\n' "$TRANSCRIPT_BEFORE" >>actual
  LD_PRELOAD="$preload" VTL_CONFIG="$library" VTL_FAST_TIME=1 sh -c "$TRANSCRIPT_BEFORE" >>actual 2>&1
fi
# The check reads the commands of the tool's runs alone.
[[ -n ${TRANSCRIPT_CHECK:-} ]] && export VTL_LOG=$work/vtl.log
for ((run = 1; run <= runs; run++)); do
  if [[ -n ${TRANSCRIPT_CONSOLE_LINES:-} ]]; then
    run_with_console_closed "$@"
  else
    LD_PRELOAD="$preload" VTL_CONFIG="$library" VTL_FAST_TIME=1 "$tool" "$@" <"$input_from" >console 2>stderr
    status=$?
  fi

  # Colour sequences reach the console only; the comparison is on the text.
  sed -e 's/\x1b\[[0-9;]*m//g' console >console.text
  # The log file: the console text without the console-only key prompt (which may follow a
  # question on its line, as the typed answer is not echoed).
  sed -z 's/Press any key to exit\.\n//g' console.text >console.logged
  if [[ -n ${TRANSCRIPT_CONSOLE_LINES:-} ]]; then
    shown=brenvik_tape_hcl.txt
    head -n "$TRANSCRIPT_CONSOLE_LINES" brenvik_tape_hcl.txt >log.start
    if ! diff -u console.logged log.start; then
      echo "the console is not the start of the log file (run $run)"
      fail=1
    fi
  else
    shown=console.text
    if ! diff -u console.logged brenvik_tape_hcl.txt; then
      echo "the log file differs from the console text (run $run)"
      fail=1
    fi
  fi
  # Speeds depend on how busy the machine is: the transcript keeps their lines, not their values.
  { sed -E 's/(Average speed|Read speed): .*\/sec$/\1: <speed>/' "$shown"; printf '[exit status %d]\n' "$status"; } >>actual
  if grep -q $'\x1b' brenvik_tape_hcl.txt; then
    echo "the log file holds an escape sequence (run $run)"
    fail=1
  fi
  if [[ -s stderr ]]; then
    echo "standard error (run $run):"
    cat stderr
    fail=1
  fi
done

if [[ -n ${TRANSCRIPT_HOLD:-} ]]; then
  exec 8>&-
  wait "$holder"
fi
unset VTL_LOG
if [[ -n ${TRANSCRIPT_AFTER:-} ]]; then
  printf '$ %s\n' "$TRANSCRIPT_AFTER" >>actual
  LD_PRELOAD="$preload" VTL_CONFIG="$library" VTL_FAST_TIME=1 sh -c "$TRANSCRIPT_AFTER" >>actual 2>&1
fi
if [[ -n ${TRANSCRIPT_CHECK:-} ]]; then
  PRELOAD=$preload VTL_CONFIG=$library VTL_FAST_TIME=1 VTL_LOG=$work/vtl.log "$TRANSCRIPT_CHECK" >>actual 2>&1
fi

if [[ ${TRANSCRIPT_UPDATE:-} == 1 ]]; then
  cp actual "$expected"
elif ! diff -u "$expected" actual; then
  echo "transcript differs from $expected"
  fail=1
fi
exit $fail
