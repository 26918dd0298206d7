#!/bin/sh
# The main job end to end: builds the library and shows its version.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
"$top/scripts/build.sh" default
echo "libvarden built: $top/build/default/libvarden.a"
