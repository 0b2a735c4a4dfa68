#!/usr/bin/env python3
"""The served program's start on a store with open automation runs, beside the same start on a
store without them, alternated round by round in the same run.

Each store holds the automation "Weekly digest" (saved by vok_orchestrate_test_automation_seed
while the program is stopped): its result step makes the digest, then its approval step asks
"Post the digest?". On the first store `runs` of its runs are started by hand (the page's "Run
now") and left waiting for the person; the program is stopped (SIGTERM) with them open, so
every start takes them up again. The second store has the automation and no runs. Each round
starts each store twice: once after the program was killed (SIGKILL, as a crash or a power cut
stops it: whatever its write-ahead log holds is read again by the start) and once after it was
stopped (SIGTERM, whose close copies the log into the database and removes it). The killed
program is the one the round before started, which took the open runs up. Before the rounds,
the program that started the runs is killed at once after the last one asks the person (one
sample: the log after a burst of writes). Timed from the program's start (the process made):

  address    until the address line is read: when the person at the terminal, or a client
             that waits for it, can go on
  answers    until "hello" through /rpc answers
  recovered  (open runs) until automation_execution shows the last run (recovery takes them
             up by ascending id) owned by the new process; read again at once until it does, so
             late by at most one such call

The in-process figure is vok_bench_automation_runs RecoveryOf250OpenRuns (claimed_ms: every
page claimed and every driver started).

Usage: bench/start_rpc.py [program] [runs] [rounds]
  program  default build/default/src/vok-desktop (the seed and the in-process benchmark are
           taken from the same build folder)
  runs     default 250
  rounds   default 10

Reports, does not gate.
"""
import os
import sys
import tempfile
import time

from served import Served, in_process_ms, median_best, operation, seeded_automation

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
program = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "build/default/src/vok-desktop")
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 250
rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 10
build = os.path.dirname(os.path.dirname(program))
seed = os.path.join(build, "libs", "vok-orchestrate", "vok_orchestrate_test_automation_seed")
bench = os.path.join(build, "bench", "vok_bench_automation_runs")
if not os.path.exists(seed):
    sys.exit(f"{seed} is missing: build the target vok_orchestrate_test_automation_seed")

SCRIPT = [{"content": "Kept."}]


def execution(served, location, run):
    return served.rpc("resource", operation(location, "automation_execution", {"run": run}))


def open_runs(served, location, automation, n):
    """Starts `n` runs by hand and waits until each asks the person; the ids by ascending id."""
    entry = served.rpc("resource", operation(location, "automation_get",
                                             {"automation": automation}))["entry"]
    previous = None
    ids = []
    for i in range(n):
        start = {"previous": previous, "automation": automation,
                 "expected": entry["definition"]["revision"], "request": f"bench-{i}",
                 "inputs": {"topic": {"kind": "text", "value": f"notes of week {i}"}}}
        served.rpc("resource", operation(location, "automation_begin_start", start))
        previous = served.rpc("resource", operation(location, "automation_run", start))["id"]
        served.rpc("resource", operation(location, "automation_acknowledge_start", start))
        ids.append(previous)
    for run in ids:
        while execution(served, location, run)["phase"] != "waiting_approval":
            time.sleep(0.01)
    return sorted(ids)


def log_bytes(served):
    """The bytes of the store's write-ahead log that a start reads back: the frames from its
    start that carry its header's salts (a log begun again in place keeps its old frames past
    them, which a start does not read); 0 when there is none."""
    try:
        with open(os.path.join(served.store, "meta.db-wal"), "rb") as log:
            data = log.read()
    except OSError:
        return 0
    if len(data) < 32 or int.from_bytes(data[0:4], "big") & 0xFFFFFFFE != 0x377F0682:
        return 0
    page = int.from_bytes(data[8:12], "big")
    salts = data[16:24]
    at = 32
    while at + 24 + page <= len(data) and data[at + 8:at + 16] == salts:
        at += 24 + page
    return at - 32


def timed_start(served, location=None, last=None, killed=False):
    """The start's moments after a SIGKILL (`killed`) or a SIGTERM, and the log the start
    found; with `last`, also until that run (the last a recovery takes up, which goes by
    ascending id) is owned by the new process."""
    served.kill() if killed else served.stop()
    log = log_bytes(served)
    began = time.perf_counter()
    served.start()
    address = time.perf_counter()
    served.rpc("hello", {})
    answers = time.perf_counter()
    out = {"address": address - began, "answers": answers - began}
    if last:
        while (execution(served, location, last).get("owner") or {}).get("pid") != served.child.pid:
            pass
        out["recovered"] = time.perf_counter() - began
    return {k: v * 1000 for k, v in out.items()}, log


with tempfile.TemporaryDirectory() as folder:
    stores = {}
    for name in ("open", "none"):
        home = os.path.join(folder, name, "home")
        os.makedirs(home)
        stores[name] = Served(program, os.path.join(folder, name, "store"), home, SCRIPT,
                              delay_ms=0)
    try:
        location, automation = seeded_automation(stores["open"], seed)
        seeded_automation(stores["none"], seed)
        last = open_runs(stores["open"], location, automation, runs)[-1]
        # Killed at once after the burst of writes that started the runs: one sample.
        burst = timed_start(stores["open"], location, last, killed=True)
        cases = [(name, stop) for name in ("open", "none") for stop in ("killed", "stopped")]
        figures = {case: {} for case in cases}
        logs = {case: [] for case in cases}
        for r in range(rounds + 1):  # the first round warms the page cache of both stores
            for name in ("open", "none") if r % 2 == 0 else ("none", "open"):
                for stop in ("killed", "stopped"):
                    took, log = (timed_start(stores[name], location, last, stop == "killed")
                                 if name == "open" else
                                 timed_start(stores[name], killed=stop == "killed"))
                    if r:
                        logs[(name, stop)].append(log)
                        for key, value in took.items():
                            figures[(name, stop)].setdefault(key, []).append(value)
    finally:
        for served in stores.values():
            served.stop()
    recovery = in_process_ms(bench, "RecoveryOf250OpenRuns", folder)

load = os.getloadavg()
print(f"the served program's start, {rounds} rounds alternated, load {load[0]:.1f}")
took, log = burst
print(f"  {runs} open runs, SIGKILL at once after they were started (write-ahead log at the "
      f"start: {log / 1e6:.1f} MB)")
for key, what in (("address", "start -> address line"), ("answers", "start -> hello answers"),
                  ("recovered", "start -> every run taken up")):
    print(f"    {what:28} {took[key]:7.1f} ms")
for (name, stop), label in zip(cases, (f"{runs} open runs, after SIGKILL",
                                        f"{runs} open runs, after SIGTERM",
                                        "no runs, after SIGKILL", "no runs, after SIGTERM")):
    found = logs[(name, stop)]
    print(f"  {label} (write-ahead log at the start: largest {max(found) / 1e6:.1f} MB)")
    for key, what in (("address", "start -> address line"), ("answers", "start -> hello answers"),
                      ("recovered", "start -> every run taken up")):
        if key in figures[(name, stop)]:
            print(f"    {what:28} {median_best(figures[(name, stop)][key])}")
if recovery is not None:
    print(f"  in process: recovery of 250 open runs {recovery:7.1f} ms "
          "(vok_bench_automation_runs RecoveryOf250OpenRuns)")
