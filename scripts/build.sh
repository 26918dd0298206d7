#!/bin/sh
# Configures and builds one flavour of the tree into build/<flavour>.
#   scripts/build.sh [default|asan-ubsan|tsan|fuzz]
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
flavour=${1:-default}
dir="$top/build/$flavour"
case "$flavour" in
    default)    set -- ;;
    asan-ubsan) set -- -DVARDEN_SANITIZE=asan-ubsan -DVARDEN_BUILD_BENCH=OFF ;;
    tsan)       set -- -DVARDEN_SANITIZE=tsan -DVARDEN_BUILD_BENCH=OFF ;;
    fuzz)       set -- -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DVARDEN_SANITIZE=asan-ubsan \
                       -DVARDEN_BUILD_FUZZ=ON -DVARDEN_BUILD_BENCH=OFF -DVARDEN_BUILD_TESTS=OFF ;;
    *) echo "build.sh: unknown flavour '$flavour'" >&2; exit 2 ;;
esac
cmake -S "$top" -B "$dir" "$@" >/dev/null
cmake --build "$dir" -j "$(nproc)"
