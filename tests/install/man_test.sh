#!/bin/sh
# Renders each man page the way man(1) does and fails on any warning, and
# checks that its NAME line is one that whatis(1) and apropos(1) can index.
#   man_test.sh SOURCE_DIR
set -eu
src=$1
export LC_ALL=C.UTF-8
status=0
for page in vardend.8 vardenmilter.8 vardenask.1 vardenprobe.1 varden_demo.1 libvarden.3; do
    file=$src/man/$page
    if [ ! -f "$file" ]; then
        echo "man_test: $page is missing" >&2
        status=1
        continue
    fi
    warnings=$(groff -man -ww -z -Tutf8 "$file" 2>&1)
    # A usual terminal and a narrow one: long words must still break.
    for width in 80 60; do
        warnings=$warnings$(MANWIDTH=$width man --warnings -l "$file" 2>&1 >/dev/null)
    done
    if [ -n "$warnings" ]; then
        printf 'man_test: %s renders with warnings:\n%s\n' "$page" "$warnings" >&2
        status=1
    fi
    if ! lexgrog "$file" >/dev/null; then
        echo "man_test: $page has no NAME line whatis can read" >&2
        status=1
    fi
done
exit $status
