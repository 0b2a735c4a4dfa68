#!/usr/bin/env python3
"""The viewer's read of a workbook of 100,000 cells through the served program, beside the
in-process open of the same file and openpyxl.load_workbook, in the same run.

  rpc        "resource" with "file_read" on the workbook, POST /rpc to
             `vok-desktop --serve`, from the request until the whole answer (the viewer's
             page of every cell) is read
  in-process vok_bench_office's BM_VokOpenWorkbook100kCells (the file access's open alone),
             when that benchmark is built
  openpyxl   openpyxl.load_workbook of the same file and a walk of its cells (the script's
             own time, without the interpreter's start)

Target: the read through /rpc within 0.5 x openpyxl's time (the office issue's target for
the in-process read). Reports, does not gate.

Usage: bench/files_rpc.py [program] [runs]
  program  default build/default/src/vok-desktop
  runs     default 7
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time

from served import Served, in_process_ms, result_of

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
program = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "build/default/src/vok-desktop")
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 7
office = os.path.join(os.path.dirname(os.path.dirname(program)), "bench", "vok_bench_office")

MAKE = r"""import sys, openpyxl
wb = openpyxl.Workbook()
ws = wb.active
ws.title = "Data"
ws.append(["id", "name", "price", "count", "city", "ratio", "code", "flag", "score", "total"])
for r in range(2, 10002):
    ws.append([r, "item %d" % r, r % 1000 + 0.25, r * 7 % 997, "Town%d" % (r % 50), (r % 89) / 100,
               "C%d" % (r % 4096), r % 2 == 0, r * 3 % 101, "=C%d*D%d" % (r, r)])
wb.save(sys.argv[1])
"""
LOAD = r"""import sys, time, openpyxl
start = time.perf_counter()
wb = openpyxl.load_workbook(sys.argv[1])
n = sum(1 for row in wb.active.iter_rows() for c in row if c.value is not None)
print(time.perf_counter() - start)
"""


def resource(served, params):
    body = served.rpc_body("resource", params)
    return result_of("resource", body), len(body)


def ms(values):
    return f"median {statistics.median(values):8.1f} ms, best {min(values):8.1f} ms"


with tempfile.TemporaryDirectory() as folder:
    store = os.path.join(folder, "store")
    with Served(program, store, folder, os.path.join(root, "scripts/demo/model.json")) as served:
        location = served.rpc("summary", {})["location"]
        listed = served.rpc("resource", {
            "ref": {"location": location, "kind": "file", "id": ""},
            "operation": {"kind": "files", "input": None}})
        workbook = os.path.join(listed["root"], "cells.xlsx")
        subprocess.run(["/usr/bin/python3", "-c", MAKE, workbook], check=True)
        read = {"ref": {"location": location, "kind": "file", "id": "cells.xlsx"},
                "operation": {"kind": "file_read", "input": None}}
        resource(served, read)  # the first read warms the file cache
        through_rpc, size = [], 0
        for _ in range(runs):
            began = time.perf_counter()
            page, size = resource(served, read)
            through_rpc.append((time.perf_counter() - began) * 1000)
            if len(page["sheets"][0]["rows"]) != 5000:
                sys.exit("the page did not hold the first 5,000 rows")
    openpyxl = []
    for _ in range(max(3, runs // 2)):
        out = subprocess.run(["/usr/bin/python3", "-c", LOAD, workbook], check=True,
                             capture_output=True, text=True).stdout
        openpyxl.append(float(out) * 1000)
    in_process = in_process_ms(office, "BM_VokOpenWorkbook100kCells/", folder)

print(f"workbook of 100,010 cells, viewer's page of {size / 1e6:.1f} MB")
print(f"  file_read through /rpc   {ms(through_rpc)}")
if in_process is not None:
    print(f"  open in process          {in_process:8.1f} ms (vok_bench_office)")
print(f"  openpyxl.load_workbook   {ms(openpyxl)}")
ratio = statistics.median(through_rpc) / statistics.median(openpyxl)
print(f"  /rpc / openpyxl          {ratio:.2f} (target <= 0.5)")
