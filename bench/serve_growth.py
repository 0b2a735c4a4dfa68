#!/usr/bin/env python3
"""What the whole vok-desktop serve process costs as a person's history grows.

  start     from the spawn of `vok-desktop --serve 127.0.0.1:0 --store <store>` until the
            address line is read, on a store of 10, 1,000 and 10,000 stored chats (target
            <= 40 ms on a quiet machine; flat in the number of chats), beside a bare
            `vok-desktop --help` exec in the same run (the ratio is printed)
  fresh     the start on an empty store, and the fdatasync calls it makes (with strace)
  sessions  the host's "sessions" call through POST /rpc at each size: the whole listing, and
            the page the page asks for ({"limit": 200}; target <= 20 ms)

Usage: bench/serve_growth.py [--program P] [--runs N] [--sizes 10,1000,10000] [--no-strace]

The stored chats are written into the store's meta.db with Python's sqlite3 after a first
start made the store (copies of the chat that start made, each with two turns). The scripted
model of scripts/demo/model.json answers (nothing calls it here). Reports, does not gate.
"""
import argparse
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

from serve_store import fill_chats

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
parser = argparse.ArgumentParser()
parser.add_argument("--program", default=os.path.join(root, "build/default/src/vok-desktop"))
parser.add_argument("--runs", type=int, default=10)
parser.add_argument("--sizes", default="10,1000,10000")
parser.add_argument("--no-strace", action="store_true")
args = parser.parse_args()


def env_for(home):
    return dict(os.environ, TERM="dumb", HOME=home, VOK_PROVIDER="mock",
                VOK_MOCK_SCRIPT=os.path.join(root, "scripts/demo/model.json"))


def start(store, home, prefix=()):
    """Starts serving; answers (process, milliseconds to the address line, address)."""
    began = time.perf_counter()
    child = subprocess.Popen([*prefix, args.program, "--serve", "127.0.0.1:0", "--store", store],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env_for(home))
    line = child.stdout.readline()
    took = (time.perf_counter() - began) * 1000
    if not line.startswith(b"http://"):
        child.kill()
        sys.exit(f"no address line: {line!r}")
    return child, took, line.decode().strip()


def stop(child, traced=False):
    if traced:  # the program is strace's child
        with open(f"/proc/{child.pid}/task/{child.pid}/children") as children:
            os.kill(int(children.read().split()[0]), signal.SIGTERM)
    else:
        child.send_signal(signal.SIGTERM)
    if child.wait() != 0:
        sys.exit(f"exit status {child.returncode}")


def rpc(address, method, params):
    base, _, token = address.partition("?token=")
    request = urllib.request.Request(
        base.rstrip("/") + "/rpc", data=json.dumps({"method": method, "params": params}).encode(),
        headers={"Authorization": f"Bearer {token}", "Content-Type": "application/json",
                 "Origin": base.rstrip("/")})
    with urllib.request.urlopen(request) as answer:
        return answer.read()


def median(values):
    return statistics.median(values)


def help_exec():
    began = time.perf_counter()
    subprocess.run([args.program, "--help"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   check=False)
    return (time.perf_counter() - began) * 1000


with open("/proc/loadavg") as load:
    print(f"load {load.read().split()[0]} (1 min), {os.cpu_count()} cores, {args.runs} runs each")

work = tempfile.mkdtemp()
try:
    home = os.path.join(work, "home")
    os.makedirs(home)
    # A fresh store each run.
    fresh, helps = [], []
    for r in range(args.runs):
        helps.append(help_exec())
        store = os.path.join(work, f"fresh-{r}")
        child, took, _ = start(store, home)
        fresh.append(took)
        stop(child)
    print(f"--help exec         median {median(helps):7.1f} ms")
    print(f"start, fresh store  median {median(fresh):7.1f} ms  ({median(fresh) / median(helps):.1f}x --help)")
    if not args.no_strace and shutil.which("strace"):
        store = os.path.join(work, "fresh-traced")
        trace = os.path.join(work, "trace")
        child, _, _ = start(store, home, ("strace", "-f", "-qq", "-o", trace, "-e",
                                          "trace=fdatasync,fsync"))
        with open(trace) as lines:
            before = sum(1 for l in lines if "fdatasync(" in l or "fsync(" in l)
        stop(child, traced=True)
        with open(trace) as lines:
            calls = sum(1 for l in lines if "fdatasync(" in l or "fsync(" in l)
        print(f"fresh store: {before} fdatasync/fsync calls to the address line, {calls} until "
              "stopped")

    for size in [int(s) for s in args.sizes.split(",")]:
        store = os.path.join(work, f"chats-{size}")
        child, _, _ = start(store, home)
        stop(child)
        fill_chats(store, size)
        starts, calls, paged, helps = [], [], [], []
        for _ in range(args.runs):
            helps.append(help_exec())
            child, took, address = start(store, home)
            starts.append(took)
            for _ in range(3):
                began = time.perf_counter()
                rpc(address, "sessions", {})
                calls.append((time.perf_counter() - began) * 1000)
                began = time.perf_counter()
                rpc(address, "sessions", {"limit": 200})
                paged.append((time.perf_counter() - began) * 1000)
            stop(child)
        print(f"{size:6} chats: start median {median(starts):7.1f} ms "
              f"({median(starts) / median(helps):.1f}x --help {median(helps):.1f} ms), "
              f"sessions median {median(calls):7.2f} ms max {max(calls):7.2f} ms, "
              f"a page of 200 median {median(paged):6.2f} ms max {max(paged):6.2f} ms")
finally:
    shutil.rmtree(work, ignore_errors=True)
