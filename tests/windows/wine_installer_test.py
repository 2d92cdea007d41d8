#!/usr/bin/env python3
"""The Windows installer under Wine, each scenario in a Wine prefix of its own:

  install    silent install: files, the two shortcuts read back, the uninstall record, the agent
             starting from the program folder with its data there, -quit; a folder setup cannot
             write to is refused and leaves nothing
  upgrade    over a paired, running agent with a job in hand: an agent that does not answer stops
             the upgrade with nothing changed; then the old agent quits through -quit, the new one
             starts paired with the same settings file and the job gets its one outcome
  uninstall  silent, while the agent runs (one that does not answer stops it with nothing removed):
             nothing left but the kept settings, no shortcuts, Run value or record; a reinstall is
             paired again

wine_installer_test.py SCENARIO SETUP_EXE AGENT_EXE MAKENSIS NSI_SCRIPT LNK_INFO_EXE LINUX_BUILD_DIR VERSION
"""
import hashlib
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

# The shared helpers are imported from beside this file, without leaving bytecode in the sources.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from wine_support import Prefix, check, finish, http, start_sim, wait_for  # noqa: E402

scenario, setup_exe, agent_exe, makensis, nsi, lnk_info, linux_build, version = sys.argv[1:9]
sim_exe = os.path.join(linux_build, "tools", "portal-sim", "portal-sim")
UNINSTALL_KEY = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\KovraPrintAgent"
RUN_KEY = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run"
SHORTCUT = "Kovra Print Agent.lnk"
DESCRIPTION = "Kovra Print Agent - prints your shop's QR orders"
SETTINGS, JOURNAL, LOCK = ".printagent.dat", "jobs-in-hand.json", "agent.lock"

scratch = tempfile.mkdtemp(prefix=f"kpa-wine-{scenario}.")
started = []
timings = {}
prefix = None


def sha(path):
    return hashlib.sha256(open(path, "rb").read()).hexdigest()


def timed(what, fn):
    t = time.time()
    r = fn()
    timings[what] = time.time() - t
    return r


def build_setup(out, version, exe, sumatra=None):
    """An installer as the build makes it, of another version or program, or with SumatraPDF."""
    v = version.split(".")
    file_version = ".".join((v + ["0"] * 4)[:4])
    # makensis reads the definitions before the script, and from the script's own folder.
    defines = [f"-DVERSION={version}", f"-DFILE_VERSION={file_version}", f"-DAGENT_EXE={os.path.abspath(exe)}",
               f"-DOUTFILE={os.path.abspath(out)}"] + ([f"-DSUMATRA_EXE={os.path.abspath(sumatra)}"] if sumatra else [])
    subprocess.run([makensis, "-V2", "-WX"] + defines + [nsi], check=True)
    return out


class Installation:
    def __init__(self, prefix):
        self.prefix = prefix
        self.win_dir = prefix.win_profile + "\\AppData\\Local\\Programs\\Kovra Print Agent"
        self.dir = prefix.unix(self.win_dir)
        self.win_exe = self.win_dir + "\\KovraPrintAgent.exe"
        self.exe = os.path.join(self.dir, "KovraPrintAgent.exe")
        # Where the agent makes its shortcuts too: the Desktop and the Start-menu Programs folder.
        self.win_shortcuts = {
            "desktop": prefix.win_profile + "\\Desktop\\" + SHORTCUT,
            "start menu": prefix.win_profile + "\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\" +
                          SHORTCUT,
        }
        self.shortcuts = {k: prefix.unix(v) for k, v in self.win_shortcuts.items()}

    def setup(self, exe, *args):
        r = self.prefix.run([exe, "/S"] + list(args))
        return r.returncode

    def files(self):
        return sorted(os.listdir(self.dir)) if os.path.isdir(self.dir) else []

    def record(self):
        return self.prefix.reg(UNINSTALL_KEY)

    def run_value(self):
        return (self.prefix.reg(RUN_KEY) or {}).get("KovraPrintAgent")

    def start_agent(self, sim_url, tag):
        """The installed agent as the shortcut starts it (no -data-dir), on a free port."""
        out = open(os.path.join(scratch, f"agent-{tag}.out"), "w")
        p = self.prefix.popen([self.win_exe, "-port", "0", "-no-browser", "-server", sim_url], out)
        started.append(p)
        banner = wait_for(lambda: re.search(r"listening on http://127\.0\.0\.1:(\d+) \(data: (.*)\)",
                                            open(out.name).read()), 90)
        if not banner:
            raise SystemExit(f"the agent ({tag}) did not start: " + open(out.name).read())
        lock = json.load(open(os.path.join(self.dir, LOCK)))
        return Agent(p, int(banner.group(1)), lock["token"], banner.group(2))

    def quit_agent(self):
        r = self.prefix.run([self.win_exe, "-quit"])
        return r.returncode, r.stdout.decode(errors="replace") + r.stderr.decode(errors="replace")


class Agent:
    def __init__(self, proc, port, token, data_dir):
        self.proc, self.port, self.token, self.data_dir = proc, port, token, data_dir

    def api(self, path, body=None):
        status, text = http(f"http://127.0.0.1:{self.port}{path}", body, {"X-Token": self.token})
        return json.loads(text) if status == 200 else {"status": status, "text": text}

    def ended(self, limit):
        try:
            self.proc.wait(timeout=limit)
            return True
        except subprocess.TimeoutExpired:
            return False


def sim_call(sim, path, body=None):
    return json.loads(http(sim + path, body)[1])


def paired_agent(inst, sim, tag):
    sim_call(sim, "/sim/shops", {"shop_code": "W1", "name": "Wine Print"})
    agent = inst.start_agent(sim, tag)
    check("the agent pairs", agent.api("/api/activate", {"shop_id": "W1", "server": ""}) == {"ok": True})
    check("pairing switched autostart on: the Run value starts the installed program",
          wait_for(lambda: inst.run_value() == f'"{inst.win_exe}" --background', 20) is not None, inst.run_value())
    return agent


def unanswered(inst, what, fn):
    """Runs fn while the agent's lock file leads to a port that takes connections but never answers,
    as a hung agent's does; the lock still names the running agent's process."""
    lock_file = os.path.join(inst.dir, LOCK)
    real = open(lock_file).read()
    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen(8)
    lock = json.loads(real)
    lock["port"] = silent.getsockname()[1]
    open(lock_file, "w").write(json.dumps(lock, separators=(",", ":")))
    try:
        return timed(what, fn)
    finally:
        silent.close()
        open(lock_file, "w").write(real)


def scenario_install(inst, sim):
    # Folders setup cannot use: one below a plain file cannot be made, and nothing can be written
    # into /proc, not even by root (as whom the tests may run, past any permission bits). /D= takes
    # no quotation marks, so these have no blanks.
    blocker = os.path.join(scratch, "blocker")
    open(blocker, "w").write("x")
    for what, folder in (("below a file", "Z:" + blocker.replace("/", "\\") + "\\KovraPrintAgent"),
                         ("without write access", "Z:\\proc\\KovraPrintAgent")):
        check(f"setup refuses a folder {what}", inst.setup(setup_exe, "/nostart", "/D=" + folder) == 2)
    check("and installs nothing, not even into its default folder",
          inst.record() is None and not os.path.exists(inst.dir) and
          not any(os.path.exists(p) for p in inst.shortcuts.values()))

    rc = timed("install", lambda: inst.setup(setup_exe, "/nostart"))
    check("silent install succeeds", rc == 0, rc)
    check("the program files, and nothing of setup's own", inst.files() == ["KovraPrintAgent.exe", "uninstall.exe"],
          inst.files())
    check("the installed agent is the built one", sha(inst.exe) == sha(agent_exe))
    # Paths compare as Windows compares them, without regard to case.
    def folded(link):
        return {k: v.lower() if k in ("target", "working_dir", "icon") else v for k, v in link.items()}
    want = folded({"target": inst.win_exe, "arguments": "", "working_dir": inst.win_dir, "icon": inst.win_exe,
                   "icon_index": 0, "description": DESCRIPTION})
    for where, path in inst.win_shortcuts.items():
        r = inst.prefix.run([lnk_info, path])
        got = folded(json.loads(r.stdout or b"{}"))
        check(f"the {where} shortcut: target, arguments, folder, icon and description", got == want,
              r.stderr.decode(errors="replace") or got)

    rec = inst.record() or {}
    exe_kb = os.path.getsize(inst.exe) // 1024
    check("the uninstall record", {k: rec.get(k) for k in ("DisplayName", "DisplayVersion", "Publisher",
                                                           "InstallLocation", "DisplayIcon", "UninstallString",
                                                           "QuietUninstallString")} ==
          {"DisplayName": "Kovra Print Agent", "DisplayVersion": version, "Publisher": "Kovra",
           "InstallLocation": inst.win_dir, "DisplayIcon": inst.win_exe + ",0",
           "UninstallString": f'"{inst.win_dir}\\uninstall.exe"',
           "QuietUninstallString": f'"{inst.win_dir}\\uninstall.exe" /S'}, rec)
    check("its size counts the program files", exe_kb <= rec.get("EstimatedSize", 0) < exe_kb + 1024, rec)
    check("no autostart before the shop is paired", inst.run_value() is None)

    agent = paired_agent(inst, sim, "installed")
    check("the agent's data folder is the program folder", agent.data_dir.lower() == inst.win_dir.lower(),
          agent.data_dir)
    check("its settings and lock file are there",
          os.path.exists(os.path.join(inst.dir, SETTINGS)) and os.path.exists(os.path.join(inst.dir, LOCK)))
    rc, out = timed("quit", inst.quit_agent)
    check("-quit ends it", rc == 0 and agent.ended(10), out)
    check("and its lock file is gone", not os.path.exists(os.path.join(inst.dir, LOCK)))
    rc, out = inst.quit_agent()
    check("-quit with no agent running succeeds quietly", rc == 0 and out == "", out)

    # Any Windows program stands in for the print program here.
    with_sumatra = build_setup(os.path.join(scratch, "with-sumatra.exe"), version, agent_exe, sumatra=lnk_info)
    check("an installer with SumatraPDF puts it beside the agent", inst.setup(with_sumatra, "/nostart") == 0 and
          sha(os.path.join(inst.dir, "SumatraPDF-3.6.1-64.exe")) == sha(lnk_info), inst.files())
    check("one without it keeps the one that is there", inst.setup(setup_exe, "/nostart") == 0 and
          os.path.exists(os.path.join(inst.dir, "SumatraPDF-3.6.1-64.exe")), inst.files())


def scenario_upgrade(inst, sim):
    major, minor = (version.split(".") + ["0"])[:2]
    old_version = f"{major}.{int(minor) - 1}" if int(minor) > 0 else f"{int(major) - 1}.9"
    # The older program: the same code with other bytes, so a replaced file can be told apart.
    old_exe = os.path.join(scratch, "old", "KovraPrintAgent.exe")
    os.makedirs(os.path.dirname(old_exe))
    shutil.copy(agent_exe, old_exe)
    open(old_exe, "ab").write(b"older build")
    old_setup = build_setup(os.path.join(scratch, f"KovraPrintAgent-Setup-{old_version}.exe"), old_version, old_exe)
    check("the older version installs", inst.setup(old_setup, "/nostart") == 0)

    agent = paired_agent(inst, sim, "old")
    rc = unanswered(inst, "upgrade refused", lambda: inst.setup(setup_exe, "/nostart"))
    check("an agent that does not answer stops the upgrade", rc == 2, rc)
    check("and nothing was changed", sha(inst.exe) == sha(old_exe) and
          (inst.record() or {}).get("DisplayVersion") == old_version and
          not {".setup", ".setup-old"} & set(inst.files()), inst.files())
    check("the agent still runs", not agent.ended(0))

    job = sim_call(sim, "/sim/jobs", {"shop_code": "W1", "needs_approval": True,
                                      "original_filename": "Waiting.pdf"})["job"]
    check("a job waits for approval: in the agent's hands",
          wait_for(lambda: any(o["job_id"] == job["job_id"] for o in agent.api("/api/state")["approvals"] or []),
                   60) is not None)
    settings = sha(os.path.join(inst.dir, SETTINGS))

    rc = timed("upgrade", lambda: inst.setup(setup_exe, "/nostart"))
    check("the upgrade succeeds", rc == 0, rc)
    check("the old agent quit", agent.ended(10))
    check("its lock file is gone, its list of jobs in hand kept",
          not os.path.exists(os.path.join(inst.dir, LOCK)) and
          job["job_id"] in [j["job_id"] for j in json.load(open(os.path.join(inst.dir, JOURNAL)))["jobs"]])
    check("the new program is in place", sha(inst.exe) == sha(agent_exe))
    check("the record names the new version", (inst.record() or {}).get("DisplayVersion") == version)
    check("the settings file is the same", sha(os.path.join(inst.dir, SETTINGS)) == settings)
    check("autostart is kept", inst.run_value() == f'"{inst.win_exe}" --background', inst.run_value())
    check("nothing of setup's own is left", not {".setup", ".setup-old"} & set(inst.files()), inst.files())

    agent = inst.start_agent(sim, "new")
    s = agent.api("/api/state")
    check("the new agent starts paired with the same shop", s["configured"] is True and s["shop_code"] == "W1", s)

    def outcomes():
        return [r["form"]["success"] for r in sim_call(sim, "/sim/requests?script=mark_printed.php")["requests"]
                if r["form"].get("job_id") == str(job["job_id"])]
    check("the job in hand is reported", wait_for(outcomes, 30) is not None)
    time.sleep(1)
    check("once, as not printed", outcomes() == ["0"], outcomes())
    check("-quit ends the new agent", inst.quit_agent()[0] == 0 and agent.ended(10))


def scenario_uninstall(inst, sim):
    check("installs", inst.setup(setup_exe, "/nostart") == 0)
    agent = paired_agent(inst, sim, "installed")
    uninstaller = inst.win_dir + "\\uninstall.exe"
    # In place (_?=), so its exit status can be seen.
    r = unanswered(inst, "uninstall refused", lambda: inst.prefix.run_line(f'"{uninstaller}" /S _?={inst.win_dir}'))
    check("an agent that does not answer stops the uninstall", r.returncode == 2, r.returncode)
    check("and nothing was removed", "KovraPrintAgent.exe" in inst.files() and inst.record() is not None and
          all(os.path.exists(p) for p in inst.shortcuts.values()) and inst.run_value() is not None, inst.files())
    check("the agent still runs", not agent.ended(0))

    def gone():
        return "uninstall.exe" not in inst.files() and inst.record() is None
    t = time.time()
    # As Apps & features runs it: the uninstaller copies itself to the temp folder and returns at once.
    inst.prefix.run([uninstaller, "/S"])
    check("silent uninstall while the agent runs", wait_for(gone, 60, step=0.5) is not None, inst.files())
    timings["uninstall"] = time.time() - t
    check("the agent was stopped first", agent.ended(10))
    check("nothing of the program is left but the kept settings", inst.files() == sorted([SETTINGS, JOURNAL]),
          inst.files())
    check("no shortcuts", not any(os.path.exists(p) for p in inst.shortcuts.values()))
    check("no Run value", inst.run_value() is None)

    check("reinstalls", inst.setup(setup_exe, "/nostart") == 0)
    agent = inst.start_agent(sim, "reinstalled")
    check("the reinstalled agent is paired without the Shop ID", agent.api("/api/state")["configured"] is True)
    inst.quit_agent()


try:
    prefix = timed("fresh prefix", lambda: Prefix(scratch))
    sim = start_sim(sim_exe, scratch, started)
    {"install": scenario_install, "upgrade": scenario_upgrade, "uninstall": scenario_uninstall}[scenario](
        Installation(prefix), sim)
    print("timings: " + ", ".join(f"{k} {v:.1f} s" for k, v in timings.items()))
finally:
    for p in started:
        if p.poll() is None:
            p.send_signal(signal.SIGKILL)
            p.wait()
    if prefix:
        prefix.close()
    shutil.rmtree(scratch, ignore_errors=True)

sys.exit(finish())
