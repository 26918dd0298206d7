#!/bin/sh
# Runs a command with real DNS for the tests:
#   tests/dns/run-with-dns.sh CMD [ARG...]
# CMD runs inside private network and mount namespaces (unshare -mn) whose
# loopback is up, whose /etc/resolv.conf (bind-mounted) names only
# 127.0.0.1, and where tests/dns/server/zone_server.py serves every
# tests/dns/zones/*.zone on 127.0.0.1:53 (UDP and TCP). Nothing leaves the
# machine. CMD sees VARDEN_TEST_DNS=1 and VARDEN_DNS_QUERY_LOG, the file
# where the server notes each question. The exit status is CMD's.
# VARDEN_DNS_ZONES names another folder of zone files to serve instead
# (the load generator serves a zone it makes). VARDEN_DNS_DELAY=SECONDS
# holds back every answer that long (a name's DELAY line wins), and
# VARDEN_DNS_LOG_TIMES=1 writes each line of the query log as the answer
# goes out, with the question's arrival and answer times in front (the
# round-trip benchmark counts the round trips a check waited with both).
set -eu
here=$(cd "$(dirname "$0")" && pwd)

if [ "${VARDEN_DNS_INSIDE:-}" != 1 ]; then
    # Without root, a user namespace of our own makes us root of the new
    # network and mount namespaces (port 53 and the bind mount need it).
    as_root=""
    [ "$(id -u)" -eq 0 ] || as_root="--map-root-user"
    exec unshare $as_root --mount --net --propagation private \
        env VARDEN_DNS_INSIDE=1 "$0" "$@"
fi
unset VARDEN_DNS_INSIDE  # a nested run makes namespaces of its own

ip link set lo up
work=$(mktemp -d "${TMPDIR:-/tmp}/varden-dns.XXXXXX")
server_pid=""
cleanup() {
    if [ -n "$server_pid" ]; then
        kill "$server_pid" 2>/dev/null || true
        wait "$server_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

printf 'nameserver 127.0.0.1\noptions timeout:2 attempts:2\n' >"$work/resolv.conf"
mount --bind "$work/resolv.conf" /etc/resolv.conf

: >"$work/queries.log"
times=""
[ "${VARDEN_DNS_LOG_TIMES:-}" != 1 ] || times="--log-times"
/usr/bin/python3 "$here/server/zone_server.py" --zones "${VARDEN_DNS_ZONES:-$here/zones}" \
    --address 127.0.0.1 --port 53 --log "$work/queries.log" --ready "$work/ready" \
    ${VARDEN_DNS_DELAY:+--delay "$VARDEN_DNS_DELAY"} $times &
server_pid=$!

# Wait for the server to bind (at most 30 s: a large zone takes a while to
# load); a bad zone file ends it early.
tries=0
while [ ! -s "$work/ready" ]; do
    if ! kill -0 "$server_pid" 2>/dev/null; then
        server_pid=""
        echo "run-with-dns: the test DNS server did not start" >&2
        exit 1
    fi
    tries=$((tries + 1))
    if [ "$tries" -gt 300 ]; then
        echo "run-with-dns: the test DNS server did not get ready" >&2
        exit 1
    fi
    sleep 0.1
done

export VARDEN_TEST_DNS=1
export VARDEN_DNS_QUERY_LOG="$work/queries.log"
set +e
"$@"
status=$?
set -e
exit "$status"
