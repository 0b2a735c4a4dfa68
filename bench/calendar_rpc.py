#!/usr/bin/env python3
"""The schedules view's calendar of a busy week through the served program, beside the
in-process figure, in the same run.

  rpc        "resource" with the project's kind "schedules" and a period of one week, POST /rpc to `vok-desktop --serve`, from the
             request until the whole document is read; the project holds 100 weekday
             schedules and 350 tasks they made that week (within the document's 1,000 events), written into its store
  in-process vok_bench_calendar's BM_CalendarBusyWeek (the same shape of week), when that
             benchmark is built

No target is set for it; the page reads one such week each time the view opens or moves.
Reports, does not gate.

Usage: bench/calendar_rpc.py [program] [runs]
  program  default build/default/src/vok-desktop
  runs     default 15
"""
import json
import os
import sqlite3
import sys
import tempfile
import time

from served import Served, in_process_ms, median_best, result_of

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
program = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "build/default/src/vok-desktop")
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 15
bench = os.path.join(os.path.dirname(os.path.dirname(program)), "bench", "vok_bench_calendar")

DAY = 86_400_000
MONDAY = 1_772_409_600_000  # 2026-03-02T00:00:00Z


def seed(store, project):
    """100 weekday schedules and the 350 tasks they made in the week, as stored records."""
    compact = dict(separators=(",", ":"))
    rows = []
    for i in range(100):
        rows.append(("orch_schedule", f"s-{i:08x}", json.dumps({
            "id": f"s-{i:08x}", "project": project, "agent": "writer",
            "task": {"objective": "Summarise what changed in notes/"},
            "when": {"at": f"{6 + i % 12:02}:{i % 60:02}", "days": ["mon", "tue", "wed", "thu", "fri"],
                     "tz": "Europe/Oslo"},
            "says": "every weekday", "next_ms": MONDAY + 6 * 3_600_000, "created_ms": MONDAY - DAY,
        }, **compact)))
    for i in range(350):
        created = MONDAY + i * 600_000
        rows.append(("orch_task", f"t-{i:08x}", json.dumps({
            "id": f"t-{i:08x}", "project": project, "owner": "writer",
            "objective": "Summarise what changed in notes/", "origin": {"by": "external"},
            "state": "done", "created_ms": created, "finished_ms": created + 90_000,
            "schedule": f"s-{i % 100:08x}",
        }, **compact)))
    db = sqlite3.connect(os.path.join(store, "meta.db"), timeout=30)
    with db:
        db.executemany("INSERT INTO records(kind, id, scope, updated_at, json) "
                       "VALUES(?,?,?,'2026-03-01T00:00:00Z',?)",
                       [(k, i, project, j) for k, i, j in rows])
    db.close()


def calendar(served, request):
    body = served.rpc_body("resource", request)
    return result_of("resource", body), len(body)


with tempfile.TemporaryDirectory() as folder:
    store = os.path.join(folder, "store")
    with Served(program, store, folder, os.path.join(root, "scripts/demo/model.json")) as served:
        location = served.rpc("summary", {})["location"]
        project = location["project"]
        seed(store, project)
        week = {"ref": {"location": location, "kind": "project", "id": project},
                "operation": {"kind": "schedules", "input": {"calendar": {
                    "from_ms": MONDAY, "to_ms": MONDAY + 7 * DAY, "timezone": "Europe/Oslo"}}}}
        doc, size = calendar(served, week)  # opens the orchestrator
        events = len(doc["events"])
        through_rpc = []
        for _ in range(runs):
            began = time.perf_counter()
            doc, size = calendar(served, week)
            through_rpc.append((time.perf_counter() - began) * 1000)
    in_process = in_process_ms(bench, "BM_CalendarBusyWeek", folder)

print(f"a busy week: {events} events, a document of {size / 1e3:.0f} kB")
print(f"  the week's calendar through /rpc  {median_best(through_rpc)}")
if in_process is not None:
    print(f"  the document in process         {in_process:7.1f} ms (vok_bench_calendar)")
