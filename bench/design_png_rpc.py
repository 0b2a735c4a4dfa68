#!/usr/bin/env python3
"""A PNG export of one screen through the served program, beside `rsvg-convert` drawing the
same screen's SVG export, alternated run by run.

  png   "reduzuv.design_render_export" with format "png" of screen-0 of the large design of the
        document benchmark, its 50 card instances removed (their stack layouts have no SVG
        form) and its 300 texts placed on a grid, 1440 x 900 at scale 1, POST /rpc to
        `vok-desktop --serve` until the whole answer is read: the first call (the slot's cache
        is made and the offline rules compiled) and the later ones (every call starts its own
        supervisor and renderer) (target later <= 400 ms)
  rsvg  `rsvg-convert` of that screen's SVG export (made once through the same call with
        format "svg") to a PNG file, the program's start included

The served store is seeded by `vok_bench_design_host --seed` while the program is stopped.
Reports medians, the 1-minute load and the served program's resident memory after the renders
(what the encoder's buffers leave behind); does not gate.

Usage: bench/design_png_rpc.py [program] [runs]
  program  default build/default/src/vok-desktop
  runs     default 15
"""
import base64
import io
import os
import statistics
import subprocess
import sys
import tempfile
import time
import zipfile

from served import Served, result_of

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
program = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "build/default/src/vok-desktop")
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 15
bench = os.path.join(os.path.dirname(os.path.dirname(program)), "bench", "vok_bench_design_host")


def design(served, location, name, params):
    """The call's answer and the milliseconds until its last byte was read."""
    began = time.perf_counter()
    body = served.rpc_body("resource", {
        "ref": {"location": location, "kind": "extension", "id": name},
        "operation": {"kind": "extension", "input": {"name": name, "params": params}},
    })
    took = (time.perf_counter() - began) * 1000
    return result_of("resource", body), took


def load():
    with open("/proc/loadavg") as f:
        return f.read().split()[0]


def ms(values):
    return f"median {statistics.median(values):7.1f} ms, best {min(values):7.1f} ms"


with tempfile.TemporaryDirectory() as folder:
    store = os.path.join(folder, "store")
    with Served(program, store, folder, script=[{"content": "Hello."}]) as served:
        location = served.rpc("summary", {})["location"]

        def seeded():
            made = subprocess.run([bench, "--seed", store, location["project"]],
                                  capture_output=True, text=True)
            if made.returncode != 0:
                sys.exit(f"seeding failed: {made.stderr}")

        served.restart(while_stopped=seeded)
        opened, _ = design(served, location, "reduzuv.design_open", {"document_id": "bench-doc"})
        document = opened["document"]
        operations = [{"kind": "remove_node", "id": f"screen-0-card-{i}"} for i in range(50)]
        for i in range(300):
            node = dict(document["nodes"][f"screen-0-text-{i}"])
            node["geometry"] = dict(node["geometry"], x=float(i % 6 * 240), y=float(i // 6 * 18))
            operations.append({"kind": "replace_node", "id": f"screen-0-text-{i}", "node": node})
        design(served, location, "reduzuv.design_command",
               {"command_id": "free-screen", "document_id": "bench-doc",
                "base_revision": document["revision"], "operations": operations})
        inspected, _ = design(served, location, "reduzuv.design_inspect_html_export",
                              {"document_id": "bench-doc"})
        request = {"inspection": inspected["inspection"], "screen_id": "screen-0",
                   "width": 1440, "height": 900, "scale": 1}
        svg_export, _ = design(served, location, "reduzuv.design_render_export",
                               dict(request, format="svg"))
        with zipfile.ZipFile(io.BytesIO(base64.b64decode(svg_export["data"]))) as z:
            svg_name = next(n for n in z.namelist() if n.endswith(".svg"))
            svg_path = os.path.join(folder, "screen.svg")
            with open(svg_path, "wb") as out:
                out.write(z.read(svg_name))
        first = None
        pngs, rsvgs = [], []
        loads = [load()]
        for i in range(runs + 1):
            _, took = design(served, location, "reduzuv.design_render_export",
                             dict(request, format="png"))
            if first is None:
                first = took
            else:
                pngs.append(took)
            began = time.perf_counter()
            subprocess.run(["rsvg-convert", "-o", os.path.join(folder, "rsvg.png"), svg_path],
                           check=True)
            rsvgs.append((time.perf_counter() - began) * 1000)
        loads.append(load())
        with open(f"/proc/{served.child.pid}/status") as f:
            memory = {k: v.strip() for k, v in (line.split(":", 1) for line in f)}

print(f"png through /rpc, first  {first:7.1f} ms")
print(f"png through /rpc, later  {ms(pngs)}  target <= 400 ms")
print(f"rsvg-convert of the SVG  {ms(rsvgs)}")
print(f"1-minute load            {loads[0]} before, {loads[1]} after")
print(f"served program's memory  {memory['VmRSS']} resident after the renders, "
      f"{memory['VmHWM']} at most")
