"""The peer port while something else holds it: the agent says why once,
keeps serving its browser channel, `agent status` explains, and the agent
takes the port within one retry of its release. Then ctrl-c with a greeted
browser session still open."""

import asyncio
import json
import socket
import time

from harness import agent, checks
from harness.peers import wait_for_line

agent.enter_private_network()

import websockets  # noqa: E402

IN_USE = [
    "peer channel disabled: 34334 is already in use — other machines will not be able to reach this one, and this "
    "one cannot be added to a fleet.",
    "",
    "The peer port is the same for every agent, so this is almost always another `nimbrelctl agent` already running "
    "here; `nimbrelctl agent status` will say. Stop that one, or leave it running and use it — two agents on one "
    "machine only ever gives you the one that got the port.",
    "peer channel: retrying every 5s until it is free; this agent cannot accept peers until then",
]
STATUS_DOWN = """agent: running (listening on 127.0.0.1:34333)
peer channel: NOT listening on 34334
  Other machines cannot join or reach this one. The agent itself is
  fine — this is a second listener, and it retries, so the usual
  cause is that something else still holds the port.
  See why with the agent's log; it names the reason once.
"""


def a_held_peer_port_is_reported_once_and_recovered():
    with agent.Home() as home:
        # Bound but not listening: the port is taken, yet nothing answers
        # there, as with a listener stuck in another process.
        holder = socket.socket()
        holder.bind(("0.0.0.0", 34334))
        try:
            a = home.start(["--no-discovery"])
            seen = wait_for_line(a, IN_USE[-1])
            status = home.run(["agent", "status"])
            assert status.returncode == 0 and status.stdout == STATUS_DOWN, status
            # Two more retries pass without a word.
            time.sleep(11)
        finally:
            holder.close()
        released = time.monotonic()
        seen = wait_for_line(a, "peer channel on 0.0.0.0:34334 (recovered)", timeout=15)
        took = time.monotonic() - released
        # The next retry, at most 5 s away, and not the one after it, 10 s away.
        assert took < 9, took
        assert seen == ["discovery disabled; add peers with `nimbrelctl peer add <host>`", *IN_USE,
                        "peer channel on 0.0.0.0:34334 (recovered)"], seen
        status = home.run(["agent", "status"])
        assert status.stdout.endswith("peer channel: accepting on 34334\n"), status.stdout


def ctrl_c_with_a_greeted_session_ends_promptly():
    with agent.Home() as home:
        a = home.start(["--no-discovery"])
        token = home.token()

        async def hold_a_session():
            async with websockets.connect("ws://127.0.0.1:34333/ws", origin="https://nimbrel.ai", open_timeout=10,
                                          ping_interval=None) as ws:
                await asyncio.wait_for(ws.recv(), 10)
                await ws.send(json.dumps({"type": "hello", "protocol_version": 4, "token": token}))
                assert json.loads(await asyncio.wait_for(ws.recv(), 20))["type"] == "ready"
                # The refresh publishes this node's vitals every second now.
                changes = []
                while "vitals" not in changes and len(changes) < 5:
                    event = json.loads(await asyncio.wait_for(ws.recv(), 10))
                    assert event["type"] == "fleet_event", event
                    changes.append(event["event"]["change"])
                assert changes[-1] == "vitals", changes
                status, took = await asyncio.get_running_loop().run_in_executor(None, a.interrupt)
                ws.transport.abort()
                return status, took

        status, took = asyncio.run(hold_a_session())
        assert status == 0, status
        assert took < 5, took


checks.run([
    a_held_peer_port_is_reported_once_and_recovered,
    ctrl_c_with_a_greeted_session_ends_promptly,
])
