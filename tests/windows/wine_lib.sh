# Shared by the Wine test scripts: a scratch folder, result checks, and ending what we started.
set -u
fails=0
scratch=$(mktemp -d "${TMPDIR:-/tmp}/kpa-wine.XXXXXX")
started=()
cleanup() {
  for p in "${started[@]}"; do kill -9 "$p" 2>/dev/null; done
  rm -rf "$scratch"
}
trap cleanup EXIT
winpath() { winepath -w "$1" 2>/dev/null; }
check() {  # check DESCRIPTION COMMAND...
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; fails=$((fails + 1)); fi
}
wait_for() {  # wait_for SECONDS COMMAND...: polls until the command succeeds
  local limit=$1
  shift
  local end=$((SECONDS + limit))
  until "$@"; do
    ((SECONDS < end)) || return 1
    sleep 0.1
  done
}
finish() {
  if ((fails)); then echo "$fails check(s) failed"; exit 1; fi
  echo "all checks passed"
}
