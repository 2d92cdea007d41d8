#!/usr/bin/env python3
"""The Windows executable under Wine at the end of a session, and killed: both while an order is
in the print program's hands.

- Log-off: the session messages Windows sends a windowed program (WM_QUERYENDSESSION, then
  WM_ENDSESSION) reach the agent's hidden session window, and it runs its shutdown before it lets
  WM_ENDSESSION return: its lock file is gone by then, it ends, the print program ends with it, and
  the order in hand is settled and reported to the portal as it ends.
- Killed: the print program of an agent that is killed outright ends with it.

It runs in a Wine prefix of its own whose graphics driver is Wine's null driver: without a display,
Wine makes no top-level windows at all, and only a top-level window hears of the session's end.

First the platform tests' own case of the session window runs in that prefix.

wine_session_test.py AGENT_EXE FAKE_PRINT_EXE END_SESSION_EXE PLATFORM_TESTS_EXE LINUX_BUILD_DIR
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

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from wine_support import Prefix, check, finish, http, stage_app, start_sim, wait_for  # noqa: E402

agent_exe, fake_print_exe, end_session_exe, platform_tests_exe, linux_build = sys.argv[1:6]
sim_exe = os.path.join(linux_build, "tools", "portal-sim", "portal-sim")
started = []
scratch = tempfile.mkdtemp(prefix="kpa-wine-session.")
tag = os.path.basename(scratch)

prefix = Prefix(scratch)
prefix.run(["reg", "add", "HKCU\\Software\\Wine\\Drivers", "/v", "Graphics", "/d", "null", "/f"])
# The desktop process of the prefix is already there, made with the driver that found no display;
# every process of this new prefix is the test's own, so its server starts again with the new one.
for args in (["wineserver", "-k"], ["wineserver", "-w"], ["wineserver", "-p", "300"]):
    subprocess.run(args, env=prefix.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, start_new_session=True)


def winpath(p):
    for _ in range(20):
        # Through files, as every program of the prefix: what it starts may hold a pipe open.
        w = prefix.run(["winepath", "-w", p]).stdout.decode(errors="replace").strip()
        if re.match(r"^[A-Za-z]:\\", w):
            return w
        time.sleep(0.5)
    print(f"FAILED: winepath gave no Windows path for {p} (it said {w!r})", flush=True)
    sys.exit(1)


def print_programs():
    """The Linux ids of the stand-in print programs that run from this test's folder."""
    out = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            cmd = open(f"/proc/{pid}/cmdline", "rb").read().decode(errors="replace")
        except OSError:
            continue
        if tag in cmd and "SumatraPDF-3.6.1-64.exe" in cmd:
            out.append(int(pid))
    return out


def start_agent(data, sim_url, name):
    out = open(os.path.join(scratch, f"agent-{name}.out"), "w")
    env = {"KPA_FAKE_PRINT_LOG": winpath(os.path.join(scratch, "printed.log")), "KPA_FAKE_PRINT_SLEEP_MS": "120000"}
    p = prefix.popen([app_exe, "-port", "0", "-data-dir", winpath(data), "-no-browser", "-server", sim_url], out,
                     env=env)
    started.append(p)
    banner = wait_for(lambda: re.search(r"listening on http://127\.0\.0\.1:(\d+) ", open(out.name).read()), 90)
    if not banner:
        raise SystemExit("the agent did not start: " + open(out.name).read())
    lock = json.load(open(os.path.join(data, "agent.lock")))
    return p, int(banner.group(1)), lock


def printed_lines():
    try:
        return open(os.path.join(scratch, "printed.log")).read().splitlines()
    except OSError:
        return []


try:
    unit = prefix.run([platform_tests_exe, "--gtest_filter=WindowsSession.*"], timeout=180,
                      env={"KPA_SESSION_WINDOWS": "1"})
    lines = [l for l in unit.stdout.decode(errors="replace").splitlines() if re.match(r"^\[ +(OK|FAILED|SKIPPED) +\]", l)]
    print("\n".join(lines), flush=True)
    check("the session window's own case", unit.returncode == 0 and any("OK" in l for l in lines),
          unit.stdout.decode(errors="replace")[-2000:])

    sim = start_sim(sim_exe, scratch, started)

    def simcall(path, body=None):
        return json.loads(http(sim + path, body)[1])

    app_exe = stage_app(scratch, agent_exe, fake_print_exe)
    data = os.path.join(scratch, "data")
    simcall("/sim/shops", {"shop_code": "W2", "name": "Wine Session"})

    agent_proc, port, lock = start_agent(data, sim, "first")

    def api(path, body=None):
        status, text = http(f"http://127.0.0.1:{port}{path}", body, {"X-Token": lock["token"]})
        return json.loads(text) if status == 200 else {"status": status, "text": text}

    check("pairing", api("/api/activate", {"shop_id": "W2", "server": ""}) == {"ok": True})
    check("paired", wait_for(lambda: api("/api/state").get("shop_name") == "Wine Session", 30) is not None)
    check("slot saved", api("/api/save", {"slots": {"bw": {"enabled": True, "printer": "Counter"}},
                                          "autostart": False}) == {"ok": True})
    first = simcall("/sim/jobs", {"shop_code": "W2", "printer_type": "bw", "color_mode": "bw"})["job"]
    check("the print program runs the order", wait_for(lambda: len(printed_lines()) >= 1, 60) is not None)
    check("the print program is seen from here", wait_for(lambda: len(print_programs()) == 1, 20) is not None,
          print_programs())

    # Log-off.
    ended = prefix.run([end_session_exe, str(lock["pid"]), winpath(os.path.join(data, "agent.lock"))], timeout=180)
    said = ended.stdout.decode(errors="replace")
    print(said.strip(), flush=True)
    check("the agent's session window is there", "found" in said, said + ended.stderr.decode(errors="replace"))
    check("the agent does not stand in the way of the log-off", "query answered 1" in said, said)
    check("WM_ENDSESSION returned only after the shutdown removed the lock file",
          "lock file gone: yes" in said, said)
    try:
        agent_proc.wait(timeout=30)
        gone = True
    except subprocess.TimeoutExpired:
        gone = False
    check("the agent ended", gone)
    check("its lock file is gone", not os.path.exists(os.path.join(data, "agent.lock")))
    check("the print program ended with it", wait_for(lambda: not print_programs(), 20) is not None,
          print_programs())

    def reported(job_id):
        return [r["form"]["success"] for r in simcall("/sim/requests?script=mark_printed.php")["requests"]
                if int(r["form"]["job_id"]) == job_id]

    def listed(job_id):
        try:
            text = open(os.path.join(data, "jobs-in-hand.json")).read()
        except OSError:
            return False
        return re.search(r'"job_id"\s*:\s*%d\b' % job_id, text) is not None

    # The shutdown at log-off is Quit's: the order being printed is settled and told to the portal
    # before the process ends, and nothing is left for the next start.
    check("the order in hand was reported as the session ended", reported(first["job_id"]) == ["0"],
          {"reported": reported(first["job_id"]), "listed": listed(first["job_id"])})
    check("and is no longer listed in hand", not listed(first["job_id"]))

    # Killed outright while the next order prints.
    agent_proc, port, lock = start_agent(data, sim, "second")
    check("the next start reports the earlier order no second time",
          wait_for(lambda: api("/api/state").get("online") is True, 30) is not None and
          reported(first["job_id"]) == ["0"], reported(first["job_id"]))
    before = len(printed_lines())
    simcall("/sim/jobs", {"shop_code": "W2", "printer_type": "bw", "color_mode": "bw"})
    check("the print program runs the next order", wait_for(lambda: len(printed_lines()) > before, 60) is not None)
    check("and is seen from here", wait_for(lambda: len(print_programs()) == 1, 20) is not None, print_programs())
    agent_proc.send_signal(signal.SIGKILL)
    agent_proc.wait()
    check("the print program of the killed agent ended", wait_for(lambda: not print_programs(), 30) is not None,
          print_programs())
finally:
    for p in started:
        if p.poll() is None:
            p.send_signal(signal.SIGKILL)
            p.wait()
    # A print program that outlived the agent is this test's own: it runs from its folder.
    for pid in print_programs():
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
    prefix.close()
    shutil.rmtree(scratch, ignore_errors=True)

sys.exit(finish())
