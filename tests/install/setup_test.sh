#!/bin/sh
# scripts/setup.sh on a machine that has every package (the test suite runs
# after it): it must not call apt-get, nor sudo, at all.
#   setup_test.sh <source dir>
set -eu
src=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
for tool in apt-get sudo; do
    printf '#!/bin/sh\necho "%s $*" >> "%s/called"\nexit 1\n' "$tool" "$tmp" > "$tmp/$tool"
    chmod +x "$tmp/$tool"
done
PATH="$tmp:$PATH" sh "$src/scripts/setup.sh" > "$tmp/out" 2>&1 || {
    cat "$tmp/out"; echo "setup_test: setup.sh failed" >&2; exit 1; }
if [ -e "$tmp/called" ]; then
    cat "$tmp/called"
    echo "setup_test: setup.sh ran apt-get or sudo although every package is installed" >&2
    exit 1
fi
