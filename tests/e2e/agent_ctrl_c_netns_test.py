"""Ctrl-c ends the agent at once while a docker command it started still
runs: the fake `docker run` waits (until the test releases it) and the agent
must end anyway, leaving docker to finish on its own.

Two machines in two network namespaces, each with its own agent, state
directory and fake docker: A pins B, and B pins A with control granted.
- A website session on A launches on A; ctrl-c on A during the `docker run`.
- A website session on A launches on B, relayed over B's peer port; ctrl-c
  on B during B's `docker run`.
Each agent must end with status 0 within a few seconds of ctrl-c, while its
docker command is still running."""

import json
import os
import select
import subprocess
import time

from harness import agent, netns
from harness.peers import PYTHON, identity, peer_tool, pin, wait_for_line

PEER_PORT = 34334
RECIPE = "gemma-4-31b-nvfp4"
# Far longer than any bound below: the agent cannot pass by waiting for it.
DOCKER_RUN_SECONDS = 120
# A correctness bound, not a speed goal: waiting for docker takes minutes.
EXIT_BOUND = 5

# Run inside a namespace: greets the agent on 127.0.0.1:34333, sends the
# request in argv[2] and prints "sent"; then waits for its answer (it may
# never come: the agent is interrupted) until it is stopped.
_ASK = r"""
import asyncio, json, sys
import websockets

async def main():
    token, request = sys.argv[1], json.loads(sys.argv[2])
    async with websockets.connect("ws://127.0.0.1:34333/ws", origin="https://nimbrel.ai", open_timeout=10,
                                  close_timeout=5, ping_interval=None, max_size=None) as ws:
        json.loads(await asyncio.wait_for(ws.recv(), 10))  # welcome
        await ws.send(json.dumps({"type": "hello", "protocol_version": 4, "token": token}))
        ready = json.loads(await asyncio.wait_for(ws.recv(), 20))
        assert ready["type"] == "ready", ready
        await ws.send(json.dumps(request))
        print("sent", flush=True)
        try:
            while True:
                await asyncio.wait_for(ws.recv(), 300)
        except Exception:
            pass

asyncio.run(main())
"""


class LaunchingHome(agent.Gb10Home):
    """A machine that can launch the recipe and whose `docker run` hangs
    until released."""

    def __init__(self):
        super().__init__()
        self._fixture("run.stdout", "0123456789ab\n")
        self._fixture("run.delay", f"{DOCKER_RUN_SECONDS}\n")

    def running_docker_run(self, timeout=60):
        """The pid of the fake `docker run` once it has started waiting."""
        path = os.path.join(self.fixture, "run.running")
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if os.path.exists(path):
                with open(path) as f:
                    text = f.read().strip()
                if text:
                    return int(text)
            time.sleep(0.05)
        raise AssertionError(f"docker run did not start within {timeout}s; calls: {self.docker_calls()}")

    def release_docker(self):
        with open(os.path.join(self.fixture, "release"), "w"):
            pass


def alive(pid):
    """Whether `pid` still runs (an exited process its new parent has not
    reaped yet does not)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (FileNotFoundError, ProcessLookupError):
        return False


def ask(node, token, request):
    """A website session inside `node` that has sent `request`."""
    proc = node.popen([PYTHON, "-c", _ASK, token, json.dumps(request)], stdout=subprocess.PIPE,
                      stderr=subprocess.PIPE, text=True)
    ready, _, _ = select.select([proc.stdout], [], [], 60)
    line = proc.stdout.readline().strip() if ready else None
    if line != "sent":
        raise AssertionError(f"the session in {node.name} did not send its request: {line!r}")
    return proc


def interrupted_during_docker_run(name, running_agent, home):
    docker_pid = home.running_docker_run()
    try:
        status, seconds = running_agent.interrupt(timeout=max(30, EXIT_BOUND * 2))
        still_running = alive(docker_pid)
    finally:
        home.release_docker()
        # Released, it records its container in the fixture: the home is
        # removed only once it has.
        deadline = time.monotonic() + 30
        while alive(docker_pid) and time.monotonic() < deadline:
            time.sleep(0.05)
    assert status == 0, (name, status, running_agent.rest_of_stderr())
    assert seconds < EXIT_BOUND, (name, f"ended {seconds:.1f}s after ctrl-c")
    assert still_running, (name, "docker run had already ended, so nothing was shown")


def main():
    tool = peer_tool()
    with netns.Network(2) as net, LaunchingHome() as home_a, LaunchingHome() as home_b:
        node_a, node_b = net.nodes
        a_id, a_key = identity(tool, home_a.state)
        b_id, b_key = identity(tool, home_b.state)
        pin(tool, home_a.state, b_id, b_key, node_b.ipv4)
        pin(tool, home_b.state, a_id, a_key, node_a.ipv4, controller=True)

        agents = {}
        for name, home, node in (("a", home_a, node_a), ("b", home_b, node_b)):
            agents[name] = home.spawn(["--no-discovery"], prefix=node.argv([])).read_banner()
            wait_for_line(agents[name], f"peer channel on 0.0.0.0:{PEER_PORT}")
        token = home_a.token()

        # Relayed: A's website launches on B; B is interrupted in its docker run.
        ask(node_a, token, {"type": "launch", "id": 1, "recipe": RECIPE, "settings": {}, "on": b_id})
        interrupted_during_docker_run("relayed to b", agents["b"], home_b)

        # A website session's own launch on A.
        ask(node_a, token, {"type": "launch", "id": 2, "recipe": RECIPE, "settings": {}})
        interrupted_during_docker_run("website on a", agents["a"], home_a)
    print("ok")


if __name__ == "__main__":
    main()
