#!/bin/sh
# Configures and builds one flavour of the tree into build/<flavour>, with
# the preset of that name from CMakePresets.json (`cmake --preset <flavour>`
# does the same by hand).
#   scripts/build.sh [default|asan-ubsan|tsan|fuzz|release]
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
flavour=${1:-default}
case "$flavour" in
    default|asan-ubsan|tsan|fuzz|release) ;;
    *) echo "build.sh: unknown flavour '$flavour'" >&2; exit 2 ;;
esac
cd "$top"
cmake --preset "$flavour" >/dev/null
cmake --build --preset "$flavour" -j "$(nproc)"
