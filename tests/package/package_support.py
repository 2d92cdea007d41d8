"""Shared by the package tests: the checks, waits, HTTP and simulated portal of the Wine tests
(tests/windows/wine_support.py), and the private print server of tools/print-server."""
import os
import subprocess
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "windows"))
from wine_support import agent_api, check, finish, http, start_sim, wait_for  # noqa: E402,F401


class PrintServer:
    """A private CUPS scheduler with virtual PDF printers in DIR (print-server.sh). available is
    False when it did not start, and why says why; cannot_run is True when that is because this
    machine cannot run one (a test skips then), False when it failed."""

    def __init__(self, source, folder):
        self.script = os.path.join(source, "tools", "print-server", "print-server.sh")
        self.dir = folder
        self.socket = os.path.join(folder, "cups.sock")
        r = subprocess.run(["bash", self.script, "start", folder], capture_output=True, text=True,
                           stdin=subprocess.DEVNULL, timeout=120)
        self.available = r.returncode == 0
        self.cannot_run = r.returncode == 77
        self.started = self.available
        lines = (r.stderr + r.stdout).strip().splitlines()
        self.why = lines[-1] if lines else f"print-server.sh exited with {r.returncode}"
        if r.returncode not in (0, 77):
            self.why = f"the print server failed to start (status {r.returncode}): {self.why}"
            self.started = True  # a half-started server is stopped all the same

    def add(self, name):
        return subprocess.run(["bash", self.script, "add", self.dir, name], stdin=subprocess.DEVNULL).returncode == 0

    def outputs(self):
        out = os.path.join(self.dir, "out")
        found = []
        for root, _, files in os.walk(out):
            found += [os.path.join(root, f) for f in files if f.endswith(".pdf")]
        return sorted(found)

    def stop(self):
        if self.started:
            subprocess.run(["bash", self.script, "stop", self.dir], stdin=subprocess.DEVNULL)
            self.started = False
