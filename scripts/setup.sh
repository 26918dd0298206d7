#!/bin/sh
# Installs what a fresh Debian machine lacks to build, test and fuzz
# libvarden. Safe to run again: it asks apt only for missing packages.
set -eu

PACKAGES="build-essential cmake pkg-config libc-ares-dev libgtest-dev libgmock-dev libbenchmark-dev
python3 python3-dnslib python3-authres iproute2 util-linux clang libclang-rt-14-dev valgrind
netcat-openbsd groff-base man-db procps
postfix swaks libio-socket-inet6-perl libmilter-dev
python3-prometheus-client libidn2-dev strace unbound"

missing=""
for p in $PACKAGES; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done

if [ -n "$missing" ]; then
    SUDO=""
    [ "$(id -u)" -eq 0 ] || SUDO="sudo"
    echo "setup: installing$missing"
    $SUDO apt-get update
    # The tests run Postfix with configurations of their own: the system's
    # copy is left unconfigured, so installing it starts no mail server.
    echo "postfix postfix/main_mailer_type select No configuration" | $SUDO debconf-set-selections
    # shellcheck disable=SC2086
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends $missing
    # The tests run Unbound with configurations of their own too: a copy
    # installed here is not left running as the machine's resolver.
    case " $missing " in
    *" unbound "*)
        if command -v systemctl >/dev/null 2>&1 && [ -d /run/systemd/system ]; then
            $SUDO systemctl disable --now unbound >/dev/null 2>&1 || true
        fi
        ;;
    esac
fi
