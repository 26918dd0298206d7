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
if [ -x "$top/tests/dns/run-with-dns.sh" ]; then
    exec "$top/tests/dns/run-with-dns.sh" ctest --output-on-failure -j "$(nproc)" "$@"
fi
exec ctest --output-on-failure -j "$(nproc)" "$@"
