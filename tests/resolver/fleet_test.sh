#!/bin/sh
# A fleet of mail hosts behind one caching resolver: three Postfix
# instances, each in a network and mount namespace of its own with its own
# vardend as policy service, all asking one Unbound. Every host gets the
# same batch of mail from many senders (tests/dns/zones/resolver.zone,
# *.fleet.resolver.test) and must decide each as the sender's record says;
# Unbound's statistics must show the repeats answered from its cache, and
# the test DNS server must have been asked fewer times than one a host for
# each sender's record.
#   fleet_test.sh VARDEND
# Runs inside tests/dns/run-with-dns.sh, as root of its namespaces. Hosts
# reach Unbound over veth pairs of 198.51.100.0/24 (one /30 each); clients
# come from 192.0.2.10 inside each host, as in the Postfix fixture.
#   fleet_test.sh --host H WORK VARDEND   (inside host H's namespaces)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
self="$here/fleet_test.sh"
[ "${VARDEN_TEST_DNS:-}" = 1 ] || { echo "fleet_test: needs tests/dns/run-with-dns.sh" >&2; exit 1; }

# On host H: its resolv.conf, its vardend policy service on its own
# loopback, its Postfix asking it at RCPT, then the batch, one session
# per sender; the transcripts stay in WORK/hostH/.
run_host() {
    h=$1
    work=$2
    vardend=$3
    d="$work/host$h"
    mount --bind "$d/resolv.conf" /etc/resolv.conf
    # shellcheck disable=SC2086
    ${VARDEN_TEST_WRAPPER:-} "$vardend" --policy-port=10025 </dev/null >"$d/vardend.out" 2>"$d/vardend.err" &
    echo $! >"$d/vardend.pid"
    tries=0
    until grep -q "Accepting connections on 10025" "$d/vardend.err" 2>/dev/null; do
        tries=$((tries + 1))
        [ "$tries" -lt 600 ] || { cat "$d/vardend.err" >&2; echo "host $h: vardend did not start" >&2; exit 1; }
        sleep 0.1
    done
    "$here/../mta/postfix.sh" start "$d/mta" --owner "$(cat "$work/owner")" \
        --main "smtpd_recipient_restrictions = check_policy_service inet:127.0.0.1:10025" >"$d/start.out" 2>&1 ||
        { cat "$d/start.out" >&2; exit 1; }
    n=0
    while read -r sender want; do
        n=$((n + 1))
        "$here/../mta/postfix.sh" swaks "$d/mta" 192.0.2.10 --helo client.fleet.resolver.test \
            --from "u@$sender.fleet.resolver.test" --to "r$n@rcpt.example" \
            --header "X-Fleet: $sender $want" </dev/null >"$d/swaks.$sender" 2>&1 || true
    done <"$work/batch"
}

if [ "${1:-}" = --host ]; then
    run_host "$2" "$3" "$4"
    exit 0
fi
vardend=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")

work=$(mktemp -d /tmp/varden-fleet.XXXXXX)
chmod 755 "$work"
hosts="1 2 3"
holders=""
failures=0

fail() {
    echo "fleet_test: $*" >&2
    failures=$((failures + 1))
}

cleanup() {
    for h in $hosts; do
        if [ -s "$work/host$h/pid" ]; then
            nsenter -t "$(cat "$work/host$h/pid")" -n -m "$here/../mta/postfix.sh" stop "$work/host$h/mta" \
                >/dev/null 2>&1 || true
        fi
        [ -s "$work/host$h/vardend.pid" ] && kill "$(cat "$work/host$h/vardend.pid")" 2>/dev/null || true
        ip link del "vfl$$$h" 2>/dev/null || true
    done
    for p in $holders; do kill "$p" 2>/dev/null || true; done
    "$here/unbound.sh" stop "$work/unbound" >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Sender, expected decision: reject (550 at RCPT) or the Received-SPF
# result of the delivered message.
cat >"$work/batch" <<'EOF'
p1 pass
p2 pass
p3 pass
p4 pass
f1 reject
f2 reject
f3 reject
f4 reject
s1 softfail
s2 softfail
n1 none
n2 none
EOF

# The hosts' namespaces, each held by a process until the test ends, and
# their links to this namespace: host h is 198.51.100.(4h+2), its end of
# the link here 198.51.100.(4h+1), where Unbound listens for it.
set --
for h in $hosts; do
    mkdir -p "$work/host$h/mta"
    unshare --net --mount --propagation private sh -c 'echo $$ >"$1"; exec sleep 600' holder "$work/host$h/pid.new" \
        </dev/null >/dev/null 2>&1 &
    holders="$holders $!"
    tries=0
    until [ -s "$work/host$h/pid.new" ]; do
        tries=$((tries + 1))
        [ "$tries" -lt 100 ] || { echo "fleet_test: host $h did not start" >&2; exit 1; }
        sleep 0.05
    done
    mv "$work/host$h/pid.new" "$work/host$h/pid"
    pid=$(cat "$work/host$h/pid")
    here_addr=198.51.100.$((4 * h + 1))
    host_addr=198.51.100.$((4 * h + 2))
    ip link add "vfl$$$h" type veth peer name uplink netns "$pid"
    ip addr add "$here_addr/30" dev "vfl$$$h"
    ip link set "vfl$$$h" up
    nsenter -t "$pid" -n sh -c "ip link set lo up && ip addr add $host_addr/30 dev uplink && ip link set uplink up"
    printf 'nameserver %s\noptions timeout:2 attempts:2\n' "$here_addr" >"$work/host$h/resolv.conf"
    # Unbound's first address, then one more interface line for each host.
    if [ $# -eq 0 ]; then set -- "$here_addr"; else set -- "$@" --set "interface: $here_addr"; fi
done

mkdir "$work/unbound"
"$here/unbound.sh" start "$work/unbound" "$@" --owner $$

echo $$ >"$work/owner"
for h in $hosts; do
    nsenter -t "$(cat "$work/host$h/pid")" -n -m "$self" --host "$h" "$work" "$vardend" </dev/null \
        >"$work/host$h/run.out" 2>&1 &
    echo $! >"$work/host$h/run.pid"
done
for h in $hosts; do
    wait "$(cat "$work/host$h/run.pid")" || { cat "$work/host$h/run.out" >&2; fail "host $h did not run its batch"; }
done

# Every host decided every sender as its record says: a fail refused at
# RCPT, every other result delivered with its Received-SPF header.
[ "$failures" -eq 0 ] || exit 1
accepted=$(grep -vc ' reject$' "$work/batch")
for h in $hosts; do
    d="$work/host$h"
    nsenter -t "$(cat "$d/pid")" -n -m "$here/../mta/postfix.sh" wait-delivered "$d/mta" "$accepted" 120 \
        >"$d/delivered" 2>&1 || fail "host $h: $(cat "$d/delivered")"
    while read -r sender want; do
        if [ "$want" = reject ]; then
            grep -q '^<\*\* *550 5\.7\.23 ' "$d/swaks.$sender" ||
                fail "host $h: u@$sender.fleet.resolver.test was not refused: $(grep '^<' "$d/swaks.$sender" | tail -n 3)"
            continue
        fi
        file=$(grep -l "^X-Fleet: $sender $want\$" $(cat "$d/delivered") 2>/dev/null | head -n 1 || true)
        if [ -z "$file" ]; then
            fail "host $h: no message from u@$sender.fleet.resolver.test delivered: $(grep '^<' "$d/swaks.$sender" | tail -n 3)"
        elif ! grep -q "^Received-SPF: $want " "$file"; then
            fail "host $h: u@$sender.fleet.resolver.test: want $want, got $(grep '^Received-SPF:' "$file")"
        fi
    done <"$work/batch"
done

# One Unbound for the fleet: each sender's record came from the server
# fewer times than there are hosts, and the other hosts' questions for it
# were answered from the cache (each host's vardend asks each name once:
# it caches too). Once is the rule; a second question is Unbound asking
# again when the server was slow to answer the first, on a loaded machine.
senders=$(wc -l <"$work/batch")
for sender in $(cut -d' ' -f1 "$work/batch"); do
    asked=$(grep -c "^$sender\.fleet\.resolver\.test TXT\$" "$VARDEN_DNS_QUERY_LOG" || true)
    [ "$asked" -ge 1 ] && [ "$asked" -lt 3 ] ||
        fail "the server was asked $asked times for $sender.fleet.resolver.test TXT, want fewer than one a host"
done
"$here/unbound.sh" stats "$work/unbound" >"$work/stats"
hits=$(sed -n 's/^total\.num\.cachehits=//p' "$work/stats")
misses=$(sed -n 's/^total\.num\.cachemiss=//p' "$work/stats")
want_hits=$((2 * senders))
[ "${hits:-0}" -ge "$want_hits" ] ||
    fail "Unbound answered $hits questions from its cache, want at least $want_hits ($misses misses)"
echo "fleet_test: 3 hosts, $senders senders each; Unbound: $hits answers from its cache, $misses misses"

if [ "$failures" -gt 0 ]; then
    echo "fleet_test: $failures failures" >&2
    exit 1
fi
echo "fleet_test: every host decided every sender"
