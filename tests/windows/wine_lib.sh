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
# winpath_to VAR PATH: sets VAR to the Windows form of PATH. An answer that is not a Windows path
# (winepath gives an empty one while a prefix settles) ends the test rather than let a program be
# handed an empty path.
winpath_to() {
  local w tries=0
  until w=$(winepath -w "$2" 2>/dev/null) && [[ $w =~ ^[A-Za-z]:\\ ]]; do
    if ((++tries >= 20)); then
      echo "FAILED: winepath gave no Windows path for $2 (it said '$w')"
      exit 1
    fi
    sleep 0.5
  done
  printf -v "$1" '%s' "$w"
}
bash "$(dirname "${BASH_SOURCE[0]}")/wine_ready.sh" || exit 1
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
