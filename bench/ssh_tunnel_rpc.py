#!/usr/bin/env python3
"""`hello` to another computer's runtime through the tunnel the served program opens to it,
beside the same call on that runtime's own socket, in one run.

A private OpenSSH server on a loopback port stands for the other computer (its own host key,
an authorized key made here, every login's HOME a scratch folder, as vok_test::Sshd does).
The window's composition served at an address (build/default/src/vok_desktop_window_host,
which the window's tests start: a served vok-desktop adds no computers; the build it installs
there is the vok-desktop beside it) adds it as a person does ("computer_add" of "box" on POST
/rpc until the feed's "computer_setup" is done): it installs its build there, starts the
service there and keeps an "ssh -N -L" tunnel from a local socket to the service's. Then each round sends one
"hello" on the service's own socket and one through the tunnel, alternated so both see the
same machine:

  fresh       the request written in one piece (as the program's client writes it)
  split       the request's head and body written apart (a client that writes in two pieces,
              which the tunnel must not hold back)

Each call has a connection of its own: the server answers and closes.

Each shows p50 and p90 of both, the ratio of the p50s (target <= 1.5x) and how many tunnel
calls took over 30 ms (a delayed-acknowledgement stall is about 40 ms).

Every process of the run (the program, its ssh, sshd and the service there) inherits the
script's cores. A call through the tunnel passes through ssh and sshd both ways, and its time
depends on where they run: on one core (taskset -c N) each hand-over is a switch on that core;
spread over idle cores each wakes another one.

Usage: taskset -c 2-14 bench/ssh_tunnel_rpc.py [--program P] [--hellos 400] [--modes fresh,split]
  --program  default build/default/src/vok_desktop_window_host (cmake --build --preset default
             --target vok_bench_window_host builds it and the vok-desktop beside it)

Needs openssh-server and openssh-client (scripts/setup). Reports, does not gate.
"""
import argparse
import glob
import hashlib
import json
import os
import pwd
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from served import Served

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
parser = argparse.ArgumentParser()
parser.add_argument("--program",
                    default=os.path.join(root, "build/default/src/vok_desktop_window_host"))
parser.add_argument("--hellos", type=int, default=400)
parser.add_argument("--modes", default="fresh,split")
args = parser.parse_args()

HOST = "box"
STALL_US = 30000


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Sshd:
    """The other computer: sshd on 127.0.0.1:PORT logging "box" in with a key made here, and a
    home for this computer's side whose ssh configuration names it."""

    def __init__(self, work):
        self.work = work
        self.remote_home = os.path.join(work, "remote home")  # a blank, as a person's may have
        self.local_home = os.path.join(work, "local")
        os.makedirs(self.remote_home)
        ssh_dir = os.path.join(self.local_home, ".ssh")
        os.makedirs(ssh_dir, mode=0o700)
        host_key, client_key = os.path.join(work, "host_key"), os.path.join(work, "id")
        for key in (host_key, client_key):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "bench", "-f", key],
                           check=True)
        for suffix in ("", ".pub"):
            shutil.copy(client_key + suffix, os.path.join(ssh_dir, "vok_ed25519" + suffix))
        os.chmod(os.path.join(ssh_dir, "vok_ed25519"), 0o600)
        with open(client_key + ".pub") as pub, open(os.path.join(work, "authorized_keys"), "w") as out:
            out.write(f'environment="HOME={self.remote_home}",environment="PATH=/usr/local/bin:'
                      f'/usr/bin:/bin:/usr/sbin:/sbin" {pub.read()}')
        self.port = free_port()
        with open(host_key + ".pub") as pub, open(os.path.join(work, "known_hosts"), "w") as out:
            out.write(f"[127.0.0.1]:{self.port} {pub.read()}")
        entry = (f"Host {HOST}\n  HostName 127.0.0.1\n  Port {self.port}\n  User {pwd.getpwuid(os.getuid()).pw_name}"
                 f"\n  IdentityFile {client_key}\n  IdentitiesOnly yes\n  UserKnownHostsFile "
                 f"{os.path.join(work, 'known_hosts')}\n  StrictHostKeyChecking yes\n  LogLevel ERROR\n")
        self.client_config = os.path.join(work, "ssh_config")
        for path in (self.client_config, os.path.join(ssh_dir, "config")):
            with open(path, "w") as out:
                out.write(entry)
        config = os.path.join(work, "sshd_config")
        with open(config, "w") as out:
            out.write(f"Port {self.port}\nListenAddress 127.0.0.1\nHostKey {host_key}\n"
                      f"PidFile {os.path.join(work, 'sshd.pid')}\nAuthorizedKeysFile "
                      f"{os.path.join(work, 'authorized_keys')}\nStrictModes no\nUsePAM no\n"
                      "PasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                      "PermitRootLogin prohibit-password\nPermitUserEnvironment yes\n"
                      "AllowStreamLocalForwarding yes\nStreamLocalBindUnlink yes\n"
                      "MaxStartups 100\nMaxSessions 100\nLogLevel ERROR\n")
        if os.getuid() == 0:
            os.makedirs("/run/sshd", exist_ok=True)  # sshd as root wants its separation folder
        self.log = open(os.path.join(work, "sshd.log"), "w")
        self.child = subprocess.Popen(["/usr/sbin/sshd", "-D", "-e", "-f", config],
                                      stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log,
                                      start_new_session=True)
        for _ in range(500):
            if self.child.poll() is not None:
                sys.exit(f"sshd ended at start: {open(self.log.name).read()}")
            try:
                socket.create_connection(("127.0.0.1", self.port)).close()
                return
            except OSError:
                time.sleep(0.01)
        sys.exit("sshd does not accept")

    def stop(self):
        try:
            os.killpg(self.child.pid, 9)  # its sessions' processes with it
        except ProcessLookupError:
            pass
        self.child.wait()


class Feed:
    """The served program's GET /events, read on a thread of its own."""

    def __init__(self, served):
        import http.client
        import queue
        import urllib.parse
        parsed = urllib.parse.urlparse(served.base)
        self.events = queue.Queue()
        self.connection = http.client.HTTPConnection(parsed.hostname, parsed.port)
        self.connection.request("GET", "/events", headers={
            "Authorization": f"Bearer {served.token}", "Accept": "text/event-stream"})
        self.answer = self.connection.getresponse()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        while True:
            try:
                line = self.answer.fp.readline()
            except (OSError, ValueError):
                return
            if not line:
                return
            if line.startswith(b"data: "):
                try:
                    self.events.put(json.loads(line[6:]))
                except ValueError:
                    pass

    def wait_setup(self, limit_s):
        deadline = time.monotonic() + limit_s
        while time.monotonic() < deadline:
            try:
                event = self.events.get(timeout=max(0.1, deadline - time.monotonic()))
            except Exception:
                break
            if event.get("kind") != "computer_setup":
                continue
            if event.get("done"):
                return
            if event.get("failure"):
                sys.exit(f"the computer was not added: {event}")
        sys.exit("the computer's setup did not end")


def request(token, body):
    head = (b"POST /rpc HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
            b"Authorization: Bearer %s\r\nContent-Length: %d\r\n\r\n" % (token.encode(), len(body)))
    return head, body


def read_answer(s):
    """Reads one HTTP answer (head and Content-Length body) from `s`; fails unless it is 200."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(65536)
        if not chunk:
            raise OSError("closed before the answer's head")
        data += chunk
    head, rest = data.split(b"\r\n\r\n", 1)
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(rest) < length:
        chunk = s.recv(65536)
        if not chunk:
            raise OSError("closed inside the answer's body")
        rest += chunk
    if not head.startswith(b"HTTP/1.1 200"):
        raise OSError(f"not answered: {head[:80]!r}")


def one_call(path, head, body, split):
    began = time.perf_counter()
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(path)
    if split:
        s.sendall(head)
        s.sendall(body)
    else:
        s.sendall(head + body)
    read_answer(s)
    s.close()
    return (time.perf_counter() - began) * 1e6


def stop_remote_service(home):
    """The other computer's service, started there by the setup with its pid in a file."""
    try:
        with open(os.path.join(home, ".local/state/vok-desktop/serve.pid")) as f:
            pid = int(f.read().strip())
    except (OSError, ValueError):
        return
    try:
        os.kill(pid, 15)
        for _ in range(100):
            os.kill(pid, 0)
            time.sleep(0.05)
        os.kill(pid, 9)
    except ProcessLookupError:
        pass


def pct(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(len(ordered) * p))]


def report(mode, own, tunnel):
    stalls = sum(1 for t in tunnel if t > STALL_US)
    own_stalls = sum(1 for t in own if t > STALL_US)
    slow = sorted(t / 1000 for t in tunnel if t > STALL_US)
    print(f"{mode:6} {len(own)} calls: own socket p50 {statistics.median(own):7.0f} us p90 "
          f"{pct(own, 0.9):7.0f} us; tunnel p50 {statistics.median(tunnel):7.0f} us p90 "
          f"{pct(tunnel, 0.9):7.0f} us; {statistics.median(tunnel) / statistics.median(own):.2f}x "
          f"(target <= 1.5x); {stalls} tunnel calls over {STALL_US // 1000} ms "
          f"({100.0 * stalls / len(tunnel):.0f} %{', ' + ' '.join(f'{t:.0f}' for t in slow[:12]) + ' ms' if slow else ''}),"
          f" {own_stalls} on its own socket; load {os.getloadavg()[0]:.1f}", flush=True)


def main():
    for tool in ("/usr/sbin/sshd", shutil.which("ssh"), shutil.which("ssh-keygen")):
        if not tool or not os.path.exists(tool):
            sys.exit("no OpenSSH (scripts/setup installs openssh-server and openssh-client)")
    work = tempfile.mkdtemp(prefix="vok-bench-tunnel-")
    sshd = Sshd(work)
    os.environ["VOK_SSH_CONFIG"] = sshd.client_config
    served = Served(args.program, os.path.join(work, "store"), sshd.local_home,
                    [{"content": "Hello."}])
    try:
        feed = Feed(served)
        began = time.perf_counter()
        served.rpc("computer_add", {"target": HOST})
        feed.wait_setup(300)
        print(f"computer added (its build installed) in {time.perf_counter() - began:.1f} s; "
              f"load {os.getloadavg()[0]:.1f}", flush=True)
        remote_program = os.path.join(sshd.remote_home, ".local/share/vok-desktop/vok-desktop")
        remote_socket = os.path.join(sshd.remote_home, ".local/state/vok-desktop/sock/serve.sock")
        # Its first word is the token.
        token = subprocess.run([remote_program, "token", "create", "bench"], capture_output=True,
                               text=True, check=True,
                               env=dict(os.environ, HOME=sshd.remote_home)).stdout.split()[0]
        # The tunnel's local socket, named as the program names it (the first 8 bytes of the
        # SHA-256 of its ssh configuration, target and remote socket, each ended by a NUL), in
        # the program's folder for sockets: the runtime folder's, the store's or one of its own
        # in /tmp.
        named = b"".join(t.encode() + b"\0" for t in (sshd.client_config, HOST, remote_socket))
        name = hashlib.sha256(named).hexdigest()[:16] + ".sock"
        places = [os.path.join(served.store, "run", "tunnels", name)]
        if os.environ.get("XDG_RUNTIME_DIR"):
            places.insert(0, os.path.join(os.environ["XDG_RUNTIME_DIR"], "vok-reduzuv/tunnels", name))
        tunnel_socket = None
        for _ in range(500):
            found = [p for p in places + glob.glob(f"/tmp/vok-*/tunnels/{name}") if os.path.exists(p)]
            if found:
                tunnel_socket = found[0]
                break
            time.sleep(0.02)
        if not tunnel_socket:
            sys.exit(f"no tunnel socket {name} in {places} nor /tmp/vok-*/tunnels")
        head, body = request(token, json.dumps({"method": "hello", "params": {}}).encode())
        for path in (remote_socket, tunnel_socket):
            for _ in range(20):  # warm both
                one_call(path, head, body, split=False)
        for mode in args.modes.split(","):
            own, tunnel = [], []
            for _ in range(args.hellos):
                own.append(one_call(remote_socket, head, body, mode == "split"))
                tunnel.append(one_call(tunnel_socket, head, body, mode == "split"))
            report(mode, own, tunnel)
        try:
            served.rpc("computer_remove", {"name": HOST})
        except SystemExit:
            pass
    finally:
        served.stop()
        sshd.stop()
        stop_remote_service(sshd.remote_home)
        shutil.rmtree(work, ignore_errors=True)


main()
