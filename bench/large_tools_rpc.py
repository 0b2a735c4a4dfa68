#!/usr/bin/env python3
"""A Blender render and a CAD build through the served program, beside the in-process figures
of vok_bench_large_tools in the same run.

`vok-desktop --serve` on a fresh store (bench/served.py) with the scripted mock model: a message
asks for the render (or the build), the model calls `blender.render` (or `cad.build`) in the
automatic execution mode, and the call runs the real Blender (or FreeCAD) in the sandbox. The
engines are set up first: Blender's install record and FreeCAD's setup are made by the tools'
own preparation, called once through a message whose call the person approves here.

Timed from the "send" until the summary no longer reports the turn running (polled every 10 ms),
and set beside BM_BlenderRenderDirect / BM_CadBuildTwoFreecadRunsDirect (the outside programs
alone, the same sandboxed command lines). The tool's overhead through the program is the
difference. Targets: <= 300 ms beyond Blender's own run, <= 300 ms beyond the two FreeCAD runs.

Usage: bench/large_tools_rpc.py [program] [runs]
Reports, does not gate.
"""
import json
import os
import statistics
import sys
import tempfile
import time

from served import Served, in_process_ms

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
program = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "build/default/src/vok-desktop")
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 3
bench = os.path.join(os.path.dirname(os.path.dirname(program)), "bench", "vok_bench_large_tools")

SCENE = {"version": 1, "units": "meters",
         "objects": [{"material": 0, "transform": {"position": [0, 0, 0.5], "rotation": [0, 0, 0.4], "scale": [1, 1, 1]},
                      "shape": {"type": "box", "dimensions": [1, 1, 1]}},
                     {"material": 0, "transform": {"position": [1.6, 0, 0.5], "rotation": [0, 0, 0], "scale": [1, 1, 1]},
                      "shape": {"type": "sphere", "radius": 0.5}}],
         "materials": [{"color": [0.8, 0.2, 0.2, 1], "roughness": 0.5, "metallic": 0}],
         "camera": {"position": [6, -6, 4], "target": [0, 0, 0.5], "focal_length_mm": 35},
         "lights": [{"type": "point", "position": [3, -3, 5], "target": [0, 0, 0], "energy": 800, "size": 0.2}],
         "render": {"width": 96, "height": 64, "samples": 2}}
BRACKET = ('import FreeCAD\nimport Part\nparameters = {"width": 40, "depth": 30, "height": 25, "wall": 4}\n'
           'result = Part.makeBox(40, 30, 4).fuse(Part.makeBox(40, 4, 25)).removeSplitter()\n')


def steps():
    out = [{"when": {"words": ["set up blender"]}, "tool_calls": [{"name": "blender.prepare", "arguments": {}}]},
           {"when": {"words": ["set up cad"]}, "tool_calls": [{"name": "cad.prepare", "arguments": {}}]}]
    for i in range(runs + 1):
        out.append({"when": {"words": [f"render scene {i}"]},
                    "tool_calls": [{"name": "blender.render", "arguments": {"name": f"scene{i}", "scene": SCENE}}]})
        out.append({"when": {"words": [f"build part {i}"]},
                    "tool_calls": [{"name": "cad.build", "arguments": {"name": f"part{i}", "code": BRACKET}}]})
    out.append({"when": {"after_tool": True}, "content": "Done."})
    out.append({"content": "Hello."})
    return out


def turn(served, text, approve=False):
    began = time.perf_counter()
    served.rpc("send", {"text": text})
    deadline = began + 600
    while time.perf_counter() < deadline:
        if approve:
            for question in served.rpc("hello", {}).get("approvals", []):
                served.rpc("approve", {"id": question["id"], "decision": "allow_once"})
                approve = False
        if not served.rpc("summary", {})["running"]:
            return (time.perf_counter() - began) * 1000
        time.sleep(0.01)
    sys.exit(f"the turn of {text!r} did not end")


def ms(values):
    return f"median {statistics.median(values):7.0f} ms, best {min(values):7.0f} ms"


with tempfile.TemporaryDirectory() as folder:
    store = os.path.join(folder, "store")
    script = os.path.join(folder, "script.json")
    with open(script, "w") as f:
        json.dump(steps(), f)
    with Served(program, store, folder, script) as served:
        summary = served.rpc("summary", {})
        served.rpc("execution_mode", {"mode": "auto", "revision": summary.get("execution_mode_revision", 0)})
        turn(served, "set up blender", approve=True)
        turn(served, "set up cad", approve=True)
        turn(served, "render scene 0")  # warms the file cache
        turn(served, "build part 0")
        rendered = [turn(served, f"render scene {i}") for i in range(1, runs + 1)]
        built = [turn(served, f"build part {i}") for i in range(1, runs + 1)]
        listed = served.rpc("resource", {"ref": {"location": summary["location"], "kind": "file", "id": ""},
                                         "operation": {"kind": "files", "input": None}})
        for made in (f"blender/scene{runs}/scene{runs}.png", f"models/part{runs}"):
            if not os.path.exists(os.path.join(listed["root"], made)):
                sys.exit(f"the turns did not make {made}")
    blender_direct = in_process_ms(bench, "BM_BlenderRenderDirect", folder)
    cad_direct = in_process_ms(bench, "BM_CadBuildTwoFreecadRunsDirect", folder)

print(f"Blender render through /rpc (a whole turn): {ms(rendered)}")
if blender_direct is not None:
    print(f"  Blender's own sandboxed run (in process): {blender_direct:7.0f} ms; "
          f"overhead {statistics.median(rendered) - blender_direct:+7.0f} ms (target <= 300 ms)")
print(f"CAD build through /rpc (a whole turn): {ms(built)}")
if cad_direct is not None:
    print(f"  the two sandboxed FreeCAD runs (in process): {cad_direct:7.0f} ms; "
          f"overhead {statistics.median(built) - cad_direct:+7.0f} ms (target <= 300 ms)")
