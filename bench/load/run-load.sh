#!/bin/sh
# Runs the vardend load generator with real DNS on loopback:
#   bench/load/run-load.sh BUILD_DIR [vardend_load options...]
# Inside private network and mount namespaces (unshare -mn) it serves the
# load zone (one domain for cached checks, and every odd-numbered domain of
# the distinct-domains run; the even ones do not exist) with the test DNS
# server on 127.0.0.1:53, points resolv.conf at it, and runs
# BUILD_DIR/bench/load/vardend_load --dns with the given options. Nothing
# leaves the machine. Needs root (namespaces, bind mount).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
build=$(cd "$1" && pwd)
shift

if [ "${VARDEN_LOAD_INSIDE:-}" != 1 ]; then
    exec unshare --mount --net --propagation private env VARDEN_LOAD_INSIDE=1 "$0" "$build" "$@"
fi

distinct=100000
for a in "$@"; do
    case "$a" in --distinct=*) distinct=${a#--distinct=} ;; esac
done

ip link set lo up
work=$(mktemp -d "${TMPDIR:-/tmp}/vardend-load.XXXXXX")
server_pid=""
cleanup() {
    if [ -n "$server_pid" ]; then
        kill "$server_pid" 2>/dev/null || true
        wait "$server_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

mkdir "$work/zones"
{
    echo 'cached.load.vardend.test 3600 TXT "v=spf1 ip4:192.0.2.0/24 -all"'
    awk -v n="$distinct" 'BEGIN { for (i = 1; i < n; i += 2)
        printf "d%d.distinct.load.vardend.test 3600 TXT \"v=spf1 ip4:192.0.2.%d -all\"\n", i, i % 250 + 1 }'
} >"$work/zones/load.zone"

printf 'nameserver 127.0.0.1\noptions timeout:2 attempts:2\n' >"$work/resolv.conf"
mount --bind "$work/resolv.conf" /etc/resolv.conf
/usr/bin/python3 "$top/tests/dns/server/zone_server.py" --zones "$work/zones" \
    --address 127.0.0.1 --port 53 --ready "$work/ready" &
server_pid=$!
tries=0
while [ ! -s "$work/ready" ]; do
    tries=$((tries + 1))
    [ "$tries" -gt 300 ] && { echo "run-load: the DNS server did not start" >&2; exit 1; }
    sleep 0.1
done
set +e
"$build/bench/load/vardend_load" --dns "$@"
status=$?
set -e
exit "$status"
