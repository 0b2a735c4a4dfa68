#!/usr/bin/env python3
"""A schedule's "run now" through the served program, beside the in-process figure, in the
same run.

  rpc        the page's control: "command" with "/schedules run <schedule>", POST /rpc to
             `vok-desktop --serve`, from the request until its answer is read; the run is
             admitted as work and started before the answer. The project holds 10,000
             schedules of the agent "writer", written into its store, and each request runs
             one that has not run yet (a run still under way holds its own schedule back)
  in-process vok_bench_orch_schedules' BM_RunNow (one run now among 10,000 schedules), when
             that benchmark is built

No target is set for it. Reports, does not gate.

Usage: bench/schedule_run_rpc.py [program] [runs]
  program  default build/default/src/vok-desktop
  runs     default 30
"""
import json
import os
import sqlite3
import sys
import tempfile
import time

from served import Served, in_process_ms, median_best

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
program = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "build/default/src/vok-desktop")
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 30
bench = os.path.join(os.path.dirname(os.path.dirname(program)), "bench", "vok_bench_orch_schedules")

SCHEDULES = 10_000
NOW_MS = int(time.time() * 1000)
DAY = 86_400_000
# The scripted model answers every run at once.
SCRIPT = [{"content": "Nothing changed in notes/."}]


def command(served, line):
    """Answers (the reply's text, milliseconds)."""
    began = time.perf_counter()
    reply = served.rpc("command", {"line": line})
    took = (time.perf_counter() - began) * 1000
    return json.dumps(reply), took


def seed(store, project):
    """10,000 schedules of "writer", every 30 minutes, none due for a day."""
    compact = dict(separators=(",", ":"))
    rows = []
    for i in range(SCHEDULES):
        rows.append(("orch_schedule", f"s-{i:08x}", json.dumps({
            "id": f"s-{i:08x}", "project": project, "agent": "writer",
            "task": {"objective": f"Summarise what changed in notes/ part {i}"},
            "when": {"every_minutes": 30, "tz": "UTC"},
            "says": "every 30 minutes", "next_ms": NOW_MS + DAY, "created_ms": NOW_MS - DAY,
        }, **compact)))
    db = sqlite3.connect(os.path.join(store, "meta.db"), timeout=30)
    with db:
        db.executemany("INSERT INTO records(kind, id, scope, updated_at, json) "
                       "VALUES(?,?,?,'2026-03-01T00:00:00Z',?)",
                       [(k, i, project, j) for k, i, j in rows])
    db.close()


with tempfile.TemporaryDirectory() as folder:
    store = os.path.join(folder, "store")
    with Served(program, store, folder, SCRIPT, delay_ms=0) as served:
        project = served.rpc("summary", {})["location"]["project"]
        command(served, "/agent new writer")  # opens the orchestrator
        seed(store, project)
        said, _ = command(served, "/schedules run s-00000000")  # the first run warms up
        if "t-" not in said:
            sys.exit(f"the run did not start: {said}")
        through_rpc = []
        for n in range(1, runs + 1):
            said, took = command(served, f"/schedules run s-{n:08x}")
            if "t-" not in said:
                sys.exit(f"the run did not start: {said}")
            through_rpc.append(took)
    in_process = in_process_ms(bench, "BM_RunNow", folder)

print(f"run now of one schedule among {SCHEDULES:,}, {runs} runs")
print(f"  /schedules run through /rpc  {median_best(through_rpc)}")
if in_process is not None:
    print(f"  run_schedule_now in process  {in_process:7.1f} ms (vok_bench_orch_schedules BM_RunNow)")
