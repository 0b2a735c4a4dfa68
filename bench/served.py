"""`vok-desktop --serve` for the bench scripts: started on a store of the caller's, on the mock
model, with its address and token read from the line it prints, called through POST /rpc, and
stopped (SIGTERM, or SIGKILL with `kill`) and started again on the same store.

    with Served(program, store, home, script=steps) as served:
        result = served.rpc("summary", {})

`script` is the mock model's steps (written next to the store) or a script file's path.
"""
import json
import os
import re
import statistics
import subprocess
import sys
import time
import urllib.parse
import urllib.request


def median_best(values):
    return f"median {statistics.median(values):7.1f} ms, best {min(values):7.1f} ms"


class Served:
    def __init__(self, program, store, home, script, delay_ms=None):
        self.program = program
        self.store = store
        self.env = dict(os.environ, TERM="dumb", HOME=home, VOK_PROVIDER="mock", VOK_MOCK_RULES="1")
        if isinstance(script, str):
            self.env["VOK_MOCK_SCRIPT"] = script
        else:
            path = os.path.join(os.path.dirname(os.path.abspath(store)), "script.json")
            with open(path, "w") as out:
                json.dump(script, out)
            self.env["VOK_MOCK_SCRIPT"] = path
        if delay_ms is not None:
            self.env["VOK_MOCK_DELAY_MS"] = str(delay_ms)
        self.child = None
        self.start()

    def start(self):
        self.child = subprocess.Popen(
            [self.program, "--serve", "127.0.0.1:0", "--store", self.store],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=self.env)
        line = self.child.stdout.readline().decode()
        url = re.search(r"https?://\S+", line)
        if not url:
            self.stop()
            sys.exit(f"no address line: {line!r}")
        parsed = urllib.parse.urlparse(url.group(0))
        self.base = f"{parsed.scheme}://{parsed.netloc}"
        self.token = urllib.parse.parse_qs(parsed.query)["token"][0]

    def stop(self):
        if self.child and self.child.poll() is None:
            self.child.terminate()
            self.child.wait()

    def kill(self):
        """Stopped as a crash or a power cut stops it (SIGKILL): nothing of its own runs after."""
        if self.child and self.child.poll() is None:
            self.child.kill()
            self.child.wait()

    def restart(self, while_stopped=None):
        """Stopped, `while_stopped` run on its store (it keeps other writers out), started again."""
        self.stop()
        if while_stopped:
            while_stopped()
        self.start()

    def rpc_body(self, method, params):
        """The whole answer's bytes, as read from the socket."""
        request = urllib.request.Request(
            f"{self.base}/rpc", data=json.dumps({"method": method, "params": params}).encode(),
            headers={"content-type": "application/json", "x-vok-token": self.token})
        with urllib.request.urlopen(request) as response:
            return response.read()

    def rpc(self, method, params):
        return result_of(method, self.rpc_body(method, params))

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.stop()


def result_of(method, body):
    answer = json.loads(body)
    if not answer.get("ok"):
        sys.exit(f"{method} failed: {answer.get('error')}")
    return answer["result"]


def in_process_ms(bench, name, folder):
    """Google Benchmark `name`'s real time (its own unit) from the built `bench`, or None."""
    if not os.path.exists(bench):
        return None
    report = os.path.join(folder, f"{os.path.basename(bench)}.json")
    subprocess.run([bench, f"--benchmark_filter={name}", f"--benchmark_out={report}",
                    "--benchmark_out_format=json"], capture_output=True, text=True)
    try:
        with open(report) as f:
            return json.load(f)["benchmarks"][0]["real_time"]
    except (OSError, ValueError, KeyError, IndexError):
        return None


def operation(location, kind, input):
    """A "resource" call's params: the operation `kind` on the project at `location`."""
    return {"ref": {"location": location, "kind": "project", "id": ""},
            "operation": {"kind": kind, "input": input}}


def seeded_automation(served, seed, extra=()):
    """The project's location and the automation's id: a first turn stores the chat the
    automation reports into, then the automation is saved by the program `seed`
    (vok_orchestrate_test_automation_seed, with `extra` arguments) while the program is
    stopped."""
    served.rpc("send", {"text": "Keep the digests here."})
    for _ in range(500):
        summary = served.rpc("summary", {})
        if summary["session"]["turns"] >= 1 and not summary.get("running"):
            break
        time.sleep(0.01)
    else:
        sys.exit("the first turn did not end")
    project, chat = summary["project"]["id"], summary["session"]["id"]
    made = []

    def save():
        out = subprocess.run([seed, served.store, project, chat, *extra], capture_output=True,
                             text=True)
        if out.returncode != 0:
            sys.exit(f"the seed failed: {out.stdout}{out.stderr}")
        made.append(out.stdout.strip())

    served.restart(save)
    return served.rpc("summary", {})["location"], made[0]
