"""Requests of a greeted browser session against a running agent, with the
fake docker and nvidia-smi first on PATH: a launch answered `started` with
its endpoint, then stop and status; and on a GB10 machine a
gpu_memory_utilization of 0.95 refused as bad_settings, its key reported
on standard error after the answer."""

import asyncio
import json
import os
import select
import time

from harness import agent, checks

agent.enter_private_network()

import websockets  # noqa: E402

URL = "ws://127.0.0.1:34333/ws"
WEB = "https://nimbrel.ai"
RECIPE = "gemma-4-31b-nvfp4"
CONTAINER = "nimbrel-" + RECIPE
DENIED_LINE = "nimbrelctl agent: client attempted to set the denied key `gpu_memory_utilization`"


async def session(token, requests, wait=30):
    """Greets, then sends each request and waits for its one answer."""
    answers = []
    async with websockets.connect(URL, origin=WEB, open_timeout=10, close_timeout=5, max_size=None,
                                  ping_interval=None) as ws:
        assert json.loads(await asyncio.wait_for(ws.recv(), 10))["type"] == "welcome"
        await ws.send(json.dumps({"type": "hello", "protocol_version": 4, "token": token}))
        assert json.loads(await asyncio.wait_for(ws.recv(), 10))["type"] == "ready"
        for request in requests:
            await ws.send(json.dumps(request))
            answers.append(await asyncio.wait_for(answer(ws), wait))
    return answers


async def answer(ws):
    """The next message that is not a fleet event: the agent pushes those to
    a greeted session whenever the fleet changes, between any two answers."""
    while True:
        message = json.loads(await ws.recv())
        if message.get("type") != "fleet_event":
            return message


def read_stderr_until(a, text, timeout=10):
    """Standard error of the agent past what was read so far, until a line
    equal to `text` arrives or the time is up."""
    got = b""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if text.encode() + b"\n" in got:
            break
        ready, _, _ = select.select([a.proc.stderr], [], [], max(0.0, deadline - time.monotonic()))
        if not ready:
            break
        chunk = os.read(a.proc.stderr.fileno(), 65536)
        if not chunk:
            break
        got += chunk
    return got.decode().splitlines()


def main():
    with agent.Gb10Home() as home:
        home._fixture("run.stdout", "0123456789ab\n")
        home._fixture("ps.stdout", CONTAINER + "\n")
        a = home.start(["--no-discovery"])
        token = home.token()

        def launch_stop_status():
            answers = asyncio.run(session(token, [
                {"type": "launch", "id": 1, "recipe": RECIPE, "settings": {}},
                {"type": "stop", "id": 2, "recipe": RECIPE},
                {"type": "status", "id": 3},
            ]))
            assert answers[0] == {"type": "started", "id": 1, "recipe": RECIPE, "container": CONTAINER,
                                  "endpoint": "http://localhost:8888/v1", "on": None, "via": None}, answers[0]
            assert answers[1] == {"type": "stopped", "id": 2, "recipe": RECIPE, "on": None, "via": None}, answers[1]
            assert answers[2]["type"] == "status" and answers[2]["id"] == 3, answers[2]
            assert [r["container"] for r in answers[2]["running"]] == [CONTAINER], answers[2]
            calls = home.docker_calls()
            runs = [c for c in calls if c.startswith("docker run ")]
            assert len(runs) == 1 and f"--name {CONTAINER}" in runs[0], calls
            assert f"docker stop {CONTAINER}" in calls, calls

        def the_gb10_caution():
            before = len(home.docker_calls())
            answers = asyncio.run(session(token, [
                {"type": "launch", "id": 4, "recipe": RECIPE, "settings": {"gpu_memory_utilization": 0.95}},
            ]))
            error = answers[0]
            assert error["type"] == "error" and error["id"] == 4, error
            assert error["error"]["code"] == "bad_settings", error
            (denied,) = error["error"]["errors"]
            assert denied["code"] == "denied" and denied["key"] == "gpu_memory_utilization", denied
            assert "0.95 is above 0.88 on NVIDIA GB10" in denied["reason"], denied
            # The line comes after the answer, once.
            lines = read_stderr_until(a, DENIED_LINE)
            assert lines.count(DENIED_LINE) == 1, lines
            assert not [c for c in home.docker_calls()[before:] if c.startswith("docker run ")], "it ran docker"

        checks.run([launch_stop_status, the_gb10_caution])


if __name__ == "__main__":
    main()
