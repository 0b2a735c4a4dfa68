#!/usr/bin/env python3
"""What a person waits for through the served program (POST /rpc and GET /events), each part
beside its anchor in the same run.

  turn      plain turns (the scripted model answers a few words, no tool call): the process's
            CPU per turn (target <= 25 ms) and send -> first "text" event (target <= 15 ms)
  commands  100 agents made with "/agent new", then tasks given with "/task" up to --tasks
            (each "/task" timed: the last 100 no slower than 1.25x the first 100); an unknown
            command, /help, /agents, /waiting, /memory, /board, the host's "agents" with "all"
            and /task timed at 10 tasks and at the end (each task admitted makes a work item;
            target /help, /agents <= 50 ms, /waiting <= 100 ms, /board and agents {all} <= 20
            ms, each within 1.25x of 10 tasks, and of 30, where the overviews' lists of finished
            tasks are full);
            then --chats more chats written into the store and /help and /memory timed again
  hello     "hello" through POST /rpc, a new connection per request, beside nginx serving the
            same answer's bytes to the same requests (target p50 <= 2x nginx), from this
            script and then from a client in C (bench/hello_client.c)
  search    a past-chat search of a word every stored turn holds, at 2,000 and 20,000 stored
            turns: a turn whose scripted model calls conversations.search once, beside a plain
            turn in the same store (send -> turn_finished; the difference is the search)
  streams   one feed event (a turn's "turn_started") to 10 page streams (GET /events): from
            the send until the last of the 10 has it, beside the same with one stream
  schedules a plain turn's CPU on a project holding --schedules schedules (written into its
            store, none due), beside the same turns on a project without any, alternated round
            by round (target <= 25 ms and within 1.25x); then --due schedules of 10 agents due
            at once when the program starts, from the start until every run's task is done,
            beside as many tasks given with "/task" to the same 10 agents, from the first
            command until every task is done (target within 1.5x)

Usage: bench/serve_costs.py [--program P] [--parts turn,commands,hello] [--turns 40]
                            [--tasks 1000] [--agents 100] [--chats 1000] [--hellos 2000]
                            [--searched 1000,10000] [--events 200]
                            [--schedules 100,1000,10000] [--due 1000] [--calls 5]

--calls is how many times each command is timed at 10 tasks and at the end (the median is
shown); more calls steady the medians on a shared machine.

The scripted mock model answers without delay. The start (address line, fresh store) and the
idle memory are bench/serve_growth.py and bench/serve_memory.py. Reports, does not gate.
"""
import argparse
import http.client
import json
import os
import queue
import shutil
import socket
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

from serve_store import fill_chats
from served import Served as ServedProgram

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
parser = argparse.ArgumentParser()
parser.add_argument("--program", default=os.path.join(root, "build/default/src/vok-desktop"))
parser.add_argument("--parts", default="turn,commands,hello")
parser.add_argument("--turns", type=int, default=40)
parser.add_argument("--tasks", type=int, default=1000)
parser.add_argument("--agents", type=int, default=100)
parser.add_argument("--chats", type=int, default=1000)
parser.add_argument("--hellos", type=int, default=2000)
parser.add_argument("--searched", default="1000,10000")  # chats of two turns each
parser.add_argument("--events", type=int, default=200)
parser.add_argument("--schedules", default="100,1000,10000")
parser.add_argument("--due", type=int, default=1000)
parser.add_argument("--calls", type=int, default=5)  # calls per command timed, see above
args = parser.parse_args()

# A plain answer whatever is asked; the reply with a condition makes the script start again
# when it runs out.
SCRIPT = [{"when": {"words": ["zzsearch"]}, "content": "",
           "tool_calls": [{"name": "conversations.search", "arguments": {"query": "release"}}]},
          {"when": {"after_tool": True}, "content": "Found them."},
          {"when": {"words": ["zzzq"]}, "content": "never"},
          {"content": "A short plain answer of a few words."}]


def ticks_ms():
    return 1000.0 / os.sysconf("SC_CLK_TCK")


def stat_ticks(path):
    """User and system time of a /proc stat file, in clock ticks."""
    with open(path) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def cpu_ms(pid):
    """The process's CPU time so far, its ended threads included: each live thread's run time
    from its schedstat (nanoseconds), and what the process's ended threads ran in clock ticks
    (the process's ticks less its live threads'), since user and system time alone come in
    ticks of 10 ms, as coarse as a plain turn."""
    precise, live_ticks = 0, 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as sched:
                ran_ns = int(sched.read().split()[0])
            ticks = stat_ticks(f"/proc/{pid}/task/{tid}/stat")
        except (FileNotFoundError, ProcessLookupError):
            continue  # ended meanwhile: counted below with the ended threads
        precise += ran_ns / 1e6
        live_ticks += ticks
    ended = max(0, stat_ticks(f"/proc/{pid}/stat") - live_ticks)
    return precise + ended * ticks_ms()


class EventStream:
    """A page stream (`GET /events`) of a served program, read on a thread of its own: each
    event with the moment it arrived."""

    def __init__(self, host, port, headers):
        self.headers = headers
        self.events = queue.Queue()
        self.ready = threading.Event()
        self.connection = http.client.HTTPConnection(host, port)
        self.connection.connect()
        self.sock = self.connection.sock  # the response takes it from the connection
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.ready.wait()

    def _read(self):
        self.connection.request("GET", "/events", headers=dict(self.headers,
                                                               Accept="text/event-stream"))
        answer = self.connection.getresponse()
        while True:
            try:
                line = answer.fp.readline()
            except (OSError, ValueError):
                return
            if not line:
                return
            if line.startswith(b":") or line.startswith(b"data: "):
                self.ready.set()
            if line.startswith(b"data: "):
                try:
                    self.events.put((time.perf_counter(), json.loads(line[6:])))
                except ValueError:
                    pass

    def wait_event(self, kind, since=0.0):
        while True:
            at, event = self.events.get(timeout=60)
            if event.get("kind") == kind and at >= since:
                return at, event

    def drain(self):
        while not self.events.empty():
            self.events.get_nowait()

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


class Served(ServedProgram):
    def __init__(self, work, store):
        home = os.path.join(work, "home")
        os.makedirs(home, exist_ok=True)
        # The mock model's script is written next to the store, in `work`.
        super().__init__(args.program, store, home, SCRIPT, delay_ms=0)
        parsed = urllib.parse.urlparse(self.base)
        self.host, self.port = parsed.hostname, parsed.port
        self.stream = EventStream(self.host, self.port, self.headers())

    def headers(self):
        return {"Authorization": f"Bearer {self.token}", "Content-Type": "application/json",
                "Origin": self.base}

    def call(self, method, params=None):
        """Answers (the answer's body, milliseconds), one connection per call."""
        connection = http.client.HTTPConnection(self.host, self.port)
        body = json.dumps({"method": method, "params": params or {}})
        began = time.perf_counter()
        connection.request("POST", "/rpc", body=body, headers=self.headers())
        data = connection.getresponse().read()
        took = (time.perf_counter() - began) * 1000
        connection.close()
        return json.loads(data), took

    def wait_event(self, kind, since=0.0):
        return self.stream.wait_event(kind, since)

    def drain(self):
        self.stream.drain()


def start(work, name):
    return Served(work, os.path.join(work, name))


def median(values):
    return statistics.median(values)


def pct(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(len(ordered) * p))]


def turn_part(work):
    served = start(work, "turn-store")
    for i in range(3):  # the first turns open the chat and warm the caches
        one_turn(served, f"warm {i}")
    cpu, first, whole = [], [], []
    for i in range(args.turns):
        before = cpu_ms(served.child.pid)
        began = time.perf_counter()
        text_at, finished_at = one_turn(served, f"question {i}: say something short")
        # The events after turn_finished (summary, working) belong to the turn too.
        time.sleep(0.02)
        cpu.append(cpu_ms(served.child.pid) - before)
        first.append((text_at - began) * 1000)
        whole.append((finished_at - began) * 1000)
    served.stop()
    print(f"plain turn, {args.turns} turns: CPU median {median(cpu):6.1f} ms mean "
          f"{statistics.mean(cpu):6.1f} ms (target <= 25); send -> first text median "
          f"{median(first):6.2f} ms p90 {pct(first, 0.9):6.2f} ms (target <= 15); send -> "
          f"turn_finished median {median(whole):6.2f} ms", flush=True)


def one_turn(served, text):
    served.drain()
    began = time.perf_counter()
    answer, _ = served.call("send", {"text": text})
    if isinstance(answer, dict) and answer.get("ok") is False:
        sys.exit(f"send failed: {answer}")
    text_at, _ = served.wait_event("text", began)
    finished_at, _ = served.wait_event("turn_finished", began)
    return text_at, finished_at


def command(served, line):
    answer, took = served.call("command", {"line": line})
    if isinstance(answer, dict) and answer.get("ok") is False:
        sys.exit(f"{line} failed: {answer}")
    return took


PROBES = ["/zzz", "/help", "/agents", "/waiting", "/memory", "/board", "agents {all}"]


def probe(served, line):
    """A command's time, or the host's "agents" with "all" for the probe "agents {all}"."""
    if not line.startswith("/"):
        answer, took = served.call("agents", {"all": True})
        if isinstance(answer, dict) and answer.get("ok") is False:
            sys.exit(f"agents failed: {answer}")
        return took
    return command(served, line)


def time_commands(served, label, probes=PROBES, runs=7):
    row = {}
    for line in probes:
        row[line] = median([probe(served, line) for _ in range(runs)])
    print(f"{label:28} " + "  ".join(f"{k} {v:7.1f}" for k, v in row.items()) + "  (ms, median)",
          flush=True)
    return row


def give_tasks(served, count, agents, times):
    for i in range(count):
        agent = agents[len(times) % len(agents)]
        times.append(command(served, f"/task {agent} task {len(times)}: say something short"))


def settle(served, limit=900):
    """Waits until no task is queued or running (the /agents view lists none); answers the
    seconds it waited."""
    began = time.perf_counter()
    while time.perf_counter() - began < limit:
        answer, _ = served.call("command", {"line": "/agents"})
        blocks = answer.get("result", {}).get("report", {}).get("blocks", [])
        states = [row["cells"][2]["text"] for block in blocks[:2] if block.get("type") == "table"
                  for row in block.get("rows", []) if len(row.get("cells", [])) > 2]
        if not any(state.startswith(("running", "queued")) for state in states):
            return time.perf_counter() - began
        time.sleep(0.5)
    sys.exit("the tasks did not finish")


def commands_part(work):
    served = start(work, "commands-store")
    one_turn(served, "hello")
    empty = time_commands(served, "empty store")
    agents = [f"a{n:03d}" for n in range(args.agents)]
    for agent in agents:
        command(served, f"/agent new {agent}")
    times = []
    give_tasks(served, 10, agents, times)
    settle(served)  # the tasks' turns end: the commands are timed on a quiet program
    small = time_commands(served, f"{args.agents} agents, 10 tasks",
                          PROBES + [f"/task {agents[0]} one more"], runs=args.calls)
    # At 30 tasks the overviews' lists of finished tasks (the newest 20) are full, so from
    # there on an answer holds as much as at 1,000: the anchor of what grows with the tasks
    # rather than with the answer.
    give_tasks(served, 30 - len(times), agents, times)
    settle(served)
    full = time_commands(served, f"{args.agents} agents, 30 tasks",
                         PROBES + [f"/task {agents[0]} one more"], runs=args.calls)
    give_tasks(served, args.tasks - len(times), agents, times)
    print(f"the tasks were done {settle(served):.1f} s after the last was given", flush=True)
    large = time_commands(served, f"{args.agents} agents, {len(times)} tasks",
                          PROBES + [f"/task {agents[0]} one more"], runs=args.calls)
    settle(served)
    first, last = times[:100], times[-100:]
    print(f"/task: first 100 mean {statistics.mean(first):6.1f} ms, last 100 mean "
          f"{statistics.mean(last):6.1f} ms ({statistics.mean(last) / statistics.mean(first):.2f}x, "
          f"target <= 1.25x); all {len(times)} took {sum(times) / 1000:6.1f} s", flush=True)
    for line in ["/help", "/agents", "/waiting", "/board", "agents {all}"]:
        print(f"  {line}: {large[line]:.1f} ms at {len(times)} tasks, "
              f"{large[line] / small[line]:.2f}x of 10 tasks, {large[line] / full[line]:.2f}x "
              f"of 30 (target <= 1.25x)")
    served.stop()
    fill_chats(served.store, args.chats)
    served = start(work, "commands-store")
    time_commands(served, f"and {args.chats} more chats", ["/zzz", "/help", "/memory"])
    served.stop()


NGINX_CONF = """
daemon off;
worker_processes 1;
pid {work}/nginx.pid;
error_log {work}/nginx-error.log;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  client_body_temp_path {work}/nginx-body;
  server {{
    listen 127.0.0.1:{port};
    location = /rpc {{
      default_type application/json;
      alias {work}/hello.json;
      error_page 405 =200 $uri;
    }}
  }}
}}
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def raw_request(port, request):
    """One request on a new connection; answers (microseconds, the answer's bytes)."""
    began = time.perf_counter()
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(request)
    chunks = []
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        chunks.append(chunk)
    s.close()
    return (time.perf_counter() - began) * 1e6, b"".join(chunks)


def hello_part(work):
    if not shutil.which("nginx"):
        print("hello: no nginx (scripts/setup installs it)")
        return
    served = start(work, "hello-store")
    one_turn(served, "hello")
    body = json.dumps({"method": "hello", "params": {}}).encode()

    def request(host_port, extra=b""):
        return (b"POST /rpc HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: application/json\r\n"
                b"Authorization: Bearer %s\r\nOrigin: %s\r\nConnection: close\r\n"
                b"Content-Length: %d\r\n\r\n%s" % (host_port, served.token.encode(),
                                                   served.base.encode(), len(body), body))

    ours = request(served.port)
    _, answer = raw_request(served.port, ours)
    payload = answer.split(b"\r\n\r\n", 1)[1]
    with open(os.path.join(work, "hello.json"), "wb") as out:
        out.write(payload)
    os.chmod(work, 0o755)  # nginx's workers read it as another user
    port = free_port()
    with open(os.path.join(work, "nginx.conf"), "w") as out:
        out.write(NGINX_CONF.format(work=work, port=port))
    nginx = subprocess.Popen(["nginx", "-c", os.path.join(work, "nginx.conf"), "-e",
                              os.path.join(work, "nginx-error.log")],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(100):
        try:
            socket.create_connection(("127.0.0.1", port)).close()
            break
        except OSError:
            time.sleep(0.02)
    theirs = request(port)
    _, check = raw_request(port, theirs)
    if check.split(b"\r\n\r\n", 1)[-1] != payload:
        nginx.terminate()
        sys.exit(f"nginx does not serve the same bytes: {check[:200]!r}")
    program, anchor = [], []
    cpu_before = cpu_ms(served.child.pid)
    for _ in range(args.hellos):  # interleaved, so both see the same machine
        program.append(raw_request(served.port, ours)[0])
        anchor.append(raw_request(port, theirs)[0])
    cpu = (cpu_ms(served.child.pid) - cpu_before) * 1000 / args.hellos
    # The same exchanges from a client written in C (bench/hello_client.c, built here with
    # the system's cc), whose own time per request is a few microseconds rather than Python's
    # tens: the ratio it gives is the servers' own.
    in_c = None
    client = os.path.join(work, "hello_client")
    if shutil.which("cc") and subprocess.run(
            ["cc", "-O2", "-o", client, os.path.join(root, "bench", "hello_client.c")]).returncode == 0:
        for name, data in (("ours.http", ours), ("theirs.http", theirs)):
            with open(os.path.join(work, name), "wb") as out:
                out.write(data)
        timed = subprocess.run([client, str(served.port), os.path.join(work, "ours.http"), str(port),
                                os.path.join(work, "theirs.http"), str(args.hellos)],
                               capture_output=True, text=True, check=True)
        pairs = [tuple(float(v) for v in line.split()) for line in timed.stdout.splitlines()]
        in_c = ([a for a, _ in pairs], [b for _, b in pairs])
    nginx.terminate()
    nginx.wait()
    served.stop()
    print(f"hello ({len(payload)} bytes), {args.hellos} requests, a connection each: program p50 "
          f"{median(program):6.0f} us p99 {pct(program, 0.99):6.0f} us, CPU {cpu:5.0f} us a call; "
          f"nginx p50 {median(anchor):6.0f} us p99 {pct(anchor, 0.99):6.0f} us; "
          f"{median(program) / median(anchor):.2f}x (target <= 2x)", flush=True)
    if in_c:
        ours_c, theirs_c = in_c
        print(f"  from a C client: program p50 {median(ours_c):6.0f} us p99 {pct(ours_c, 0.99):6.0f} "
              f"us; nginx p50 {median(theirs_c):6.0f} us p99 {pct(theirs_c, 0.99):6.0f} us; "
              f"{median(ours_c) / median(theirs_c):.2f}x (target <= 2x)", flush=True)


def search_part(work):
    for chats in [int(c) for c in args.searched.split(",")]:
        store = os.path.join(work, f"search-{chats}")
        first = Served(work, store)
        one_turn(first, "the first question")
        first.stop()
        fill_chats(store, chats)
        served = Served(work, store)
        for i in range(2):
            one_turn(served, f"warm {i}")
            one_turn(served, f"zzsearch warm {i}")
        plain, searched = [], []
        for i in range(9):
            began = time.perf_counter()
            _, finished = one_turn(served, f"question {i}")
            plain.append((finished - began) * 1000)
            began = time.perf_counter()
            _, finished = one_turn(served, f"zzsearch {i}")
            searched.append((finished - began) * 1000)
        served.stop()
        print(f"past-chat search of a common word, {2 * chats} stored turns: search turn median "
              f"{median(searched):6.1f} ms, plain turn {median(plain):6.1f} ms, the search "
              f"{median(searched) - median(plain):6.1f} ms", flush=True)


def last_of(streams, kind, since):
    """When each of `streams` had an event of `kind` after `since`."""
    return [s.wait_event(kind, since)[0] for s in streams]


def streams_part(work):
    served = start(work, "streams-store")
    for i in range(3):
        one_turn(served, f"warm {i}")
    others = [EventStream(served.host, served.port, served.headers()) for _ in range(9)]
    rows = {}
    for label, watching in (("1 stream", []), ("10 streams", others)):
        firsts, lasts = [], []
        for i in range(args.events):
            for w in watching:
                w.drain()
            served.drain()
            began = time.perf_counter()
            answer, _ = served.call("send", {"text": f"question {i}"})
            if isinstance(answer, dict) and answer.get("ok") is False:
                sys.exit(f"send failed: {answer}")
            seen = last_of([served, *watching], "turn_started", began)
            firsts.append((min(seen) - began) * 1000)
            lasts.append((max(seen) - began) * 1000)
            served.wait_event("turn_finished", began)
        rows[label] = (firsts, lasts)
    for w in others:
        w.close()
    served.stop()
    for label, (firsts, lasts) in rows.items():
        print(f"one feed event to {label:10}: send -> last stream p50 {median(lasts):6.2f} ms p99 "
              f"{pct(lasts, 0.99):6.2f} ms (first stream p50 {median(firsts):6.2f} ms)",
              flush=True)
    one, ten = rows["1 stream"][1], rows["10 streams"][1]
    print(f"10 streams against 1: p50 {median(ten) / median(one):.2f}x, p99 "
          f"{pct(ten, 0.99) / pct(one, 0.99):.2f}x", flush=True)


def seed_schedules(store, project, count, agents, next_ms):
    """`count` schedules every 30 minutes, on `agents` in turn, next at `next_ms`."""
    now = int(time.time() * 1000)
    rows = []
    for i in range(count):
        sid = f"s-{i:08x}"
        rows.append(("orch_schedule", sid, project, json.dumps({
            "id": sid, "project": project, "agent": agents[i % len(agents)],
            "task": {"objective": f"Summarise what changed in notes/ part {i}"},
            "when": {"every_minutes": 30, "tz": "UTC"}, "says": "every 30 minutes",
            "next_ms": next_ms, "created_ms": now - 86_400_000 + i}, separators=(",", ":"))))
    db = sqlite3.connect(os.path.join(store, "meta.db"), timeout=30)
    with db:
        db.executemany("INSERT INTO records(kind, id, scope, updated_at, json) "
                       "VALUES(?,?,?,'2026-03-01T00:00:00Z',?)", rows)
    db.close()


def tasks_done(store):
    """How many tasks the store holds as finished (read beside the running program)."""
    db = sqlite3.connect(f"file:{os.path.join(store, 'meta.db')}?mode=ro", uri=True, timeout=30)
    try:
        return db.execute("SELECT count(*) FROM records WHERE kind='orch_task' AND "
                          "json_extract(json,'$.state') IN ('done','failed','cancelled')"
                          ).fetchone()[0]
    finally:
        db.close()


def wait_done(store, count, began, limit=1800):
    while time.perf_counter() - began < limit:
        if tasks_done(store) >= count:
            return time.perf_counter() - began
        time.sleep(0.25)
    sys.exit(f"the {count} tasks did not finish")


def seeded(work, name, count, agents, next_ms):
    """A served program on a store whose project holds `agents` and `count` schedules."""
    served = start(work, name)
    project = served.call("summary")[0]["result"]["location"]["project"]
    for agent in agents:
        command(served, f"/agent new {agent}")
    if count:
        served.stop()
        seed_schedules(served.store, project, count, agents, next_ms)
        started = time.perf_counter()
        served = start(work, name)
        served.started = started
    return served


def schedules_part(work):
    agents = [f"a{n}" for n in range(10)]
    day_later = int(time.time() * 1000) + 86_400_000
    counts = [int(c) for c in args.schedules.split(",")]
    programs = [("none", seeded(work, "schedules-none", 0, agents, day_later))]
    programs += [(f"{c:,}", seeded(work, f"schedules-{c}", c, agents, day_later)) for c in counts]
    for _, served in programs:
        for i in range(3):
            one_turn(served, f"warm {i}")
    cpu = {label: [] for label, _ in programs}
    for r in range(max(1, args.turns // 5)):  # rounds of 5 turns, alternated
        for label, served in programs:
            for i in range(5):
                before = cpu_ms(served.child.pid)
                one_turn(served, f"question {r}.{i}: say something short")
                time.sleep(0.02)
                cpu[label].append(cpu_ms(served.child.pid) - before)
    for _, served in programs:
        served.stop()
    # The CPU times are the live threads' run times to the nanosecond (cpu_ms), so the medians
    # compare as well as the means.
    anchor = statistics.mean(cpu["none"])
    for label, values in cpu.items():
        print(f"plain turn, {label:>6} schedules: CPU mean {statistics.mean(values):6.1f} ms "
              f"(median {median(values):5.1f}), {statistics.mean(values) / anchor:.2f}x of none "
              f"(target <= 25 ms and <= 1.25x)", flush=True)
    if args.due <= 0:
        return
    # The due schedules run when the program starts (the first tick).
    served = seeded(work, "due-schedules", args.due, agents, int(time.time() * 1000) - 60_000)
    due_s = wait_done(served.store, args.due, served.started)
    served.stop()
    served = seeded(work, "due-tasks", 0, agents, 0)
    began = time.perf_counter()
    for i in range(args.due):
        command(served, f"/task {agents[i % len(agents)]} task {i}: say something short")
    given_s = time.perf_counter() - began
    tasks_s = wait_done(served.store, args.due, began)
    served.stop()
    print(f"{args.due} schedules due at once: all done {due_s:6.1f} s after the start; "
          f"{args.due} /task: all done {tasks_s:6.1f} s after the first (given in {given_s:5.1f} "
          f"s); {due_s / tasks_s:.2f}x (target <= 1.5x)", flush=True)


with open("/proc/loadavg") as load:
    print(f"load {load.read().split()[0]} (1 min), {os.cpu_count()} cores; {args.program}")
work = tempfile.mkdtemp()
try:
    parts = args.parts.split(",")
    if "turn" in parts:
        turn_part(work)
    if "hello" in parts:
        hello_part(work)
    if "commands" in parts:
        commands_part(work)
    if "search" in parts:
        search_part(work)
    if "streams" in parts:
        streams_part(work)
    if "schedules" in parts:
        schedules_part(work)
finally:
    shutil.rmtree(work, ignore_errors=True)
