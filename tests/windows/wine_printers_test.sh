#!/usr/bin/env bash
# The Windows executable under Wine lists the printers of a CUPS server: Wine's spooler takes them
# from the server that CUPS_SERVER names, so the agent's spooler calls (EnumPrintersW,
# GetDefaultPrinterW, GetPrinterW) must find the test server's printers by name, its default
# printer, and a state for each. Skips (status 77) where the private scheduler cannot start.
#
# Wine's spooler answers GetPrinterW level 2 with a Status of 0 for its CUPS printers: it does not
# carry the server's printer-state over, so the paused Wine_Counter reads as ready here. The
# Status bits themselves are checked in the platform unit tests.
#
# Then the platform tests' spooler cases run against Wine_Counter (KPA_WINE_PRINTER): Wine lists no
# printer queue (EnumJobsW answers nothing), shows a job only to the process that spooled it, and
# does not delete jobs (SetJobW answers yes and does nothing), so only a job of the test's own,
# found by its id, can be settled there.
exe=$1
platform_tests=${2:-}
. "$(dirname "$0")/wine_lib.sh"
tool="$(dirname "$0")/../../tools/print-server/print-server.sh"

cups="$scratch/cups"
if ! bash "$tool" start "$cups" >"$scratch/print-server.log" 2>&1; then
  cat "$scratch/print-server.log"
  [ -S "$cups/cups.sock" ] || exit 77
  exit 1
fi
stop_cups() { bash "$tool" stop "$cups"; cleanup; }
trap stop_cups EXIT
export CUPS_SERVER=$cups/cups.sock
for p in Wine_Counter Wine_Photo; do bash "$tool" add "$cups" "$p"; done
PATH=$PATH:/usr/sbin lpadmin -d Wine_Photo
PATH=$PATH:/usr/sbin cupsdisable Wine_Counter

data="$scratch/data"
winpath_to wdata "$data"
wine "$exe" -port 0 -data-dir "$wdata" -no-browser >"$scratch/out" 2>"$scratch/err" &
started+=($!)
lock_written() { [ -s "$data/agent.lock" ]; }
check "the agent started" wait_for 60 lock_written
port=$(sed -n 's/.*"port":\([0-9]*\).*/\1/p' "$data/agent.lock")
token=$(sed -n 's/.*"token":"\([0-9a-f]*\)".*/\1/p' "$data/agent.lock")
state() { curl -s -H "X-Token: $token" "http://127.0.0.1:$port/api/state"; }
listed() { state | python3 -c 'import json,sys; s=json.load(sys.stdin); sys.exit(0 if s["printers"] and "Wine_Photo" in s["printers"] else 1)'; }
check "the printer list came" wait_for 30 listed
state >"$scratch/state.json"
check "both printers by name" python3 -c 'import json,sys; s=json.load(open(sys.argv[1])); sys.exit(0 if {"Wine_Counter","Wine_Photo"} <= set(s["printers"]) else 1)' "$scratch/state.json"
check "the server's default printer" python3 -c 'import json,sys; s=json.load(open(sys.argv[1])); sys.exit(0 if s["default_printer"]=="Wine_Photo" else 1)' "$scratch/state.json"
check "a state for each printer" python3 -c 'import json,sys; s=json.load(open(sys.argv[1])); sys.exit(0 if set(s["printers"]) <= set(s["printer_states"]) and s["printer_states"]["Wine_Photo"]["state"]=="ready" else 1)' "$scratch/state.json"
python3 -c 'import json,sys; s=json.load(open(sys.argv[1])); print("printers:", s["printers"], "default:", s["default_printer"], "states:", s["printer_states"])' "$scratch/state.json"
if [ -n "$platform_tests" ]; then
  KPA_WINE_PRINTER=Wine_Counter wine "$platform_tests" --gtest_filter='WineSpooler.*' >"$scratch/spooler.log" 2>&1
  spooler=$?
  check "the spooler cases on a printer of the print server" [ $spooler -eq 0 ]
  grep -E '^\[ +(OK|FAILED|SKIPPED) +\]' "$scratch/spooler.log"
  [ $spooler -eq 0 ] || grep -E -A4 'Failure|error' "$scratch/spooler.log" | head -40
  check "no job reached the print server" [ -z "$(lpstat -o 2>/dev/null)" ]
fi
finish
