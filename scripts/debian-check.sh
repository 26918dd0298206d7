#!/bin/sh
# Builds the Debian packages of this tree and checks them the way an
# operator meets them, then leaves the machine as it was:
#   scripts/debian-check.sh
# 1. installs the build tools and the build dependencies that debian/control
#    names (apt-get build-dep), builds a copy of the tree with
#    dpkg-buildpackage -us -uc -b (dh_auto_test runs the tests that need no
#    root, namespace or MTA);
# 2. lintian: no error and no warning;
# 3. the contents of each package, file by file, and the conffiles;
# 4. apt installs the packages; the installed vardenask and vardend check
#    senders against the test DNS server (tests/dns/run-with-dns.sh), vardend
#    as its system user with its configuration file, and vardenmilter comes
#    up as its own; a program built through the installed pkg-config file
#    runs against the installed shared library;
# 5. purges them: no package of ours left in dpkg's status, nothing pulled
#    in for them left installed, /etc/varden and the units' links gone, the
#    system users still there.
# JOBS: parallel build jobs (default: every processor).
# Needs root (apt, users, namespaces). The packages and logs stay in
# build/debian/.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
out="$top/build/debian"
PACKAGES="libvarden1 libvarden-dev varden-tools vardend vardenmilter"
VERSION=$(dpkg-parsechangelog -l "$top/debian/changelog" -S Version 2>/dev/null || sed -n '1s/.*(\(.*\)).*/\1/p' "$top/debian/changelog")
ARCH=$(dpkg --print-architecture)
MULTIARCH=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)

die() {
    echo "debian-check: $*" >&2
    exit 1
}
[ "$(id -u)" -eq 0 ] || die "needs root (apt, system users, namespaces)"

# 1. Tools, build dependencies, the build.
tools="dpkg-dev debhelper lintian fakeroot"
missing=""
for p in $tools; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
rm -rf "$out"
mkdir -p "$out/src"
# The tree as committed or not, without builds and git's own files.
(cd "$top" && tar --exclude=./build --exclude=./.git -cf - .) | tar -xf - -C "$out/src"
if [ -n "$missing" ] || ! (cd "$out/src" && dpkg-checkbuilddeps >/dev/null 2>&1); then
    apt-get update
    # shellcheck disable=SC2086
    [ -z "$missing" ] || DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $missing
    (cd "$out/src" && DEBIAN_FRONTEND=noninteractive apt-get build-dep -y --no-install-recommends ./)
fi
echo "debian-check: building $VERSION for $ARCH"
if ! (cd "$out/src" && DEB_BUILD_OPTIONS="parallel=${JOBS:-$(nproc)} ${DEB_BUILD_OPTIONS:-}" \
        dpkg-buildpackage -us -uc -b >"$out/build.log" 2>&1); then
    tail -n 60 "$out/build.log" >&2
    die "dpkg-buildpackage failed (log: $out/build.log)"
fi
grep -E '^(100% tests passed|[0-9]+% tests passed)' "$out/build.log" || true
changes="$out/libvarden_${VERSION}_${ARCH}.changes"
[ -f "$changes" ] || die "no $changes"

# 2. lintian.
if ! lintian --fail-on error,warning "$changes" >"$out/lintian.log" 2>&1; then
    cat "$out/lintian.log" >&2
    die "lintian reports errors or warnings"
fi
grep -v '^running with root privileges' "$out/lintian.log" || true
echo "debian-check: lintian: no error, no warning"

# 3. Contents: every file of each package (directories and /usr/share/doc
# aside), against the list here.
expect() {
    case $1 in
    libvarden1) printf '%s\n' "/usr/lib/$MULTIARCH/libvarden.so.1" "/usr/lib/$MULTIARCH/libvarden.so.${VERSION%%-*}" ;;
    libvarden-dev)
        for h in "$top"/include/varden/*.h; do echo "/usr/include/varden/$(basename "$h")"; done
        printf '%s\n' "/usr/lib/$MULTIARCH/libvarden.a" "/usr/lib/$MULTIARCH/libvarden.so" \
            "/usr/lib/$MULTIARCH/pkgconfig/libvarden.pc" \
            "/usr/lib/$MULTIARCH/cmake/libvarden/libvardenConfig.cmake" \
            "/usr/lib/$MULTIARCH/cmake/libvarden/libvardenConfigVersion.cmake" \
            "/usr/lib/$MULTIARCH/cmake/libvarden/libvardenTargets-none.cmake" \
            "/usr/lib/$MULTIARCH/cmake/libvarden/libvardenTargets.cmake" \
            /usr/share/man/man3/libvarden.3.gz ;;
    varden-tools)
        for t in vardenask vardenprobe varden_demo; do echo "/usr/bin/$t" "/usr/share/man/man1/$t.1.gz"; done | tr ' ' '\n' ;;
    vardend | vardenmilter)
        printf '%s\n' "/usr/sbin/$1" "/usr/share/man/man8/$1.8.gz" "/lib/systemd/system/$1.service"
        [ ! -e "$top/dist/$1.conf" ] || echo "/etc/varden/$1.conf" ;;
    esac
}
for p in $PACKAGES; do
    deb="$out/${p}_${VERSION}_${ARCH}.deb"
    [ -f "$deb" ] || die "no $deb"
    dpkg-deb -c "$deb" | awk '{ print $6 }' | sed 's|^\./|/|' | grep -v '/$' | grep -v '^/usr/share/doc/' |
        sort >"$out/$p.files"
    expect "$p" | sort >"$out/$p.want"
    diff -u "$out/$p.want" "$out/$p.files" || die "$p: files differ from the list (- wanted, + in the package)"
    dpkg-deb --ctrl-tarfile "$deb" | tar -xOf - ./conffiles 2>/dev/null | sort >"$out/$p.conffiles" || true
    grep '^/etc/' "$out/$p.want" >"$out/$p.conffiles.want" || true
    diff -u "$out/$p.conffiles.want" "$out/$p.conffiles" || die "$p: conffiles differ"
done
echo "debian-check: the contents of every package are as listed"

# 4. Install, use, and 5. purge, comparing the machine before and after.
state() {
    dpkg-query -W -f='${Package} ${Status}\n' | grep ' installed$' | sort >"$1.packages"
    { find /etc/systemd/system -name 'varden*' 2>/dev/null; [ ! -e /etc/varden ] || echo /etc/varden; } |
        sort >"$1.files"
}
# A run cut short before its purge leaves our packages behind: they go
# first, so that "as it was" means without them.
left=""
for p in $PACKAGES; do
    if dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -qv not-installed; then left="$left $p"; fi
done
if [ -n "$left" ]; then
    echo "debian-check: purging$left, left by an earlier run"
    # shellcheck disable=SC2086
    DEBIAN_FRONTEND=noninteractive apt-get purge -y $left >/dev/null
fi
state "$out/before"
debs=""
for p in $PACKAGES; do debs="$debs $out/${p}_${VERSION}_${ARCH}.deb"; done
# shellcheck disable=SC2086
DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $debs >"$out/install.log" 2>&1 ||
    { cat "$out/install.log" >&2; die "apt-get install failed"; }
echo "debian-check: installed $PACKAGES"

status=0
check() {
    if ! "$@"; then
        echo "debian-check: failed: $*" >&2
        status=1
    fi
}
for u in vardend vardenmilter; do
    check getent passwd "$u" >/dev/null
done
check grep -q "^ExecStart=/usr/sbin/vardend --config=/etc/varden/vardend.conf " /lib/systemd/system/vardend.service
check grep -q "^ExecStart=/usr/sbin/vardenmilter --config=/etc/varden/vardenmilter.conf " \
    /lib/systemd/system/vardenmilter.service

# The installed programs against the test DNS server, in a namespace of
# their own; vardend drops to its system user.
cat >"$out/use.sh" <<'EOF'
set -eu
ask=$(/usr/bin/vardenask -ip=192.0.2.10 -sender=a@permit.policy.test || true)
[ "$(printf '%s\n' "$ask" | head -n 1)" = pass ] || { echo "vardenask: $ask" >&2; exit 1; }
/usr/sbin/vardend --config=/etc/varden/vardend.conf --udpport=8825 --setuser=vardend --setgroup=vardend \
    >"$1/vardend.out" 2>"$1/vardend.err" &
pid=$!
tries=0
until grep -q 'Accepting datagrams on 8825' "$1/vardend.err"; do
    tries=$((tries + 1))
    [ "$tries" -lt 100 ] || { cat "$1/vardend.err" >&2; kill "$pid"; exit 1; }
    sleep 0.1
done
reply=$(/usr/bin/python3 -c '
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(10)
s.sendto(b"ip=192.0.2.99\nsender=a@forged.policy.test\n", ("127.0.0.1", 8825))
print(s.recv(8192).decode())')
user=$(ps -o user= -p "$pid")
kill "$pid"
wait "$pid" 2>/dev/null || true
printf '%s\n' "$reply" | grep -q '^result=fail$' || { echo "vardend: $reply" >&2; exit 1; }
[ "$user" = vardend ] || { echo "vardend ran as $user" >&2; exit 1; }
# The milter with its configuration file, as its unit starts it, on a
# loopback port: it must come up as its system user and accept a
# connection.
/usr/sbin/vardenmilter --config=/etc/varden/vardenmilter.conf -f -p inet:8894@127.0.0.1 -u vardenmilter \
    >"$1/milter.out" 2>"$1/milter.err" &
mpid=$!
up=$(/usr/bin/python3 -c '
import socket, time
for _ in range(100):
    try:
        socket.create_connection(("127.0.0.1", 8894), timeout=1).close()
        print("up")
        break
    except OSError:
        time.sleep(0.1)')
muser=$(ps -o user= -p "$mpid" || true)
kill -9 "$mpid" 2>/dev/null || true
wait "$mpid" 2>/dev/null || true
[ "$up" = up ] || { cat "$1/milter.err" >&2; echo "vardenmilter did not listen" >&2; exit 1; }
[ "$muser" = vardenmilter ] || { echo "vardenmilter ran as $muser" >&2; exit 1; }
echo "vardenask: pass; vardend (as $user): fail for a forged sender; vardenmilter (as $muser) listens"
EOF
check "$top/tests/dns/run-with-dns.sh" sh "$out/use.sh" "$out"
# A program built through the installed pkg-config file, run against the
# installed shared library.
if check cc -std=c99 -Wall -Wextra -Werror -o "$out/consumer" "$top/tests/install/consumer.c" \
        $(pkg-config --cflags --libs libvarden); then
    check sh -c "readelf -d '$out/consumer' | grep -q 'NEEDED.*\[libvarden\.so\.1\]'"
    check sh -c "'$out/consumer' | head -n 1 | grep -qx 'libvarden ${VERSION%%-*}'"
fi

# shellcheck disable=SC2086
DEBIAN_FRONTEND=noninteractive apt-get purge -y $PACKAGES >"$out/purge.log" 2>&1 ||
    { cat "$out/purge.log" >&2; die "apt-get purge failed"; }
# What apt pulled in for our packages goes too.
state "$out/after"
pulled=$(comm -13 "$out/before.packages" "$out/after.packages" | cut -d' ' -f1)
if [ -n "$pulled" ]; then
    # shellcheck disable=SC2086
    DEBIAN_FRONTEND=noninteractive apt-get purge -y $pulled >>"$out/purge.log" 2>&1 || true
    state "$out/after"
fi
check diff -u "$out/before.packages" "$out/after.packages"
check diff -u "$out/before.files" "$out/after.files"
check test ! -e /etc/varden
for p in $PACKAGES; do
    check sh -c "! dpkg-query -W -f='\${Status}\\n' $p 2>/dev/null | grep -qv not-installed"
done
for u in vardend vardenmilter; do
    check getent passwd "$u" >/dev/null
done
[ "$status" -eq 0 ] || die "the installed packages failed a check"
echo "debian-check: purged; the machine is as it was (the system users vardend and vardenmilter stay)"
