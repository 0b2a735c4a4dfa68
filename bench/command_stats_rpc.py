#!/usr/bin/env python3
"""A typed command through the served program on a project that holds many tool calls, beside
the same command on a project without any, alternated round by round in the same run.

Every command's answer carries the chat's picture, whose context figures count and sum the
project's tool calls and evidence cards (the store's project figures). One store per side:
a first turn makes the chat, then (program stopped) `calls` finished calls of 1.5 kB each are
written into the first store's project, as calls made by agents would have been. Timed: an
unknown command ("/zz", answered without any other work) and "/help", each through POST /rpc.

Usage: bench/command_stats_rpc.py [program] [calls] [rounds]
  program  default build/default/src/vok-desktop
  calls    default 20000
  rounds   default 30

Reports, does not gate.
"""
import os
import sqlite3
import statistics
import sys
import tempfile
import time

from served import Served, median_best

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
program = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "build/default/src/vok-desktop")
calls = int(sys.argv[2]) if len(sys.argv) > 2 else 20000
rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 30
SCRIPT = [{"content": "A short plain answer."}]


def first_turn(served):
    served.rpc("send", {"text": "hello"})
    for _ in range(500):
        summary = served.rpc("summary", {})
        if summary["session"]["turns"] >= 1 and not summary.get("running"):
            return summary["project"]["id"]
        time.sleep(0.01)
    sys.exit("the first turn did not end")


def write_calls(store, project, n):
    db = sqlite3.connect(os.path.join(store, "meta.db"))
    text = "x" * 1500
    db.executemany(
        "INSERT INTO invocations(project_id, id, action, status, created_at, json, output_len, "
        "has_effect) VALUES(?, ?, 'files.read', 'succeeded', ?, ?, ?, 0)",
        ((project, f"bench-{i:06d}", f"2026-01-01T00:00:{i:06d}Z",
          '{"output":"' + text + '"}', len(text)) for i in range(n)))
    db.commit()
    db.close()


def timed(served, line):
    began = time.perf_counter()
    served.rpc("command", {"line": line})
    return (time.perf_counter() - began) * 1000


with tempfile.TemporaryDirectory() as folder:
    sides = {}
    for name in ("calls", "none"):
        home = os.path.join(folder, name, "home")
        os.makedirs(home)
        sides[name] = Served(program, os.path.join(folder, name, "store"), home, SCRIPT,
                             delay_ms=0)
    try:
        project = first_turn(sides["calls"])
        first_turn(sides["none"])
        sides["calls"].restart(lambda: write_calls(sides["calls"].store, project, calls))
        figures = {name: {"/zz": [], "/help": []} for name in sides}
        for r in range(rounds + 1):  # the first round warms both programs
            for name in ("calls", "none") if r % 2 == 0 else ("none", "calls"):
                for line in ("/zz", "/help"):
                    took = timed(sides[name], line)
                    if r:
                        figures[name][line].append(took)
    finally:
        for served in sides.values():
            served.stop()

print(f"a command through /rpc, {rounds} rounds alternated, load {os.getloadavg()[0]:.1f}")
for name, label in (("calls", f"{calls:,} calls in the project"), ("none", "no calls")):
    print(f"  {label}")
    for line, values in figures[name].items():
        print(f"    {line:6} {median_best(values)}")
ratio = statistics.median(figures["calls"]["/zz"]) / statistics.median(figures["none"]["/zz"])
print(f"  /zz with calls / without: {ratio:.2f}x")
