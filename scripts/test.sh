#!/bin/sh
# Sets up the machine, builds one flavour and runs its tests.
#   scripts/test.sh [default|asan-ubsan|tsan] [extra ctest arguments...]
# The tests run inside a private network namespace with a DNS server for
# the test zones on 127.0.0.1 (tests/dns/run-with-dns.sh), so real lookups
# cross a real socket and never leave the machine.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
flavour=${1:-default}
[ $# -gt 0 ] && shift
"$top/scripts/setup.sh"
"$top/scripts/build.sh" "$flavour"
cd "$top/build/$flavour"
run="ctest --output-on-failure -j $(nproc)"
if [ -x "$top/tests/dns/run-with-dns.sh" ]; then
    run="$top/tests/dns/run-with-dns.sh $run"
fi
if [ "$flavour" != tsan ]; then
    # shellcheck disable=SC2086
    exec $run "$@"
fi
# A race in a program a test starts (the daemon under load, say) is
# reported on that program's standard error, which no test reads: collect
# every report in one place and fail on any.
races="$top/build/tsan/races"
rm -rf "$races"
mkdir -p "$races"
chmod 1777 "$races"
TSAN_OPTIONS="log_path=$races/race ${TSAN_OPTIONS:-}"
export TSAN_OPTIONS
status=0
# shellcheck disable=SC2086
$run "$@" || status=$?
if [ -n "$(ls -A "$races")" ]; then
    cat "$races"/*
    echo "tsan: $(ls "$races" | wc -l) program runs reported data races (reports in $races)" >&2
    status=1
fi
exit "$status"
