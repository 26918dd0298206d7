#!/bin/sh
# A recursive resolver for the tests: Debian's Unbound with a configuration
# of its own, asking the test DNS server for every test name.
#   tests/resolver/unbound.sh start DIR ADDRESS [--upstream ADDRESS] [--set 'name: value']... [--owner PID]
#   tests/resolver/unbound.sh stats DIR          # unbound-control stats_noreset
#   tests/resolver/unbound.sh control DIR CMD... # any unbound-control command
#   tests/resolver/unbound.sh run DIR CMD [ARG...]
#   tests/resolver/unbound.sh stop DIR
# Runs only inside the private namespace of tests/dns/run-with-dns.sh
# (start refuses to run outside it) and never touches the system's Unbound.
#
# start: DIR is an empty folder of the caller's (mktemp -d). It gets
# DIR/unbound.conf, DIR/unbound.log, DIR/unbound.pid, the control socket
# DIR/control.sock and DIR/resolv.conf, which names the resolver alone.
# Unbound listens on ADDRESS port 53 (UDP and TCP): a loopback address
# other than 127.0.0.1, where the test DNS server is, or an address the
# test gave an interface. Stub zones send every question for test. and the
# reverse trees to the test DNS server (127.0.0.1, or --upstream), which
# sits on loopback: hence do-not-query-localhost: no. The documentation
# ranges' reverse zones and test. are local zones of Unbound's by default;
# they are switched off here. Only the iterator runs (no validation: the
# test zones are unsigned) and qname minimisation is off, since the test
# server answers NXDOMAIN for the empty names between a zone's cut and its
# names. --set adds server: settings after these (a later one wins).
# With --owner, a watchdog stops Unbound once process PID has ended.
# run: CMD in a mount namespace of its own where DIR/resolv.conf is
# /etc/resolv.conf, so its lookups go through this Unbound.
# stop: ends Unbound (its own pid) and removes DIR.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
self="$here/unbound.sh"
. "$here/../support/instance.sh"

die() {
    echo "unbound.sh: $*" >&2
    exit 1
}

control() {
    dir=$1
    shift
    unbound-control -c "$dir/unbound.conf" "$@"
}

write_config() {
    dir=$1
    address=$2
    upstream=$3
    cat >"$dir/unbound.conf" <<CF
# Test resolver of $dir: nothing here is the system's.
server:
    directory: "$dir"
    chroot: ""
    username: ""
    pidfile: "$dir/unbound.pid"
    logfile: "$dir/unbound.log"
    use-syslog: no
    do-daemonize: no
    verbosity: 1
    num-threads: 1
    interface: $address
    port: 53
    do-ip6: no
    access-control: 0.0.0.0/0 allow
    module-config: "iterator"
    do-not-query-localhost: no
    qname-minimisation: no
    infra-keep-probing: yes
    extended-statistics: yes
    rrset-roundrobin: no
    local-zone: "test." nodefault
    local-zone: "localhost." nodefault
    local-zone: "2.0.192.in-addr.arpa." nodefault
    local-zone: "100.51.198.in-addr.arpa." nodefault
    local-zone: "113.0.203.in-addr.arpa." nodefault
    local-zone: "8.b.d.0.1.0.0.2.ip6.arpa." nodefault
CF
    cat "$dir/settings.extra" >>"$dir/unbound.conf"
    cat >>"$dir/unbound.conf" <<CF
remote-control:
    control-enable: yes
    control-interface: "$dir/control.sock"
    control-use-cert: no
CF
    for zone in test. in-addr.arpa. ip6.arpa.; do
        printf 'stub-zone:\n    name: "%s"\n    stub-addr: %s@53\n' "$zone" "$upstream" >>"$dir/unbound.conf"
    done
    # The rest of the tree in place of the root servers, which a resolver
    # here cannot reach: names under no test zone are NXDOMAIN, as the
    # root answers for a top-level domain that does not exist.
    printf 'forward-zone:\n    name: "."\n    forward-addr: %s@53\n' "$upstream" >>"$dir/unbound.conf"
    printf 'nameserver %s\noptions timeout:2 attempts:2\n' "$address" >"$dir/resolv.conf"
}

cmd_start() {
    [ $# -ge 2 ] || die "start needs DIR ADDRESS"
    dir=$(cd "$1" && pwd)
    address=$2
    shift 2
    [ "${VARDEN_TEST_DNS:-}" = 1 ] || die "start runs only inside tests/dns/run-with-dns.sh"
    upstream=127.0.0.1
    owner=""
    : >"$dir/settings.extra"
    while [ $# -gt 0 ]; do
        case $1 in
        --upstream) upstream=$2; shift 2 ;;
        --set) printf '    %s\n' "$2" >>"$dir/settings.extra"; shift 2 ;;
        --owner) owner=$2; shift 2 ;;
        *) die "unknown start option $1" ;;
        esac
    done
    write_config "$dir" "$address" "$upstream"
    unbound-checkconf "$dir/unbound.conf" >"$dir/start.log" 2>&1 || { cat "$dir/start.log" >&2; die "bad configuration"; }
    unbound -d -c "$dir/unbound.conf" </dev/null >>"$dir/start.log" 2>&1 &
    echo $! >"$dir/unbound.pid.own"
    tries=0
    until control "$dir" status >/dev/null 2>&1; do
        tries=$((tries + 1))
        if [ "$tries" -gt 100 ] || ! kill -0 "$(cat "$dir/unbound.pid.own")" 2>/dev/null; then
            cat "$dir/start.log" "$dir/unbound.log" >&2 2>/dev/null || true
            cmd_stop "$dir"
            die "Unbound did not start on $address"
        fi
        sleep 0.1
    done
    [ -z "$owner" ] || instance_watch "$owner" "$dir" "$self"
}

cmd_stop() {
    [ $# -eq 1 ] || die "stop needs DIR"
    dir=$1
    [ -d "$dir" ] || return 0
    if [ -s "$dir/unbound.pid.own" ]; then
        pid=$(cat "$dir/unbound.pid.own")
        kill "$pid" 2>/dev/null || true
        instance_wait_end "$pid"
    fi
    rm -rf "$dir"
}

cmd_run() {
    [ $# -ge 2 ] || die "run needs DIR CMD"
    dir=$1
    shift
    exec unshare --mount --propagation private sh -c \
        'mount --bind "$0" /etc/resolv.conf && exec "$@"' "$dir/resolv.conf" "$@"
}

[ $# -ge 1 ] || die "usage: unbound.sh start|stats|control|run|stop DIR ..."
command=$1
shift
case $command in
start) cmd_start "$@" ;;
stop) cmd_stop "$@" ;;
stats) [ $# -eq 1 ] || die "stats needs DIR"; control "$1" stats_noreset ;;
control) [ $# -ge 2 ] || die "control needs DIR CMD"; control "$@" ;;
run) cmd_run "$@" ;;
*) die "unknown command $command" ;;
esac
