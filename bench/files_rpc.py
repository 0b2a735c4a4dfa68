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
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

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


def rpc(base, token, method, params):
    request = urllib.request.Request(
        f"{base}/rpc", data=json.dumps({"method": method, "params": params}).encode(),
        headers={"content-type": "application/json", "x-vok-token": token})
    with urllib.request.urlopen(request) as response:
        body = response.read()
    answer = json.loads(body)
    if not answer.get("ok"):
        sys.exit(f"{method} failed: {answer.get('error')}")
    return answer["result"], len(body)


def ms(values):
    return f"median {statistics.median(values):8.1f} ms, best {min(values):8.1f} ms"


with tempfile.TemporaryDirectory() as folder:
    env = dict(os.environ, TERM="dumb", HOME=folder, VOK_PROVIDER="mock",
               VOK_MOCK_SCRIPT=os.path.join(root, "scripts/demo/model.json"))
    child = subprocess.Popen([program, "--serve", "127.0.0.1:0", "--store",
                              os.path.join(folder, "store")],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
    try:
        line = child.stdout.readline().decode()
        url = re.search(r"https?://\S+", line)
        if not url:
            sys.exit(f"no address line: {line!r}")
        parsed = urllib.parse.urlparse(url.group(0))
        base = f"{parsed.scheme}://{parsed.netloc}"
        token = urllib.parse.parse_qs(parsed.query)["token"][0]
        location = rpc(base, token, "summary", {})[0]["location"]
        listed = rpc(base, token, "resource", {
            "ref": {"location": location, "kind": "file", "id": ""},
            "operation": {"kind": "files", "input": None}})[0]
        workbook = os.path.join(listed["root"], "cells.xlsx")
        subprocess.run(["/usr/bin/python3", "-c", MAKE, workbook], check=True)
        read = {"ref": {"location": location, "kind": "file", "id": "cells.xlsx"},
                "operation": {"kind": "file_read", "input": None}}
        rpc(base, token, "resource", read)  # the first read warms the file cache
        through_rpc, size = [], 0
        for _ in range(runs):
            began = time.perf_counter()
            page, size = rpc(base, token, "resource", read)
            through_rpc.append((time.perf_counter() - began) * 1000)
            if len(page["sheets"][0]["rows"]) != 5000:
                sys.exit("the page did not hold the first 5,000 rows")
        openpyxl = []
        for _ in range(max(3, runs // 2)):
            out = subprocess.run(["/usr/bin/python3", "-c", LOAD, workbook], check=True,
                                 capture_output=True, text=True).stdout
            openpyxl.append(float(out) * 1000)
        in_process = None
        if os.path.exists(office):
            report = os.path.join(folder, "office.json")
            subprocess.run([office, "--benchmark_filter=BM_VokOpenWorkbook100kCells/",
                            f"--benchmark_out={report}", "--benchmark_out_format=json"],
                           capture_output=True, text=True)
            try:
                with open(report) as f:
                    in_process = json.load(f)["benchmarks"][0]["real_time"]
            except (OSError, ValueError, KeyError, IndexError):
                in_process = None
    finally:
        child.terminate()
        child.wait()

print(f"workbook of 100,010 cells, viewer's page of {size / 1e6:.1f} MB")
print(f"  file_read through /rpc   {ms(through_rpc)}")
if in_process is not None:
    print(f"  open in process          {in_process:8.1f} ms (vok_bench_office)")
print(f"  openpyxl.load_workbook   {ms(openpyxl)}")
ratio = statistics.median(through_rpc) / statistics.median(openpyxl)
print(f"  /rpc / openpyxl          {ratio:.2f} (target <= 0.5)")
