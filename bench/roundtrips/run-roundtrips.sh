#!/bin/sh
# The round trips one uncached check waits, and batch throughput, with
# every DNS answer late:
#   bench/roundtrips/run-roundtrips.sh BUILD_DIR [--delay=SECONDS] [--domains=N] [--quick]
# Writes a zone of record chains (roundtrips.zone beside this script, and
# N batch domains, 200 by default) and serves it through
# tests/dns/run-with-dns.sh, which holds back every answer by the delay
# (20 ms by default) inside private network and mount namespaces: nothing
# leaves the machine. Each chain is checked once per DNS stack, each check
# by BUILD_DIR's vardenask in a fresh process (so with a cold cache), and
# one table is printed: per stack the queries the DNS server was asked,
# the round trips the check waited and its milliseconds, beside the
# logical minimum of round trips the chain needs. Then the batch: the N
# domains (each an include of a leaf of its own) through
# `vardenask -f -concurrency=1` and `-concurrency=64`, checks per second.
# --quick (for the test that keeps this script working) takes a 50 ms
# delay and 20 batch domains.
#
# How round trips are counted: the DNS server writes for each question
# the time it arrived and the time its answer went out. A question that
# arrived after another's answer went out may have waited for it; one that
# arrived before cannot have. The round trips of a check are the longest
# chain of questions each arriving after the answer to the one before it.
# Any real dependency forms such a chain, so the count never falls short
# of the round trips waited; it could only be more if questions sent
# together were spread over more than the delay, which a client on the
# loopback sending microseconds apart does not do. A count at the logical
# minimum therefore shows the minimum was reached. (Elapsed time divided
# by the delay would count the process's start and the machine's load.)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)

usage() {
    echo "usage: run-roundtrips.sh BUILD_DIR [--delay=SECONDS] [--domains=N] [--quick]" >&2
    exit 2
}

# The questions of one check, from the timed query log ("<arrived>
# <answered> <name> <TYPE>", answered "-" if never): "<queries> <round
# trips>", the longest chain of questions each arriving once the answer to
# the one before it had gone out.
count_round_trips() {
    awk '{ arr[NR] = $1 + 0; ans[NR] = $2; order[NR] = NR }
    END {
        n = NR
        for (i = 2; i <= n; i++)
            for (j = i; j > 1 && arr[order[j - 1]] > arr[order[j]]; j--) {
                t = order[j]; order[j] = order[j - 1]; order[j - 1] = t
            }
        longest = 0
        for (a = 1; a <= n; a++) {
            q = order[a]; d = 1
            for (b = 1; b < a; b++) {
                p = order[b]
                if (ans[p] != "-" && ans[p] + 0 <= arr[q] && depth[p] + 1 > d) d = depth[p] + 1
            }
            depth[q] = d
            if (d > longest) longest = d
        }
        print n, longest
    }' "$1"
}

now_ns() { date +%s%N; }

# A DNS stack of the table: its column heading, and vardenask's options
# (ahead_off: the option that turns fetching ahead off).
stack_label() {
    case "$1" in
        ares) echo "c-ares" ;;
        ares-no-ahead) echo "c-ares, fetch ahead off" ;;
        old) echo "libresolv" ;;
        old-no-ahead) echo "libresolv, fetch ahead off" ;;
    esac
}
stack_args() {
    case "$1" in
        ares) ;;
        ares-no-ahead) echo "$ahead_off" ;;
        old) echo "-resolver=libresolv" ;;
        old-no-ahead) echo "-resolver=libresolv $ahead_off" ;;
    esac
}

# Inside the namespaces: every chain through every stack, then the batch.
run_inside() {
    ask=$1
    delay=$2
    domains=$3
    batch=$4
    log=$VARDEN_DNS_QUERY_LOG
    out=$(mktemp "${TMPDIR:-/tmp}/roundtrips-out.XXXXXX")
    trap 'rm -f "$out"' EXIT
    # A question still in flight when a check ends is answered (and
    # written to the log) one delay later: wait it out before the next.
    settle=$(awk -v d="$delay" 'BEGIN { print 2 * d + 0.05 }')

    # The stacks: the programs' default (c-ares, fetching ahead), the same
    # without fetching ahead when vardenask has the option, and the
    # system resolver with one query in flight at a time (and fetching
    # ahead off, when it can be): the old paths.
    help=$("$ask" -help 2>&1 || true)
    stacks="ares old"
    case "$help" in
        *-fetch-ahead*)
            # The word that turns it off: whichever vardenask takes (255
            # is its status for an option it refuses).
            for word in no 0 off; do
                status=0
                "$ask" -fetch-ahead="$word" -ip=192.0.2.50 -sender=postmaster@ip4.rt.test \
                    </dev/null >/dev/null 2>&1 || status=$?
                if [ "$status" -ne 255 ]; then
                    ahead_off="-fetch-ahead=$word"
                    stacks="ares ares-no-ahead old-no-ahead"
                    break
                fi
            done
            ;;
    esac

    printf 'Every DNS answer %s ms late; one uncached check per cell, each in a fresh vardenask.\n' \
        "$(awk -v d="$delay" 'BEGIN { print d * 1000 }')"
    printf 'Cells: queries / round trips / ms. Load average at the start: %s.\n\n' \
        "$(cut -d' ' -f1-3 /proc/loadavg)"
    printf '| chain | logical minimum'
    for s in $stacks; do printf ' | %s' "$(stack_label "$s")"; done
    printf ' | result |\n| --- | ---'
    for s in $stacks; do printf ' | ---'; done
    printf ' | --- |\n'

    # One row a line: "label|minimum|vardenask arguments".
    while IFS='|' read -r label minimum args; do
        printf '| %s | %s' "$label" "$minimum"
        results=""
        for s in $stacks; do
            : >"$log"
            start=$(now_ns)
            # shellcheck disable=SC2046,SC2086
            "$ask" $args $(stack_args "$s") </dev/null >"$out" 2>&1 || true
            end=$(now_ns)
            sleep "$settle"
            # shellcheck disable=SC2046
            set -- $(count_round_trips "$log")
            printf ' | %s / %s / %s' "$1" "$2" $(((end - start) / 1000000))
            results="$results $(head -n 1 "$out")"
        done
        # One word when every stack agrees, else each stack's in turn.
        # shellcheck disable=SC2046,SC2086
        set -- $(printf '%s\n' $results | sort -u)
        # shellcheck disable=SC2086
        [ $# -eq 1 ] || set -- "$(echo $results | sed 's| | / |g')"
        printf ' | %s |\n' "$1"
    done <<EOF
mx with 5 MX names, the client the 5th|3|-ip=192.0.2.15 -sender=postmaster@mx.rt.test
include tree: the root includes 2, each 2 leaves, the match in the last leaf|3|-ip=192.0.2.24 -sender=postmaster@tree.rt.test
ptr with 4 PTR names, only the last inside the domain|3|-ip=192.0.2.30 -sender=postmaster@ptr.rt.test
ptr as above, RFC 7208 mode|3|-rfc7208 -ip=192.0.2.30 -sender=postmaster@ptr.rt.test
3 redirects|4|-ip=192.0.2.40 -sender=postmaster@r0.rt.test
plain ip4|1|-ip=192.0.2.50 -sender=postmaster@ip4.rt.test
a and mx, the client the MX name's|3|-ip=192.0.2.61 -sender=postmaster@amx.rt.test
EOF

    printf '\nBatch: %s uncached domains (each an include of a leaf of its own, 2 round trips), vardenask -f:\n\n' \
        "$domains"
    printf '| batch | checks | passed | seconds | checks/s |\n| --- | --- | --- | --- | --- |\n'
    case "$help" in
        *-concurrency*) concurrencies="1 64" ;;
        *) concurrencies="none" ;;
    esac
    rate1=""
    for c in $concurrencies; do
        if [ "$c" = none ]; then
            label="one at a time (this vardenask has no -concurrency option)"
            extra=""
        else
            label="-concurrency=$c"
            extra="-concurrency=$c"
        fi
        start=$(now_ns)
        # shellcheck disable=SC2086
        "$ask" -f "$batch" $extra </dev/null >"$out" 2>&1 || true
        end=$(now_ns)
        passed=$(grep -c '^pass$' "$out" || true)
        rate=$(awk -v n="$domains" -v ns=$((end - start)) 'BEGIN { printf "%.1f", n / (ns / 1e9) }')
        printf '| %s | %s | %s | %s | %s |\n' "$label" "$domains" "$passed" \
            "$(awk -v ns=$((end - start)) 'BEGIN { printf "%.2f", ns / 1e9 }')" "$rate"
        [ -n "$rate1" ] || rate1=$rate
    done
    if [ "$concurrencies" = "1 64" ]; then
        printf '\n-concurrency=64 checks %s times as many a second as one at a time.\n' \
            "$(awk -v a="$rate1" -v b="$rate" 'BEGIN { printf "%.1f", b / a }')"
    fi
    printf '\nLoad average at the end: %s.\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
}

if [ "${1:-}" = --inside ]; then
    shift
    run_inside "$@"
    exit 0
fi

[ $# -ge 1 ] || usage
build=$(cd "$1" && pwd)
shift
delay=0.02
domains=200
for a in "$@"; do
    case "$a" in
        --quick) delay=0.05 domains=20 ;;
        --delay=*) delay=${a#--delay=} ;;
        --domains=*) domains=${a#--domains=} ;;
        *) usage ;;
    esac
done
ask="$build/tools/vardenask/vardenask"
[ -x "$ask" ] || { echo "run-roundtrips: no $ask (build the tree first)" >&2; exit 1; }

zones=$(mktemp -d "${TMPDIR:-/tmp}/roundtrips.XXXXXX")
trap 'rm -rf "$zones"' EXIT
cp "$here/roundtrips.zone" "$zones/"
# The batch: domain N includes leaf N, which lists the one client address.
awk -v n="$domains" 'BEGIN { for (i = 1; i <= n; i++) {
    printf "d%d.batch.rt.test TXT \"v=spf1 include:l%d.batch.rt.test -all\"\n", i, i
    printf "l%d.batch.rt.test TXT \"v=spf1 ip4:198.51.100.7 -all\"\n", i } }' >"$zones/batch.zone"
awk -v n="$domains" 'BEGIN { for (i = 1; i <= n; i++) printf "198.51.100.7 postmaster@d%d.batch.rt.test\n", i }' \
    >"$zones/batch.lines"

VARDEN_DNS_ZONES=$zones VARDEN_DNS_DELAY=$delay VARDEN_DNS_LOG_TIMES=1 \
    "$top/tests/dns/run-with-dns.sh" "$here/run-roundtrips.sh" --inside "$ask" "$delay" "$domains" \
    "$zones/batch.lines"
