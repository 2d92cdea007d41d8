#!/usr/bin/env bash
# The Windows executable under Wine: banner, lock file, single instance, usage text.
exe=$1
. "$(dirname "$0")/wine_lib.sh"

data="$scratch/data"
winpath_to wdata "$data"
wine "$exe" -port 0 -data-dir "$wdata" -no-browser >"$scratch/out" 2>"$scratch/err" &
started+=($!)
banner_seen() { grep -q 'listening on' "$scratch/out"; }
check "banner written to redirected stdout" wait_for 60 banner_seen
banner=$(cat "$scratch/out")
port=$(sed -n 's/.*127\.0\.0\.1:\([0-9]*\) .*/\1/p' "$scratch/out")
check "banner text" [ "$banner" = "Kovra Print Agent v5.2 listening on http://127.0.0.1:$port (data: $wdata)" ]
lock=$(cat "$data/agent.lock")
check "lock file content" grep -Eq "^\{\"port\":$port,\"token\":\"[0-9a-f]{48}\",\"pid\":[0-9]+\}$" <<<"$lock"

wine "$exe" -port "$port" -data-dir "$wdata" -no-browser >"$scratch/out2" 2>&1
check "second start ends with status 0" [ $? -eq 0 ]
check "second start prints nothing" [ ! -s "$scratch/out2" ]
check "lock of the running agent unchanged" [ "$(cat "$data/agent.lock")" = "$lock" ]
check "first agent still runs" kill -0 "${started[0]}"

wine "$exe" -h >"$scratch/hout" 2>"$scratch/herr"
check "-h ends with status 0" [ $? -eq 0 ]
check "-h prints the usage text on stderr" grep -q 'folder for the saved settings' "$scratch/herr"
wine "$exe" -bogus >"$scratch/bout" 2>"$scratch/berr"
check "a malformed command line ends with status 2" [ $? -eq 2 ]
check "and names the fault" grep -q 'flag provided but not defined: -bogus' "$scratch/berr"
finish
