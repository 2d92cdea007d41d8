"""Shared by the Wine tests written in Python: result checks, waits, HTTP, the simulated portal,
and Wine prefixes of their own."""
import json
import os
import re
import shutil
import subprocess
import tempfile
import time
import urllib.error
import urllib.request

fails = []


def check(what, ok, detail=""):
    print(("ok: " if ok else "FAILED: ") + what + ("" if ok else f" ({detail})"), flush=True)
    if not ok:
        fails.append(what)
    return ok


def finish():
    print(f"{len(fails)} check(s) failed" if fails else "all checks passed")
    return 1 if fails else 0


def wait_for(cond, limit, step=0.1):
    end = time.time() + limit
    while time.time() < end:
        v = cond()
        if v:
            return v
        time.sleep(step)
    return None


def http(url, body=None, headers=None, method=None):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(url, data=data, method=method or ("POST" if data is not None else "GET"))
    for k, v in (headers or {}).items():
        req.add_header(k, v)
    try:
        with urllib.request.urlopen(req, timeout=60) as r:
            return r.status, r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()


def start_sim(sim_exe, scratch, started):
    """Starts the simulated portal on a free loopback port; returns its address."""
    out = open(os.path.join(scratch, "sim.log"), "w+")
    p = subprocess.Popen([sim_exe, "--port", "0"], stdout=out, stderr=subprocess.STDOUT)
    started.append(p)
    line = wait_for(lambda: re.search(r"listening on (http://\S+)", open(out.name).read()), 10)
    if not line:
        raise SystemExit("portal-sim did not start")
    return line.group(1)


def stage_app(scratch, agent_exe, fake_print_exe):
    """The agent and the stand-in print program side by side in a folder of their own, under the
    names an installation gives them; returns the agent's path."""
    appdir = os.path.join(scratch, "app")
    os.makedirs(appdir)
    app_exe = os.path.join(appdir, "KovraPrintAgent.exe")
    shutil.copy(agent_exe, app_exe)
    shutil.copy(fake_print_exe, os.path.join(appdir, "SumatraPDF-3.6.1-64.exe"))
    return app_exe


def agent_api(base, token):
    """Calls the agent's control API with its token: the reply's JSON, or its status and text."""
    def api(path, body=None):
        status, text = http(base + path, body, {"X-Token": token})
        return json.loads(text) if status == 200 else {"status": status, "text": text}
    return api


class Prefix:
    """A new Wine prefix in a scratch folder, with a home folder of its own: the user's desktop and
    document folders of the prefix are real folders inside it, not links to the real home, and
    Wine's menu builder is off, so shortcuts and menu entries stay in the prefix."""

    def __init__(self, scratch):
        self.home = os.path.join(scratch, "home")
        os.makedirs(self.home)
        self.path = os.path.join(scratch, "prefix")
        self.env = dict(os.environ, WINEPREFIX=self.path, HOME=self.home, WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree,mshtml=,winemenubuilder.exe=d",
                        XDG_CONFIG_HOME=os.path.join(self.home, ".config"),
                        XDG_DATA_HOME=os.path.join(self.home, ".local", "share"))
        # One server for the whole test, running before the first program: Wine's service processes
        # (the COM service among them) then all belong to it. They start detached, since they would
        # hold the test runner's output open.
        for args in (["wineserver", "-p", "300"], ["wine", "wineboot", "-i"]):
            subprocess.run(args, env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, start_new_session=True)
        # And it goes on settling for a while after wineboot has returned.
        ready = os.path.join(os.path.dirname(os.path.abspath(__file__)), "wine_ready.sh")
        if subprocess.run(["bash", ready], env=self.env, stdin=subprocess.DEVNULL).returncode != 0:
            raise SystemExit("the new Wine prefix did not get ready")
        users = os.path.join(self.path, "drive_c", "users")
        self.user = next(u for u in sorted(os.listdir(users)) if u != "Public")
        self.profile = os.path.join(users, self.user)
        for name in os.listdir(self.profile):
            link = os.path.join(self.profile, name)
            if os.path.islink(link):
                os.unlink(link)
                os.makedirs(link)
        self.win_profile = "C:\\users\\" + self.user

    def unix(self, winpath):
        """The Linux path of a C:\\ path of this prefix."""
        assert winpath[:3].upper() == "C:\\", winpath
        return os.path.join(self.path, "drive_c", *winpath[3:].split("\\"))

    def run(self, args, timeout=120, env=None):
        """Runs a program and waits for it alone: its output goes through files, since what it starts
        (Wine's desktop process, a setup's helpers) may keep a pipe open long after it has ended."""
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            r = subprocess.run(["wine"] + args, env=dict(self.env, **(env or {})), stdin=subprocess.DEVNULL,
                               stdout=out, stderr=err, timeout=timeout)
            out.seek(0)
            err.seek(0)
            r.stdout, r.stderr = out.read(), err.read()
            return r

    def run_line(self, line, timeout=120, env=None):
        """Runs a Windows command line as written: Wine would put quotation marks around an argument
        with blanks, which some programs (NSIS's /D= and _?=) do not take. cmd waits for it."""
        return self.run(["cmd", "/c", "%KPA_COMMAND_LINE%"], timeout, env=dict(env or {}, KPA_COMMAND_LINE=line))

    def popen(self, args, out, env=None):
        return subprocess.Popen(["wine"] + args, env=dict(self.env, **(env or {})), stdin=subprocess.DEVNULL,
                                stdout=out, stderr=subprocess.STDOUT)

    def reg(self, key):
        """The values under a registry key, {name: data}, or None when there is no such key."""
        r = self.run(["reg", "query", key])
        if r.returncode != 0:
            return None
        values = {}
        for line in r.stdout.decode(errors="replace").splitlines():
            m = re.match(r"^\s{4}(\S.*?)\s{4}(REG_\w+)\s{4}(.*)$", line)
            if m:
                data = m.group(3)
                values[m.group(1)] = int(data, 16) if m.group(2) == "REG_DWORD" else data
        return values

    def close(self):
        # Ends every process of this prefix, all of them started by the test.
        subprocess.run(["wineserver", "-k"], env=self.env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        shutil.rmtree(self.path, ignore_errors=True)
