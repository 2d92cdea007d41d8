#!/usr/bin/env python3
"""Debian's own checker on the .deb: no error, and no warning but the ones kept on purpose (each
with its reason below). Information and pedantic tags are shown, not judged.

lintian_test.py DEB
"""
import os
import re
import subprocess
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from package_support import check, finish  # noqa: E402

# The warnings this package keeps, and why.
KEPT_WARNINGS = {
    # Its first changelog entry closes no Debian bug: the package is a shop's, never uploaded to
    # Debian, so there is no "intent to package" bug to close.
    "initial-upload-closes-no-bugs",
}

deb = sys.argv[1]
if not os.path.isfile(deb):
    print(f"FAILED: there is no package {deb}; build the deb target first (./dev build linux-deb or linux-arm64)")
    sys.exit(1)
r = subprocess.run(["lintian", "--pedantic", "--display-info", "--no-tag-display-limit", deb],
                   capture_output=True, text=True, stdin=subprocess.DEVNULL)
tags = re.findall(r"^([EWIPX]): [^:]+: (\S+)(.*)$", r.stdout, re.M)
for level, tag, rest in tags:
    print(f"lintian {level}: {tag}{rest}")
# 1 is lintian's answer when it found something at the level it fails on; 2 is its own failure.
check("lintian ran", r.returncode in (0, 1), r.stderr)
check("no lintian error", not [t for lv, t, _ in tags if lv == "E"], r.stdout)
unexpected = sorted({t for lv, t, _ in tags if lv == "W"} - KEPT_WARNINGS)
check("no lintian warning but the kept ones", not unexpected, unexpected)
sys.exit(finish())
