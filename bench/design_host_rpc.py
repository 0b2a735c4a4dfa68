#!/usr/bin/env python3
"""Design Studio's host calls through the served program, beside the same calls in process.

  open  "reduzuv.design_open" of the large design of the document benchmark (4 screens, 200
        instances of a 40-node component, 1,200 texts), POST /rpc to `vok-desktop --serve`
        as the page makes it (the resource operation "extension"), until the whole answer is
        read (its last byte; the bench client's own parse of the 852 KB answer, some 10-15 ms
        of Python, is not the program's and comes after) (target <= 50 ms)
  edit  "reduzuv.design_command" with one set_text of that design, from the call until its
        answer (the receipt and the design read back) is read (target <= 60 ms plus its
        flushes)
  history  a 40-node design made through the calls ("reduzuv.design_set_enabled",
        "reduzuv.design_create", one "reduzuv.design_command" adding a page, its screen and 39
        texts), then 120 edits of one text, each a new undo entry: the median of the first 10
        edits beside the median of the last 10 (target: the 120th within 1.2 times the 1st)
  in-process  vok_bench_design_host's BM_OpenLargeDesign, BM_PersonEdit and
        BM_SmallDesignEditAtDepth (the handlers called directly over a store of their own)

The served store is seeded by `vok_bench_design_host --seed` while the program is stopped.
Reports, does not gate.

Usage: bench/design_host_rpc.py [program] [runs]
  program  default build/default/src/vok-desktop
  runs     default 20
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

from served import Served, in_process_ms, result_of

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
program = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "build/default/src/vok-desktop")
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 20
bench = os.path.join(os.path.dirname(os.path.dirname(program)), "bench", "vok_bench_design_host")


def design(served, location, name, params):
    """The call's answer, its size and the milliseconds until its last byte was read (the
    answer's parse here, the bench client's own work, comes after)."""
    began = time.perf_counter()
    body = served.rpc_body("resource", {
        "ref": {"location": location, "kind": "extension", "id": name},
        "operation": {"kind": "extension", "input": {"name": name, "params": params}},
    })
    read = (time.perf_counter() - began) * 1000
    return result_of("resource", body), len(body), read


def ms(values):
    return (f"median {statistics.median(values):8.1f} ms, best {min(values):8.1f} ms, "
            f"worst {max(values):8.1f} ms")


with tempfile.TemporaryDirectory() as folder:
    store = os.path.join(folder, "store")
    with Served(program, store, folder, script=[{"content": "Hello."}]) as served:
        location = served.rpc("summary", {})["location"]
        project = location["project"]

        def seeded():
            made = subprocess.run([bench, "--seed", store, project], capture_output=True, text=True)
            if made.returncode != 0:
                sys.exit(f"seeding failed: {made.stderr}")

        served.restart(while_stopped=seeded)
        opens, edits, size = [], [], 0
        revision = 0
        for i in range(runs):
            opened, size, took = design(served, location, "reduzuv.design_open", {"document_id": "bench-doc"})
            opens.append(took)
            revision = opened["document"]["revision"]
        for i in range(runs):
            command = {"command_id": f"edit-{i}", "document_id": "bench-doc", "base_revision": revision,
                       "operations": [{"kind": "set_text", "id": "screen-0-text-7", "text": f"Edited {i}"}]}
            changed, _, took = design(served, location, "reduzuv.design_command", command)
            edits.append(took)
            revision = changed["receipt"]["revision"]

        small = subprocess.run([bench, "--small-design"], capture_output=True, text=True, check=True)
        design(served, location, "reduzuv.design_create", {"document_id": "small", "name": "Small"})
        made, _, _ = design(served, location, "reduzuv.design_command", json.loads(small.stdout))
        revision = made["receipt"]["revision"]
        history = []
        for i in range(120):
            command = {"command_id": f"small-{i}", "document_id": "small", "base_revision": revision,
                       "operations": [{"kind": "set_text", "id": "text-7", "text": f"Edited {i}"}]}
            changed, _, took = design(served, location, "reduzuv.design_command", command)
            history.append(took)
            revision = changed["receipt"]["revision"]
    in_open = in_process_ms(bench, "BM_OpenLargeDesign", folder)
    in_edit = in_process_ms(bench, "BM_PersonEdit", folder)
    in_first = in_process_ms(bench, "BM_SmallDesignEditAtDepth/0/", folder)
    in_last = in_process_ms(bench, "BM_SmallDesignEditAtDepth/119/", folder)

print(f"open through /rpc   {ms(opens)}  ({size} bytes)  target <= 50 ms")
print(f"open in process     {in_open if in_open is None else f'{in_open:8.1f} ms'}")
print(f"edit through /rpc   {ms(edits)}  target <= 60 ms plus its flushes")
print(f"edit in process     {in_edit if in_edit is None else f'{in_edit:8.1f} ms'}")
first, last = statistics.median(history[:10]), statistics.median(history[-10:])
print(f"40-node design, edits 1-10 through /rpc     median {first:8.1f} ms")
print(f"40-node design, edits 111-120 through /rpc  median {last:8.1f} ms  ({last / first:.2f}x, target <= 1.2x)")
if in_first and in_last:
    print(f"40-node design in process, depth 0 {in_first:8.1f} ms, depth 119 {in_last:8.1f} ms  "
          f"({in_last / in_first:.2f}x)")
