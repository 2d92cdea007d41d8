#!/usr/bin/env bash
# A settings file sealed by the Linux build opens in the Windows build, and back.
win_tool=$1
linux_tool=$2
. "$(dirname "$0")/wine_lib.sh"

if [ ! -x "$linux_tool" ]; then
  echo "FAILED: the Linux settings tool is missing at $linux_tool (build the linux preset first)"
  exit 1
fi
printf '{"kiosk_id":7,"secret":"s","shop_name":"Caf\xc3\xa9 Prints"}' >"$scratch/plain.json"
"$linux_tool" seal "$scratch/plain.json" "$scratch/linux.dat"
check "Linux seals" [ -s "$scratch/linux.dat" ]
winpath_to w_linux_dat "$scratch/linux.dat"
winpath_to w_from_linux "$scratch/from-linux.json"
winpath_to w_plain "$scratch/plain.json"
winpath_to w_windows_dat "$scratch/windows.dat"
wine "$win_tool" open "$w_linux_dat" "$w_from_linux"
check "Windows opens the Linux file" cmp -s "$scratch/plain.json" "$scratch/from-linux.json"
wine "$win_tool" seal "$w_plain" "$w_windows_dat"
"$linux_tool" open "$scratch/windows.dat" "$scratch/from-windows.json"
check "Linux opens the Windows file" cmp -s "$scratch/plain.json" "$scratch/from-windows.json"
differ() { ! cmp -s "$1" "$2"; }
check "the two sealings differ (fresh nonces)" differ "$scratch/linux.dat" "$scratch/windows.dat"
printf 'x' >>"$scratch/windows.dat"
"$linux_tool" open "$scratch/windows.dat" "$scratch/bad.json" 2>/dev/null
check "a damaged file does not open" [ $? -ne 0 ]
finish
