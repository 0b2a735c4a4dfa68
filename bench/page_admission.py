#!/usr/bin/env python3
"""The first page load of the served program while connections without a credential from the
page's own address (127.0.0.1) hold what such connections may take: `GET /?token=...` and every
file the page names, timed, five rounds.

Kinds of idle connections (--kind): "body" (the head of POST /session with a body that never
comes, each opened again when answered), "none" (nothing sent), "head" (a head that never ends).
Eight of them at once.

Usage: bench/page_admission.py [--program P] [--kind body|none|head]

Reports, does not gate.
"""
import argparse
import os
import re
import socket
import sys
import tempfile
import threading
import time

from served import Served

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
parser = argparse.ArgumentParser()
parser.add_argument("--program", default=os.path.join(root, "build/default/src/vok-desktop"))
parser.add_argument("--kind", default="body", choices=["body", "none", "head"])
args = parser.parse_args()
program = args.program
kind = args.kind

def raw(port, data):
    s = socket.create_connection(("127.0.0.1", port))
    if data: s.sendall(data)
    return s

COOKIE = []
def get(port, path, timeout=10):
    t = time.perf_counter()
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    cookie = f"Cookie: {COOKIE[0]}\r\n" if COOKIE else ""
    s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n{cookie}Connection: close\r\n\r\n".encode())
    out = b""
    try:
        while True:
            b = s.recv(65536)
            if not b: break
            out += b
    except socket.timeout:
        pass
    s.close()
    head, _, body = out.partition(b"\r\n\r\n")
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"set-cookie: "):
            COOKIE[:] = [line[12:].split(b";")[0].decode()]
    return head.split(b"\r\n")[0].decode(errors="replace"), body, time.perf_counter() - t

with tempfile.TemporaryDirectory() as d:
    with Served(program, os.path.join(d, "store"), d, os.path.join(root, "scripts/demo/model.json")) as s:
        port = int(s.base.rsplit(":", 1)[1])
        status, body, took = get(port, "/?token=" + s.token)
        assets = [b"/" + a.lstrip(b"/") for a in re.findall(rb'(?:src|href)="([^":]+)"', body)]
        print("alone:", status, f"{took*1000:.0f} ms", len(assets), "assets")
        payload = {"body": f"POST /session HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Length: 1000\r\n\r\n".encode(),
                   "none": b"",
                   "head": f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n".encode()}[kind]
        stop = False
        def hold():
            idle = [raw(port, payload) for _ in range(8)]
            while not stop:
                for i, c in enumerate(idle):
                    c.setblocking(False)
                    try:
                        b = c.recv(1)
                        if b == b"" or b:
                            c.close(); idle[i] = raw(port, payload)
                    except BlockingIOError:
                        pass
                time.sleep(0.05)
        th = threading.Thread(target=hold); th.start()
        time.sleep(1.5)
        bad = 0
        for round_ in range(5):
            status, body, took = get(port, "/?token=" + s.token)
            line = [f"page {status.split(' ',1)[1] if ' ' in status else status} {took*1000:.0f}ms"]
            for a in assets:
                st, b, tk = get(port, a.decode())
                if not st.endswith("200 OK"): bad += 1
                line.append(f"{a.decode().rsplit('/',1)[-1][:18]} {st.split(' ',1)[1] if ' ' in st else st} {tk*1000:.0f}ms")
            if not status.endswith("200 OK"): bad += 1
            print(" | ".join(line))
        stop = True; th.join()
        print("not 200:", bad)
