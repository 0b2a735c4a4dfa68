#!/usr/bin/env python3
"""Signed webhook deliveries through the served program, beside "hello" in the same run and the
in-process figures of vok_bench_webhooks.

`vok-desktop --serve` on a fresh store (bench/served.py): the automation "Hook digest" (a
webhook trigger, one result step) is saved with "resource" automation_save, its webhook set up
at the program's own listener (webhook_setup, which gives the secret), verified there
(webhook_probe) and activated (automation_prepare, automation_activate), as the page does.
Then 8 threads, each from its own loopback address, post signed deliveries (HMAC-SHA256 of the
signed bytes, computed here) to /webhooks/v1/<endpoint>, one new connection each; each round
of 8 starts together, the rounds 2.1 s apart, below the endpoint's admission rate (8 at once,
then 4 a second), so every delivery should be admitted (202).

Timed from the connect to the last byte of the answer: p50 and p99 of the 202s (with 32
samples the p99 is their maximum), and "hello" through /rpc in the same program.

Then one sender at 3.5 a second delivers `hundreds` hundreds one after another on the same
endpoint: p50 and p99 of each hundred, as the deliveries it stored grow (flat in what is
stored; target p99 <= 5 ms). While it runs, a second thread calls "hello" through /rpc every
20 ms: its p99 shows whether a delivery's sync holds other requests.

Then one sender at 3 a second (30 deliveries) on the same endpoint with 100 and then 10,000
settled runs of it stored (copies of a delivered run written into the store while the program
is stopped): p50 and p99 of each, flat in what is stored (target p99 <= 5 ms).

Usage: bench/webhooks_rpc.py [program] [rounds] [hundreds]
  program  default build/default/src/vok-desktop (the in-process benchmark is taken from the
           same build folder)
  rounds   default 4
  hundreds default 5

Reports, does not gate.
"""
import base64
import hashlib
import hmac
import json
import os
import socket
import sqlite3
import statistics
import sys
import tempfile
import threading
import time
import urllib.parse

from served import Served

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
program = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "build/default/src/vok-desktop")
rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 4
hundreds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
build = os.path.dirname(os.path.dirname(program))
bench = os.path.join(build, "bench", "vok_bench_webhooks")
SENDERS = 8
BODY = json.dumps({"inputs": {"topic": {"kind": "text", "value": "rain"}}}).encode()

DRAFT = {
    "name": "Hook digest",
    "trigger": {"kind": "webhook"},
    "inputs": [{"name": "topic", "port": "text", "required": True}],
    "steps": [{"id": "digest", "name": "Digest",
               "action": {"kind": "result",
                          "inputs": [{"kind": "literal", "text": "The digest of:"},
                                     {"kind": "input", "name": "topic", "port": "text"}]}}],
    "authority": {"actions": [], "max_calls": 10, "max_mutations": 0},
}


def operation(location, kind, input):
    return {"ref": {"location": location, "kind": "project", "id": ""},
            "operation": {"kind": kind, "input": input}}


def armed(served):
    """The endpoint, its connection and secret, once the automation is on."""
    location = served.rpc("summary", {})["location"]

    def call(kind, input):
        return served.rpc("resource", operation(location, kind, input))

    saved = call("automation_save", {"request": "bench-save", "draft": DRAFT})
    automation = saved["automation"]
    setup = call("webhook_setup", {"base": served.base + "/", "automation": automation,
                                   "expected": saved["revision"], "request": "bench-hook",
                                   "max_per_hour": 1000})
    endpoint = setup["endpoint"]["id"]
    connection = setup["receipt"]["connection"]["id"]
    call("webhook_probe", {"endpoint": endpoint, "connection": connection})
    grant = call("automation_prepare", {"automation": automation, "expected": saved["revision"]})
    call("automation_activate", {"automation": automation, "activation": grant["id"],
                                 "digest": grant["digest"]})
    return endpoint, connection, setup["secret"]


def signed_request(host, endpoint, connection, secret, event):
    timestamp = str(int(time.time() * 1000))
    signed = "\n".join(["vok-webhook-v1", endpoint, connection, "deliver", timestamp, event, ""])
    tag = hmac.new(secret.encode(), signed.encode() + BODY, hashlib.sha256).digest()
    signature = base64.urlsafe_b64encode(tag).rstrip(b"=").decode()
    head = (f"POST /webhooks/v1/{endpoint} HTTP/1.1\r\nHost: {host}\r\n"
            "Content-Type: application/json\r\n"
            f"X-Vok-Connection: {connection}\r\nX-Vok-Mode: deliver\r\n"
            f"X-Vok-Timestamp: {timestamp}\r\nX-Vok-Event: {event}\r\n"
            f"X-Vok-Signature: v1={signature}\r\n"
            f"Content-Length: {len(BODY)}\r\nConnection: close\r\n\r\n")
    return head.encode() + BODY


def exchange(address, peer, request):
    """The answer's status and the ms from the connect to its last byte."""
    began = time.perf_counter()
    with socket.create_connection(address, source_address=(peer, 0)) as s:
        s.sendall(request)
        answer = b""
        while chunk := s.recv(4096):
            answer += chunk
    took = (time.perf_counter() - began) * 1000
    status = int(answer[9:12]) if len(answer) > 12 else 0
    return status, took


def deliveries(served, endpoint, connection, secret):
    parsed = urllib.parse.urlparse(served.base)
    address = (parsed.hostname, parsed.port)
    answered, statuses, lock = [], {}, threading.Lock()
    start = time.perf_counter() + 1.0  # the probe's token given back to the endpoint

    def sender(s):
        peer = f"127.0.0.{40 + s}"
        for r in range(rounds):
            request = signed_request(parsed.netloc, endpoint, connection, secret, f"ev-{s}-{r}")
            time.sleep(max(0.0, start + 2.1 * r - time.perf_counter()))
            status, took = exchange(address, peer, request)
            with lock:
                statuses[status] = statuses.get(status, 0) + 1
                if status == 202:
                    answered.append(took)

    threads = [threading.Thread(target=sender, args=(s,)) for s in range(SENDERS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return answered, statuses


def one_sender(served, endpoint, connection, secret, label, count=30, rate=3.0):
    """`count` deliveries from one address, `rate` a second: the 202s' times and the answers."""
    parsed = urllib.parse.urlparse(served.base)
    address = (parsed.hostname, parsed.port)
    answered, statuses = [], {}
    start = time.perf_counter() + 1.0
    for i in range(count):
        request = signed_request(parsed.netloc, endpoint, connection, secret, f"one-{label}-{i}")
        time.sleep(max(0.0, start + i / rate - time.perf_counter()))
        status, took = exchange(address, "127.0.0.60", request)
        statuses[status] = statuses.get(status, 0) + 1
        if status == 202:
            answered.append(took)
    return answered, statuses


def hundreds_in_turn(served, endpoint, connection, secret):
    """`hundreds` hundreds of deliveries from one address at 3.5 a second, beside "hello" every
    20 ms from another thread: the 202s' times of each hundred, the answers, hello's times."""
    stop = threading.Event()
    hello = []

    def greeter():
        while not stop.is_set():
            began = time.perf_counter()
            served.rpc("hello", {})
            hello.append((time.perf_counter() - began) * 1000)
            stop.wait(0.02)

    t = threading.Thread(target=greeter)
    t.start()
    try:
        each = [one_sender(served, endpoint, connection, secret, f"h{h}", count=100, rate=3.5)
                for h in range(hundreds)]
    finally:
        stop.set()
        t.join()
    return each, hello


def stored_runs(store, endpoint, total):
    """Settled runs of `endpoint` copied from one stored run until it has `total`; answers the
    number stored."""
    db = sqlite3.connect(os.path.join(store, "meta.db"), timeout=30)
    with db:
        have = db.execute("SELECT count(*) FROM records WHERE kind='automation_run' AND "
                          "json_extract(json,'$.origin.endpoint')=?", (endpoint,)).fetchone()[0]
        kind, scope, json_text = db.execute(
            "SELECT kind, scope, json FROM records WHERE kind='automation_run' AND "
            "json_extract(json,'$.origin.endpoint')=? LIMIT 1", (endpoint,)).fetchone()
        rows = [(kind, f"ar-stored-{n:06d}", scope, json_text, f"ar-stored-{n:06d}")
                for n in range(have, total)]
        db.executemany("INSERT INTO records(kind, id, scope, updated_at, json) VALUES(?,?,?,"
                       "'2026-03-01T00:00:00Z',json_set(?,'$.id',?,'$.phase','completed'))", rows)
        stored = db.execute("SELECT count(*) FROM records WHERE kind='automation_run' AND "
                            "json_extract(json,'$.origin.endpoint')=?", (endpoint,)).fetchone()[0]
    db.close()
    return stored


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(p * len(values)))] if values else float("nan")


def in_process(folder):
    """vok_bench_webhooks' p50_ms and p99_ms of each benchmark, or {}."""
    if not os.path.exists(bench):
        return {}
    report = os.path.join(folder, "webhooks.json")
    import subprocess
    subprocess.run([bench, f"--benchmark_out={report}", "--benchmark_out_format=json"],
                   capture_output=True, text=True)
    try:
        with open(report) as f:
            rows = json.load(f)["benchmarks"]
    except (OSError, ValueError, KeyError):
        return {}
    return {row["name"].split("/")[0]: row for row in rows}


with tempfile.TemporaryDirectory() as folder:
    home = os.path.join(folder, "home")
    os.makedirs(home)
    with Served(program, os.path.join(folder, "store"), home, [{"content": "ok"}]) as served:
        endpoint, connection, secret = armed(served)
        answered, statuses = deliveries(served, endpoint, connection, secret)
        hello = []
        for _ in range(30):
            began = time.perf_counter()
            served.rpc("hello", {})
            hello.append((time.perf_counter() - began) * 1000)
        in_turn, hello_beside = hundreds_in_turn(served, endpoint, connection, secret)
        one = {}
        for total in (100, 10_000):
            box = {}
            served.restart(lambda: box.update(n=stored_runs(served.store, endpoint, total)))
            one[box["n"]] = one_sender(served, endpoint, connection, secret, str(total))
    rows = in_process(folder)

print(f"signed webhook deliveries through the served program, {SENDERS} senders x {rounds} rounds")
print(f"  answers: {dict(sorted(statuses.items()))}")
print(f"  delivery -> 202        p50 {percentile(answered, 0.5):7.1f} ms, "
      f"p99 {percentile(answered, 0.99):7.1f} ms")
print(f"  hello through /rpc     median {statistics.median(hello):7.2f} ms")
print(f"  one sender at 3.5/s, {hundreds} hundreds in turn (hello every 20 ms beside: p50 "
      f"{percentile(hello_beside, 0.5):6.2f} ms, p99 {percentile(hello_beside, 0.99):6.2f} ms)")
for h, (times, answers) in enumerate(in_turn):
    print(f"    deliveries {h * 100 + 1:3}-{h * 100 + 100:3}: p50 {percentile(times, 0.5):7.1f} ms, "
          f"p99 {percentile(times, 0.99):7.1f} ms (target <= 5); answers "
          f"{dict(sorted(answers.items()))}")
for stored, (times, answers) in one.items():
    print(f"  one sender at 3/s, {stored:6,} runs stored: p50 {percentile(times, 0.5):7.1f} ms, "
          f"p99 {percentile(times, 0.99):7.1f} ms (target <= 5); answers "
          f"{dict(sorted(answers.items()))}")
for name in ("BM_StoredDeliveryTo202", "BM_SignedDeliveryTo202", "BM_AsioResponderTo202"):
    if name in rows:
        print(f"  in process: {name:24} p50 {rows[name].get('p50_ms', 0):7.2f} ms, "
              f"p99 {rows[name].get('p99_ms', 0):7.2f} ms")
