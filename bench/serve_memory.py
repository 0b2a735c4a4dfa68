#!/usr/bin/env python3
"""The resident memory of one vok-desktop serve process as chats and turns are made in it.

Makes `chats` new chats through POST /rpc "new_session", then `turns` turns ("send", waiting
until "working" is empty after each), a new chat every `per_chat` turns; prints the resident
memory (VmRSS), its proportional share (Pss) and the anonymous memory (RssAnon) fresh, along
the way, at the end and at rest after it, and the growth per chat and per turn (target: <= 40 MB
after 5,000 chats and 10,000 turns).
With --profile, fresh, after the turns and at rest it also prints where the resident memory is, from
/proc/PID/smaps: the program's own file pages (its code and read-only data) and its written
pages, the shared libraries' file and written pages, the store's database as mapped, the malloc
heap, the threads' stacks and the other anonymous mappings (malloc's per-thread arenas among
them).
With --load N, N processes spin on the CPU while the chats and turns are made (the program's
threads then run side by side with other work, as on a busy machine) and end before the rest.

Usage: bench/serve_memory.py [--program P] [--chats 5000] [--turns 10000] [--per-chat 1000]
                             [--profile] [--load N]

The scripted mock model answers without delay (VOK_MOCK_DELAY_MS=0). Reports, does not gate.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

from served import Served as ServedProgram

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
parser = argparse.ArgumentParser()
parser.add_argument("--program", default=os.path.join(root, "build/default/src/vok-desktop"))
parser.add_argument("--chats", type=int, default=5000)
parser.add_argument("--turns", type=int, default=10000)
parser.add_argument("--per-chat", type=int, default=1000)
parser.add_argument("--profile", action="store_true", help="where the resident memory is")
parser.add_argument("--load", type=int, default=0, help="processes spinning while it works")
args = parser.parse_args()


def memory(pid):
    out = {}
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            name, _, rest = line.partition(":")
            if name in ("VmRSS", "RssAnon"):
                out[name] = int(rest.split()[0]) / 1024
    # The proportional share: a page the process shares with others counts by its share, so
    # the file pages of libraries other processes map too count less than in VmRSS.
    with open(f"/proc/{pid}/smaps_rollup") as rollup:
        for line in rollup:
            name, _, rest = line.partition(":")
            if name == "Pss":
                out["Pss"] = int(rest.split()[0]) / 1024
    return out


def profile(pid, store):
    """Resident kB by kind of mapping, from /proc/PID/smaps."""
    program = os.path.realpath(args.program)
    kinds = {}
    mapping = None
    with open(f"/proc/{pid}/smaps") as smaps:
        for line in smaps:
            fields = line.split()
            if "-" in fields[0] and not fields[0].endswith(":"):
                mapping = {"name": fields[5] if len(fields) > 5 else "", "Rss": 0, "Anonymous": 0,
                           "Size": 0}
                name = mapping["name"]
                if name == program:
                    mapping["kinds"] = ("program's code and read-only data", "program's written pages")
                elif name.startswith(store + "/"):
                    # The store's database, read through a map of the file (SQLite's
                    # mmap_size): its pages count while mapped, until SQLite maps it again
                    # (the file grown by a checkpoint).
                    mapping["kinds"] = ("store's files mapped", "store's files mapped")
                elif name.startswith("/"):
                    mapping["kinds"] = ("libraries' code and read-only data", "libraries' written pages")
                elif name == "[heap]":
                    mapping["kinds"] = ("heap", "heap")
                elif name == "[stack]":
                    mapping["kinds"] = ("main thread's stack", "main thread's stack")
                else:
                    mapping["kinds"] = None
                kinds.setdefault("_all", []).append(mapping)
            elif fields[0].rstrip(":") in ("Rss", "Anonymous", "Size"):
                mapping[fields[0].rstrip(":")] = int(fields[1])
    out = {}
    for m in kinds.get("_all", []):
        if m["kinds"] is None:
            # Threads' stacks are 8 MiB mappings (glibc's default); the rest is mostly malloc's
            # arenas of the threads other than the first.
            kind = "threads' stacks" if m["Size"] == 8192 else "other anonymous (arenas)"
            out[kind] = out.get(kind, 0) + m["Rss"]
            continue
        file_kind, anon_kind = m["kinds"]
        out[file_kind] = out.get(file_kind, 0) + m["Rss"] - m["Anonymous"]
        out[anon_kind] = out.get(anon_kind, 0) + m["Anonymous"]
    return out


def show_profile(label, pid):
    print(f"  where it is, {label}:")
    for kind, kb in sorted(profile(pid, store).items(), key=lambda item: -item[1]):
        print(f"    {kind:38} {kb / 1024:6.1f} MB")


class Served(ServedProgram):
    def __init__(self, store, home):
        super().__init__(args.program, store, home, os.path.join(root, "scripts/demo/model.json"),
                         delay_ms=0)

    def call(self, method, params=None):
        return json.loads(self.rpc_body(method, params or {}))

    def turn(self, text):
        for _ in range(1000):
            answer = self.call("send", {"text": text})
            if isinstance(answer, dict) and answer.get("ok") is False:
                time.sleep(0.002)
                continue
            break
        else:
            sys.exit(f"the turn did not start: {answer}")
        while True:
            working = self.call("working")
            if isinstance(working, dict) and "result" in working:
                working = working["result"]
            if not working:
                return
            time.sleep(0.001)


def show(label, served, base=None, count=None, unit=None):
    m = memory(served.child.pid)
    line = f"{label:28} rss {m['VmRSS']:7.1f} MB  pss {m['Pss']:7.1f} MB  anon {m['RssAnon']:7.1f} MB"
    if base and count:
        line += f"  (+{(m['RssAnon'] - base['RssAnon']) * 1024 / count:6.2f} KB anon a {unit})"
    print(line, flush=True)
    return m


with open("/proc/loadavg") as load:
    print(f"load {load.read().split()[0]} (1 min), {os.cpu_count()} cores, {args.load} spinning")
work = tempfile.mkdtemp()
try:
    home = os.path.join(work, "home")
    os.makedirs(home)
    store = os.path.realpath(os.path.join(work, "store"))
    served = Served(store, home)
    time.sleep(1)
    fresh = show("fresh", served)
    if args.profile:
        show_profile("fresh", served.child.pid)
    first = served.call("new_session")
    if isinstance(first, dict) and first.get("ok") is False:
        sys.exit(f"new_session failed: {first}")
    before_chats = show("after the first chat", served)
    spinners = [subprocess.Popen([sys.executable, "-c", "while True: pass"])
                for _ in range(args.load)]
    marks = sorted({m for m in (500, 1000, 2000, args.chats) if m <= args.chats})
    made = 1
    for mark in marks:
        while made < mark:
            served.call("new_session")
            made += 1
        show(f"{made} chats made", served, before_chats, made - 1, "chat")
    after_chats = memory(served.child.pid)
    done = 0
    for mark in sorted({m for m in (100, 1000, 2000, 5000, args.turns) if m <= args.turns}):
        while done < mark:
            if done % args.per_chat == 0:
                served.call("new_session")
            served.turn(f"turn {done}: say something short")
            done += 1
        show(f"{done} turns", served, after_chats, done, "turn")
    for spinner in spinners:
        spinner.kill()
        spinner.wait()
    if args.profile:
        show_profile("after the turns", served.child.pid)
    # At rest: the program hands what malloc holds free back to the system once it has been
    # quiet for two of its looks (five seconds apart).
    time.sleep(12)
    show("at rest", served)
    if args.profile:
        show_profile("at the end, at rest", served.child.pid)
    served.stop()
finally:
    shutil.rmtree(work, ignore_errors=True)
