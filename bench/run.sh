#!/usr/bin/env bash
# The benchmarks: builds the optimised Linux build (linux-release preset) and the Windows
# executable, runs every benchmark and prints one table of measurement, figure, goal and outcome,
# then the notes the benchmarks wrote. Each comparison is measured side by side in this one run.
# Exits 0 when every benchmark ran (goals missed or not), 1 when one could not run.
#
# Needs nginx, wrk and curl (Debian packages nginx, wrk, curl), and for the print server row the
# CUPS scheduler with cups-pdf (tools/print-server/print-server.sh). Everything runs on 127.0.0.1;
# nginx runs as a child process from a temp config folder, never as the system service.
#
# Settings (environment):
#   KPA_BENCH_LINUX_BUILD     build folder of the linux-release preset (default build/linux-release)
#   KPA_BENCH_WINDOWS_BUILD   build folder of the windows preset (default build/windows)
#   KPA_BENCH_IDLE_SECONDS    length of the idle measurement (default 60)
#   KPA_BENCH_PORTAL_DELAY_MS the simulated portal's delay per request in the backlog (default 30)
#   KPA_BENCH_ARM64_BUILD     build folder of the linux-arm64 preset (default build/linux-arm64)
#   KPA_BENCH_ARM64_IDLE_SECONDS  length of the arm64 agent's idle measurement under qemu (default 30)
#   KPA_BENCH_DAY_STREAM      orders that arrive (one a second) in each part of the busy-day rows (default 30)
#   KPA_BENCH_DAY_IDLE_SECONDS  length of the busy day's idle measurement with the window open (default 60)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
LINUX_BUILD=${KPA_BENCH_LINUX_BUILD:-$ROOT/build/linux-release}
WINDOWS_BUILD=${KPA_BENCH_WINDOWS_BUILD:-$ROOT/build/windows}
IDLE_SECONDS=${KPA_BENCH_IDLE_SECONDS:-60}
PORTAL_DELAY_MS=${KPA_BENCH_PORTAL_DELAY_MS:-30}
ARM64_BUILD=${KPA_BENCH_ARM64_BUILD:-$ROOT/build/linux-arm64}
ARM64_IDLE_SECONDS=${KPA_BENCH_ARM64_IDLE_SECONDS:-30}
BACKLOG_JOBS=200
STARTS=20
STATE_SECONDS=5
DOWNLOAD_REPS=5
PRINT_RUNS=7
# A busy day: the orders already on the day's list, the orders that arrive while it is measured,
# how long it is then watched idle with the window open, and the window's change-to-drawing runs.
DAY_ORDERS=2000
DAY_STREAM=${KPA_BENCH_DAY_STREAM:-30}
DAY_IDLE_SECONDS=${KPA_BENCH_DAY_IDLE_SECONDS:-60}
WINDOW_RUNS=25
# Only the print server benchmark has a print server of its own; nothing else reaches the
# machine's CUPS service.
export CUPS_SERVER=${TMPDIR:-/tmp}/kpa-bench-no-print-server.sock

log() { printf '\033[1m==> %s\033[0m\n' "$*" >&2; }

find_tool() {
  local name=$1
  command -v "$name" 2>/dev/null && return
  for dir in /usr/sbin /sbin /usr/local/sbin; do
    [ -x "$dir/$name" ] && { echo "$dir/$name"; return; }
  done
  return 1
}
NGINX=$(find_tool nginx) || { echo "bench: nginx is missing (Debian package nginx)" >&2; exit 1; }
WRK=$(find_tool wrk) || { echo "bench: wrk is missing (Debian package wrk)" >&2; exit 1; }
CURL=$(find_tool curl) || { echo "bench: curl is missing (Debian package curl)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/kpa-bench-run.XXXXXX")
idle_pid=""
arm64_pids=()
cleanup() {
  if [ -n "$idle_pid" ]; then kill "$idle_pid" 2>/dev/null || true; wait "$idle_pid" 2>/dev/null || true; fi
  local p
  for p in "${arm64_pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# ---- builds ----
# ./dev bench has configured both build folders from their presets; run alone, a missing one is
# configured here.
log "building linux-release"
if [ ! -f "$LINUX_BUILD/build.ninja" ]; then
  cmake --preset linux-release -B "$LINUX_BUILD" >"$work/configure-linux.log" 2>&1 || { cat "$work/configure-linux.log" >&2; exit 1; }
fi
cmake --build "$LINUX_BUILD" --target benchmarks >"$work/build-linux.log" 2>&1 ||
  { grep -E 'error|FAILED' -A3 "$work/build-linux.log" | head -60 >&2; echo "bench: the linux-release build failed" >&2; exit 1; }

log "building windows"
windows_ok=1
if [ ! -f "$WINDOWS_BUILD/build.ninja" ]; then
  cmake --preset windows -B "$WINDOWS_BUILD" >"$work/configure-windows.log" 2>&1 || windows_ok=0
fi
if ((windows_ok)); then
  cmake --build "$WINDOWS_BUILD" --target agent >"$work/build-windows.log" 2>&1 || windows_ok=0
fi

log "building linux-arm64 (the agent and its package)"
arm64_ok=1
if [ ! -f "$ARM64_BUILD/build.ninja" ]; then
  cmake --preset linux-arm64 -B "$ARM64_BUILD" >"$work/configure-arm64.log" 2>&1 || arm64_ok=0
fi
if ((arm64_ok)); then
  cmake --build "$ARM64_BUILD" --target agent deb >"$work/build-arm64.log" 2>&1 || arm64_ok=0
fi
# The arm64 idle measurement talks to this machine's portal-sim.
cmake --build "$LINUX_BUILD" --target portal-sim >>"$work/build-linux.log" 2>&1 || arm64_ok=0

B=$LINUX_BUILD/bench
failed=0
# run NAME PROGRAM ARGS...: the program's rows into NAME.rows, its notes into NAME.notes.
run() {
  local name=$1
  shift
  log "$name"
  local start=$SECONDS
  if ! "$@" >"$work/$name.rows" 2>"$work/$name.notes"; then
    failed=1
    printf '| %-66s | %-30s | %-10s | %-6s |\n' "$name" "could not run" "" "FAILED" >>"$work/$name.rows"
  fi
  timings+=" $name $((SECONDS - start)) s,"
}
timings=""
bench_start=$SECONDS

# The idle agent is measured while the others run: it is one process sleeping between polls,
# and its own CPU time and memory are what is read.
log "idle agent (${IDLE_SECONDS} s, alongside the others)"
"$B/agent_bench" idle "$IDLE_SECONDS" >"$work/idle.rows" 2>"$work/idle.notes" &
idle_pid=$!

run startup "$B/agent_bench" startup "$STARTS"
run state "$B/state_bench" "$NGINX" "$WRK" "$STATE_SECONDS"
run download "$B/download_bench" "$NGINX" "$CURL" "$DOWNLOAD_REPS"
run backlog "$B/backlog_bench" "$BACKLOG_JOBS" "$PORTAL_DELAY_MS"
run reuse "$B/portal_reuse_bench"
run idle_connections "$B/idle_connections_bench"
run print_server "$B/print_server_bench" "$PRINT_RUNS"
run day "$B/day_bench" "$DAY_ORDERS" "$DAY_STREAM" "$DAY_IDLE_SECONDS"
# The page in headless Chromium against this build's agent, portal simulator and print stand-in.
cmake --build "$LINUX_BUILD" --target agent portal-sim fake-print >>"$work/build-linux.log" 2>&1 || true
KPA_BUILD_DIR=$LINUX_BUILD run window node bench/window_bench.mjs "$WINDOW_RUNS" "$DAY_ORDERS"

# Size of the stripped Windows executable; 4 MB read as 4,000,000 bytes.
exe=$WINDOWS_BUILD/KovraPrintAgent.exe
if ((windows_ok)) && [ -f "$exe" ]; then
  cp "$exe" "$work/KovraPrintAgent.exe"
  x86_64-w64-mingw32-strip "$work/KovraPrintAgent.exe"
  size=$(stat -c %s "$work/KovraPrintAgent.exe")
  result=FAILED
  ((size <= 4000000)) && result=passed
  printf '| %-66s | %-30s | %-10s | %-6s |\n' "stripped Windows executable (KovraPrintAgent.exe)" \
    "$(awk -v s="$size" 'BEGIN{printf "%.2f MB (%d B)", s/1e6, s}')" "<= 4 MB" "$result" >"$work/size.rows"
  echo "size: unstripped $(stat -c %s "$exe") bytes" >"$work/size.notes"
else
  failed=1
  printf '| %-66s | %-30s | %-10s | %-6s |\n' "stripped Windows executable" "could not build" "<= 4 MB" "FAILED" \
    >"$work/size.rows"
  { grep -E 'error|FAILED' -A3 "$work/build-windows.log" 2>/dev/null || cat "$work/configure-windows.log"; } |
    head -20 >"$work/size.notes"
fi

# The arm64 build: the program's size as packaged, and its idle memory under qemu-user, paired
# over https as the idle row above. Information only: qemu's own memory (the translated code, its
# tables) is part of the figure, and emulation says nothing of a board's speed.
arm64_rows() {
  local rows=$work/arm64.rows
  : >"$rows"
  local exe=$ARM64_BUILD/kovra-print-agent deb
  deb=$(ls "$ARM64_BUILD"/kovra-print-agent_*_arm64.deb 2>/dev/null | head -1)
  cp "$exe" "$work/arm64-agent"
  aarch64-linux-gnu-strip --remove-section=.comment --remove-section=.note --strip-unneeded "$work/arm64-agent"
  local size debsize
  size=$(stat -c %s "$work/arm64-agent")
  debsize=$(stat -c %s "$deb")
  printf '| %-66s | %-30s | %-10s | %-6s |\n' "arm64 agent, stripped as packaged / its .deb" \
    "$(awk -v s="$size" -v d="$debsize" 'BEGIN{printf "%.2f / %.2f MB", s/1e6, d/1e6}')" "(no goal)" info >>"$rows"

  local sim=$LINUX_BUILD/tools/portal-sim/portal-sim certs=$work/arm64-certs data=$work/arm64-data
  mkdir -p "$certs" "$data" "$work/arm64-home"
  "$sim" --make-certs "$certs" >/dev/null || return 1
  "$sim" --port 0 --tls "$certs/server.pem" "$certs/server.key" >"$work/arm64-sim.log" 2>&1 &
  arm64_pids+=($!)
  local url="" _
  for _ in $(seq 100); do
    url=$(sed -n 's/.*listening on \(https:\/\/127\.0\.0\.1:[0-9]*\).*/\1/p' "$work/arm64-sim.log" | head -1)
    [ -n "$url" ] && break
    sleep 0.1
  done
  [ -n "$url" ] || { echo "arm64: portal-sim did not start" >&2; return 1; }
  local c=("$CURL" -sS --cacert "$certs/ca.pem" --max-time 60)
  "${c[@]}" -d '{"shop_code":"ARM","name":"Arm Print"}' "$url/sim/shops" >/dev/null || return 1
  HOME=$work/arm64-home SSL_CERT_FILE=$certs/ca.pem TMPDIR=$work \
    qemu-aarch64-static "$exe" -port 0 -data-dir "$data" -no-browser -server "$url" \
    </dev/null >"$work/arm64-agent.log" 2>&1 &
  local agent=$!
  arm64_pids+=("$agent")
  for _ in $(seq 300); do [ -s "$data/agent.lock" ] && break; sleep 0.1; done
  local lock port token
  lock=$(cat "$data/agent.lock" 2>/dev/null) || { echo "arm64: the agent did not start" >&2; return 1; }
  port=$(sed -n 's/.*"port":\([0-9]*\).*/\1/p' <<<"$lock")
  token=$(sed -n 's/.*"token":"\([0-9a-f]*\)".*/\1/p' <<<"$lock")
  "$CURL" -sS --max-time 60 -H "X-Token: $token" -d '{"shop_id":"ARM","server":""}' \
    "http://127.0.0.1:$port/api/activate" >/dev/null || return 1
  # As on the native row: the first cycle polls, refreshes the shop and reports; then it idles.
  "${c[@]}" "$url/sim/requests?script=agent_report.php&wait_ms=30000" | grep -q '"script":"agent_report.php"' ||
    { echo "arm64: the agent never reported to the simulated portal" >&2; return 1; }
  sleep $((1 + ARM64_IDLE_SECONDS))
  local anon rss
  anon=$(awk '/^RssAnon:/ {print $2}' "/proc/$agent/status")
  rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$agent/status")
  [ -n "$anon" ] || { echo "arm64: could not read /proc for the agent under qemu" >&2; return 1; }
  printf '| %-66s | %-30s | %-10s | %-6s |\n' \
    "arm64 agent under qemu-user, paired, https, ${ARM64_IDLE_SECONDS} s: RssAnon (VmRSS)" \
    "$(awk -v a="$anon" -v r="$rss" 'BEGIN{printf "%.2f MB (%.1f MB)", a*1024/1e6, r*1024/1e6}')" "(no goal)" info >>"$rows"
  echo "arm64: the memory of the qemu-user process, the emulator's own (translated code, its tables) included;
a board running the agent natively needs less. The .deb holds the program, the icons and the manual page" \
    >"$work/arm64.notes"
  kill "$agent" 2>/dev/null
}
if ((arm64_ok)); then
  log "arm64 agent under qemu (${ARM64_IDLE_SECONDS} s)"
  start=$SECONDS
  if ! arm64_rows 2>>"$work/arm64.notes"; then
    failed=1
    printf '| %-66s | %-30s | %-10s | %-6s |\n' "arm64 agent" "could not run" "" "FAILED" >>"$work/arm64.rows"
  fi
  timings+=" arm64 $((SECONDS - start)) s,"
else
  failed=1
  printf '| %-66s | %-30s | %-10s | %-6s |\n' "arm64 agent" "could not build" "(no goal)" "FAILED" >"$work/arm64.rows"
  { grep -E 'error|FAILED' -A3 "$work/build-arm64.log" 2>/dev/null || cat "$work/configure-arm64.log"; } |
    head -20 >"$work/arm64.notes"
fi

log "waiting for the idle measurement"
if ! wait "$idle_pid"; then
  failed=1
  printf '| %-66s | %-30s | %-10s | %-6s |\n' "idle agent" "could not run" "" "FAILED" >>"$work/idle.rows"
fi
idle_pid=""

echo
echo "Kovra Print Agent benchmarks, $(date '+%Y-%m-%d %H:%M'), $(nproc) cores ($(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1))"
echo "MB = 10^6 bytes. Portal delay in the backlog: ${PORTAL_DELAY_MS} ms per request (files too), both sides."
echo
printf '| %-66s | %-30s | %-10s | %-6s |\n' "benchmark" "measured" "goal" "result"
printf '|%s|%s|%s|%s|\n' "$(printf -- '-%.0s' {1..68})" "$(printf -- '-%.0s' {1..32})" "$(printf -- '-%.0s' {1..12})" \
  "$(printf -- '-%.0s' {1..8})"
# Every row in the same columns, whatever widths its program used.
for name in idle startup state download backlog size reuse idle_connections print_server day window arm64; do
  awk -F'|' 'NF >= 6 {
    for (i = 2; i <= 5; i++) { gsub(/^ +| +$/, "", $i) }
    printf "| %-66s | %-30s | %-10s | %-6s |\n", $2, $3, $4, $5
  }' "$work/$name.rows"
done
echo
echo "Notes (the whole run took $((SECONDS - bench_start)) s after the builds:${timings%,}):"
for name in idle startup state download backlog size reuse idle_connections print_server day window arm64; do
  sed -e "/^$name:/!s/^/$name: /" -e 's/^/  /' "$work/$name.notes"
done
exit "$failed"
