#!/usr/bin/env python3
"""A stand-in print server that only lists printers, for tests that need a printer list but no
pages: it answers the IPP questions of a printer refresh (CUPS-Get-Printers, CUPS-Get-Default,
Get-Printer-Attributes) on a Unix socket, from a text file it reads again at every question.

    fake_scheduler.py SOCKET PRINTERS_FILE

Each line of the file is one printer: its name, and optionally after tabs its IPP state (idle,
processing, stopped), its printer-state-reasons separated by commas, and "rejecting" when it
turns jobs away. The first printer is the default. Names may hold blanks, which a real CUPS
server does not allow but Windows printer names do. Print jobs are refused: tests that print use
the real scheduler of print-server.sh or the stand-in print program.
"""

import http.server
import os
import socketserver
import struct
import sys
import urllib.parse

STATES = {"idle": 3, "processing": 4, "stopped": 5}
OP_GET_PRINTER_ATTRIBUTES = 0x000B
OP_CUPS_GET_DEFAULT = 0x4001
OP_CUPS_GET_PRINTERS = 0x4002


def read_printers(path):
    printers = []
    try:
        with open(path, encoding="utf-8") as f:
            lines = f.read().splitlines()
    except OSError:
        return printers
    for line in lines:
        parts = line.split("\t")
        name = parts[0].strip()
        if not name:
            continue
        state = parts[1].strip() if len(parts) > 1 and parts[1].strip() else "idle"
        reasons = [r for r in (parts[2].split(",") if len(parts) > 2 else []) if r.strip()] or ["none"]
        accepting = not (len(parts) > 3 and parts[3].strip() == "rejecting")
        printers.append({"name": name, "state": STATES.get(state, 3), "reasons": reasons, "accepting": accepting})
    return printers


def attr(tag, name, values):
    out = b""
    for i, v in enumerate(values):
        n = name.encode() if i == 0 else b""
        out += struct.pack(">BH", tag, len(n)) + n + struct.pack(">H", len(v)) + v
    return out


def text(tag, name, *values):
    return attr(tag, name, [v.encode("utf-8") for v in values])


def printer_group(p):
    uri = "ipp://localhost/printers/" + urllib.parse.quote(p["name"])
    return (
        b"\x04"
        + text(0x42, "printer-name", p["name"])
        + text(0x45, "printer-uri-supported", uri)
        + attr(0x23, "printer-state", [struct.pack(">i", p["state"])])
        + text(0x44, "printer-state-reasons", *p["reasons"])
        + text(0x41, "printer-state-message", "")
        + attr(0x22, "printer-is-accepting-jobs", [b"\x01" if p["accepting"] else b"\x00"])
        + attr(0x23, "printer-type", [struct.pack(">i", 0x4)])
        + text(0x41, "printer-info", p["name"])
    )


def requested_uri(body):
    """The printer-uri of the request's operation attributes, or None."""
    i = 8
    name = b""
    while i < len(body):
        tag = body[i]
        i += 1
        if tag <= 0x0F:
            if tag == 0x03:
                break
            continue
        nlen = struct.unpack(">H", body[i:i + 2])[0]
        i += 2
        if nlen:
            name = body[i:i + nlen]
        i += nlen
        vlen = struct.unpack(">H", body[i:i + 2])[0]
        i += 2
        value = body[i:i + vlen]
        i += vlen
        if name == b"printer-uri":
            return value.decode("utf-8", "replace")
    return None


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    printers_file = ""

    def log_message(self, *args):
        pass

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0") or 0))
        if len(body) < 8:
            self.send_error(400)
            return
        version, op, request_id = body[0:2], struct.unpack(">H", body[2:4])[0], body[4:8]
        printers = read_printers(self.printers_file)
        status, groups = 0x0000, b""
        if op == OP_CUPS_GET_PRINTERS:
            groups = b"".join(printer_group(p) for p in printers)
        elif op == OP_CUPS_GET_DEFAULT:
            if printers:
                groups = printer_group(printers[0])
            else:
                status = 0x0406
        elif op == OP_GET_PRINTER_ATTRIBUTES:
            uri = requested_uri(body) or ""
            name = urllib.parse.unquote(uri.rsplit("/printers/", 1)[-1]) if "/printers/" in uri else ""
            found = [p for p in printers if p["name"] == name]
            if found:
                groups = printer_group(found[0])
            else:
                status = 0x0406
        else:
            status = 0x0501
        reply = (
            version
            + struct.pack(">H", status)
            + request_id
            + b"\x01"
            + text(0x47, "attributes-charset", "utf-8")
            + text(0x48, "attributes-natural-language", "en")
            + groups
            + b"\x03"
        )
        self.send_response(200)
        self.send_header("Content-Type", "application/ipp")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)


class Server(socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
    daemon_threads = True


def main():
    if len(sys.argv) != 3:
        sys.stderr.write("usage: fake_scheduler.py SOCKET PRINTERS_FILE\n")
        return 2
    sock, Handler.printers_file = sys.argv[1], sys.argv[2]
    if os.path.exists(sock):
        os.unlink(sock)
    with Server(sock, Handler) as server:
        print("listening on " + sock, flush=True)
        try:
            server.serve_forever()
        except KeyboardInterrupt:
            pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
