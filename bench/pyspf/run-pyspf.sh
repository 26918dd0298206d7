#!/bin/sh
# Batch speed of vardenask -f against a Python SPF checker (Debian's
# python3-spf: scripts/setup.sh --bench installs it) on the same zone,
# through the same loopback DNS server, in the same run:
#   bench/pyspf/run-pyspf.sh BUILD_DIR [LINES]
# With VARDEN_BEFORE_BUILD set to another build folder, its vardenask is
# timed in the same run too (an earlier version, for before and after).
# The zone holds the benchmark shapes (an ip4 list, a and mx, an include
# tree of depth 3, exists with macros, a fail with explanation); the batch
# cycles through them with varied clients. Both checkers read the same
# lines; the script prints each one's time and lines per second, and the
# ratio. Debian's python3 runs the baseline (VARDEN_PYSPF_PYTHON another). It runs inside tests/dns/run-with-dns.sh (private namespaces,
# nothing leaves the machine). Not part of the test suite.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
build=$(cd "$1" && pwd)
lines=${2:-20000}

if [ "${VARDEN_PYSPF_INSIDE:-}" != 1 ]; then
    "${VARDEN_PYSPF_PYTHON:-/usr/bin/python3}" -c "import spf" 2>/dev/null || { echo "run-pyspf: python3-spf is missing (scripts/setup.sh --bench)" >&2; exit 2; }
    zones=$(mktemp -d "${TMPDIR:-/tmp}/varden-pyspf.XXXXXX")
    trap 'rm -rf "$zones"' EXIT
    # The SOA (TYPE6: ns.bench.test host.bench.test 1 7200 900 86400 3600)
    # gives negative answers their TTL, as a real zone's does.
    cat >"$zones/bench.zone" <<'ZONE'
bench.test 3600 TYPE6 \# 52 026e730562656e636804746573740004686f73740562656e63680474657374000000000100001c20000003840001518000000e10
ip4list.bench.test 3600 TXT "v=spf1 ip4:198.51.100.0/28 ip4:198.51.100.64/27 ip4:203.0.113.0/26" " ip4:203.0.113.128/25 ip4:192.0.2.128/26 ip4:192.0.2.0/25 -all"
amx.bench.test 3600 TXT "v=spf1 a mx -all"
amx.bench.test 3600 A 198.51.100.1
amx.bench.test 3600 MX 10 mx1.amx.bench.test
amx.bench.test 3600 MX 20 mx2.amx.bench.test
mx1.amx.bench.test 3600 A 198.51.100.2
mx2.amx.bench.test 3600 A 192.0.2.10
tree.bench.test 3600 TXT "v=spf1 include:a.tree.bench.test include:b.tree.bench.test -all"
a.tree.bench.test 3600 TXT "v=spf1 include:a1.tree.bench.test -all"
a1.tree.bench.test 3600 TXT "v=spf1 include:a2.tree.bench.test -all"
a2.tree.bench.test 3600 TXT "v=spf1 ip4:198.51.100.0/24 -all"
b.tree.bench.test 3600 TXT "v=spf1 include:b1.tree.bench.test -all"
b1.tree.bench.test 3600 TXT "v=spf1 include:b2.tree.bench.test -all"
b2.tree.bench.test 3600 TXT "v=spf1 ip4:192.0.2.0/24 -all"
exists.bench.test 3600 TXT "v=spf1 exists:%{ir}.%{l1r+-}._spf.%{d} -all"
10.2.0.192.user._spf.exists.bench.test 3600 A 127.0.0.2
exp.bench.test 3600 TXT "v=spf1 mx:mx1.amx.bench.test -all exp=why.%{d}"
why.exp.bench.test 3600 TXT "%{i} is not one of %{d}'s senders; see http://%{d}/spf for %{s}"
ZONE
    awk -v n="$lines" 'BEGIN {
        split("ip4list amx tree exists exp", d, " ");
        for (i = 0; i < n; i++) {
            k = i % 5 + 1;
            ip = (k == 4 || i % 2 == 0) ? "192.0.2.10" : "203.0.113." (i % 250 + 1);
            printf "%s user@%s.bench.test mail.example.org\n", ip, d[k];
        } }' >"$zones/batch.txt"
    VARDEN_DNS_ZONES=$zones VARDEN_PYSPF_INSIDE=1 "$top/tests/dns/run-with-dns.sh" "$0" "$@" "$zones/batch.txt"
    exit $?
fi

batch=$3
now() { date +%s.%N; }
t0=$(now)
"$build/tools/vardenask/vardenask" -f "$batch" >"$batch.varden" 2>&1 || true
t1=$(now)
"$build/tools/vardenask/vardenask" -rfc7208 -f "$batch" >"$batch.rfc" 2>&1 || true
t2=$(now)
"${VARDEN_PYSPF_PYTHON:-/usr/bin/python3}" "$here/pyspf_batch.py" <"$batch" >"$batch.pyspf" 2>&1 || true
t3=$(now)
if [ -n "${VARDEN_BEFORE_BUILD:-}" ]; then
    for m in "" -rfc7208; do
        b0=$(now)
        "$VARDEN_BEFORE_BUILD/tools/vardenask/vardenask" $m -f "$batch" >/dev/null 2>&1 || true
        b1=$(now)
        awk -v a="$b0" -v b="$b1" -v c="$t2" -v d="$t3" -v n="$lines" -v m="${m:-default}" 'BEGIN {
            printf "before (%s), %s: %.3f s, %.0f lines/s, %.1f times pyspf\n", ENVIRON["VARDEN_BEFORE_BUILD"], m,
                   b - a, n / (b - a), (d - c) / (b - a) }'
    done
fi
awk -v a="$t0" -v b="$t1" -v c="$t2" -v d="$t3" -v n="$lines" 'BEGIN {
    tv = b - a; tr = c - b; tp = d - c;
    printf "lines %d\n", n;
    printf "vardenask -f, default mode:   %.3f s, %.0f lines/s, %.1f times pyspf\n", tv, n / tv, tp / tv;
    printf "vardenask -f, RFC 7208 mode:  %.3f s, %.0f lines/s, %.1f times pyspf\n", tr, n / tr, tp / tr;
    printf "pyspf:                        %.3f s, %.0f lines/s\n", tp, n / tp }'
# The results agree line by line (vardenask prints four lines a check, the
# first its result).
for out in varden rfc; do
    step=4; [ "$out" = rfc ] && step=5  # the mode adds the Authentication-Results line
    awk -v s="$step" 'NR % s == 1' "$batch.$out" | paste -d' ' - "$batch.pyspf" |
        awk -v m="$out" '$1 != $2 { d++ } END { printf "%s: results that differ from pyspf: %d\n", m, d + 0 }'
done
