#!/usr/bin/env python3
"""The agents' design tool through the served program, beside vok_bench_design_tools in process.

`vok-desktop --serve` on a fresh store (bench/served.py) whose project holds the large design of
the document benchmark (4 screens, 200 instances of a 40-node component, 1,200 texts), seeded
by `vok_bench_design_host --seed` while the program is stopped. The scripted mock model answers
a message with one call of the tool, in the automatic execution mode:

  list     "design.list"
  read     "design.read" of the design's first page of 50 nodes
  propose  "design.propose" of one set_text, recorded for the person to review

Each is a whole turn, timed from the "send" until the summary no longer reports the turn
running (polled every 2 ms), set beside a turn that calls no tool ("plain"): the difference is
what the call adds through the program. A proposal asks the person each time, whatever the
execution mode: its turn includes that question, answered here as soon as it is seen. In process: BM_ToolList, BM_ToolReadPage,
BM_ToolPropose. Reports, does not gate.

Usage: bench/design_tools_rpc.py [program] [runs]
  program  default build/default/src/vok-desktop
  runs     default 10
"""
import hashlib
import os
import statistics
import subprocess
import sys
import tempfile
import time

from served import Served, in_process_ms, result_of

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
program = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "build/default/src/vok-desktop")
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 10
bench_dir = os.path.join(os.path.dirname(os.path.dirname(program)), "bench")
seeder = os.path.join(bench_dir, "vok_bench_design_host")
bench = os.path.join(bench_dir, "vok_bench_design_tools")


def draft(i):
    return {"document_id": "bench-doc", "base_revision": 0,
            "operations": [{"kind": "set_text", "id": "screen-0-text-7", "text": f"Proposed {i}"}],
            "summary": f"Rename a text {i}"}


def steps():
    out = []
    for i in range(runs + 1):
        out.append({"when": {"words": [f"list designs {i}"]},
                    "tool_calls": [{"name": "design.list", "arguments": {}}]})
        out.append({"when": {"words": [f"read page {i}"]},
                    "tool_calls": [{"name": "design.read",
                                    "arguments": {"document_id": "bench-doc", "limit": 50}}]})
        out.append({"when": {"words": [f"propose edit {i}"]},
                    "tool_calls": [{"name": "design.propose", "arguments": draft(i)}]})
    out.append({"when": {"after_tool": True}, "content": "Done."})
    out.append({"content": "Hello."})
    return out


asked = []  # the invocations of the proposals the person was asked about


def turn(served, text, approve=False):
    began = time.perf_counter()
    served.rpc("send", {"text": text})
    deadline = began + 120
    while time.perf_counter() < deadline:
        for question in served.rpc("hello", {}).get("approvals", []):
            if not approve:
                sys.exit(f"the turn of {text!r} asked for approval: {question}")
            asked.append(question["request"]["invocation"])
            served.rpc("approve", {"id": question["id"], "decision": "allow_once"})
        if not served.rpc("summary", {})["running"]:
            return (time.perf_counter() - began) * 1000
        time.sleep(0.002)
    sys.exit(f"the turn of {text!r} did not end")


def ms(values):
    return f"median {statistics.median(values):7.1f} ms, best {min(values):7.1f} ms"


with tempfile.TemporaryDirectory() as folder:
    store = os.path.join(folder, "store")
    with Served(program, store, folder, script=steps()) as served:
        summary = served.rpc("summary", {})
        project = summary["location"]["project"]

        def seeded():
            made = subprocess.run([seeder, "--seed", store, project], capture_output=True, text=True)
            if made.returncode != 0:
                sys.exit(f"seeding failed: {made.stderr}")

        served.restart(while_stopped=seeded)
        summary = served.rpc("summary", {})
        served.rpc("execution_mode", {"mode": "auto", "revision": summary.get("execution_mode_revision", 0)})
        # The first of each warms the program's caches (the design read once, the turn's tools).
        for text in ("say hello 0", "list designs 0", "read page 0"):
            turn(served, text)
        turn(served, "propose edit 0", approve=True)
        plain = [turn(served, f"say hello {i}") for i in range(1, runs + 1)]
        listed = [turn(served, f"list designs {i}") for i in range(1, runs + 1)]
        read = [turn(served, f"read page {i}") for i in range(1, runs + 1)]
        proposed = [turn(served, f"propose edit {i}", approve=True) for i in range(1, runs + 1)]
        # Every proposal was recorded, for the person to keep or discard.
        location = served.rpc("summary", {})["location"]
        for invocation in asked:
            name = "reduzuv.design_proposal"
            body = served.rpc_body("resource", {
                "ref": {"location": location, "kind": "extension", "id": name},
                "operation": {"kind": "extension", "input": {"name": name, "params": {
                    "proposal_id": "p-" + hashlib.sha256(invocation.encode()).hexdigest()}}}})
            state = result_of("resource", body)["proposal"]["state"]["kind"]
            if state != "pending":
                sys.exit(f"the proposal of {invocation} is {state}")
        if len(asked) != runs + 1:
            sys.exit(f"{len(asked)} proposals were asked about, not {runs + 1}")
    in_list = in_process_ms(bench, "BM_ToolList", folder)
    in_read = in_process_ms(bench, "BM_ToolReadPage", folder)
    in_propose = in_process_ms(bench, "BM_ToolPropose", folder)

base = statistics.median(plain)
print(f"plain turn through /rpc     {ms(plain)}")
for name, values, inside in (("list", listed, in_list), ("read page", read, in_read),
                             ("propose", proposed, in_propose)):
    added = statistics.median(values) - base
    there = "n/a" if inside is None else f"{inside:7.1f} ms"
    print(f"{name:<9} turn through /rpc {ms(values)}  (the call adds {added:+7.1f} ms; in process {there})")
