#!/bin/sh
# Keeps bench/roundtrips/run-roundtrips.sh working and its counts honest:
# runs it in its quick mode (answers 50 ms late, 20 batch domains) and
# reads its tables. Every chain must end in pass on every DNS stack with
# the same queries; the system resolver, one query in flight at a time,
# must wait one round trip per query (so the counting misses no wait); no
# stack may wait fewer round trips than the chain's logical minimum (the
# counting invents no parallelism); every chain must reach that minimum on
# the programs' default stack (c-ares, fetching ahead); the table must
# have its stacks without fetching ahead beside it; and every batch domain
# must pass, one at a time and 64 at once. Counts only, never times.
#   roundtrips_test.sh BUILD_DIR
set -eu
here=$(cd "$(dirname "$0")" && pwd)
[ "${VARDEN_TEST_DNS:-}" = 1 ] || { echo "roundtrips_test: needs tests/dns/run-with-dns.sh" >&2; exit 1; }

table=$("$here/../../bench/roundtrips/run-roundtrips.sh" "$1" --quick)
printf '%s\n' "$table"
printf '%s\n' "$table" | awk -F' [|] ' '
    function fail(why) { print "roundtrips_test: " why > "/dev/stderr"; failed = 1 }
    function trim(s) { gsub(/^[| ]+|[| ]+$/, "", s); return s }
    /^Batch:/ { in_batch = 1 }
    /^\| chain / {
        if ($0 !~ /[|] c-ares [|] c-ares, fetch ahead off [|] libresolv, fetch ahead off [|]/)
            fail("the stacks are not c-ares, c-ares without fetching ahead and libresolv without: " $0)
    }
    /^\| (---|chain|batch) / { next }
    /^\| / && !in_batch {
        label = trim($1); minimum = $2 + 0; result = trim($NF); rows++
        if (result != "pass") fail(label ": result " result ", want pass on every stack")
        for (i = 3; i < NF; i++) {
            split($i, cell, " / "); queries[i] = cell[1] + 0; trips[i] = cell[2] + 0
            if (queries[i] != queries[3])
                fail(label ": " queries[i] " queries in column " i - 2 ", " queries[3] " in the first")
            if (trips[i] < minimum)
                fail(label ": " trips[i] " round trips counted in column " i - 2 ", below the minimum " minimum)
        }
        last = NF - 1
        if (trips[last] != queries[last])
            fail(label ": one query at a time, " queries[last] " queries, but " trips[last] " round trips counted")
        if (trips[3] != minimum) fail(label ": " trips[3] " round trips, want the minimum " minimum)
        next
    }
    /^\| / && in_batch {
        batch[trim($1)] = 1
        if ($3 + 0 != $2 + 0 || $2 + 0 == 0) fail("batch " trim($1) ": " $3 " of " $2 " checks passed")
    }
    END {
        if (rows != 7) fail(rows + 0 " chain rows, want 7")
        if (!("-concurrency=1" in batch) || !("-concurrency=64" in batch))
            fail("the batch ran without -concurrency=1 and -concurrency=64")
        exit failed
    }'
