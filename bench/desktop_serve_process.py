#!/usr/bin/env python3
"""Times the whole vok-desktop process in headless serve mode, on an empty store each run.

  start  from the spawn of `vok-desktop --serve 127.0.0.1:0 --store <empty>` until the
         address line is read (target <= 150 ms)
  rss    the resident memory one second after the address line (target <= 40 MB)
  stop   from SIGTERM, with no turn running, until the process has exited (target <= 100 ms)

Usage: bench/desktop_serve_process.py [program] [runs]
  program  default build/default/src/vok-desktop
  runs     default 10

The scripted model of scripts/demo/model.json answers (nothing calls it here). Reports, does
not gate.
"""
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
program = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "build/default/src/vok-desktop")
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 10


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


starts, rsss, stops = [], [], []
for _ in range(runs):
    with tempfile.TemporaryDirectory() as folder:
        env = dict(os.environ, TERM="dumb", HOME=folder, VOK_PROVIDER="mock",
                   VOK_MOCK_SCRIPT=os.path.join(root, "scripts/demo/model.json"))
        began = time.perf_counter()
        child = subprocess.Popen([program, "--serve", "127.0.0.1:0", "--store",
                                  os.path.join(folder, "store")],
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
        line = child.stdout.readline()
        starts.append((time.perf_counter() - began) * 1000)
        if not line.startswith(b"http://"):
            sys.exit(f"no address line: {line!r}")
        time.sleep(1)
        rsss.append(rss_kib(child.pid) / 1024)
        began = time.perf_counter()
        child.send_signal(signal.SIGTERM)
        status = child.wait()
        stops.append((time.perf_counter() - began) * 1000)
        if status != 0:
            sys.exit(f"exit status {status}")


def row(name, values, unit, target):
    print(f"{name:6} median {statistics.median(values):7.1f} {unit}  min {min(values):7.1f}  "
          f"max {max(values):7.1f}  (target <= {target} {unit})")


print(f"vok-desktop --serve, {runs} runs, an empty store each")
row("start", starts, "ms", 150)
row("rss", rsss, "MB", 40)
row("stop", stops, "ms", 100)
