#!/usr/bin/env python3
"""The cross-built agent as a shop runs it, under the emulator: it starts, pairs with the
simulated portal of the Linux build (a program of this machine), takes a job, prints it through
CUPS on a virtual PDF printer of a private print server, and the portal is told "printed". The
page that comes out is checked.

emulated_end_to_end_test.py EMULATOR AGENT LINUX_BUILD_DIR SOURCE_DIR

Exits 77 (skipped, with the reason) where the private print server cannot run (not root, no
cups-pdf, no mount namespace).
"""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from package_support import PrintServer, agent_api, check, finish, http, start_sim, wait_for  # noqa: E402

emulator, agent, linux_build, source = sys.argv[1:5]
sim_exe = os.path.join(linux_build, "tools", "portal-sim", "portal-sim")
for path, what in ((agent, "the cross-built agent"), (sim_exe, "the Linux build's portal-sim")):
    if not os.access(path, os.X_OK):
        print(f"FAILED: {what} is missing: {path}; build linux-arm64 and linux first (./dev build ...)", flush=True)
        sys.exit(1)

# A short folder: the print server's Unix socket lives in it.
scratch = tempfile.mkdtemp(prefix="kpa-emu.")
# The print server's filters run as the user lp, who must reach its folder.
os.chmod(scratch, 0o755)
started = []
printers = None
try:
    printers = PrintServer(source, os.path.join(scratch, "cups"))
    if not printers.available:
        if printers.cannot_run:
            print(f"SKIPPED: {printers.why}", flush=True)
            sys.exit(77)
        check("the private print server starts", False, printers.why)
        sys.exit(finish())
    check("a virtual PDF printer", printers.add("Arm_PDF"))

    sim = start_sim(sim_exe, scratch, started)

    def simcall(path, body=None):
        return json.loads(http(sim + path, body)[1])

    simcall("/sim/shops", {"shop_code": "ARM1", "name": "Arm Print"})
    data = os.path.join(scratch, "data")
    home = os.path.join(scratch, "home")
    os.makedirs(home)
    out = open(os.path.join(scratch, "agent.out"), "w")
    env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
               XDG_DATA_HOME=os.path.join(home, ".local", "share"), XDG_DESKTOP_DIR=os.path.join(home, "Desktop"),
               TMPDIR=scratch, CUPS_SERVER=printers.socket)
    proc = subprocess.Popen([emulator, agent, "-port", "0", "-data-dir", data, "-no-browser", "-server", sim],
                            stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, env=env)
    started.append(proc)
    banner = wait_for(lambda: re.search(r"listening on http://127\.0\.0\.1:(\d+) ", open(out.name).read()), 60)
    if not check("the agent starts under the emulator", banner is not None, open(out.name).read()):
        sys.exit(finish())
    with open(agent, "rb") as f:
        header = f.read(20)
    check("the agent is an arm64 program", header[:4] == b"\x7fELF" and header[18:20] == b"\xb7\x00", header)
    port = int(banner.group(1))
    token = json.load(open(os.path.join(data, "agent.lock")))["token"]
    base = f"http://127.0.0.1:{port}"

    api = agent_api(base, token)

    status, page = http(base + "/?t=" + token)
    check("the window page", status == 200 and token in page)
    check("pairing", api("/api/activate", {"shop_id": "ARM1", "server": ""}) == {"ok": True})
    check("paired", wait_for(lambda: api("/api/state").get("shop_name") == "Arm Print", 30) is not None)
    listed = wait_for(lambda: "Arm_PDF" in (api("/api/state").get("printers") or []), 30)
    check("the print server's printer is listed", listed is not None, api("/api/state").get("printers"))
    check("the printer is chosen", api("/api/save", {"slots": {"bw": {"enabled": True, "printer": "Arm_PDF"}},
                                                     "autostart": False}) == {"ok": True})

    job = simcall("/sim/jobs", {"shop_code": "ARM1", "printer_type": "bw", "color_mode": "bw", "pages": 3,
                                "original_filename": "Three pages.pdf"})["job"]

    def sim_job():
        return next(j for j in simcall("/sim/state")["jobs"] if j["job_id"] == job["job_id"])

    printed = wait_for(lambda: sim_job().get("status") in ("printed", "failed"), 180, 0.5)
    check("the portal is told the job printed", printed is not None and sim_job()["status"] == "printed",
          json.dumps({"job": sim_job(), "recent": api("/api/state").get("recent")})[:2000])
    marks = simcall("/sim/requests?script=mark_printed.php")["requests"]
    check("reported once, as printed", [(r["form"]["job_id"], r["form"]["success"]) for r in marks] ==
          [(str(job["job_id"]), "1")], marks)
    pdfs = wait_for(lambda: printers.outputs(), 30)
    pages = ""
    if pdfs:
        info = subprocess.run(["pdfinfo", pdfs[0]], capture_output=True, text=True).stdout
        pages = (re.search(r"^Pages:\s+(\d+)", info, re.M) or [None, ""])[1]
    check("the virtual printer put out the job's three pages", pages == "3", (pdfs, pages))

    check("quit", api("/api/quit", {}) == {"ok": True})
    try:
        proc.wait(timeout=30)
        ended = True
    except subprocess.TimeoutExpired:
        ended = False
    check("the agent ends after quit", ended)
finally:
    for p in started:
        if p.poll() is None:
            p.send_signal(signal.SIGKILL)
            p.wait()
    if printers:
        printers.stop()
    shutil.rmtree(scratch, ignore_errors=True)

sys.exit(finish())
