#!/usr/bin/env bash
# wine_ready.sh [SECONDS]: waits until the Wine prefix named by WINEPREFIX is ready for a test.
#
# A new prefix keeps settling for a while after its first program has ended; a test that starts
# then may get an empty answer from winepath and pass an empty path on. Ready means: the prefix's
# registry files are written and winepath maps the root folder to drive Z:. Creates the prefix
# when there is none yet. Exits 1 with a sentence when it is not ready in time (default 180 s).
set -u
: "${WINEPREFIX:?WINEPREFIX must name the prefix of the build}"
export WINEDEBUG=${WINEDEBUG:--all}
limit=${1:-180}
end=$((SECONDS + limit))
ready() {
  [ -s "$WINEPREFIX/system.reg" ] && [ -s "$WINEPREFIX/user.reg" ] && [ "$(winepath -w / 2>/dev/null)" = 'Z:\' ]
}
ready && exit 0
wine wineboot -i </dev/null >/dev/null 2>&1 || true
until ready; do
  if ((SECONDS >= end)); then
    echo "wine_ready: the Wine prefix $WINEPREFIX was not ready after $limit s (winepath -w / gave '$(winepath -w / 2>/dev/null)')" >&2
    exit 1
  fi
  sleep 0.5
done
exit 0
