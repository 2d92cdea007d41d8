#!/usr/bin/env python3
"""What the .deb holds and says: its fields (Depends from the program's libraries, the
Recommends, the development-key notice), no maintainer scripts, each file where Debian wants it
with root as owner, the program for the right processor, stripped and hardened as Debian builds
its own, a valid menu entry whose program and icon are in the package, icons of the size their
folder names, a manual page that man reads without a warning and that documents exactly the
flags the program's -h lists, the copyright file with every npm package the page embeds, and a
changelog whose newest entry is this version.

package_contents_test.py DEB SOURCE_DIR DEB_ARCH VERSION DEV_KEY(0|1) [EMULATOR]
"""
import gzip
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from package_support import check, finish  # noqa: E402

deb, source, arch, version, dev_key = sys.argv[1:6]
emulator = sys.argv[6:7]
if not os.path.isfile(deb):
    print(f"FAILED: there is no package {deb}; build the deb target first (./dev build linux-deb or linux-arm64)")
    sys.exit(1)
name = "kovra-print-agent"
deb_version = version + "-1"
elf_machine = {"amd64": 62, "arm64": 183}[arch]


def run(*args, **kw):
    return subprocess.run(list(args), capture_output=True, text=True, **kw)


def field(f):
    return run("dpkg-deb", "-f", deb, f).stdout.strip()


scratch = tempfile.mkdtemp(prefix="kpa-deb-contents.")
try:
    root = os.path.join(scratch, "root")
    control = os.path.join(scratch, "control")
    subprocess.run(["dpkg-deb", "-x", deb, root], check=True)
    subprocess.run(["dpkg-deb", "-e", deb, control], check=True)

    # The fields.
    check("package name", field("Package") == name, field("Package"))
    check("version from the project", field("Version") == deb_version, field("Version"))
    check("architecture", field("Architecture") == arch, field("Architecture"))
    depends = [d.split(" ")[0] for d in field("Depends").split(", ")]
    check("Depends names the libraries the program loads",
          {"libc6", "libcurl4", "libcups2", "libssl3", "libstdc++6", "zlib1g"} <= set(depends), depends)
    check("Recommends the print server and the browser", field("Recommends") == "cups, chromium | chromium-browser",
          field("Recommends"))
    description = field("Description")
    says_dev_key = "development sealing key" in description
    check("the description tells of the development key exactly when it is built with it",
          says_dev_key == (dev_key == "1"), description)

    # Nothing runs at install or removal: no maintainer scripts, no triggers.
    check("no maintainer scripts", sorted(os.listdir(control)) == ["control", "md5sums"], os.listdir(control))

    # The files, their owners and modes.
    listing = run("dpkg-deb", "-c", deb).stdout.splitlines()
    entries = {}
    for line in listing:
        perms, owner, _size, _date, _time, path = line.split(None, 5)
        entries[path[1:].rstrip("/") or "/"] = (perms, owner)
    files = sorted(p for p, (perms, _) in entries.items() if not perms.startswith("d"))
    icons = [f"/usr/share/icons/hicolor/{s}x{s}/apps/{name}.png" for s in (16, 22, 24, 32, 48, 64, 128, 256)]
    expected = sorted([f"/usr/bin/{name}", f"/usr/share/applications/{name}.desktop",
                       f"/usr/share/doc/{name}/changelog.Debian.gz", f"/usr/share/doc/{name}/copyright",
                       f"/usr/share/icons/hicolor/scalable/apps/{name}.svg", f"/usr/share/man/man1/{name}.1.gz"] + icons)
    check("the files of the package", files == expected, sorted(set(files) ^ set(expected)))
    check("root owns every file", all(owner == "root/root" for _, owner in entries.values()),
          [p for p, (_, o) in entries.items() if o != "root/root"])
    wrong_modes = [p for p, (perms, _) in entries.items()
                   if perms != ("drwxr-xr-x" if perms.startswith("d") else
                                "-rwxr-xr-x" if p == f"/usr/bin/{name}" else "-rw-r--r--")]
    check("modes: the program 0755, other files 0644, folders 0755", not wrong_modes, wrong_modes)

    # The program: this processor, stripped, hardened.
    program = os.path.join(root, "usr", "bin", name)
    with open(program, "rb") as f:
        header = f.read(64)
    e_type, e_machine = struct.unpack_from("<HH", header, 16)
    check("an ELF program for " + arch, header[:4] == b"\x7fELF" and e_machine == elf_machine, e_machine)
    sections = run("readelf", "-S", "-W", program).stdout
    check("stripped: no symbol table, no debug info, no compiler notes",
          not re.search(r"\] (\.symtab|\.debug_\w+|\.comment) ", sections), sections)
    dynamic = run("readelf", "-d", "-W", program).stdout
    segments = run("readelf", "-l", "-W", program).stdout
    symbols = run("readelf", "--dyn-syms", "-W", program).stdout
    for what, ok in (
        ("position-independent (PIE)", e_type == 3 and "PIE" in dynamic),
        ("relocations read-only after start (RELRO)", "GNU_RELRO" in segments),
        ("bound at start (BIND_NOW)", "BIND_NOW" in dynamic),
        ("stack protector", "__stack_chk_fail" in symbols),
        ("fortified functions", re.search(r"__\w+_chk\b", symbols.replace("__stack_chk_fail", "")) is not None),
    ):
        check("hardened: " + what, ok)

    # The menu entry.
    desktop = os.path.join(root, "usr", "share", "applications", f"{name}.desktop")
    valid = run("desktop-file-validate", desktop)
    check("the menu entry is valid", valid.returncode == 0 and not valid.stdout.strip(), valid.stdout + valid.stderr)
    entry = dict(line.split("=", 1) for line in open(desktop).read().splitlines() if "=" in line)
    exec_program = entry.get("Exec", "").split(" ")[0]
    check("its Exec starts the packaged program",
          os.path.isfile(os.path.join(root, "usr", "bin", exec_program)) or exec_program == f"/usr/bin/{name}",
          entry.get("Exec"))
    check("its icon is the packaged one", entry.get("Icon") == name, entry.get("Icon"))

    # Each icon as large as its folder says.
    for icon in icons:
        with open(root + icon, "rb") as f:
            png = f.read(24)
        want = int(icon.split("/")[5].split("x")[0])
        got = struct.unpack(">II", png[16:24]) if png[:8] == b"\x89PNG\r\n\x1a\n" else None
        check(f"icon {want}x{want}", got == (want, want), got)

    # The manual page: read by man without a warning, and the flags of -h, no more and no fewer.
    manpage = os.path.join(root, "usr", "share", "man", "man1", f"{name}.1.gz")
    man = run("man", "--warnings", "-E", "UTF-8", "-l", "-Tutf8", "-Z", manpage,
              env=dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8"))
    check("man reads the manual page without a warning", man.returncode == 0 and not man.stderr.strip(), man.stderr)
    roff = gzip.open(manpage, "rt").read()
    check("the manual page carries the version", f'"Kovra Print Agent {version}"' in roff)
    options = roff.split(".SH OPTIONS", 1)[-1].split("\n.SH ", 1)[0]
    documented = set(re.findall(r"^\.TP\n\.B[IR]? \\-([a-z\\-]+)", options, re.M))
    documented = {d.replace("\\-", "-") for d in documented}
    usage = run(*emulator, program, "-h")
    flags = set(re.findall(r"^  -([a-z-]+)", usage.stderr, re.M))
    check("the program lists its flags", usage.returncode == 0 and "port" in flags, usage.stderr)
    check("the manual page documents each flag of -h, and -h itself", documented == flags | {"h"},
          {"undocumented": sorted((flags | {"h"}) - documented), "not a flag": sorted(documented - flags - {"h"})})

    # The licences: the file as written, each npm package the page embeds in it.
    copyright_file = os.path.join(root, "usr", "share", "doc", name, "copyright")
    text = open(copyright_file).read()
    check("the copyright file is packaging/copyright", text == open(os.path.join(source, "packaging", "copyright")).read())
    check("machine-readable copyright format",
          text.startswith("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"))
    paragraphs = [p for p in text.split("\n\n") if p.strip()]
    embedded = json.load(open(os.path.join(source, "package.json")))["dependencies"]
    for npm, npm_version in embedded.items():
        covering = [p for p in paragraphs if p.startswith(f"Files: node_modules/{npm}/*\n")]
        check(f"the copyright file covers {npm} {npm_version}",
              len(covering) == 1 and f"{npm} {npm_version}" in covering[0], covering)
    used = {m for p in paragraphs if p.startswith("Files:") for m in re.findall(r"^License: (\S+)$", p, re.M)}
    texts = {p.split("\n", 1)[0][len("License: "):] for p in paragraphs
             if p.startswith("License: ") and len(p.splitlines()) > 2}
    check("a licence text for each licence named", used <= texts, sorted(used - texts))

    changelog = gzip.open(os.path.join(root, "usr", "share", "doc", name, "changelog.Debian.gz"), "rt").readline()
    check("the changelog's newest entry is this version", changelog.startswith(f"{name} ({deb_version}) "), changelog)
finally:
    shutil.rmtree(scratch, ignore_errors=True)

sys.exit(finish())
