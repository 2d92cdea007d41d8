#!/usr/bin/env bash
# Builds the fuzz preset and runs each libFuzzer target for SECONDS on its corpus.
#
#   fuzz/run.sh SECONDS [TARGET...]     TARGET: parse_json read_json flags decrypt page_range version request
#
# The committed seeds in fuzz/corpus/<target>/ are copied into a work corpus under build/fuzz,
# which grows from run to run; the committed folders are never written. Findings land in
# build/fuzz/findings/<target>/ and each target's whole output in build/fuzz/logs/<target>.log.
# Targets run side by side, FUZZ_JOBS at a time (default: the number of cores).
# Prints one line per target and exits non-zero when any target found a fault or did not run.
set -uo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

ALL=(parse_json read_json flags decrypt page_range version request)
usage() {
  echo "usage: fuzz/run.sh SECONDS [TARGET...]   (targets: ${ALL[*]})" >&2
  exit 2
}
[ $# -ge 1 ] || usage
secs=$1
shift
[[ $secs =~ ^[1-9][0-9]*$ ]] || usage
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${ALL[@]}")
for t in "${targets[@]}"; do
  [[ " ${ALL[*]} " == *" $t "* ]] || usage
done

command -v clang++-19 >/dev/null || {
  echo "fuzz: clang++-19 is missing (Debian packages clang-19 and libclang-rt-19-dev)" >&2
  exit 2
}

B=$ROOT/build/fuzz
mkdir -p "$B"
if [ ! -f "$B/build.ninja" ]; then
  cmake --preset fuzz >"$B/configure.log" 2>&1 || {
    tail -20 "$B/configure.log"
    echo "fuzz: configuring failed; the whole log is $B/configure.log" >&2
    exit 2
  }
fi
cmake --build --preset fuzz >"$B/build.log" 2>&1 || {
  grep -E 'error|FAILED' -A3 "$B/build.log" | head -40
  echo "fuzz: the build failed; the whole log is $B/build.log" >&2
  exit 2
}

dictFor() {
  case $1 in
    parse_json | read_json | decrypt) echo "$ROOT/fuzz/json.dict" ;;
    request) echo "$ROOT/fuzz/request.dict" ;;
  esac
}

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# Inputs as long as the deep-nesting seeds, which must reach depths that overflow a stack.
maxLenFor() {
  case $1 in
    parse_json | read_json) echo 65536 ;;
    *) echo 8192 ;;
  esac
}

runOne() {
  local t=$1 work=$B/corpus/$1 found=$B/findings/$1 log=$B/logs/$1.log
  mkdir -p "$work" "$found" "$B/logs"
  cp -n "$ROOT/fuzz/corpus/$t/"* "$work/" 2>/dev/null
  local args=(-max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -max_len="$(maxLenFor "$t")" -print_final_stats=1
    -artifact_prefix="$found/")
  local d
  d=$(dictFor "$t")
  [ -n "$d" ] && args+=(-dict="$d")
  # The stack of the agent's smallest threads (2 MiB on Windows), so that input nested deep enough
  # to run a real thread out of stack runs the fuzzer out of it too.
  (ulimit -s 2048 && exec "$B/fuzz/fuzz_$t" "${args[@]}" "$work") >"$log" 2>&1
  echo $? >"$B/logs/$t.rc"
}

jobs=${FUZZ_JOBS:-$(nproc)}
[[ $jobs =~ ^[1-9][0-9]*$ ]] || jobs=1
running=0
for t in "${targets[@]}"; do
  rm -f "$B/logs/$t.rc"
  if ((running >= jobs)); then
    wait -n
    ((running--))
  fi
  runOne "$t" &
  ((running++))
done
wait

failed=0
for t in "${targets[@]}"; do
  log=$B/logs/$t.log
  rc=$(cat "$B/logs/$t.rc" 2>/dev/null || echo "?")
  # The closing line of libFuzzer: "#RUNS DONE cov: N ft: N corp: N/NNb ...".
  done_line=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" 2>/dev/null | tail -1)
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" 2>/dev/null | tail -1)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$done_line")
  corp=$(sed -n 's/.* corp: \([0-9]*\).*/\1/p' <<<"$done_line")
  if [ "$rc" = 0 ] && [ -n "$done_line" ]; then
    printf 'fuzz_%-11s ok     %9s runs in %ss, coverage %s, corpus %s\n' "$t" "${runs:-?}" "$secs" "${cov:-?}" "${corp:-?}"
  else
    failed=1
    finding=$(ls -t "$B/findings/$t/" 2>/dev/null | head -1)
    what=$(grep -m1 -E '^(==[0-9]+== ?ERROR|SUMMARY|property broken|.*runtime error)' "$log" 2>/dev/null | cut -c1-120)
    printf 'fuzz_%-11s FAILED exit %s: %s; input %s; log %s\n' "$t" "$rc" "${what:-see the log}" \
      "${finding:+$B/findings/$t/$finding}" "$log"
  fi
done
exit $failed
