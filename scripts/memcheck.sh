#!/bin/sh
# Runs the system tests (label system) with every program they start
# wrapped in valgrind memcheck (tests/support/launch.h), then fails when
# any run reported a memory error or a definite or indirect leak.
#   scripts/memcheck.sh [extra ctest arguments...]
# Uses the default build; the valgrind reports (XML) stay in build/memcheck/.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/build.sh" default >/dev/null
logs="$top/build/memcheck"
rm -rf "$logs"
mkdir -p "$logs"
# Tests may start a program as another user; its valgrind writes here too.
chmod 1777 "$logs"
# --run-libc-freeres=no: glibc's clean-up at exit frees the table through
# which threads still alive (libmilter's pool, the daemon's workers) reach
# their resolver configuration, which then reads as definitely lost; left
# alone, glibc's memory stays reachable and only ours is judged.
VARDEN_TEST_WRAPPER="valgrind --error-exitcode=99 --run-libc-freeres=no --leak-check=full --errors-for-leak-kinds=definite,indirect --show-leak-kinds=definite,indirect --child-silent-after-fork=yes --xml=yes --xml-file=$logs/vg.%p.xml"
export VARDEN_TEST_WRAPPER
cd "$top/build/default"
# Few at a time: valgrind runs each program many times slower, and the
# tests wait for the daemon only so long.
run="ctest --output-on-failure -j ${MEMCHECK_JOBS:-2} -L system"
if [ -x "$top/tests/dns/run-with-dns.sh" ]; then
    run="$top/tests/dns/run-with-dns.sh $run"
fi
status=0
# shellcheck disable=SC2086
$run "$@" || status=$?

runs=0
finished=0
errors=0
for xml in "$logs"/vg.*.xml; do
    [ -e "$xml" ] || continue
    runs=$((runs + 1))
    grep -q '</valgrindoutput>' "$xml" && finished=$((finished + 1))
    n=$(grep -c '<error>' "$xml" || true)
    if [ "$n" -gt 0 ]; then
        errors=$((errors + n))
        echo "memcheck: $n error(s) in $xml:" >&2
        awk -f "$top/scripts/memcheck-errors.awk" "$xml" | head -n 80 >&2
    fi
done
echo "memcheck: $runs program runs under valgrind, $finished ran to their end (leak check done), $errors errors"
[ "$runs" -gt 0 ] || { echo "memcheck: no program ran under valgrind" >&2; status=1; }
[ "$errors" -eq 0 ] || status=1
exit $status
