"""Agents that trust each other, prepared with the agent's own identity and
pin code (tests/tools/peer_tool), their log lines, and a browser session
inside a namespace that waits for a fleet event.

    tool = peer_tool()
    node_id, key = identity(tool, home.state)
    pin(tool, home.state, other_id, other_key, "10.213.0.2", controller=True)
    unpin(tool, home.state, other_id)
    pem(tool, home.state, "/tmp/x.pem")         # certificate and key for ssl
    line = wait_for_line(agent, "peer channel on 0.0.0.0:34334")
    interrupt_all({"a": a, "b": b})             # each still running, ends with 0
    watcher = Watcher(node, token, node_id); watcher.event()
    replies = session(node, token, [{"type": "status", "id": 1, "on": node_id}])
    replies, seconds = timed_session(node, token, requests)   # and each one's time
"""

import json
import os
import select
import subprocess
import time

from harness import netns

PYTHON = "/usr/bin/python3"

# Run inside a namespace: greets the agent on 127.0.0.1:34333 and sends each
# request of argv[2] (a JSON list) in turn, printing the answers (fleet
# events skipped), each awaited up to 90 s, and the seconds from each
# request to its answer, as one JSON object.
_SESSION = r"""
import asyncio, json, sys, time
import websockets

async def main():
    token, requests = sys.argv[1], json.loads(sys.argv[2])
    out, seconds = [], []
    async with websockets.connect("ws://127.0.0.1:34333/ws", origin="https://nimbrel.ai", open_timeout=10,
                                  close_timeout=5, ping_interval=None, max_size=None) as ws:
        json.loads(await asyncio.wait_for(ws.recv(), 10))  # welcome
        await ws.send(json.dumps({"type": "hello", "protocol_version": 4, "token": token}))
        ready = json.loads(await asyncio.wait_for(ws.recv(), 20))
        assert ready["type"] == "ready", ready
        for request in requests:
            start = time.monotonic()
            await ws.send(json.dumps(request))
            while True:
                got = json.loads(await asyncio.wait_for(ws.recv(), 90))
                if got.get("type") != "fleet_event":
                    break
            seconds.append(time.monotonic() - start)
            out.append(got)
    print(json.dumps({"answers": out, "seconds": seconds}))

asyncio.run(main())
"""


def timed_session(node, token, requests, timeout=200):
    done = node.run([PYTHON, "-c", _SESSION, token, json.dumps(requests)], timeout=timeout, check=False)
    if done.returncode != 0:
        raise AssertionError(f"session in {node.name} failed: {done.stderr}")
    got = json.loads(done.stdout)
    return got["answers"], got["seconds"]


def session(node, token, requests, timeout=200):
    return timed_session(node, token, requests, timeout)[0]


def peer_tool():
    build = os.environ.get("NIMBREL_BUILD_DIR")
    if not build:
        netns.skip("NIMBREL_BUILD_DIR is not set; run through ctest")
    path = os.path.join(build, "tests", "tools", "peer_tool")
    if not os.access(path, os.X_OK):
        netns.skip(f"{path} is not built")
    return path


def _tool(tool, *args):
    done = subprocess.run([tool, *args], capture_output=True, text=True, timeout=30)
    if done.returncode != 0:
        raise AssertionError(f"peer_tool {' '.join(args)}: {done.stderr}")
    return done.stdout


def identity(tool, state):
    os.makedirs(state, mode=0o700, exist_ok=True)
    node_id, key = _tool(tool, "identity", state).split()
    return node_id, key


def pin(tool, state, node_id, key, address, controller=False):
    unpin(tool, state, node_id)
    _tool(tool, "pin", state, node_id, key, address, *(["controller"] if controller else []))


def unpin(tool, state, node_id):
    _tool(tool, "unpin", state, node_id)


def pem(tool, state, out):
    _tool(tool, "pem", state, out)


def short(node_id):
    return "-".join(node_id[i:i + 4] for i in range(0, 16, 4))


def wait_for_line(agent, wanted, timeout=20):
    """Reads the agent's standard error past its banners until a line equals
    `wanted` (or satisfies it, when it is callable); gives every line read."""
    test = wanted if callable(wanted) else (lambda line: line == wanted)
    seen = list(agent.after_banner)
    if any(test(line) for line in seen):
        return seen
    buffered = b""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        ready, _, _ = select.select([agent.proc.stderr], [], [], max(0, deadline - time.monotonic()))
        if not ready:
            break
        chunk = os.read(agent.proc.stderr.fileno(), 65536)
        if not chunk:
            break
        buffered += chunk
        *lines, rest = buffered.split(b"\n")
        buffered = rest
        for line in lines:
            text = line.decode("utf-8", "replace")
            seen.append(text)
            agent.after_banner.append(text)
            if test(text):
                return seen
    raise AssertionError(f"no line {wanted!r} within {timeout}s; got {seen!r}")


def interrupt_all(agents):
    """Ctrl-c to every agent of `agents` (name to Agent), in order; each must
    have kept running until then and end with status 0."""
    for name, running in agents.items():
        assert running.proc.poll() is None, f"{name}'s agent kept running throughout"
        status, _ = running.interrupt()
        assert status == 0, (name, status)


# Run inside a namespace: greets the agent, prints "greeted", then prints the
# first fleet event whose node (or node id) is argv[2] and ends; gives up
# after argv[3] seconds.
_WATCH = r"""
import asyncio, json, sys, time
import websockets

async def main():
    token, wanted, limit = sys.argv[1], sys.argv[2], float(sys.argv[3])
    async with websockets.connect("ws://127.0.0.1:34333/ws", origin="https://nimbrel.ai", open_timeout=10,
                                  close_timeout=5, ping_interval=None, max_size=None) as ws:
        json.loads(await asyncio.wait_for(ws.recv(), 10))  # welcome
        await ws.send(json.dumps({"type": "hello", "protocol_version": 4, "token": token}))
        ready = json.loads(await asyncio.wait_for(ws.recv(), 20))
        assert ready["type"] == "ready", ready
        print("greeted", flush=True)
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            got = json.loads(await asyncio.wait_for(ws.recv(), deadline - time.monotonic()))
            event = got.get("event", {})
            node = event.get("node")
            if isinstance(node, dict):
                node = node.get("id")
            if node == wanted:
                print(json.dumps(got), flush=True)
                return
    print("null", flush=True)

asyncio.run(main())
"""


class Watcher:
    """A greeted browser session inside `node` waiting for a fleet event
    about `node_id`."""

    def __init__(self, node, token, node_id, seconds=30):
        self.proc = node.popen([PYTHON, "-c", _WATCH, token, node_id, str(seconds)], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
        line = self._line(30)
        if line != "greeted":
            raise AssertionError(f"the watching session was not greeted: {line!r} {self.proc.stderr.read()}")

    def _line(self, timeout):
        ready, _, _ = select.select([self.proc.stdout], [], [], timeout)
        return self.proc.stdout.readline().strip() if ready else None

    def event(self, timeout=40):
        line = self._line(timeout)
        return json.loads(line) if line else None


# The start of a script: `ctx`, a TLS 1.3 client context with the
# certificate and key in argv[1] that checks nothing of the server's.
TLS_CLIENT = r"""
import json, socket, ssl, struct, sys
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
ctx.minimum_version = ssl.TLSVersion.TLSv1_3
ctx.load_cert_chain(sys.argv[1])
"""

# Run inside A's namespace: a TLS 1.3 client with the certificate in argv[1]
# dials argv[2]:34334, sends a hello frame and, when argv[3] is not empty,
# that frame (JSON) after it; prints the frames that came back, vitals
# skipped, as one JSON list, or {"error": ...} when the link failed first.
PEER_CLIENT = TLS_CLIENT + r"""
hello = {"type": "hello", "version": 1, "name": "python", "can_launch": False, "accelerator": "", "os": "Linux",
         "addresses": [], "version_max": 2, "vouched": None}
requests = [hello] + ([json.loads(sys.argv[3])] if sys.argv[3] else [])
got = []
try:
    with socket.create_connection((sys.argv[2], 34334), timeout=20) as raw:
        with ctx.wrap_socket(raw, server_hostname="peer.nimbrelctl.invalid") as tls:
            def exactly(n):
                out = b""
                while len(out) < n:
                    chunk = tls.recv(n - len(out))
                    if not chunk:
                        raise EOFError("closed")
                    out += chunk
                return out
            for request in requests:
                body = json.dumps(request).encode()
                tls.sendall(struct.pack(">I", len(body)) + body)
                while True:
                    frame = json.loads(exactly(struct.unpack(">I", exactly(4))[0]))
                    if frame["type"] != "vitals":
                        break
                got.append(frame)
    print(json.dumps(got))
except Exception as e:
    print(json.dumps({"error": repr(e), "got": got}))
"""
