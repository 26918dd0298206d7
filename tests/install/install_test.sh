#!/bin/sh
# Installs the build tree into a fresh prefix, checks what landed there, and
# builds and runs a small C program against the installed package twice:
# once through pkg-config, once through CMake's find_package.
#   install_test.sh BUILD_DIR SOURCE_DIR C_COMPILER "FLAGS" "PROGRAMS"
# FLAGS are the build's own compile and link options (the sanitizers), which
# a program linking an instrumented library needs too. PROGRAMS are the
# installed paths of the programs, relative to the prefix (sbin/vardend).
set -eu
build=$1 src=$(cd "$2" && pwd) cc=$3 flags=$4 programs=$5
here=$src/tests/install
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

fail() { echo "install_test: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >"$work/install.log" ||
    { cat "$work/install.log" >&2; fail "cmake --install failed"; }

# Libraries: the archive, the shared library with its soname links.
libdir=$(dirname "$(find "$prefix" -name libvarden.a)")
[ -f "$libdir/libvarden.a" ] || fail "libvarden.a not installed"
[ -f "$libdir/libvarden.so.1.2.1" ] || fail "libvarden.so.1.2.1 not installed"
[ "$(readlink "$libdir/libvarden.so.1")" = libvarden.so.1.2.1 ] || fail "libvarden.so.1 link"
[ "$(readlink "$libdir/libvarden.so")" = libvarden.so.1 ] || fail "libvarden.so link"
readelf -d "$libdir/libvarden.so.1.2.1" | grep -q 'SONAME.*\[libvarden\.so\.1\]' ||
    fail "soname is not libvarden.so.1"
# Only the public interface is exported.
exported=$(nm -D --defined-only "$libdir/libvarden.so.1.2.1" | awk '$2 ~ /[TDBR]/ {print $3}')
echo "$exported" | grep -qx 'SPF_library_version@@VARDEN_1' || fail "SPF_library_version not exported"
stray=$(echo "$exported" | grep -v '^SPF_' | grep -v '^VARDEN_1$' || true)
[ -z "$stray" ] || fail "non-public symbols exported: $stray"
# Functions only, besides the four report hooks callers set.
data=$(nm -D --defined-only "$libdir/libvarden.so.1.2.1" | awk '$2 ~ /[DBRGS]/ {print $3}' |
    sed 's/@@VARDEN_1$//' | sort | tr '\n' ' ')
[ "$data" = "SPF_debug_handler SPF_error_handler SPF_info_handler SPF_warning_handler " ] ||
    fail "data exported besides the report hooks: $data"

# Headers: every public header, under include/varden/.
for h in "$src"/include/varden/*.h; do
    cmp -s "$h" "$prefix/include/varden/$(basename "$h")" || fail "header $(basename "$h") not installed"
done

# Programs, man pages, the systemd units.
for p in $programs; do
    [ -x "$prefix/$p" ] || fail "program $p not installed"
done
# The installed programs run on their own, away from the build tree.
case " $programs " in *" bin/vardenprobe "*)
    out=$("$prefix/bin/vardenprobe" spf 'v=spf1 -all' 2>/dev/null) || fail "installed vardenprobe failed"
    echo "$out" | grep -qx 'no errors' || fail "installed vardenprobe printed: $out"
esac
for page in "$src"/man/*.[0-9]; do
    [ -e "$page" ] || continue
    name=$(basename "$page")
    cmp -s "$page" "$prefix/share/man/man${name##*.}/$name" || fail "man page $name not installed"
done
for daemon in vardend vardenmilter; do
    unit=$prefix/lib/systemd/system/$daemon.service
    grep -q "^ExecStart=$prefix/sbin/$daemon " "$unit" || fail "unit does not start $prefix/sbin/$daemon"
    # systemd's own check of the unit, where systemd is there to ask and the
    # daemon the unit starts has been built.
    if [ -x "$prefix/sbin/$daemon" ] && command -v systemd-analyze >/dev/null; then
        out=$(MANPATH=$prefix/share/man systemd-analyze verify "$unit" 2>&1) || fail "systemd-analyze: $out"
        [ -z "$out" ] || fail "systemd-analyze: $out"
    fi
    users=$prefix/lib/sysusers.d/$daemon.conf
    if command -v systemd-sysusers >/dev/null; then
        rm -rf "$work/sysroot"
        mkdir "$work/sysroot"
        out=$(systemd-sysusers --root="$work/sysroot" --dry-run "$users" 2>&1) || fail "sysusers: $out"
        echo "$out" | grep -q "Creating user '$daemon'" || fail "sysusers makes no user $daemon: $out"
    fi
done

# The example configuration files, and each parses for its program (all
# settings in them are commented out: vardend then stops at --version,
# vardenmilter at its missing socket, each after reading the file).
for daemon in vardend vardenmilter; do
    conf=$prefix/etc/varden/$daemon.conf
    cmp -s "$src/dist/$daemon.conf" "$conf" || fail "$daemon.conf not installed in etc/varden"
done
if [ -x "$prefix/sbin/vardend" ]; then
    "$prefix/sbin/vardend" --config="$prefix/etc/varden/vardend.conf" --version >/dev/null 2>"$work/conf.err" ||
        fail "vardend refuses its example file: $(cat "$work/conf.err")"
fi
if [ -x "$prefix/sbin/vardenmilter" ]; then
    out=$("$prefix/sbin/vardenmilter" -c "$prefix/etc/varden/vardenmilter.conf" 2>&1 || true)
    case $out in *"no socket given"*) ;; *) fail "vardenmilter refuses its example file: $out" ;; esac
fi

expected="libvarden 1.2.1
bad address: -1
pass (localhost), No errors
Received-SPF: pass (mx.example.net: localhost is always allowed.) client-ip=127.0.0.2; envelope-from=user@example.org; helo=mail.example.org;"

# pkg-config: a plain C99 build, linked against the shared library.
export PKG_CONFIG_PATH="$libdir/pkgconfig"
[ "$(pkg-config --modversion libvarden)" = 1.2.1 ] || fail "pkg-config version"
# shellcheck disable=SC2046,SC2086
"$cc" -std=c99 -pedantic -Wall -Wextra -Werror $flags -o "$work/consumer_pc" "$here/consumer.c" \
    $(pkg-config --cflags --libs libvarden) || fail "pkg-config build failed"
readelf -d "$work/consumer_pc" | grep -q 'NEEDED.*\[libvarden\.so\.1\]' ||
    fail "pkg-config build does not use libvarden.so.1"
got=$(LD_LIBRARY_PATH=$libdir "$work/consumer_pc") || fail "pkg-config program failed"
[ "$got" = "$expected" ] || fail "pkg-config program printed: $got"
# pkg-config --static: the archive, with every library it needs.
static_libs=$(pkg-config --static --libs libvarden | sed 's/-lvarden\b/-l:libvarden.a/')
# shellcheck disable=SC2046,SC2086
"$cc" -std=c99 -pedantic -Wall -Wextra -Werror $flags -o "$work/consumer_pc_static" \
    "$here/consumer.c" $(pkg-config --cflags libvarden) $static_libs ||
    fail "pkg-config --static build failed"
if readelf -d "$work/consumer_pc_static" | grep -q 'NEEDED.*libvarden'; then
    fail "pkg-config --static build links the shared library"
fi
got=$("$work/consumer_pc_static") || fail "pkg-config --static program failed"
[ "$got" = "$expected" ] || fail "pkg-config --static program printed: $got"

# CMake: find_package(libvarden) from a C-only project, static and shared.
cmake -S "$here/consumer" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" \
    -DCONSUMER_SOURCE="$here/consumer.c" >"$work/cmake.log" 2>&1 ||
    { cat "$work/cmake.log" >&2; fail "find_package(libvarden) configure failed"; }
cmake --build "$work/cmake" >>"$work/cmake.log" 2>&1 ||
    { cat "$work/cmake.log" >&2; fail "find_package(libvarden) build failed"; }
for kind in static shared; do
    got=$("$work/cmake/consumer_$kind") || fail "CMake $kind program failed"
    [ "$got" = "$expected" ] || fail "CMake $kind program printed: $got"
done
readelf -d "$work/cmake/consumer_shared" | grep -q 'NEEDED.*\[libvarden\.so\.1\]' ||
    fail "libvarden::varden_shared does not link libvarden.so.1"
if readelf -d "$work/cmake/consumer_static" | grep -q 'NEEDED.*libvarden'; then
    fail "libvarden::varden links the shared library"
fi
echo "install_test: ok"
