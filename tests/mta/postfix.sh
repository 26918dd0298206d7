#!/bin/sh
# A real Postfix for the tests, with a configuration and queue of its own.
#   tests/mta/postfix.sh start DIR [--main 'name = value']... [--master 'line']... [--owner PID]
#                        [--chroot-smtpd]
#   tests/mta/postfix.sh stop DIR
#   tests/mta/postfix.sh swaks DIR CLIENT_ADDRESS [SWAKS_ARG...]
#   tests/mta/postfix.sh wait-delivered DIR COUNT [SECONDS]
#   tests/mta/postfix.sh port DIR
# Runs inside the private network namespace of tests/dns/run-with-dns.sh
# (start refuses to run outside it), never touches the system's Postfix.
#
# start: DIR is an empty folder of the caller's (mktemp -d). It gets
# DIR/etc (main.cf, master.cf: chroot off, every service in this
# instance), DIR/queue, DIR/data, DIR/mail (every recipient of every
# domain delivered into the Maildir DIR/mail/inbox/), DIR/maillog (the
# instance's log) and DIR/port (smtpd's port on 127.0.0.1 and [::1]).
# --main adds a main.cf line after the fixture's own (a later setting of a
# name wins, so a test may override the defaults); --master adds a
# master.cf line; --chroot-smtpd runs smtpd chrooted in DIR/queue, as
# Debian's Postfix does. The range 192.0.2.0/24 and 2001:db8::/64 become
# bindable client addresses on lo. With --owner, a watchdog stops the
# instance and removes DIR once process PID has ended, so a test that
# crashes leaves nothing running.
# stop: stops the instance through its own master (pid file), waits for
# the master to end and removes DIR.
# swaks: one SMTP session from CLIENT_ADDRESS (IPv4 or IPv6) to the
# instance; the transcript on standard output, swaks' exit status.
# wait-delivered: waits until COUNT messages are in DIR/mail/inbox/new
# (default at most 60 s) and prints their file names, oldest first.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../support/instance.sh"

die() {
    echo "postfix.sh: $*" >&2
    exit 1
}

# Client addresses: every address of 192.0.2.0/24 and 2001:db8::/64
# becomes bindable (an address on lo makes its whole prefix local).
setup_addresses() {
    ip addr add 192.0.2.1/24 dev lo 2>/dev/null || true
    sysctl -q -w net.ipv6.ip_nonlocal_bind=1 >/dev/null
    ip -6 addr add 2001:db8::1/64 dev lo nodad 2>/dev/null || true
    ip -6 route add local 2001:db8::/64 dev lo 2>/dev/null || true
}

# Finds a loopback port free on IPv4 and IPv6 and holds it, bound with
# SO_REUSEPORT but not listening, until DIR/port.release appears (or five
# minutes pass); writes the port to DIR/port once it holds it. The master
# binds with SO_REUSEPORT too, so it can share the port with the holder,
# while no other process can bind it meanwhile: instances started side by
# side never pick the same port, and no lock makes them wait in turn.
hold_port() {
    /usr/bin/python3 - "$1" <<'PY'
import os, socket, sys, time
d = sys.argv[1]
held = None
for _ in range(100):
    s4 = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s4.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    s4.bind(("127.0.0.1", 0))
    port = s4.getsockname()[1]
    s6 = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    s6.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
    s6.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    try:
        s6.bind(("::1", port))
    except OSError:
        s4.close()
        s6.close()
        continue
    held = (s4, s6, port)
    break
if held is None:
    sys.exit(1)
with open(d + "/port.new", "w") as f:
    f.write("%d\n" % held[2])
os.rename(d + "/port.new", d + "/port")
deadline = time.time() + 300
while not os.path.exists(d + "/port.release") and time.time() < deadline:
    time.sleep(0.05)
PY
}

# Whether something listens on 127.0.0.1:PORT and [::1]:PORT.
listening() {
    /usr/bin/python3 - "$1" <<'PY'
import socket, sys
port = int(sys.argv[1])
for family, host in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
    s = socket.socket(family, socket.SOCK_STREAM)
    s.settimeout(2)
    try:
        s.connect((host, port))
    except OSError:
        sys.exit(1)
    finally:
        s.close()
PY
}

# What went wrong, for a failed start.
show_logs() {
    for f in "$1/start.log" "$1/maillog"; do
        [ -s "$f" ] && cat "$f" >&2
    done
    return 0
}

master_pid() {
    pidfile="$1/queue/pid/master.pid"
    [ -s "$pidfile" ] || return 1
    tr -d ' \n' <"$pidfile"
}

write_config() {
    dir=$1
    port=$2
    uid=$(id -u postfix)
    gid=$(id -g postfix)
    cat >"$dir/etc/main.cf" <<CF
# Test instance of $dir: nothing here is the system's.
compatibility_level = 3.6
queue_directory = $dir/queue
data_directory = $dir/data
mail_owner = postfix
setgid_group = postdrop
maillog_file_prefixes = $dir
maillog_file = $dir/maillog
inet_interfaces = 127.0.0.1, [::1]
inet_protocols = all
myhostname = mx.varden.test
mydomain = varden.test
mydestination =
relay_domains =
mynetworks = 127.0.0.0/8 [::1]/128
smtpd_peername_lookup = no
smtpd_error_sleep_time = 0s
smtpd_soft_error_limit = 100
smtpd_hard_error_limit = 200
smtpd_client_connection_rate_limit = 0
smtpd_banner = \$myhostname ESMTP
biff = no
append_dot_mydomain = no
disable_dns_lookups = yes
smtp_dns_support_level = disabled
alias_maps =
alias_database =
local_recipient_maps =
virtual_mailbox_domains = static:all
virtual_mailbox_base = $dir/mail
virtual_mailbox_maps = static:inbox/
virtual_uid_maps = static:$uid
virtual_gid_maps = static:$gid
virtual_minimum_uid = 1
# Under valgrind a policy service answers slowly: give it room.
smtpd_policy_service_timeout = 300s
smtpd_policy_service_max_idle = 300s
policy_time_limit = 300s
CF
    cat >"$dir/etc/master.cf" <<CF
$port     inet  n       -       $smtpd_chroot       -       -       smtpd
pickup    unix  n       -       n       60      1       pickup
cleanup   unix  n       -       n       -       0       cleanup
qmgr      unix  n       -       n       300     1       qmgr
rewrite   unix  -       -       n       -       -       trivial-rewrite
bounce    unix  -       -       n       -       0       bounce
defer     unix  -       -       n       -       0       bounce
trace     unix  -       -       n       -       0       bounce
verify    unix  -       -       n       -       1       verify
flush     unix  n       -       n       1000?   0       flush
proxymap  unix  -       -       n       -       -       proxymap
showq     unix  n       -       n       -       -       showq
error     unix  -       -       n       -       -       error
retry     unix  -       -       n       -       -       error
discard   unix  -       -       n       -       -       discard
virtual   unix  -       n       n       -       -       virtual
anvil     unix  -       -       n       -       1       anvil
scache    unix  -       -       n       -       1       scache
postlog   unix-dgram n  -       n       -       1       postlogd
CF
}

cmd_start() {
    [ $# -ge 1 ] || die "start needs DIR"
    dir=$(cd "$1" && pwd)
    shift
    [ "${VARDEN_TEST_DNS:-}" = 1 ] || die "start runs only inside tests/dns/run-with-dns.sh"
    owner=""
    smtpd_chroot=n
    mkdir -p "$dir/etc" "$dir/queue" "$dir/data" "$dir/mail"
    : >"$dir/main.extra"
    : >"$dir/master.extra"
    while [ $# -gt 0 ]; do
        case $1 in
        --main) printf '%s\n' "$2" >>"$dir/main.extra"; shift 2 ;;
        --master) printf '%s\n' "$2" >>"$dir/master.extra"; shift 2 ;;
        --owner) owner=$2; shift 2 ;;
        --chroot-smtpd) smtpd_chroot=y; shift ;;
        *) die "unknown start option $1" ;;
        esac
    done
    setup_addresses
    chown postfix:postfix "$dir/data" "$dir/mail"
    chmod 755 "$dir"

    hold_port "$dir" </dev/null >/dev/null 2>&1 &
    holder=$!
    # The port is let go once the master listens on it (or failed to).
    release_port() {
        : >"$dir/port.release"
        wait "$holder" 2>/dev/null || true
    }
    tries=0
    until [ -s "$dir/port" ]; do
        tries=$((tries + 1))
        if [ "$tries" -gt 300 ] || ! kill -0 "$holder" 2>/dev/null; then
            release_port
            die "no free loopback port"
        fi
        sleep 0.05
    done
    port=$(cat "$dir/port")
    write_config "$dir" "$port"
    cat "$dir/main.extra" >>"$dir/etc/main.cf"
    cat "$dir/master.extra" >>"$dir/etc/master.cf"
    if ! postfix -c "$dir/etc" start </dev/null >"$dir/start.log" 2>&1; then
        show_logs "$dir"
        release_port
        cmd_stop "$dir"
        die "Postfix did not start"
    fi
    tries=0
    until listening "$port"; do
        tries=$((tries + 1))
        if [ "$tries" -gt 300 ] || ! master_pid "$dir" >/dev/null; then
            show_logs "$dir"
            release_port
            cmd_stop "$dir"
            die "Postfix did not listen on port $port"
        fi
        sleep 0.1
    done
    release_port

    [ -z "$owner" ] || instance_watch "$owner" "$dir" "$here/postfix.sh"
}

cmd_stop() {
    [ $# -eq 1 ] || die "stop needs DIR"
    dir=$1
    [ -d "$dir" ] || return 0
    if pid=$(master_pid "$dir"); then
        postfix -c "$dir/etc" stop </dev/null >/dev/null 2>&1 || kill "$pid" 2>/dev/null || true
        instance_wait_end "$pid"
    fi
    rm -rf "$dir"
}

cmd_swaks() {
    [ $# -ge 2 ] || die "swaks needs DIR CLIENT_ADDRESS"
    dir=$1
    client=$2
    shift 2
    port=$(cat "$dir/port")
    case $client in
    *:*) server="::1"; family=-6 ;;
    *) server="127.0.0.1"; family=-4 ;;
    esac
    exec swaks $family --server "$server" --port "$port" --local-interface "$client" \
        --timeout 300 "$@"
}

cmd_wait_delivered() {
    [ $# -ge 2 ] || die "wait-delivered needs DIR COUNT"
    dir=$1
    count=$2
    limit=$((${3:-60} * 10))
    box="$dir/mail/inbox/new"
    tries=0
    while :; do
        n=0
        [ -d "$box" ] && n=$(find "$box" -type f | wc -l)
        [ "$n" -ge "$count" ] && break
        tries=$((tries + 1))
        if [ "$tries" -gt "$limit" ]; then
            echo "postfix.sh: $n of $count messages delivered" >&2
            exit 1
        fi
        sleep 0.1
    done
    ls -tr "$box" | sed "s|^|$box/|"
}

[ $# -ge 1 ] || die "usage: postfix.sh start|stop|swaks|wait-delivered|port DIR ..."
command=$1
shift
case $command in
start) cmd_start "$@" ;;
stop) cmd_stop "$@" ;;
swaks) cmd_swaks "$@" ;;
wait-delivered) cmd_wait_delivered "$@" ;;
port) cat "$1/port" ;;
*) die "unknown command $command" ;;
esac
