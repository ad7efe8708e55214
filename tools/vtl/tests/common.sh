# Shared by the client tests: run Debian's clients under the VTL preload module, one library state
# per test, and compare what they print.
# Usage in a test: . common.sh "$@"   (arguments: preload module, libraries folder)
set -euo pipefail
VTL_PRELOAD=$1
VTL_LIBRARIES=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export VTL_CONFIG=${VTL_CONFIG:-$VTL_LIBRARIES/small.json}
export VTL_STATE=$work/state.json
export PATH=$PATH:/usr/sbin:/sbin

# Runs a client under the library; its output goes to $work/out and to the log.
run() {
  echo "\$ $*" >&2
  set +e
  LD_PRELOAD=$VTL_PRELOAD "$@" >"$work/out" 2>&1
  rc=$?
  set -e
  cat "$work/out" >&2
  return $rc
}

# Fails unless the last output holds the extended regular expression.
expect() {
  if ! grep -Eq -- "$1" "$work/out"; then
    echo "FAILED: expected /$1/ in the output above" >&2
    exit 1
  fi
}
expect_not() {
  if grep -Eq -- "$1" "$work/out"; then
    echo "FAILED: did not expect /$1/ in the output above" >&2
    exit 1
  fi
}
fail() {
  echo "FAILED: $*" >&2
  exit 1
}
