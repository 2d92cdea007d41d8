#!/usr/bin/env bash
# A private CUPS scheduler with virtual PDF printers, for the tests, the benchmarks and the demo.
#
#   print-server.sh start DIR [--no-history]
#                                 starts cupsd in the foreground (as a child kept by its pid) with
#                                 its own server root, spool and logs in DIR, listening only on the
#                                 Unix socket DIR/cups.sock; prints CUPS_SERVER=DIR/cups.sock. With
#                                 --no-history the scheduler forgets each job as soon as it ends
#                                 (PreserveJobHistory No), as some shops' servers are set up.
#   print-server.sh add DIR NAME [SECONDS|stall]
#                                 adds a virtual PDF printer NAME whose jobs land as PDF files in
#                                 DIR/out (cups-pdf puts the job's number into the file name). With
#                                 SECONDS it is a slow printer: it takes that long for each page and
#                                 reports each page as done (as a real printer's backend does) before
#                                 the PDF is written; with "stall" it takes the job and never prints
#                                 a page, as a printer that hangs mid-job.
#   print-server.sh stop DIR      stops that scheduler by its pid
#
# cupsd runs its filters as the user lp, so the folders it writes (spool, temp, cache) belong to
# lp. The cups-pdf backend has to run as root, and reads its settings (above all the folder it
# writes to) only from /etc/cups/cups-pdf.conf; it runs here through a wrapper in a mount
# namespace of its own, where that file is this server's.
#
# Exit status 77 means the scheduler cannot run on this machine (the line before says why);
# callers skip then. The machine's own CUPS service, its /etc/cups and port 631 are never used.
set -euo pipefail
# The CUPS admin tools live in the sbin folders, which a test's PATH may lack.
export PATH="$PATH:/usr/sbin:/sbin"

skip() { echo "print server unavailable: $*" >&2; exit 77; }

cmd=${1:-}
dir=${2:-}
[ -n "$cmd" ] && [ -n "$dir" ] || { echo "usage: $0 start DIR [--no-history] | add DIR NAME [SECONDS|stall] | stop DIR" >&2; exit 2; }

start() {
  local cupsd=/usr/sbin/cupsd backends=/usr/lib/cups history=Yes
  case ${3:-} in
    "") ;;
    --no-history) history=No ;;
    *) echo "start takes --no-history or nothing after DIR, not $3" >&2; exit 2 ;;
  esac
  [ -x "$cupsd" ] || skip "no $cupsd (Debian cups-daemon)"
  [ -e "$backends/backend/cups-pdf" ] || skip "no cups-pdf backend (Debian printer-driver-cups-pdf)"
  [ -e "$backends/filter/pdftopdf" ] || skip "no CUPS filters (Debian cups-filters)"
  [ "$(id -u)" -eq 0 ] || skip "the cups-pdf backend writes its files as root, and this is not root"
  command -v unshare >/dev/null || skip "no unshare for the cups-pdf configuration"
  unshare -m true 2>/dev/null || skip "cannot make a mount namespace for the cups-pdf configuration"
  getent passwd lp >/dev/null || skip "no user lp to run the filters as"

  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  [ ${#dir} -lt 90 ] || skip "the folder $dir is too long for a Unix socket"
  # cupsd runs its filters as lp, and the backend writes into out/ as root: the folders lp walks
  # through must be open to it.
  chmod 0755 "$dir"
  mkdir -p "$dir/etc/ppd" "$dir/bin/backend" "$dir/spool/tmp" "$dir/cache" "$dir/state" "$dir/log" \
    "$dir/out" "$dir/pdf-spool"
  chown lp:lp "$dir/spool/tmp" "$dir/cache"
  chmod 0755 "$dir/bin" "$dir/bin/backend" "$dir/out"
  chmod 1777 "$dir/pdf-spool"

  # The machine's filters and helpers, but backends of this server only.
  for sub in filter cgi-bin daemon driver notifier monitor; do
    [ -e "$backends/$sub" ] && ln -sfn "$backends/$sub" "$dir/bin/$sub"
  done

  # cups-pdf reads its settings only from /etc/cups/cups-pdf.conf. It runs here in a mount
  # namespace of its own where that one file is this server's: the machine's file is not touched
  # and nobody else sees the change.
  # All its files go to the one folder out/, made above: cups-pdf makes a missing output folder
  # with a look and then a mkdir, and of several jobs starting at once the ones that lose that race
  # fail on "File exists" and end their job as canceled (backend status 5).
  cat >"$dir/etc/cups-pdf.conf" <<EOT
Out $dir/out
AnonDirName $dir/out
Spool $dir/pdf-spool
UserUMask 0022
Grp root
Log $dir/log
LogType 1
Label 1
EOT
  cat >"$dir/bin/backend/cups-pdf" <<EOT
#!/bin/sh
# Without arguments CUPS asks for the devices: there are none to report.
[ \$# -eq 0 ] && exit 0
exec unshare -m sh -c 'mount --bind "$dir/etc/cups-pdf.conf" /etc/cups/cups-pdf.conf && exec "$backends/backend/cups-pdf" "\$@"' cups-pdf "\$@"
EOT
  # Mode 0700 and owned by root: CUPS runs such a backend as root, which cups-pdf needs.
  chmod 0700 "$dir/bin/backend/cups-pdf"

  # The slow printer: slow-pdf:/SECONDS waits that long for each page of the job (the PostScript
  # that reaches a backend here marks each page with %%Page:) and reports it with a PAGE: line,
  # which the scheduler counts into job-impressions-completed; then cups-pdf writes the PDF.
  # slow-pdf:/stall never gets past its first page. A canceled job ends the backend with SIGTERM,
  # and the pause it is in ends with it.
  cat >"$dir/bin/backend/slow-pdf" <<EOT
#!/bin/sh
[ \$# -eq 0 ] && exit 0
pause=\${DEVICE_URI#slow-pdf:/}
job=\$(mktemp "$dir/pdf-spool/slow.XXXXXX")
trap 'kill \$waiting 2>/dev/null; rm -f "\$job"; exit 1' TERM INT
if [ -n "\${6:-}" ]; then cat "\$6" >"\$job"; else cat >"\$job"; fi
pages=\$(grep -c '^%%Page:' "\$job")
if [ "\$pause" = stall ]; then
  echo "INFO: the printer has stopped moving" >&2
  sleep 3600 & waiting=\$!
  wait \$waiting
  exit 1
fi
i=1
while [ \$i -le \$pages ]; do
  sleep "\$pause" & waiting=\$!
  wait \$waiting
  echo "PAGE: \$i 1" >&2
  i=\$((i + 1))
done
DEVICE_URI=cups-pdf:/ "$dir/bin/backend/cups-pdf" "\$1" "\$2" "\$3" "\$4" "\$5" "\$job"
status=\$?
rm -f "\$job"
exit \$status
EOT
  chmod 0700 "$dir/bin/backend/slow-pdf"

  cat >"$dir/etc/cups-files.conf" <<EOT
User lp
Group lp
SystemGroup root
ServerRoot $dir/etc
ServerBin $dir/bin
DataDir /usr/share/cups
RequestRoot $dir/spool
TempDir $dir/spool/tmp
CacheDir $dir/cache
StateDir $dir/state
AccessLog $dir/log/access_log
ErrorLog $dir/log/error_log
PageLog $dir/log/page_log
FileDevice No
EOT
  cat >"$dir/etc/cupsd.conf" <<EOT
Listen $dir/cups.sock
Browsing No
BrowseLocalProtocols none
DefaultShared No
WebInterface No
LogLevel warn
DefaultAuthType None
PreserveJobHistory $history
PreserveJobFiles No
MaxJobs 0
JobRetryLimit 0
ErrorPolicy stop-printer
<Location />
  Order allow,deny
  Allow all
</Location>
<Policy default>
  JobPrivateAccess all
  JobPrivateValues none
  SubscriptionPrivateAccess all
  SubscriptionPrivateValues none
  <Limit All>
    Order deny,allow
  </Limit>
</Policy>
EOT

  rm -f "$dir/cups.sock"
  # setsid: a Ctrl+C in the terminal of the demo reaches the scheduler only through its stop.
  setsid "$cupsd" -f -c "$dir/etc/cupsd.conf" -s "$dir/etc/cups-files.conf" \
    </dev/null >"$dir/log/cupsd.out" 2>&1 &
  echo $! >"$dir/cupsd.pid"
  for _ in $(seq 100); do
    [ -S "$dir/cups.sock" ] && break
    kill -0 "$(cat "$dir/cupsd.pid")" 2>/dev/null || break
    sleep 0.05
  done
  if [ ! -S "$dir/cups.sock" ]; then
    local why
    why=$(tail -n 3 "$dir/log/cupsd.out" "$dir/log/error_log" 2>/dev/null | tr '\n' ' ')
    stop
    skip "cupsd did not start: $why"
  fi
  echo "CUPS_SERVER=$dir/cups.sock"
}

add() {
  local name=${3:?printer name} device=cups-pdf:/
  case ${4:-} in
    "") ;;
    stall) device=slow-pdf:/stall ;;
    *[!0-9.]* | .) echo "add takes SECONDS per page or stall after NAME, not $4" >&2; exit 2 ;;
    *) device=slow-pdf:/$4 ;;
  esac
  # lpadmin warns that PPD files are deprecated at every use; that line is all it says on success.
  CUPS_SERVER=$dir/cups.sock lpadmin -p "$name" -E -v "$device" -P /usr/share/ppd/cups-pdf/CUPS-PDF_opt.ppd \
    2> >(grep -v 'Printer drivers are deprecated' >&2)
}

stop() {
  local pid
  pid=$(cat "$dir/cupsd.pid" 2>/dev/null) || return 0
  kill "$pid" 2>/dev/null || true
  for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
  kill -9 "$pid" 2>/dev/null || true
  rm -f "$dir/cupsd.pid"
}

case $cmd in
  start) start "$@" ;;
  add) add "$@" ;;
  stop) stop ;;
  *) echo "usage: $0 start DIR [--no-history] | add DIR NAME [SECONDS|stall] | stop DIR" >&2; exit 2 ;;
esac
