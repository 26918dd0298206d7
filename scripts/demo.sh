#!/bin/sh
# The main job end to end: installs what the machine lacks, builds the
# library and its programs, and runs real SPF checks with vardenask against
# the bundled demo zone (tests/dns/zones/demo.zone). The zone is served by
# the project's DNS server on 127.0.0.1 inside a private network namespace
# (tests/dns/run-with-dns.sh), so the checks make real DNS lookups over a
# real socket and nothing leaves the machine.
#
# Each check prints vardenask's four lines: the result, the SMTP comment
# (the domain's explanation for a fail), the header comment and the
# Received-SPF header line.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
ask="$top/build/default/tools/vardenask/vardenask"

# Inside the namespace: one check per demo domain.
if [ "${1:-}" = "--checks" ]; then
    check() {
        client=$1 sender=$2 helo=$3 what=$4
        echo "== $what: client $client, sender $sender, HELO $helo"
        echo "\$ vardenask -ip=$client -sender=$sender -helo=$helo"
        status=0
        "$ask" -ip="$client" -sender="$sender" -helo="$helo" || status=$?
        echo "(exit status $status)"
        echo
    }
    check 192.0.2.10  user@pass.demo.test     mail.pass.demo.test "a pass"
    check 203.0.113.7 user@fail.demo.test     mx.example.net      "a fail with the domain's explanation"
    check 203.0.113.7 user@softfail.demo.test mx.example.net      "a softfail"
    check 203.0.113.7 user@none.demo.test     mx.example.net      "a domain without a record"
    exit 0
fi

"$top/scripts/setup.sh"
"$top/scripts/build.sh" default
echo
echo "Checks against the demo zone, served on 127.0.0.1 in a private network namespace:"
echo
exec "$top/tests/dns/run-with-dns.sh" "$top/scripts/demo.sh" --checks
