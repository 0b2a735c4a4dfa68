#!/usr/bin/env python3
"""An automation started by hand through the served program, beside "hello" in the same run
and the in-process figure of vok_bench_automation_runs.

The store holds the automation "Weekly digest" (saved by vok_orchestrate_test_automation_seed
while the program is stopped, as the page's test against the program does): its first step
makes the digest of the input "topic", then its approval step asks "Post the digest?". Each
start is the page's "Run now": "resource" automation_begin_start (the start recorded as
pending), then automation_run (admitted and executed; its answer is the admitted run), then
automation_acknowledge_start, each with the last run as the start the person saw. Two stores,
one program each:

  result   the digest is the result step's (no model call)
  agent    the digest is the general agent's step, on the scripted mock model (no delay): the
           run's first model call is inside that step's turn

Timed from the POST of automation_begin_start:
  admitted   until automation_run's answer is read: what the person waits for before the run
             shows
  step on    (agent) until automation_execution shows the agent step running, its turn about
             to call the model
  answered   (agent) until it shows the step completed with the model's answer: the first
             model call lies between "step on" and this
  asks       until it shows the run waiting for the person
  click      the three calls of one "Run now" (without the reading of automation_execution)
automation_execution is asked again at once until it shows each phase, so each of those figures
is late by at most one such call (about "hello" plus the run's reading). The in-process figure
is ManualStartToFirstModelCall (target at most 50 ms), with AgentStepTurn beside it.

Usage: bench/automation_run_rpc.py [program] [runs]
  program  default build/default/src/vok-desktop (the seed and the in-process benchmark are
           taken from the same build folder)
  runs     default 30

Reports, does not gate.
"""
import os
import sys
import tempfile
import time

from served import Served, in_process_ms, median_best, operation, seeded_automation

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
program = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "build/default/src/vok-desktop")
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 30
build = os.path.dirname(os.path.dirname(program))
seed = os.path.join(build, "libs", "vok-orchestrate", "vok_orchestrate_test_automation_seed")
bench = os.path.join(build, "bench", "vok_bench_automation_runs")
if not os.path.exists(seed):
    sys.exit(f"{seed} is missing: build the target vok_orchestrate_test_automation_seed")

# A plain answer to every call; the step with a condition makes the script start again when
# it runs out.
SCRIPT = [{"when": {"words": ["zzzq"]}, "content": "never"},
          {"content": "The digest, in short."}]


def seeded(served, mode):
    return seeded_automation(served, seed, ["agent"] if mode == "agent" else [])


def start_once(served, location, start, mode):
    """The run's id and the moments (ms after the start) of: admitted, step on and answered
    (agent), asks, and the click's own time."""
    began = time.perf_counter()
    served.rpc("resource", operation(location, "automation_begin_start", start))
    run = served.rpc("resource", operation(location, "automation_run", start))
    admitted = time.perf_counter()
    shown = operation(location, "automation_execution", {"run": run["id"]})
    seen = {}
    while True:
        now = served.rpc("resource", shown)
        at = time.perf_counter()
        first = now["steps"][0]["phase"] if mode == "agent" else None
        if first in ("running", "completed"):
            seen.setdefault("step on", at)
        if first == "completed":
            seen.setdefault("answered", at)
        if now["steps"][1]["phase"] == "waiting_approval":
            seen["asks"] = at
            break
        if now["phase"] not in ("pending", "running"):
            sys.exit(f"the run ended {now['phase']}: {now.get('error')}")
    asked = time.perf_counter()
    served.rpc("resource", operation(location, "automation_acknowledge_start", start))
    acknowledged = time.perf_counter()
    out = {"admitted": admitted - began, "click": (admitted - began) + (acknowledged - asked)}
    out.update({k: v - began for k, v in seen.items()})
    return run["id"], {k: v * 1000 for k, v in out.items()}


def measure(folder, mode):
    """Each figure's values over `runs` starts, and "hello"'s in the same program."""
    home = os.path.join(folder, mode, "home")
    os.makedirs(home)
    figures = {}
    with Served(program, os.path.join(folder, mode, "store"), home, SCRIPT,
                delay_ms=0) as served:
        location, automation = seeded(served, mode)
        entry = served.rpc("resource", operation(location, "automation_get",
                                                 {"automation": automation}))["entry"]
        previous = None
        for n in range(runs + 1):  # the first start opens the orchestrator and warms the store
            start = {"previous": previous, "automation": automation,
                     "expected": entry["definition"]["revision"], "request": f"bench-{n}",
                     "inputs": {"topic": {"kind": "text", "value": f"notes of week {n}"}}}
            previous, took = start_once(served, location, start, mode)
            if n:
                for name, value in took.items():
                    figures.setdefault(name, []).append(value)
        hello = []
        for _ in range(runs):
            began = time.perf_counter()
            served.rpc("hello", {})
            hello.append((time.perf_counter() - began) * 1000)
        figures["hello"] = hello
    return figures


with tempfile.TemporaryDirectory() as folder:
    measured = {mode: measure(folder, mode) for mode in ("result", "agent")}
    first_call = in_process_ms(bench, "ManualStartToFirstModelCall", folder)
    step_turn = in_process_ms(bench, "AgentStepTurn", folder)

ROWS = [("admitted", "begin_start + run through /rpc"), ("step on", "start -> agent step on"),
        ("answered", "start -> agent step answered"), ("asks", "start -> waits for the person"),
        ("click", "the click (begin, run, acknowledge)"), ("hello", "hello through /rpc")]
print(f"a manual start of \"Weekly digest\", {runs} runs")
for mode, figures in measured.items():
    print(f"  {mode} step")
    for key, label in ROWS:
        if key in figures:
            print(f"    {label:38} {median_best(figures[key])}")
if first_call is not None:
    print(f"  in process: start -> first model call {first_call:7.1f} ms "
          "(vok_bench_automation_runs ManualStartToFirstModelCall, target <= 50 ms)")
if step_turn is not None:
    print(f"  in process: the agent step's turn     {step_turn:7.1f} ms "
          "(vok_bench_automation_runs AgentStepTurn)")
