#!/usr/bin/env python3
"""The resource router's kinds through the served program, against "hello" in the same run,
beside the in-process figure of vok_bench_resources.

Cases:
  work  "resource" work_list (the default page of 50) on a project with 1,000 work items,
        each a client's request admitted for the default chat agent through "resource"
        work_admit; target at most 20 ms, and within 1.25x of the same call at 10 items
        and at 50 (a full page), timed first in the same program. In process:
        BM_WorkListOf1000Items.
  task  "resource" task (the task with its timeline and its feed of the latest 2,000) of a
        task whose trace holds 10,000 events: the task runs once on the demo model, then its
        own logged events are written again into the store until its trace holds 10,000;
        target at most 50 ms. In process: BM_TaskOf10000Events.

Each call is timed from the POST /rpc to `vok-desktop --serve` until the last byte of its
answer is read; this client's reading of the JSON comes after and is reported apart. Reports,
does not gate.

Usage: bench/resources_rpc.py case [program] [runs]
  case     work | task
  program  default build/default/src/vok-desktop
  runs     default 30
"""
import json
import os
import sqlite3
import statistics
import sys
import tempfile
import time

from served import Served, in_process_ms, median_best, result_of

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
if len(sys.argv) < 2:
    sys.exit(__doc__)
case = sys.argv[1]
program = sys.argv[2] if len(sys.argv) > 2 else os.path.join(root, "build/default/src/vok-desktop")
runs = int(sys.argv[3]) if len(sys.argv) > 3 else 30
bench = os.path.join(os.path.dirname(os.path.dirname(program)), "bench", "vok_bench_resources")


def rpc(served, method, params):
    body = served.rpc_body(method, params)
    return result_of(method, body), len(body)


def operation(location, kind, input):
    return {"ref": {"location": location, "kind": "project", "id": ""},
            "operation": {"kind": kind, "input": input}}


def seed_work(served, location, first=0, last=1000):
    """Work items `first` to `last` of the default chat agent, each admitted once by its
    request key."""
    for i in range(first, last):
        rpc(served, "resource", operation(location, "work_admit", {
            "target": {"kind": "general", "model": None},
            "task": {"objective": f"Summarise the notes of week {i}"},
            "request_id": f"bench-{i}"}))
    return operation(location, "work_list", {}), "BM_WorkListOf1000Items"


def seed_task(served, location):
    """A task of a new agent whose trace holds 10,000 events: the task runs once on the demo
    model, then its own logged events are written again into the store's event log (each in
    the project's stream and in the task's trace) until the trace holds 10,000."""
    rpc(served, "resource", operation(location, "spawn_agent", {
        "spec": {"name": "writer", "role": "writes notes"}}))
    task = rpc(served, "resource", operation(location, "submit_task", {
        "agent": "writer", "task": {"objective": "Summarise the notes"}}))[0]["task"]
    shown = operation(location, "task", {"task": task})
    for _ in range(300):
        if rpc(served, "resource", shown)[0]["task"]["state"] in ("done", "failed", "cancelled"):
            break
        time.sleep(0.1)
    project = location["project"]
    trace = f"orch-trace:{project}/{task}"
    db = sqlite3.connect(os.path.join(store, "meta.db"), timeout=30)
    kept = [json.loads(j) for (j,) in db.execute(
        "SELECT json FROM events WHERE stream = ? ORDER BY seq", (trace,))]
    if not kept:
        sys.exit("the task logged no events")
    compact = dict(separators=(",", ":"))
    with db:
        for i in range(10_000 - len(kept)):
            value = dict(kept[i % len(kept)])
            value["seq"] = 0
            row = db.execute("INSERT INTO events(stream, at, json) VALUES(?, ?, ?)",
                             (f"orch:{project}", "2026-03-01T00:00:00Z", json.dumps(value, **compact)))
            value["seq"] = row.lastrowid
            db.execute("INSERT INTO events(stream, at, json) VALUES(?, ?, ?)",
                       (trace, "2026-03-01T00:00:00Z", json.dumps(value, **compact)))
    db.close()
    events = len(rpc(served, "resource", operation(location, "task_trace", {"task": task}))[0])
    if events != 10_000:
        sys.exit(f"the task's trace holds {events} events, not 10,000")
    return shown, "BM_TaskOf10000Events"


CASES = {"work": seed_work, "task": seed_task}


def timed(served, method, params):
    """Each call's time until its last byte is read; the answer is checked after the clock
    stops (this client's own JSON reader takes longer over a large answer than the server
    takes to make it, and the page's reader is not this one), and that reading is timed
    apart."""
    out = []
    reading = []
    size = 0
    for _ in range(runs):
        began = time.perf_counter()
        body = served.rpc_body(method, params)
        out.append((time.perf_counter() - began) * 1000)
        began = time.perf_counter()
        result_of(method, body)
        reading.append((time.perf_counter() - began) * 1000)
        size = len(body)
    return out, size, reading


if case not in CASES:
    sys.exit(f"unknown case {case!r}; one of {', '.join(CASES)}")

with tempfile.TemporaryDirectory() as folder:
    store = os.path.join(folder, "store")
    with Served(program, store, folder, os.path.join(root, "scripts/demo/model.json")) as served:
        location = rpc(served, "summary", {})[0]["location"]
        smaller = []
        if case == "work":
            # The same call at 10 items (a page of 10) and at 50 (a full page, the answer of the
            # same size as at 1,000): the anchors of the page at 1,000 (target within 1.25x).
            for first, last in ((0, 10), (10, 50)):
                params, _ = seed_work(served, location, first, last)
                rpc(served, "resource", params)
                times, small_size, _ = timed(served, "resource", params)
                smaller.append((last, times, small_size))
            params, in_process_name = seed_work(served, location, 50, 1000)
        else:
            params, in_process_name = CASES[case](served, location)
        rpc(served, "resource", params)  # warms the orchestrator and the store's pages
        through_rpc, size, client_reading = timed(served, "resource", params)
        hello, hello_size, _ = timed(served, "hello", {})
    in_process = in_process_ms(bench, in_process_name, folder)

print(f"case {case}: an answer of {size / 1e3:.0f} kB, hello {hello_size / 1e3:.0f} kB")
print(f"  resource through /rpc  {median_best(through_rpc)}")
for items, times, small_size in smaller:
    ratio = statistics.median(through_rpc) / statistics.median(times)
    print(f"  at {items:>2} items ({small_size / 1e3:3.0f} kB) {median_best(times)}; 1,000 items "
          f"{ratio:.2f}x of it (target within 1.25x)")
print(f"  hello through /rpc     {median_best(hello)}")
print(f"  (this client reading the resource answer's JSON afterwards: {median_best(client_reading)})")
if in_process is not None:
    print(f"  resource in process    {in_process:7.1f} ms (vok_bench_resources)")
