#!/bin/sh
# Builds the libFuzzer targets (clang, AddressSanitizer, UBSan) and runs
# each for a while on a scratch copy of its corpus, so the repository's
# corpus is never written to.
#   fuzz/run.sh [seconds per target] [target...]
# Seconds default to 60; targets default to all that were built. Crash
# inputs land in build/fuzz/artifacts/<target>/; new inputs found on the way
# stay in the scratch directory, printed at the end of each run. Extra
# libFuzzer flags may be given in FUZZ_FLAGS (e.g. FUZZ_FLAGS=-jobs=3).
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
[ $# -gt 0 ] && shift
"$top/scripts/build.sh" fuzz >/dev/null
bindir="$top/build/fuzz/fuzz"
if [ $# -eq 0 ]; then
    for bin in "$bindir"/fuzz_*; do
        [ -x "$bin" ] && set -- "$@" "${bin##*/fuzz_}"
    done
fi
status=0
for name in "$@"; do
    bin="$bindir/fuzz_$name"
    if [ ! -x "$bin" ]; then
        echo "fuzz: no target $name" >&2
        status=1
        continue
    fi
    work=$(mktemp -d "${TMPDIR:-/tmp}/varden-fuzz-$name.XXXXXX")
    artifacts="$top/build/fuzz/artifacts/$name"
    mkdir -p "$artifacts"
    cp -R "$top/fuzz/corpus/$name/." "$work/"
    echo "fuzz: $name for ${seconds}s (corpus copy in $work)"
    # shellcheck disable=SC2086
    if "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
            -print_final_stats=1 -artifact_prefix="$artifacts/" ${FUZZ_FLAGS:-} \
            "$work" >"$work.log" 2>&1; then
        grep -E '^stat::(number_of_executed_units|peak_rss_mb)' "$work.log" || true
        grep -E 'cov:' "$work.log" | tail -n 1
        grep -E '^worst case' "$work.log" | tail -n 1
    else
        echo "fuzz: $name FAILED; log $work.log, inputs in $artifacts" >&2
        tail -n 40 "$work.log" >&2
        status=1
    fi
done
exit $status
