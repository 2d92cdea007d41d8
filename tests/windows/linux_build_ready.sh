#!/bin/sh
# linux_build_ready.sh LINUX_BUILD_DIR: the Windows tests that run against the Linux build's
# portal-sim and settings tool start only when that build has them; otherwise this says which
# are missing and how to build them, once, instead of each test failing on its own.
set -u
dir=$1
missing=""
for tool in tools/portal-sim/portal-sim tools/settings-tool/settings-tool; do
  [ -x "$dir/$tool" ] || missing="$missing $dir/$tool"
done
[ -z "$missing" ] && exit 0
echo "The Windows tests need the Linux build's portal-sim and settings tool, and these are missing:$missing." >&2
echo "Build the linux preset first: ./dev build linux (or cmake --preset linux && cmake --build --preset linux)." >&2
exit 1
