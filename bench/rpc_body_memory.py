#!/usr/bin/env python3
"""The peak memory a large POST /rpc body costs one vok-desktop serve process.

Two cases, each on a fresh serve process with saved tokens (--tokens) and the scripted mock
model:

  owner    one 8 MiB body {"method":"hello","params":{"pad":[0,0,...]}} with the owner's saved
           token (target: the peak stays under 10 times the body, 80 MiB);
  devices  15 bodies of the same form just under 1 MiB (the most a paired device's /rpc
           takes), sent at once by 15 paired devices (sessions redeemed from pairing codes).

For each, prints the process's peak resident memory (VmHWM) above its resident memory just
before the bodies were sent, and the answers' statuses.

Usage: bench/rpc_body_memory.py [--program P]   (default build/default/src/vok-desktop)

Reports, does not gate.
"""
import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
parser = argparse.ArgumentParser()
parser.add_argument("--program", default=os.path.join(root, "build/default/src/vok-desktop"))
args = parser.parse_args()

MIB = 1 << 20


def status_kb(pid, name):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            key, _, rest = line.partition(":")
            if key == name:
                return int(rest.split()[0])
    return 0


def pad_body(size):
    """{"method":"hello","params":{"pad":[0,0,...]}} of at most `size` bytes."""
    head, tail = '{"method":"hello","params":{"pad":[', "]}}"
    count = (size - len(head) - len(tail) + 1) // 2
    return (head + ",".join(["0"] * count) + tail).encode()


class Served:
    def __init__(self, work):
        store = os.path.join(work, "store")
        home = os.path.join(work, "home")
        os.makedirs(home)
        env = dict(os.environ, TERM="dumb", HOME=home, VOK_PROVIDER="mock",
                   VOK_MOCK_DELAY_MS="0",
                   VOK_MOCK_SCRIPT=os.path.join(root, "scripts/demo/model.json"))
        made = subprocess.run([args.program, "token", "create", "bench"],
                              env=dict(env, VOK_REDUZUV_HOME=store), capture_output=True,
                              text=True)
        if made.returncode != 0:
            sys.exit(f"token create failed: {made.stderr}")
        self.owner = made.stdout.split()[0]
        self.child = subprocess.Popen(
            [args.program, "--serve", "127.0.0.1:0", "--tokens", "--store", store],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
        line = self.child.stdout.readline().decode().strip()
        match = re.search(r"http://[0-9.:]+", line)
        if not match:
            sys.exit(f"no address line: {line!r}")
        self.base = match.group(0)

    def post(self, path, body, headers):
        request = urllib.request.Request(self.base + path, data=body, headers=headers)
        try:
            with urllib.request.urlopen(request, timeout=120) as answer:
                return answer.status, answer.read(), answer.headers
        except urllib.error.HTTPError as error:
            return error.code, error.read(), error.headers

    def rpc(self, token, body):
        status, answer, _ = self.post("/rpc", body, {"x-vok-token": token,
                                                     "Content-Type": "application/json"})
        ok = status == 200 and json.loads(answer).get("ok") is True
        return f"{status} {'ok' if ok else answer[:120].decode(errors='replace')}"

    def device(self, name):
        status, answer, _ = self.post("/pair", b"{}", {"Authorization": f"Bearer {self.owner}",
                                                      "Content-Type": "application/json"})
        if status != 200:
            sys.exit(f"/pair answered {status}: {answer!r}")
        code = json.loads(answer)["code"]
        body = json.dumps({"code": code, "name": name}).encode()
        status, answer, headers = self.post("/session", body, {
            "Sec-Fetch-Site": "same-origin", "Content-Type": "application/json"})
        cookie = headers.get("Set-Cookie", "")
        match = re.search(r"=(voks_[0-9a-f]{64})", cookie)
        if status != 200 or not match:
            sys.exit(f"/session answered {status}: {answer!r}")
        return match.group(1)

    def stop(self):
        self.child.send_signal(signal.SIGTERM)
        self.child.wait()


def measure(label, served, sends):
    """Runs `sends` (callables) at once; prints the peak above the memory before them."""
    pid = served.child.pid
    before = status_kb(pid, "VmRSS")
    answers = [None] * len(sends)

    def run(i):
        answers[i] = sends[i]()

    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(sends))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    peak = status_kb(pid, "VmHWM")
    statuses = sorted(set(answers))
    print(f"{label:44} peak +{(peak - before) / 1024:8.1f} MiB  (rss before {before / 1024:7.1f}"
          f" MiB)  answers: {'; '.join(statuses)}", flush=True)


with open("/proc/loadavg") as load:
    print(f"program {args.program}\nload {load.read().split()[0]} (1 min), {os.cpu_count()} cores")
for case in ("owner", "devices"):
    work = tempfile.mkdtemp()
    try:
        served = Served(work)
        try:
            small = b'{"method":"hello","params":{}}'
            if case == "owner":
                served.rpc(served.owner, small)
                time.sleep(0.5)
                body = pad_body(8 * MIB)
                measure(f"owner, one body of {len(body) / MIB:.2f} MiB", served,
                        [lambda: served.rpc(served.owner, body)])
            else:
                tokens = [served.device(f"phone {i}") for i in range(15)]
                for token in tokens:
                    served.rpc(token, small)
                time.sleep(0.5)
                body = pad_body(MIB - 64)
                measure(f"15 devices at once, {len(body) / MIB:.2f} MiB each", served,
                        [lambda t=t: served.rpc(t, body) for t in tokens])
        finally:
            served.stop()
    finally:
        shutil.rmtree(work, ignore_errors=True)
