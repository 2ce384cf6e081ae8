"""A flood of silent connections against a machine in a running launch.
Three machines on one bridge: alpha heads a two-machine launch, beta runs
rank 1 with its agent held to 1,024 open files, and a third machine that
pairs with nobody holds about one and a half times that many TCP
connections open to beta's peer port, never saying a word and opening again
each one beta drops. Through the whole flood the head's supervision must
still hear from beta (its fake docker is asked about its container), the
launch must keep running on both machines, and beta's browser channel must
still greet a website: the flood may slow it, but must not take the
descriptors or the thread it needs."""

import asyncio
import contextlib
import sys
import tempfile
import time

from harness import netns

netns.require_root()

from harness import agent  # noqa: E402
from harness.cluster import (  # noqa: E402
    URL, ORIGIN, Machine, Website, allow_open_files, answer_of, check_launch_lived, fail, git_registry, inside, launch,
    rank_ready, run_watched, until)
from harness.flood import Flood  # noqa: E402
import websockets  # noqa: E402

DESCRIPTORS = 1024
FLOOD_CONNECTIONS = DESCRIPTORS * 3 // 2
# Seconds between two supervision passes of the head, a fifth of the
# product's 20; the head's patience with a liveness question that merely
# fails shrinks with it, to three passes.
SUPERVISION = 4
# Long enough for five supervision passes: a rank whose liveness question
# failed on each of them would be torn down even with that patience.
FLOOD_SECONDS = 5 * SUPERVISION + 2
REOPEN_PER_ROUND = 100  # silent connections opened again every 0.1 s, at most


# A website that waited longer would give up on the agent. A channel that
# the flood starves never greets at all; a loaded machine can take several
# seconds, so this bound is far above what it needs.
GREETING_LIMIT = 10


async def greeting_time(node, token):
    """How long beta's browser channel takes from connect to `ready`; fails
    when it takes more than GREETING_LIMIT seconds."""
    began = time.monotonic()

    async def greet():
        with inside(node):
            ws = await websockets.connect(URL, origin=ORIGIN, open_timeout=GREETING_LIMIT, close_timeout=1,
                                          ping_interval=None)
        try:
            await ws.recv()
            await ws.send('{"type":"hello","protocol_version":4,"token":"%s"}' % token)
            ready = await ws.recv()
            assert '"type":"ready"' in ready, ready
        finally:
            await ws.close()
    try:
        await asyncio.wait_for(greet(), GREETING_LIMIT)
    except asyncio.TimeoutError:
        fail(f"beta's browser channel did not greet within {GREETING_LIMIT}s during the flood")
    return time.monotonic() - began


async def scenario(head, beta, flooder):
    site = await Website.open(head.node, head.home.token())

    async def listed():
        nodes = answer_of(await site.ask("list_nodes"), "nodes")["nodes"]
        return any(n["id"] == beta.id and n.get("pairing") == "paired" for n in nodes)
    await until("the head reaches beta", listed, 60)

    await launch(site, head, [beta])

    greetings = []
    with Flood(flooder, beta.node.ipv4, FLOOD_SECONDS, FLOOD_CONNECTIONS, reopen_per_round=REOPEN_PER_ROUND) as flood:
        end = time.monotonic() + FLOOD_SECONDS
        next_greeting = time.monotonic() + 5
        while time.monotonic() < end:
            with contextlib.suppress(asyncio.TimeoutError):
                await site.next_message(1)
            if time.monotonic() >= next_greeting:
                greetings.append(await greeting_time(beta.node, beta.home.token()))
                next_greeting += 5
    if flood.error:
        raise flood.error
    assert flood.dropped > 0, "the flood never had a connection dropped: beta did not meet it"
    print(f"flood: {flood.opened} connections opened, {flood.dropped} dropped; "
          f"beta greeted {len(greetings)} times, slowest {max(greetings):.3f}s", file=sys.stderr)

    await check_launch_lived(site, head, beta, FLOOD_SECONDS, SUPERVISION)
    await site.close()


def main():
    allow_open_files(FLOOD_CONNECTIONS + 1024)
    with tempfile.TemporaryDirectory(prefix="nimbrel-flood-") as root, netns.Network(3) as net:
        repo = git_registry(root)
        homes = [agent.Home() for _ in net.nodes[:2]]
        with contextlib.ExitStack() as stack:
            for home in homes:
                stack.enter_context(home)
            head, beta = [Machine(node, name, home) for node, name, home in zip(net.nodes, ["alpha", "beta"], homes)]
            for m, other in ((head, beta), (beta, head)):
                m.write_key()
                m.pin([other])
                rank_ready(m, repo)
            head.start(supervise_ms=SUPERVISION * 1000)
            beta.start(descriptors=DESCRIPTORS)
            run_watched((head, beta), scenario(head, beta, net.nodes[2]))


if __name__ == "__main__":
    main()
