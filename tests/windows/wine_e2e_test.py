#!/usr/bin/env python3
"""The Windows executable under Wine, driven through its local API against the simulated portal:
the guard, the snapshot, pairing, printing with and without approval, manual double-sided
printing, every outcome reported, Quit, and settings files shared with the Linux build.

wine_e2e_test.py AGENT_EXE FAKE_PRINT_EXE LINUX_BUILD_DIR
"""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

# The shared helpers are imported from beside this file, without leaving bytecode in the sources.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from wine_support import check, finish, http, stage_app, start_sim, wait_for  # noqa: E402

agent_exe, fake_print_exe, linux_build = sys.argv[1:4]
sim_exe = os.path.join(linux_build, "tools", "portal-sim", "portal-sim")
linux_settings_tool = os.path.join(linux_build, "tools", "settings-tool", "settings-tool")
started = []
scratch = tempfile.mkdtemp(prefix="kpa-wine-e2e.")


def winpath(p):
    # A prefix that is still settling can answer with an empty path; a program handed that would
    # write somewhere else entirely, so the test stops instead.
    for _ in range(20):
        w = subprocess.run(["winepath", "-w", p], capture_output=True, text=True).stdout.strip()
        if re.match(r"^[A-Za-z]:\\", w):
            return w
        time.sleep(0.5)
    print(f"FAILED: winepath gave no Windows path for {p} (it said {w!r})", flush=True)
    sys.exit(1)


if subprocess.run(["bash", os.path.join(os.path.dirname(os.path.abspath(__file__)), "wine_ready.sh")]).returncode != 0:
    sys.exit(1)


def start_agent(data, sim_url, tag):
    out = open(os.path.join(scratch, f"agent-{tag}.out"), "w")
    env = dict(os.environ, KPA_FAKE_PRINT_LOG=winpath(os.path.join(scratch, "printed.log")),
               KPA_FAKE_PRINT_SLEEP_MS="200")
    p = subprocess.Popen(["wine", app_exe, "-port", "0", "-data-dir", winpath(data), "-no-browser",
                          "-server", sim_url], stdout=out, stderr=subprocess.STDOUT, env=env)
    started.append(p)
    banner = wait_for(lambda: re.search(r"listening on http://127\.0\.0\.1:(\d+) ", open(out.name).read()), 90)
    if not banner:
        raise SystemExit("the agent did not start: " + open(out.name).read())
    lock = json.load(open(os.path.join(data, "agent.lock")))
    return p, int(banner.group(1)), lock["token"]


try:
    sim = start_sim(sim_exe, scratch, started)

    def simcall(path, body=None):
        return json.loads(http(sim + path, body)[1])

    app_exe = stage_app(scratch, agent_exe, fake_print_exe)
    data = os.path.join(scratch, "data")

    simcall("/sim/shops", {"shop_code": "W1", "name": "Wine Print"})
    agent_proc, port, token = start_agent(data, sim, "first")
    base = f"http://127.0.0.1:{port}"

    def api(path, body=None, method=None):
        status, text = http(base + path, body, {"X-Token": token}, method)
        return json.loads(text) if status == 200 else {"status": status, "text": text}

    def state():
        return api("/api/state")

    # The guard and the snapshot.
    check("a wrong token is refused", http(base + "/api/state", headers={"X-Token": "x" * 48})[0] == 403)
    check("a foreign host is refused",
          http(base + "/static/app.js", headers={"Host": f"evil.example:{port}"})[0] == 403)
    status, page = http(base + "/?t=" + token)
    check("the page carries the token", status == 200 and token in page and "__TOKEN__" not in page)
    s = state()
    keys = list(s.keys())
    def in_order(names):
        return all(n in keys for n in names) and [keys.index(n) for n in names] == sorted(keys.index(n) for n in names)

    check("snapshot keys in order", keys[:6] == ["version", "configured", "server", "default_server", "shop_name",
                                                 "shop_code"] and
          in_order(["err_code", "journal_err", "printers"]) and
          in_order(["printer_states", "print_path", "slots"]) and
          in_order(["approvals", "queued", "incoming", "active_order", "printing", "recent"]) and
          keys.index("printing") == keys.index("active_order") + 1 and
          keys.index("print_path") == keys.index("printer_states") + 1 and
          keys.index("journal_err") == keys.index("err_code") + 1, keys)
    check("fresh agent is not paired and shows the -server portal",
          s["configured"] is False and s["server"] == sim, s)

    # Pairing.
    check("a blank Shop ID is refused", api("/api/activate", {"shop_id": "  ", "server": ""}) ==
          {"ok": False, "error": "Please enter your Shop ID."})
    check("pairing", api("/api/activate", {"shop_id": "W1", "server": ""}) == {"ok": True})
    check("paired in the snapshot", wait_for(lambda: state()["shop_name"] == "Wine Print", 20) is not None)
    printer = 'Office Laser 2 "Main" \\\\share'
    saved = api("/api/save", {"slots": {"bw": {"enabled": True, "printer": printer},
                                        "duplex": {"enabled": True, "printer": "Duplex Unit", "duplex_mode": "manual"}},
                              "autostart": False})
    check("slots saved", saved == {"ok": True}, saved)

    def job(**keys):
        return simcall("/sim/jobs", dict({"shop_code": "W1", "printer_type": "bw", "color_mode": "bw"}, **keys))["job"]

    plain = job(original_filename="Plain.pdf")
    approve = job(needs_approval=True, original_filename="Approve.pdf")
    reject = job(needs_approval=True, original_filename="Reject.pdf")
    duplex = job(printer_type="duplex", copies=1, original_filename="Both sides.pdf")

    def sim_job(jid):
        return next(j for j in simcall("/sim/state")["jobs"] if j["job_id"] == jid)

    check("a job without approval is printed",
          wait_for(lambda: sim_job(plain["job_id"]).get("printed") is True, 60) is not None)
    log = open(os.path.join(scratch, "printed.log")).read().splitlines()
    first_run = json.loads(log[0]) if log else []
    check("the printer name with blanks and quotes arrives as one argument",
          "-print-to" in first_run and first_run[first_run.index("-print-to") + 1] == printer, first_run)

    waiting = wait_for(lambda: {o["job_id"] for o in (state()["approvals"] or [])} >=
                       {approve["job_id"], reject["job_id"]}, 60)
    check("jobs needing approval wait", waiting is not None, state()["approvals"])
    check("approve", api("/api/decision", {"job_id": approve["job_id"], "decision": "approve"}) == {"ok": True})
    check("reject", api("/api/decision", {"job_id": reject["job_id"], "decision": "reject"}) == {"ok": True})
    # The double-sided job was queued before the approval, so it prints first.
    flip = wait_for(lambda: (state()["active_order"] or {}).get("status") == "flip", 60)
    check("manual double-sided waits for the pages to be turned", flip is not None)
    check("continue", api("/api/continue", {"job_id": duplex["job_id"]}) == {"ok": True})
    check("the double-sided job is printed",
          wait_for(lambda: sim_job(duplex["job_id"]).get("printed") is True, 60) is not None)
    check("the approved job is printed",
          wait_for(lambda: sim_job(approve["job_id"]).get("printed") is True, 60) is not None,
          json.dumps({k: state()[k] for k in ("approvals", "queued", "active_order", "recent")})[:3000])
    check("the rejected job is rejected at the portal", sim_job(reject["job_id"])["status"] == "rejected")

    runs = [json.loads(l) for l in open(os.path.join(scratch, "printed.log")).read().splitlines()]
    passes = [r[r.index("-print-settings") + 1].split(",")[0] for r in runs if "Duplex Unit" in r]
    check("odd then even pass", passes == ["odd", "even"], passes)

    marks = simcall("/sim/requests?script=mark_printed.php")["requests"]
    told = {}
    for r in marks:
        told.setdefault(int(r["form"]["job_id"]), []).append(r["form"]["success"])
    check("every printed job reported once", told == {plain["job_id"]: ["1"], approve["job_id"]: ["1"],
                                                      duplex["job_id"]: ["1"]}, told)

    check("quit answers", api("/api/quit", {}) == {"ok": True})
    try:
        agent_proc.wait(timeout=15)
        ended = True
    except subprocess.TimeoutExpired:
        ended = False
    check("the agent ends after quit", ended)
    check("its lock file is gone", not os.path.exists(os.path.join(data, "agent.lock")))

    # The settings file the Windows build wrote opens in the Linux build, and back.
    opened = subprocess.run([linux_settings_tool, "open", os.path.join(data, ".printagent.dat"),
                             os.path.join(scratch, "settings.json")], capture_output=True, text=True)
    settings = json.load(open(os.path.join(scratch, "settings.json"))) if opened.returncode == 0 else {}
    check("the Linux build opens the Windows settings", settings.get("shop_code") == "W1", opened.stderr)
    settings["shop_name"] = "Sealed on Linux"
    json.dump(settings, open(os.path.join(scratch, "settings.json"), "w"))
    subprocess.run([linux_settings_tool, "seal", os.path.join(scratch, "settings.json"),
                    os.path.join(data, ".printagent.dat")], check=True)
    agent_proc, port, token = start_agent(data, sim, "second")
    base = f"http://127.0.0.1:{port}"
    s = state()
    check("the Windows build opens the Linux settings", s["configured"] is True and
          s["slots"]["bw"]["printer"] == printer, s)
    api("/api/quit", {})
    agent_proc.wait(timeout=15)
finally:
    for p in started:
        if p.poll() is None:
            p.send_signal(signal.SIGKILL)
            p.wait()
    shutil.rmtree(scratch, ignore_errors=True)

sys.exit(finish())
