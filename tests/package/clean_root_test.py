#!/usr/bin/env python3
"""The .deb installed as a shop installs it, in a clean Debian: a minimal root of the release this
machine runs, made by debootstrap from the archive this machine's apt uses, where
`apt-get install ./kovra-print-agent_...deb` has to bring every library the agent needs. In that
root, as a user with a new home: -h works; the agent starts with its data folder in that home,
serves its window page, pairs with the simulated portal (running outside the root), lists the
printers of a private print server (through CUPS_SERVER) and makes no menu entry of its own
beside the package's. Then `apt-get remove` takes the program away and leaves the home's files.

clean_root_test.py DEB LINUX_BUILD_DIR SOURCE_DIR CACHE_DIR

The fresh debootstrap root is kept in CACHE_DIR as a tar file, with the packages and package
lists apt downloads there, so that only the first run downloads. Everything that mounts (debootstrap
itself, and the root's /proc, /dev and caches) runs in a mount namespace of its own, which ends
with it: nothing stays mounted on the machine, even when the test is killed.

Exits 77 (skipped, with the reason) where the machine cannot make the root: no root rights, no
mount namespace.
"""
import hashlib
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
from package_support import PrintServer, agent_api, check, finish, http, start_sim, wait_for  # noqa: E402

NAME = "kovra-print-agent"
USER = "shop"


def skip(why):
    print(f"SKIPPED: {why}", flush=True)
    sys.exit(77)


def fail(why):
    print(f"FAILED: {why}", flush=True)
    sys.exit(1)


def run(args, timeout=900, **kw):
    return subprocess.run(args, capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=timeout, **kw)


def release():
    fields = dict(line.rstrip("\n").split("=", 1) for line in open("/etc/os-release") if "=" in line)
    codename = fields.get("VERSION_CODENAME", "").strip('"')
    if fields.get("ID", "").strip('"') != "debian" or not codename:
        skip("this machine does not run Debian, so there is no release of its own to make a root of")
    return codename


def archive(codename, arch):
    """The (site, suite) pairs this machine's apt fetches for its release, the release itself first."""
    out = run(["apt-get", "indextargets", "--format",
               "$(SITE) $(RELEASE) $(COMPONENT) $(ARCHITECTURE) $(TARGET_OF) $(IDENTIFIER)"]).stdout
    pairs = []
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 6 and parts[2:] == ["main", arch, "deb", "Packages"] and parts[1].startswith(codename):
            if (parts[0], parts[1]) not in pairs:
                pairs.append((parts[0], parts[1]))
    pairs.sort(key=lambda p: p[1] != codename)
    if not pairs or pairs[0][1] != codename:
        fail(f"this machine's apt has no archive for {codename} main {arch} (apt-get indextargets)")
    return pairs


def clean_root_tar(cache, codename, arch, mirror):
    """A tar of a fresh `debootstrap --variant=minbase` root, made once."""
    key = hashlib.sha256(f"{codename} {arch} {mirror}".encode()).hexdigest()[:12]
    tar = os.path.join(cache, f"debootstrap-{codename}-{arch}-{key}.tar")
    if os.path.exists(tar):
        print(f"ok: the clean {codename} root from the cache ({tar})", flush=True)
        return tar
    if not shutil.which("debootstrap") and not os.path.exists("/usr/sbin/debootstrap"):
        fail("debootstrap is missing (Debian package debootstrap; ./dev test installs it)")
    work = os.path.join(cache, "debootstrap-work")
    shutil.rmtree(work, ignore_errors=True)
    start = time.monotonic()
    # debootstrap mounts /proc and /sys in the root while it installs: in a namespace of its own.
    r = run(["unshare", "--mount", "--propagation", "private", "/usr/sbin/debootstrap", "--variant=minbase",
             f"--arch={arch}", codename, work, mirror], timeout=1800)
    if r.returncode != 0:
        log = os.path.join(work, "debootstrap", "debootstrap.log")
        tail = open(log).read()[-3000:] if os.path.exists(log) else ""
        fail(f"debootstrap of {codename} from {mirror} failed: {r.stderr[-2000:]} {tail}")
    partial = tar + ".partial"
    subprocess.run(["tar", "-C", work, "--numeric-owner", "--xattrs", "-cf", partial, "."], check=True)
    os.replace(partial, tar)
    shutil.rmtree(work, ignore_errors=True)
    print(f"ok: debootstrap made a clean {codename} root in {time.monotonic() - start:.0f} s", flush=True)
    return tar


def outside(deb, linux_build, source, cache):
    if os.geteuid() != 0:
        skip(f"making a Debian root needs root rights (debootstrap, chroot, mounts); this runs as uid {os.geteuid()}")
    if run(["unshare", "--mount", "true"]).returncode != 0:
        skip("cannot make a mount namespace for the root's /proc and /dev")
    if not os.path.isfile(deb):
        fail(f"there is no package {deb}; build the deb target first (./dev build linux-deb)")
    sim_exe = os.path.join(linux_build, "tools", "portal-sim", "portal-sim")
    if not os.access(sim_exe, os.X_OK):
        fail(f"the Linux build's portal-sim is missing: {sim_exe}; build linux first (./dev build linux)")
    arch = run(["dpkg", "--print-architecture"]).stdout.strip()
    codename = release()
    pairs = archive(codename, arch)
    os.makedirs(cache, exist_ok=True)
    tar = clean_root_tar(cache, codename, arch, pairs[0][0])

    root = os.path.join(cache, "root")
    # Only the test's own namespaces ever mounted anything under the root, so in this one it is
    # plain folders and removing it reaches nothing else.
    shutil.rmtree(root, ignore_errors=True)
    os.makedirs(root)
    subprocess.run(["tar", "-C", root, "--numeric-owner", "--xattrs", "-xf", tar], check=True)
    with open(os.path.join(root, "etc", "apt", "sources.list"), "w") as f:
        for site, suite in pairs:
            f.write(f"deb {site} {suite} main\n")
    shutil.copy("/etc/resolv.conf", os.path.join(root, "etc", "resolv.conf"))
    shutil.copy(deb, os.path.join(root, "tmp", os.path.basename(deb)))

    scratch = tempfile.mkdtemp(prefix="kpa-root.")
    os.chmod(scratch, 0o755)  # the print server's filters run as lp
    started = []
    printers = None
    try:
        printers = PrintServer(source, os.path.join(scratch, "cups"))
        if not printers.available:
            if printers.cannot_run:
                skip(printers.why)
            fail(printers.why)
        for p in ("Shop_Laser", "Shop_Photo"):
            if not printers.add(p):
                fail(f"could not add the printer {p} to the private print server")
        run(["/usr/sbin/lpadmin", "-d", "Shop_Laser"], env=dict(os.environ, CUPS_SERVER=printers.socket))
        sim = start_sim(sim_exe, scratch, started)
        http(sim + "/sim/shops", {"shop_code": "DEB1", "name": "Debian Print"})
        inner = subprocess.run(["unshare", "--mount", "--propagation", "private", sys.executable,
                                os.path.abspath(__file__), "--inside", root, os.path.basename(deb), cache,
                                printers.dir, sim], stdin=subprocess.DEVNULL)
        return inner.returncode
    finally:
        for p in started:
            if p.poll() is None:
                p.send_signal(signal.SIGKILL)
                p.wait()
        if printers:
            printers.stop()
        shutil.rmtree(scratch, ignore_errors=True)
        shutil.rmtree(root, ignore_errors=True)


def inside(root, deb_name, cache, cups_dir, sim):
    """Runs in a mount namespace of its own: its mounts end with it."""
    def mount(*args):
        subprocess.run(["mount", *args], check=True)

    mount("--make-rprivate", "/")
    mount("-t", "proc", "proc", os.path.join(root, "proc"))
    mount("--rbind", "/dev", os.path.join(root, "dev"))
    for sub in ("archives", "lists"):
        kept = os.path.join(cache, "apt-" + sub)
        inner = os.path.join(root, "var", "cache", "apt", "archives") if sub == "archives" else \
            os.path.join(root, "var", "lib", "apt", "lists")
        os.makedirs(os.path.join(kept, "partial"), exist_ok=True)
        mount("--bind", kept, inner)
    # The print server's socket at the same path inside as outside.
    os.makedirs(root + cups_dir, exist_ok=True)
    mount("--bind", cups_dir, root + cups_dir)
    socket = os.path.join(cups_dir, "cups.sock")

    apt_env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "DEBIAN_FRONTEND": "noninteractive", "LC_ALL": "C"}

    def chroot(args, user=None, env=None, timeout=900):
        spec = ["--userspec", f"{user}:{user}"] if user else []
        return run(["chroot", *spec, root, "env", "-i", *[f"{k}={v}" for k, v in (env or apt_env).items()], *args],
                   timeout=timeout)

    def installed(package):
        r = chroot(["dpkg-query", "-W", "-f", "${Status}", package])
        return r.returncode == 0 and r.stdout.endswith(" installed")

    r = chroot(["apt-get", "-q", "update"])
    if not check("apt-get update in the root", r.returncode == 0, r.stdout[-2000:] + r.stderr[-2000:]):
        return finish()
    check("the clean root has none of the agent's libraries", not installed("libcurl4") and not installed("libcups2"))
    simulated = chroot(["apt-get", "install", "-s", f"/tmp/{deb_name}"])
    wanted = set(re.findall(r"^Inst (\S+)", simulated.stdout, re.M))
    check("its Recommends are in the archive (cups, chromium)", {"cups", "chromium"} <= wanted,
          simulated.stdout[-2000:] + simulated.stderr[-1000:])
    # The Recommends (the machine's print server and the browser) are not needed here: the print
    # server is the private one outside and the window is not opened.
    start = time.monotonic()
    r = chroot(["apt-get", "install", "-y", "-q", "--no-install-recommends", f"/tmp/{deb_name}"])
    check(f"apt-get install ./{deb_name} ({time.monotonic() - start:.0f} s)", r.returncode == 0,
          r.stdout[-3000:] + r.stderr[-2000:])
    check("it brought the libraries the agent needs", installed(NAME) and installed("libcurl4") and
          installed("libcups2") and installed("libssl3"))

    env = {"PATH": "/usr/bin:/bin", "HOME": f"/home/{USER}", "LC_ALL": "C.UTF-8", "CUPS_SERVER": socket}
    r = chroot([NAME, "-h"], env=env)
    check("kovra-print-agent -h", r.returncode == 0 and "-data-dir" in r.stderr and "-port" in r.stderr,
          r.stdout + r.stderr)

    r = chroot(["useradd", "--create-home", "--shell", "/bin/sh", USER])
    check("a user with a new home", r.returncode == 0, r.stderr)
    home = os.path.join(root, "home", USER)
    data = os.path.join(home, ".config", "KovraPrintAgent")
    out_path = os.path.join(root, "tmp", "agent.out")
    out = open(out_path, "w")
    agent = subprocess.Popen(["chroot", "--userspec", f"{USER}:{USER}", root, "env", "-i",
                              *[f"{k}={v}" for k, v in env.items()], NAME, "-port", "0", "-no-browser",
                              "-server", sim], stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    try:
        banner = wait_for(lambda: re.search(r"listening on http://127\.0\.0\.1:(\d+) \(data: ([^)]*)\)",
                                            open(out_path).read()), 60)
        if not check("the installed agent starts", banner is not None, open(out_path).read()):
            return finish()
        check("its data folder is in the new home", banner.group(2) == f"/home/{USER}/.config/KovraPrintAgent",
              banner.group(2))
        port = int(banner.group(1))
        token = json.load(open(os.path.join(data, "agent.lock")))["token"]
        base = f"http://127.0.0.1:{port}"

        api = agent_api(base, token)

        status, page = http(base + "/?t=" + token)
        check("it serves its window page", status == 200 and token in page and "</html>" in page.lower())
        check("pairing with the portal outside the root", api("/api/activate", {"shop_id": "DEB1", "server": ""}) ==
              {"ok": True})
        check("paired", wait_for(lambda: api("/api/state").get("shop_name") == "Debian Print", 30) is not None)
        listed = wait_for(lambda: sorted(api("/api/state").get("printers") or []) == ["Shop_Laser", "Shop_Photo"], 30)
        state = api("/api/state")
        check("it lists the print server's printers", listed is not None, state.get("printers"))
        check("and its default printer", state.get("default_printer") == "Shop_Laser", state.get("default_printer"))
        check("no menu entry of its own beside the package's",
              not os.path.exists(os.path.join(home, ".local", "share", "applications", f"{NAME}.desktop")) and
              os.path.exists(os.path.join(root, "usr", "share", "applications", f"{NAME}.desktop")))
        check("quit", api("/api/quit", {}) == {"ok": True})
        try:
            agent.wait(timeout=30)
        except subprocess.TimeoutExpired:
            pass
        check("the agent ends after quit", agent.poll() is not None)
    finally:
        if agent.poll() is None:
            agent.send_signal(signal.SIGKILL)
            agent.wait()

    kept = {f: open(os.path.join(data, f), "rb").read() for f in (".printagent.dat", "jobs-in-hand.json")
            if os.path.exists(os.path.join(data, f))}
    check("the settings were saved in the home", ".printagent.dat" in kept, sorted(os.listdir(data)))
    r = chroot(["apt-get", "remove", "-y", "-q", NAME])
    check("apt-get remove", r.returncode == 0, r.stdout[-2000:] + r.stderr[-2000:])
    check("the program is gone", not os.path.lexists(os.path.join(root, "usr", "bin", NAME)) and
          not os.path.exists(os.path.join(root, "usr", "share", "applications", f"{NAME}.desktop")))
    check("the package is not installed", not installed(NAME))
    left = {f: open(os.path.join(data, f), "rb").read() for f in kept if os.path.exists(os.path.join(data, f))}
    check("the home's settings and pairing stay as they were", left == kept, sorted(left))
    return finish()


if len(sys.argv) > 1 and sys.argv[1] == "--inside":
    sys.exit(inside(*sys.argv[2:7]))
sys.exit(outside(*sys.argv[1:5]))
