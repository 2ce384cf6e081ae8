"""A fleet's polls at one machine, first while its docker answers, then
while it hangs. Three machines in network namespaces on a bridge: A and B
paired both ways, A granting B control, and C, whose key A pins at C's
address: C stands for the other machines of a fleet, opening hello-only
links to A as their polls do (a TLS connection with its pinned key, the two
hellos, up to 500 ms for the vitals frame, then it hangs up).

While docker answers, C polls as five machines polling every 5 s do, one
link a second, besides B's own poll: every poll is served vitals, and A's
fake docker is asked `docker info`, which only a vitals sample asks, at
most once per 5 s however many polls come.

Then every `docker info` on A hangs, as a stuck daemon's does, so that each
sample runs into its tool's 10 s time limit. C opens 16 hello-only links a
second, and B's website asks A for its recipes once a second, each request
relayed by B over a fresh link. Every link is greeted, every relayed request
is answered within that time limit, and A never holds many connections at
once: each ends when its caller hangs up, not when the sample does.

Run by hand with `--rates 2,16 --seconds 40` it measures each rate of
hello-only links in turn, printing the relays answered and their median
before it checks them; the test itself runs 16 a second for 10 s."""

import argparse
import asyncio
import json
import os
import statistics
import subprocess
import sys
import time
import types

from harness import netns

netns.require_root()

from harness import agent  # noqa: E402
from harness.cluster import Website, answer_of, reaches, until  # noqa: E402
from harness.peers import PYTHON, TLS_CLIENT, identity, pem, peer_tool, pin, wait_for_line  # noqa: E402

PEER_PORT = 34334
SAMPLE_LIFE = 5      # seconds a vitals reading serves every poll
PROBE_LIMIT = 10     # seconds a sample waits for `docker info`
POLL_WINDOW = 12     # seconds C polls while docker answers
FLEET_RATE = 1       # links a second: five machines polling every 5 s
# More connections than this held at once, above what A held before, is
# links kept past their caller: at 16 a second, a third of what the probe's
# time limit would keep.
HELD_MARGIN = 48

# Run inside C: hello-only links to argv[2] at argv[3] a second for argv[4]
# seconds, each waiting up to 500 ms for a vitals frame after the hello and
# hanging up; prints how many were opened, greeted and sent vitals, and how
# many failed, as one JSON object.
_POLLER = TLS_CLIENT + r"""
import asyncio, time
target, rate, seconds = sys.argv[2], float(sys.argv[3]), float(sys.argv[4])
HELLO = json.dumps({"type": "hello", "version": 1, "name": "poller", "can_launch": False, "accelerator": "",
                    "os": "Linux", "addresses": [], "version_max": 2, "vouched": None}).encode()
counts = {"opened": 0, "greeted": 0, "vitals": 0, "failed": 0}

async def frame(reader):
    size = struct.unpack(">I", await reader.readexactly(4))[0]
    return json.loads(await reader.readexactly(size))

async def poll():
    counts["opened"] += 1
    try:
        reader, writer = await asyncio.wait_for(
            asyncio.open_connection(target, 34334, ssl=ctx, server_hostname="peer.nimbrelctl.invalid"), 10)
    except Exception:
        counts["failed"] += 1
        return
    try:
        writer.write(struct.pack(">I", len(HELLO)) + HELLO)
        if (await asyncio.wait_for(frame(reader), 10)).get("type") != "hello":
            counts["failed"] += 1
            return
        counts["greeted"] += 1
        try:
            if (await asyncio.wait_for(frame(reader), 0.5)).get("type") == "vitals":
                counts["vitals"] += 1
        except asyncio.TimeoutError:
            pass
    except Exception:
        counts["failed"] += 1
    finally:
        writer.transport.abort()

async def main():
    asyncio.get_running_loop().set_exception_handler(lambda loop, context: None)
    tasks, start = [], time.monotonic()
    while time.monotonic() - start < seconds:
        tasks.append(asyncio.create_task(poll()))
        await asyncio.sleep(max(0.0, start + len(tasks) / rate - time.monotonic()))
    await asyncio.wait(tasks, timeout=30)
    print(json.dumps(counts))

asyncio.run(main())
"""


def start(home, node):
    running = home.spawn(["--no-discovery"], prefix=node.argv([])).read_banner(60)
    wait_for_line(running, f"peer channel on 0.0.0.0:{PEER_PORT}", timeout=30)
    return running


def open_descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def samples(home):
    return sum(1 for call in home.docker_calls() if call.startswith("docker info"))


class Poller:
    """C's hello-only links, in a process of C's own."""

    def __init__(self, node, cert, target, rate, seconds):
        self.proc = node.popen([PYTHON, "-c", _POLLER, cert, target, str(rate), str(seconds)],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.seconds = seconds

    async def counts(self):
        deadline = time.monotonic() + self.seconds + 60
        while self.proc.poll() is None and time.monotonic() < deadline:
            await asyncio.sleep(0.2)
        out, err = self.proc.communicate(timeout=10)
        assert self.proc.returncode == 0, f"the poller failed: {err}"
        return json.loads(out)


async def relays(site, target, seconds, watched_pid):
    """Asks `target` for its recipes through the website once a second for
    `seconds`, without waiting for one answer before the next question;
    gives each answer with its seconds, and the most descriptors the agent
    `watched_pid` held meanwhile."""
    asked, answers = {}, {}
    held = open_descriptors(watched_pid)

    async def ask():
        for n in range(1, seconds + 1):
            asked[n] = time.monotonic()
            await site.ws.send(json.dumps({"type": "list_recipes", "id": 1000 + n, "on": target}))
            await asyncio.sleep(max(0.0, asked[1] + n - time.monotonic()))

    asking = asyncio.create_task(ask())
    deadline = time.monotonic() + seconds + 2 * PROBE_LIMIT + 10
    while (not asking.done() or len(answers) < len(asked)) and time.monotonic() < deadline:
        held = max(held, open_descriptors(watched_pid))
        try:
            message = await site.next_message(0.2)
        except asyncio.TimeoutError:
            continue
        n = message.get("id", 0) - 1000 if isinstance(message.get("id"), int) else 0
        if n in asked and n not in answers and message.get("type") != "fleet_event":
            answers[n] = (message, time.monotonic() - asked[n])
    asking.cancel()
    return [answers.get(n, (None, None)) for n in sorted(asked)], held


async def fleet_polls_while_docker_answers(a, c):
    before = samples(a.home)
    poller = Poller(c.node, c.cert, a.node.ipv4, FLEET_RATE, POLL_WINDOW)
    got = await poller.counts()
    taken = samples(a.home) - before
    print(f"docker answering: {got['opened']} polls from C in {POLL_WINDOW} s (and B's), {taken} vitals samples",
          flush=True)
    assert got["failed"] == 0 and got["greeted"] == got["opened"], got
    assert got["vitals"] == got["greeted"], f"a poll was served no vitals within 500 ms: {got}"
    # A window of W seconds holds at most one sample per life begun in it,
    # and one begun just before may end within it.
    assert taken <= POLL_WINDOW // SAMPLE_LIFE + 2, \
        f"{taken} vitals samples in {POLL_WINDOW} s of polls, more than one per {SAMPLE_LIFE} s"


async def relays_while_docker_hangs(site, a, c, rate, seconds):
    """Gives the relays' answers as (answered, asked, median seconds), and
    C's counts, after asserting what must hold."""
    a.home._fixture("info.delay", "300")
    baseline = open_descriptors(a.agent.proc.pid)
    poller = Poller(c.node, c.cert, a.node.ipv4, rate, seconds)
    answers, held = await relays(site, a.id, seconds, a.agent.proc.pid)
    got = await poller.counts()
    answered = [s for m, s in answers if m is not None and m.get("type") == "recipes"]
    median = statistics.median(answered) if answered else float("nan")
    print(f"docker hanging, {rate} hello-only links a second: relays answered {len(answered)} of {len(answers)}, "
          f"median {median * 1000:.0f} ms, slowest {max(answered, default=float('nan')) * 1000:.0f} ms; "
          f"links {got}; descriptors {baseline} before, at most {held}", flush=True)
    return answers, got, baseline, held


def check_hung(answers, got, baseline, held):
    unanswered = [m for m, _ in answers if m is None or m.get("type") != "recipes"]
    assert not unanswered, f"relayed requests not answered while docker hung: {unanswered}"
    slow = [s for _, s in answers if s > PROBE_LIMIT]
    assert not slow, f"relayed requests that waited for a vitals sample: {slow}"
    assert got["failed"] == 0 and got["greeted"] == got["opened"], f"links not greeted while docker hung: {got}"
    assert held <= baseline + HELD_MARGIN, f"A held {held} descriptors, {baseline} before the links came"


async def scenario(a, b, c, rates, seconds):
    site = await Website.open(b.node, b.home.token())
    try:
        await until("B's poll reaches A", lambda: reaches(site, [a]), 60)
        answer_of(await site.ask("list_recipes", on=a.id, timeout=60), "recipes")
        await fleet_polls_while_docker_answers(a, c)
        measured = [await relays_while_docker_hangs(site, a, c, rate, seconds) for rate in rates]
        for each in measured:
            check_hung(*each)
    finally:
        await site.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rates", default="16", help="hello-only links a second while docker hangs, comma-separated")
    parser.add_argument("--seconds", type=int, default=10, help="seconds each rate runs")
    args = parser.parse_args()
    rates = [int(r) for r in args.rates.split(",")]
    tool = peer_tool()
    with netns.Network(3) as net, agent.Home() as home_a, agent.Home() as home_b, agent.Home() as home_c:
        a, b, c = (types.SimpleNamespace(node=node, home=home) for node, home in zip(net.nodes, (home_a, home_b, home_c)))
        for m in (a, b, c):
            m.id, m.key = identity(tool, m.home.state)
        pin(tool, a.home.state, b.id, b.key, b.node.ipv4, controller=True)
        pin(tool, b.home.state, a.id, a.key, a.node.ipv4)
        pin(tool, a.home.state, c.id, c.key, c.node.ipv4)
        c.cert = os.path.join(c.home.root, "c.pem")
        pem(tool, c.home.state, c.cert)
        a.agent, b.agent = start(a.home, a.node), start(b.home, b.node)
        try:
            asyncio.run(scenario(a, b, c, rates, args.seconds))
        except BaseException:
            for m in (a, b):
                print(f"--- the agent of {m.node.name} said:\n{m.agent.rest_of_stderr(2)}", file=sys.stderr)
            raise
        finally:
            a.home._fixture("release", "")  # every hung `docker info` answers, so the agents end at once
    return 0


if __name__ == "__main__":
    sys.exit(main())
