#!/bin/sh
# with_portal_sim.sh SIM -- COMMAND [ARGS...]
# Starts the portal simulator SIM on a free loopback port, runs COMMAND with KPA_SIM_URL naming
# it, then stops the simulator (by its process id) and exits with COMMAND's status.
set -u
sim=$1
shift
[ "${1:-}" = "--" ] && shift
if [ ! -x "$sim" ]; then
  echo "with_portal_sim: no portal-sim at $sim; build the linux preset first, or set KPA_PORTAL_SIM" >&2
  exit 1
fi
out=$(mktemp "${TMPDIR:-/tmp}/portal-sim.XXXXXX")
"$sim" --port 0 >"$out" 2>&1 &
pid=$!
trap 'kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; rm -f "$out"' EXIT INT TERM
tries=0
until grep -q 'listening on ' "$out"; do
  tries=$((tries + 1))
  if [ "$tries" -gt 200 ] || ! kill -0 "$pid" 2>/dev/null; then
    echo "with_portal_sim: portal-sim did not start:" >&2
    cat "$out" >&2
    exit 1
  fi
  sleep 0.05
done
KPA_SIM_URL=$(sed -n 's/.*listening on //p' "$out" | head -n 1)
export KPA_SIM_URL
"$@"
