#!/bin/sh
# Runs the vardend load generator with real DNS on loopback:
#   bench/load/run-load.sh BUILD_DIR [vardend_load options...]
# It writes the load zone (one domain for cached checks; every
# odd-numbered domain of the distinct-domains run, the even ones do not
# exist; and the attacks' slow domains, each answered 1.5 s late, under
# the resolver's 2 s wait, so each costs one late answer) and runs
# BUILD_DIR/bench/load/vardend_load --dns with the given options through tests/dns/run-with-dns.sh, which serves that zone on
# 127.0.0.1:53 inside private network and mount namespaces. Nothing leaves
# the machine.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
build=$(cd "$1" && pwd)
shift

distinct=100000
slow=240
for a in "$@"; do
    case "$a" in
    --distinct=*) distinct=${a#--distinct=} ;;
    --slow=*) slow=${a#--slow=} ;;
    esac
done

zones=$(mktemp -d "${TMPDIR:-/tmp}/vardend-load.XXXXXX")
trap 'rm -rf "$zones"' EXIT
{
    echo 'cached.load.vardend.test 3600 TXT "v=spf1 ip4:192.0.2.0/24 -all"'
    awk -v n="$distinct" 'BEGIN { for (i = 1; i < n; i += 2)
        printf "d%d.distinct.load.vardend.test 3600 TXT \"v=spf1 ip4:192.0.2.%d -all\"\n", i, i % 250 + 1 }'
    # An attack asks at most twice --slow of them (and 32) of one daemon.
    awk -v n="$slow" 'BEGIN { for (i = 0; i < 2 * n + 32; ++i) {
        printf "s%d.slow.load.vardend.test 3600 TXT \"v=spf1 ip4:192.0.2.0/24 ip4:203.0.113.0/24 -all\"\n", i
        printf "s%d.slow.load.vardend.test DELAY 1.5\n", i } }'
} >"$zones/load.zone"

VARDEN_DNS_ZONES=$zones "$top/tests/dns/run-with-dns.sh" \
    "$build/bench/load/vardend_load" --dns "$@"
