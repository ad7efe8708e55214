# Shared by the benchmark scripts that run the tool under the virtual library: strict mode and
# the build's paths. Usage: . "$(dirname "$0")/common.sh" "$@"   (argument: the build folder)
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
preload=$build/tools/vtl/libvtl_preload.so
tool=$build/brenvik_tape_hcl
