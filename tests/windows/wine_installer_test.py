#!/usr/bin/env python3
"""The Windows installer under Wine, each scenario in a Wine prefix of its own:

  install    silent install: files, the two shortcuts read back, the uninstall record, the sentences
             of a silent run in setup's log and on its output, the agent starting from the program
             folder with its data there, -quit; a folder setup cannot write to is refused and leaves
             nothing; /D= quoted or not installs into that folder or is refused with a sentence
  upgrade    over a paired, running agent with a job in hand: a program file held open stops the
             upgrade with nothing changed and the agent running again; then the old agent quits
             through -quit, the new one starts paired with the same settings file and the job gets
             its one outcome; silent setup starts the agent detached from setup's output; a frozen
             agent is ended for good, and the one setup starts reports the job it had in hand
  uninstall  silent, while the agent runs: a program file held open stops it with nothing removed
             and the agent running again; an agent that does not answer is ended; the command the
             registry names returns when all is gone, nothing of the agent's left in the temp
             folder; the settings are kept unless /removesettings; a reinstall is paired again
  versions   versions compare as numbers; an older setup asks (No by default) or, silent, refuses
             unless /allowdowngrade; the same version repairs; an installed agent is updated in its
             folder only, the interactive setup showing that folder as its only choice

wine_installer_test.py SCENARIO SETUP_EXE AGENT_EXE MAKENSIS NSI_SCRIPT LNK_INFO_EXE LINUX_BUILD_DIR VERSION
                       HOLD_FILE_EXE DIALOGS_EXE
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

scenario, setup_exe, agent_exe, makensis, nsi, lnk_info, linux_build, version, hold_file, dialogs = sys.argv[1:11]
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
               f"-DOUTFILE={os.path.abspath(out)}", f"-DMAKENSIS={makensis}"] + \
        ([f"-DSUMATRA_EXE={os.path.abspath(sumatra)}"] if sumatra else [])
    subprocess.run([makensis, "-V2", "-WX"] + defines + [nsi], check=True)
    return out


def program_of(tag):
    """The agent's program with other bytes, so that a replaced file can be told apart."""
    exe = os.path.join(scratch, tag, "KovraPrintAgent.exe")
    os.makedirs(os.path.dirname(exe), exist_ok=True)
    shutil.copy(agent_exe, exe)
    open(exe, "ab").write(tag.encode())
    return exe


def processes(prefix):
    """{unix pid: argv} of the running processes of the prefix (Wine gives a Windows program the
    Windows command line as its argv)."""
    found = {}
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            env = open(f"/proc/{pid}/environ", "rb").read().split(b"\0")
            argv = open(f"/proc/{pid}/cmdline", "rb").read().decode(errors="replace").split("\0")
            state = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()[0]
        except OSError:
            continue
        if b"WINEPREFIX=" + prefix.path.encode() in env and state != "Z":
            found[int(pid)] = argv
    return found


def agent_processes(prefix):
    return {pid: argv for pid, argv in processes(prefix).items() if argv and argv[0].endswith("KovraPrintAgent.exe")}


def pid_gone(pid):
    try:
        return open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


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
        # The user's temp folder, as Windows programs of the prefix see it.
        self.win_temp = prefix.run(["cmd", "/c", "echo %TEMP%"]).stdout.decode().strip()
        self.temp = prefix.unix(self.win_temp)

    def setup(self, exe, *args):
        r = self.prefix.run([exe, "/S"] + list(args))
        return r.returncode

    def setup_line(self, line):
        """Runs a command line as a deployer's script writes it; returns its exit status and output.
        The line reaches Wine through the environment, read as UTF-8 whatever the test's locale."""
        r = self.prefix.run_line(line, env={"LC_ALL": "C.UTF-8"})
        return r.returncode, r.stdout.decode(errors="replace") + r.stderr.decode(errors="replace")

    def log(self):
        """What the last silent run wrote to the user's temp folder, or None."""
        try:
            return open(os.path.join(self.temp, "KovraPrintAgent-Setup.log"), encoding="utf-8-sig").read()
        except OSError:
            return None

    def files(self):
        return sorted(os.listdir(self.dir)) if os.path.isdir(self.dir) else []

    def record(self):
        return self.prefix.reg(UNINSTALL_KEY)

    def run_value(self):
        return (self.prefix.reg(RUN_KEY) or {}).get("KovraPrintAgent")

    def uninstall(self, *args, folder=None):
        """The uninstall command the registry names, as a deployer's script runs it; or the one of a
        folder (reg prints the letters of a name beyond ASCII in the console's code page)."""
        line = f'"{folder}\\uninstall.exe" /S' if folder else (self.record() or {})["QuietUninstallString"]
        return self.setup_line(" ".join([line] + list(args)))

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
        return Agent(p, int(banner.group(1)), lock["token"], banner.group(2), p.pid)

    def running_agent(self, but=None, limit=60):
        """The agent of the program folder that setup started: from its lock file, once it answers."""
        def found():
            try:
                lock = json.load(open(os.path.join(self.dir, LOCK)))
            except (OSError, ValueError):
                return None
            pids = [pid for pid in agent_processes(self.prefix) if pid != but]
            if len(pids) != 1:
                return None
            agent = Agent(None, lock["port"], lock["token"], None, pids[0])
            try:
                return agent if agent.api("/api/state").get("version") else None
            except OSError:
                return None
        return wait_for(found, limit, step=0.5)

    def quit_agent(self):
        r = self.prefix.run([self.win_exe, "-quit"])
        return r.returncode, r.stdout.decode(errors="replace") + r.stderr.decode(errors="replace")


class Agent:
    def __init__(self, proc, port, token, data_dir, unix_pid):
        self.proc, self.port, self.token, self.data_dir, self.unix_pid = proc, port, token, data_dir, unix_pid

    def api(self, path, body=None):
        status, text = http(f"http://127.0.0.1:{self.port}{path}", body, {"X-Token": self.token})
        return json.loads(text) if status == 200 else {"status": status, "text": text}

    def ended(self, limit):
        if self.proc is None:
            return wait_for(lambda: pid_gone(self.unix_pid), limit) is not None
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


def job_in_hand(sim, agent, name):
    """A job that waits for approval, in the agent's hands (its file downloaded)."""
    job = sim_call(sim, "/sim/jobs", {"shop_code": "W1", "needs_approval": True, "original_filename": name})["job"]
    check(f"a job waits for approval: in the agent's hands ({name})",
          wait_for(lambda: any(o["job_id"] == job["job_id"] for o in agent.api("/api/state")["approvals"] or []),
                   60) is not None)
    return job


def outcomes(sim, job):
    """The outcomes the portal was told for the job, as "1" (printed) and "0" (not printed)."""
    return [r["form"]["success"] for r in sim_call(sim, "/sim/requests?script=mark_printed.php")["requests"]
            if r["form"].get("job_id") == str(job["job_id"])]


def reported_once(sim, job, what):
    check(f"{what}: the job in hand is reported", wait_for(lambda: outcomes(sim, job), 30) is not None)
    time.sleep(1)
    check(f"{what}: once, as not printed", outcomes(sim, job) == ["0"], outcomes(sim, job))


class Held:
    """A file held open the way a virus scanner holds the file it checks, until the block ends."""

    def __init__(self, prefix, win_path):
        self.out = open(os.path.join(scratch, "hold.out"), "w+")
        self.proc = subprocess.Popen(["wine", hold_file, win_path], env=prefix.env, stdin=subprocess.PIPE,
                                     stdout=self.out, stderr=subprocess.STDOUT)
        started.append(self.proc)
        if not wait_for(lambda: "held" in open(self.out.name).read(), 30):
            raise SystemExit("hold_file did not open the file: " + open(self.out.name).read())

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)


def restarted(inst, sim, before, what):
    """After setup or the uninstaller changed nothing: the agent they stopped runs again, as at login
    (in the background), in the same data folder (the program folder, where its lock file is) and on
    the same port, still paired."""
    check(f"{what}: the agent that was stopped ended", before.ended(20))
    agent = inst.running_agent(but=before.unix_pid)
    if not check(f"{what}: and was started again, paired, on its port", agent is not None and
                 agent.port == before.port and agent.api("/api/state")["configured"] is True):
        # The checks after this one need an agent.
        return agent or inst.start_agent(sim, what)
    argv = agent_processes(inst.prefix).get(agent.unix_pid, [])
    check(f"{what}: in the background, with the same data folder", "--background" in argv and "-data-dir" in argv and
          argv[argv.index("-data-dir") + 1].lower() == inst.win_dir.lower(), argv)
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
        if os.path.exists(lock_file):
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
        check("and says why in its log", f"Setup cannot install into {folder}" in (inst.log() or "") or
              f"Setup cannot write to {folder}" in (inst.log() or ""), inst.log())
    check("and installs nothing, not even into its default folder",
          inst.record() is None and not os.path.exists(inst.dir) and
          not any(os.path.exists(p) for p in inst.shortcuts.values()))

    r = timed("install", lambda: inst.prefix.run([setup_exe, "/S", "/nostart"]))
    check("silent install succeeds", r.returncode == 0, r.returncode)
    # What the finish page would have said, the missing SumatraPDF among it, where a script sees it.
    finish = [f"Kovra Print Agent {version} is installed in {inst.win_dir}.",
              "It prints through SumatraPDF, which this setup does not include: put SumatraPDF-3.6.1-64.exe "
              "(the 64-bit SumatraPDF 3.6.1) into that folder, beside KovraPrintAgent.exe."]
    for where, text in (("in setup's log", inst.log() or ""), ("on its output", r.stdout.decode(errors="replace"))):
        check(f"the finish page's sentences are {where}", all(line in text.splitlines() for line in finish), text)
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
    check("no SumatraPDF sentence when it is there", finish[1] not in (inst.log() or ""), inst.log())

    rc, out = inst.uninstall("/removesettings")
    check("uninstalled, for the folders below", rc == 0 and inst.record() is None, out)
    # A folder as a deployer's script names it: the one named, or a refusal that says why.
    shop = "C:\\Shop Agent"
    setup = "Z:" + setup_exe.replace("/", "\\")
    for options, installed, why in (
            (f'"/D={shop}"', True, ""),
            (f"/D={shop}", True, ""),
            (f'/D="{shop}"', True, ""),
            ('"/D=C:\\Läden\\Kovra Agent"', True, ""),
            (f"/D={shop} /nostart", False, "Put /D= last, or write it in quotation marks"),
            (f'"/D={shop}', False, "without its closing quotation mark"),
            ('"/D=Shop Agent"', False, "which is not a full path"),
            ("/D=C:\\", False, "the top folder of a drive")):
        rc, out = inst.setup_line(f'"{setup}" /S /nostart {options}')
        where = (inst.record() or {}).get("InstallLocation")
        if installed:
            # reg prints letters beyond ASCII in the console's code page: the files tell where.
            folder = options.strip('"').replace('"', "")[3:]
            check(f"{options}: installs into that folder", rc == 0 and where is not None and
                  os.path.exists(inst.prefix.unix(folder + "\\KovraPrintAgent.exe")) and
                  not os.path.exists(inst.dir), (rc, where, inst.log()))
            rc, out = inst.uninstall("/removesettings", folder=folder)
            check(f"{options}: and uninstalls from there", rc == 0 and inst.record() is None and
                  not os.path.exists(inst.prefix.unix(folder)), out)
        else:
            check(f"{options}: refused, with the sentence why", rc == 2 and why in (inst.log() or ""),
                  (rc, inst.log()))
            check(f"{options}: nothing installed anywhere", where is None and not os.path.exists(inst.dir) and
                  not os.path.exists(inst.prefix.unix(shop)))


def scenario_upgrade(inst, sim):
    major, minor = (version.split(".") + ["0"])[:2]
    old_version = f"{major}.{int(minor) - 1}" if int(minor) > 0 else f"{int(major) - 1}.9"
    old_exe = program_of("older build")
    old_setup = build_setup(os.path.join(scratch, f"KovraPrintAgent-Setup-{old_version}.exe"), old_version, old_exe)
    check("the older version installs", inst.setup(old_setup, "/nostart") == 0)

    agent = paired_agent(inst, sim, "old")
    with Held(inst.prefix, inst.win_exe):
        rc = timed("upgrade refused", lambda: inst.setup(setup_exe, "/nostart"))
        check("a program file held open stops the upgrade", rc == 2, rc)
        check("with the sentence why", "Setup could not replace KovraPrintAgent.exe" in (inst.log() or ""), inst.log())
        check("and nothing was changed", sha(inst.exe) == sha(old_exe) and
              (inst.record() or {}).get("DisplayVersion") == old_version and
              not {".setup", ".setup-old"} & set(inst.files()), inst.files())
        agent = restarted(inst, sim, agent, "upgrade refused")

    job = job_in_hand(sim, agent, "Waiting.pdf")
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
    reported_once(sim, job, "after the upgrade")
    check("-quit ends the new agent", inst.quit_agent()[0] == 0 and agent.ended(10))

    # Setup as a deployer runs it, silent, starting the agent: started as the desktop icon starts it,
    # the agent has nothing of setup's output (Wine's own error stream, fd 2 of every Wine program
    # below the one the test started, aside).
    # As the agent listens: connections of an earlier run that wait out their close do not count.
    probe = socket.socket()
    probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        probe.bind(("127.0.0.1", 47631))
        probe.listen(1)
    except OSError:
        raise SystemExit("port 47631, where setup starts the agent, is taken on this computer")
    finally:
        probe.close()

    def silent_setup(tag):
        output = os.path.join(scratch, f"setup-{tag}.out")
        with open(output, "w") as out:
            rc = timed(tag, lambda: subprocess.run(["wine", setup_exe, "/S"], env=inst.prefix.env,
                                                   stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                                   timeout=120).returncode)
        return rc, output

    def holds(agent, output):
        fds = f"/proc/{agent.unix_pid}/fd"
        return [fd for fd in os.listdir(fds) if fd != "2" and os.path.realpath(os.path.join(fds, fd)) == output]

    rc, output = silent_setup("setup starting the agent")
    agent = inst.running_agent()
    check("silent setup starts the agent, paired, on its usual port", rc == 0 and agent is not None and
          agent.port == 47631 and agent.api("/api/state")["configured"] is True, (rc, inst.log()))
    if agent is None:
        return
    time.sleep(1)
    check("which did not get setup's output", "listening on" not in open(output).read(), open(output).read())
    check("nor holds it open", holds(agent, output) == [], holds(agent, output))

    # A frozen agent takes the request to quit and never answers; were it only asked, it would quit
    # whenever it thaws, long after setup has gone.
    frozen_job = job_in_hand(sim, agent, "Frozen.pdf")
    os.kill(agent.unix_pid, signal.SIGSTOP)
    rc, output = silent_setup("setup over a frozen agent")
    check("setup over a frozen agent succeeds", rc == 0, (rc, inst.log()))
    check("saying that it ended the agent", "did not quit when asked, so it was ended" in (inst.log() or ""),
          inst.log())
    new = inst.running_agent(but=agent.unix_pid)
    check("the agent setup started runs paired, on its usual port", new is not None and new.port == 47631 and
          new.api("/api/state")["configured"] is True)
    os.kill(agent.unix_pid, signal.SIGCONT)
    check("the frozen agent, thawed, is gone: it was ended for good", agent.ended(10))
    time.sleep(2)
    check("and the agent setup started runs on", new is not None and not pid_gone(new.unix_pid) and
          json.load(open(os.path.join(inst.dir, LOCK)))["token"] == new.token and
          new.api("/api/state")["configured"] is True)
    reported_once(sim, frozen_job, "after the frozen agent was ended")
    check("the job of the earlier upgrade keeps its one outcome", outcomes(sim, job) == ["0"], outcomes(sim, job))
    check("-quit ends it", inst.quit_agent()[0] == 0 and new is not None and new.ended(10))


def scenario_uninstall(inst, sim):
    temp_before = set(os.listdir(inst.temp))
    check("installs", inst.setup(setup_exe, "/nostart") == 0)
    agent = paired_agent(inst, sim, "installed")
    job_in_hand(sim, agent, "Kept.pdf")
    agent_temp = os.path.join(inst.temp, "KovraPrintAgent")
    check("its file is in the agent's temp folder", os.path.isdir(agent_temp) and os.listdir(agent_temp))

    with Held(inst.prefix, inst.win_exe):
        rc, out = timed("uninstall refused", inst.uninstall)
        check("a program file held open stops the uninstall", rc == 2, (rc, out))
        check("with the sentence why", "KovraPrintAgent.exe in " in out and "is in use" in out and
              "was started again" in out, out)
        check("and nothing was removed", "KovraPrintAgent.exe" in inst.files() and inst.record() is not None and
              all(os.path.exists(p) for p in inst.shortcuts.values()) and inst.run_value() is not None, inst.files())
        agent = restarted(inst, sim, agent, "uninstall refused")

    elsewhere = inst.prefix.win_profile + "\\Elsewhere"
    os.makedirs(inst.prefix.unix(elsewhere))
    shutil.copy(os.path.join(inst.dir, "uninstall.exe"), inst.prefix.unix(elsewhere))
    rc, out = inst.setup_line(f'"{elsewhere}\\uninstall.exe" /S')
    check("a copy of the uninstaller elsewhere removes nothing, and says why", rc == 2 and
          f"Kovra Print Agent is installed in {inst.win_dir}, not in {elsewhere}" in out and
          inst.record() is not None and all(os.path.exists(p) for p in inst.shortcuts.values()) and
          inst.run_value() is not None, (rc, out))
    shutil.rmtree(inst.prefix.unix(elsewhere))

    # The registry's command, as Apps & features or a deployer's script runs it, while the agent is
    # frozen as far as the uninstaller can tell.
    rc, out = unanswered(inst, "uninstall", inst.uninstall)
    check("the uninstall ends an agent that does not answer, and goes on", rc == 0 and agent.ended(10), (rc, out))
    check("when it returns, nothing of the program is left but the kept settings",
          inst.files() == sorted([SETTINGS, JOURNAL]), inst.files())
    check("no record, no shortcuts, no Run value", inst.record() is None and inst.run_value() is None and
          not any(os.path.exists(p) for p in inst.shortcuts.values()))
    check("nothing in the temp folder of the agent's downloads or of setup's log",
          not os.path.exists(agent_temp) and inst.log() is None, os.listdir(inst.temp))
    check("and, a moment after, nothing of the uninstaller either",
          wait_for(lambda: set(os.listdir(inst.temp)) == temp_before, 10) is not None, os.listdir(inst.temp))

    check("reinstalls", inst.setup(setup_exe, "/nostart") == 0)
    agent = inst.start_agent(sim, "reinstalled")
    check("the reinstalled agent is paired without the Shop ID", agent.api("/api/state")["configured"] is True)

    # A day with a failed order leaves why beside the jobs in hand.
    with open(os.path.join(inst.dir, "failures-today.json"), "w") as f:
        f.write('{"failures":[]}')
    rc, out = timed("uninstall with its settings", lambda: inst.uninstall("/removesettings"))
    check("/removesettings: the agent quits, and when the command returns the program folder is gone",
          rc == 0 and agent.ended(10) and not os.path.exists(inst.dir), (rc, out, inst.files()))
    check("a moment after, the temp folder is as before the installation",
          wait_for(lambda: set(os.listdir(inst.temp)) == temp_before, 10) is not None, os.listdir(inst.temp))


def dialogs_shown(prefix):
    r = prefix.run([dialogs, "list"])
    return json.loads(r.stdout or b"[]")


def dialog_with(prefix, text, limit=60):
    """The dialog window that shows text (in its title or a control), once it is there."""
    return wait_for(lambda: next((d for d in dialogs_shown(prefix) if text in d["title"] or
                                  any(text in c["text"] for c in d["controls"])), None), limit, step=0.5)


def control(dialog, control_id):
    return next((c for c in dialog["controls"] if c["id"] == control_id), {}) if dialog else {}


def click(prefix, text, control_id):
    return prefix.run([dialogs, "click", text, str(control_id)]).returncode == 0


def scenario_versions(inst, sim):
    # The interactive setup's windows, drawn nowhere, for the dialogs helper to read and press.
    inst.prefix.run(["reg", "add", "HKCU\\Software\\Wine\\Drivers", "/v", "Graphics", "/d", "null", "/f"])
    programs = {v: program_of(f"version {v}") for v in ("5.9", "5.10")}
    setups = {v: build_setup(os.path.join(scratch, f"KovraPrintAgent-Setup-{v}.exe"), v, programs[v])
              for v in programs}

    def installed():
        return (inst.record() or {}).get("DisplayVersion"), sha(inst.exe) if os.path.exists(inst.exe) else None

    check("5.9 installs", inst.setup(setups["5.9"], "/nostart") == 0 and installed() == ("5.9", sha(programs["5.9"])))
    refused = ("A newer version (5.10) of Kovra Print Agent is installed, so nothing was changed. Run setup with "
               "/allowdowngrade to install the older version 5.9 over it.")
    # One installation through the rows: each starts from what the row before left.
    for what, run, options, status, after, says in (
            ("5.10 is newer than 5.9: it installs over it", "5.10", (), 0, "5.10", None),
            ("an older setup, silent, refuses", "5.9", (), 2, "5.10", refused),
            ("and installs with /allowdowngrade", "5.9", ("/allowdowngrade",), 0, "5.9", None),
            ("the same version installs again, as a repair", "5.9", (), 0, "5.9", None)):
        if run == installed()[0]:
            os.remove(os.path.join(inst.dir, "uninstall.exe"))
        rc = inst.setup(setups[run], "/nostart", *options)
        check(what, rc == status and installed() == (after, sha(programs[after])) and
              "uninstall.exe" in inst.files(), (rc, installed(), inst.files()))
        if says:
            check(f"{what}, saying why", says in (inst.log() or "").splitlines(), inst.log())

    check("5.10 installs again", inst.setup(setups["5.10"], "/nostart") == 0)
    out = open(os.path.join(scratch, "interactive.out"), "w")
    p = inst.prefix.popen([setups["5.9"]], out)
    started.append(p)
    question = "A newer version (5.10) of Kovra Print Agent is installed. Install the older version 5.9 over it?"
    box = dialog_with(inst.prefix, question)
    default = next((c for c in (box or {}).get("controls", []) if c.get("default")), {})
    check("the interactive older setup asks first, with No as the default answer", default.get("text") == "&No",
          box)
    check("No ends it", click(inst.prefix, question, default.get("id", 7)) and p.wait(timeout=60) == 2)
    check("with nothing changed", installed() == ("5.10", sha(programs["5.10"])), installed())

    # The settings live in the program folder: an installed agent is updated there, or not at all.
    lnk = json.loads(inst.prefix.run([lnk_info, inst.win_shortcuts["desktop"]]).stdout or b"{}")
    setup = "Z:" + setups["5.10"].replace("/", "\\")
    for options, status in (("/D=C:\\Other", 2), ('"/D=C:\\Other Place"', 2),
                            (f'"/D={inst.win_dir.upper()}\\"', 0)):
        rc, _ = inst.setup_line(f'"{setup}" /S /nostart {options}')
        if status:
            check(f"{options}: another folder is refused, naming the installed one", rc == 2 and
                  f"Kovra Print Agent is installed in {inst.win_dir}; uninstall it first, or run setup without /D=."
                  in (inst.log() or "").splitlines(), (rc, inst.log()))
        else:
            check(f"{options}: the installed folder, however written, is updated", rc == 0, (rc, inst.log()))
        check(f"{options}: the record and the shortcut still lead to the installed folder",
              (inst.record() or {}).get("InstallLocation") == inst.win_dir and installed()[0] == "5.10" and
              json.loads(inst.prefix.run([lnk_info, inst.win_shortcuts["desktop"]]).stdout or b"{}") == lnk)
        check(f"{options}: nothing was put anywhere else", not os.path.exists(inst.prefix.unix("C:\\Other")) and
              not os.path.exists(inst.prefix.unix("C:\\Other Place")))

    # A virus scanner may take the program away and leave the settings: the folder is still the one.
    os.remove(inst.exe)
    open(os.path.join(inst.dir, SETTINGS), "wb").write(b"a shop's settings")
    rc, _ = inst.setup_line(f'"{setup}" /S /nostart /D=C:\\Other')
    check("with only the settings left in the folder, another folder is refused", rc == 2 and
          not os.path.exists(inst.prefix.unix("C:\\Other")), (rc, inst.log()))
    check("and setup without /D= repairs the installation there", inst.setup(setups["5.10"], "/nostart") == 0 and
          installed() == ("5.10", sha(programs["5.10"])), installed())

    p = inst.prefix.popen([setups["5.10"]], out)
    started.append(p)
    page = dialog_with(inst.prefix, "is installed in this folder")
    folder, browse = control(page, 1019), control(page, 1001)
    check("the interactive setup offers the installed folder as its only choice",
          folder.get("text") == inst.win_dir and folder.get("enabled") is False and browse.get("enabled") is False,
          page)
    check("and can be left", click(inst.prefix, "is installed in this folder", 2) and
          dialog_with(inst.prefix, "Are you sure") is not None and click(inst.prefix, "Are you sure", 6) and
          p.wait(timeout=60) is not None)
    check("with nothing changed", installed() == ("5.10", sha(programs["5.10"])), installed())


try:
    prefix = timed("fresh prefix", lambda: Prefix(scratch))
    sim = start_sim(sim_exe, scratch, started)
    {"install": scenario_install, "upgrade": scenario_upgrade, "uninstall": scenario_uninstall,
     "versions": scenario_versions}[scenario](Installation(prefix), sim)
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
