"""Many website sessions on one agent asking at the same instant, as a
website with several tabs open does:

    from harness.burst import burst
    answers = burst(node, token, [{"type": "list_recipes", "on": b_id}] * 16)

Each request goes over a session of its own. Every session is opened and
greeted first; then all of them send their one request together, and each
answer (fleet events skipped) is awaited up to `wait` seconds. Gives the
answers in the order of the requests, each with "seconds", the time from its
request to its answer; a request left unanswered gives {"type": "timeout"}.
"""

import json

from harness.peers import PYTHON

_BURST = r"""
import asyncio, json, sys, time
import websockets

async def greeted(token):
    ws = await websockets.connect("ws://127.0.0.1:34333/ws", origin="https://nimbrel.ai", open_timeout=20,
                                  close_timeout=5, ping_interval=None, max_size=None)
    json.loads(await asyncio.wait_for(ws.recv(), 20))  # welcome
    await ws.send(json.dumps({"type": "hello", "protocol_version": 4, "token": token}))
    ready = json.loads(await asyncio.wait_for(ws.recv(), 30))
    assert ready["type"] == "ready", ready
    return ws

async def ask(ws, request, wait):
    start = time.monotonic()
    await ws.send(json.dumps(request))
    try:
        while True:
            got = json.loads(await asyncio.wait_for(ws.recv(), max(0.1, wait - (time.monotonic() - start))))
            if got.get("type") != "fleet_event":
                break
    except asyncio.TimeoutError:
        got = {"type": "timeout"}
    got["seconds"] = time.monotonic() - start
    return got

async def main():
    token, requests, wait = sys.argv[1], json.loads(sys.argv[2]), float(sys.argv[3])
    sessions = await asyncio.gather(*(greeted(token) for _ in requests))
    try:
        answers = await asyncio.gather(*(ask(ws, dict(r, id=i + 1), wait)
                                         for i, (ws, r) in enumerate(zip(sessions, requests))))
    finally:
        await asyncio.gather(*(ws.close() for ws in sessions), return_exceptions=True)
    print(json.dumps(answers))

asyncio.run(main())
"""


def burst(node, token, requests, wait=60):
    done = node.run([PYTHON, "-c", _BURST, token, json.dumps(requests), str(wait)], timeout=wait + 120,
                    check=False)
    if done.returncode != 0:
        raise AssertionError(f"the burst in {node.name} failed: {done.stderr}")
    return json.loads(done.stdout)
