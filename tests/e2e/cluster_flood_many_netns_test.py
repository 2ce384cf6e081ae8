"""A flood from many addresses against a machine in a running launch, the
way it was found. Four machines on one bridge: alpha heads a two-machine
launch; beta runs rank 1 with its agent held to 1,024 open files and to
one processor, as on a machine with a single core; a third machine that
pairs with nobody takes 12 addresses on beta's segment and keeps 400 silent
TCP connections open to beta's peer port, opening each one again the
moment beta closes it, and at the same time, from 254 more addresses on
beta's segment, sends a recorded TLS greeting on some 600 new connections a
second; a fourth machine joins beta's fleet in the middle of it.

The product's timings are a supervision pass every 20 s, a patience of 60 s
with a liveness question that fails, and a line a minute about what the
peer listener turned away, against a flood of 120 s. Here all four are
shortened in one ratio (SCALE), so the flood still spans six passes and
twice the patience, as it did when a launch ended in it.

Through the flood, on each round of a few seconds: alpha's website has a
`status` and a `list_recipes` relayed to beta, and both are answered;
alpha's row for beta keeps its vitals and beta's ability to launch. The
fourth machine's `agent install --join` gets through. Neither machine
removes a container, and the head raises no alert; after the flood the head
stops both ranks. Beta begins no more handshakes for the greetings than
its budget for machines that are not paired, and closes the rest at once.
Beta says, once per report period, how many connections it closed and from
how many addresses, and those lines count all of them, the refused too.

The test prints the relays answered and beta's processor time over the
flood. For a longer run by hand, NIMBREL_FLOOD_SUPERVISION sets the
supervision pass in seconds (20 is the product's, the flood then lasting
120 s), NIMBREL_GREETING_RATE the greetings a second, and
NIMBREL_FLOOD_KEEPERS the silent connections (0 for none)."""

import asyncio
import contextlib
import os
import re
import statistics
import sys
import tempfile
import time

from harness import netns

netns.require_root()

from harness import agent  # noqa: E402
from harness.cluster import (  # noqa: E402
    Machine, Website, allow_open_files, answer_of, check_launch_lived, git_registry, launch, rank_ready, run_watched,
    until)
from harness.flood import Flood  # noqa: E402
from harness.greetings import Greetings  # noqa: E402

DESCRIPTORS = 1024
ATTACKER_ADDRESSES = [f"10.213.0.{100 + i}" for i in range(1, 13)]
KEEPERS = int(os.environ.get("NIMBREL_FLOOD_KEEPERS", "400"))
# A /24 of its own beside the bridge's, which beta reaches on its link.
GREETING_NET = "10.214.0.0/24"
GREETING_ADDRESSES = [f"10.214.0.{i}" for i in range(1, 255)]
GREETING_RATE = int(os.environ.get("NIMBREL_GREETING_RATE", "600"))
# The handshakes a second beta begins for callers that are not paired.
GREETING_BUDGET = 32
# The product's supervision pass is 20 s; at 6 s the flood lasts 36 s, which
# the thread sanitizer's slower agents still live through with room to spare.
SUPERVISION = int(os.environ.get("NIMBREL_FLOOD_SUPERVISION", "6"))
SCALE = SUPERVISION / 20
FLOOD_SECONDS = round(120 * SCALE)
REPORT_SECONDS = round(60 * SCALE)
ROUND_SECONDS = 2       # between two rounds of requests during the flood
RELAY_TIMEOUT = 15      # a relayed request not answered by then failed
SERVICE_FAKES = os.path.join(agent.FAKES, "service")
TURNED_AWAY = re.compile(r"^peer listener: closed (\d+) connections? from (\d+) address(?:es)? in the last "
                         rf"{REPORT_SECONDS}s before they completed a handshake: .*; (\d+) unproven held now\.")


def install_join(node, home, value):
    """`agent install --join VALUE` inside `node`, the service manager faked."""
    env = dict(home.env(), PATH=f"{SERVICE_FAKES}:{home.bin}:/usr/bin:/bin",
               NIMBREL_FAKE_LOG=os.path.join(home.root, "service.log"))
    began = time.monotonic()
    done = home.run(["agent", "install", "--join", value], timeout=90, env=env, prefix=node.argv([]))
    return done, time.monotonic() - began


def row_of(nodes, node_id):
    [row] = [n for n in nodes if n["id"] == node_id]
    return row


async def scenario(head, beta, attacker, joiner, joiner_home):
    site = await Website.open(head.node, head.home.token())
    beta_site = await Website.open(beta.node, beta.home.token())

    async def beta_listed():
        row = row_of(answer_of(await site.ask("list_nodes"), "nodes")["nodes"], beta.id)
        return row["pairing"] == "paired" and row["vitals"] is not None
    await until("the head lists beta with its vitals", beta_listed, 60)

    await launch(site, head, [beta])

    relays = []   # (kind, seconds, reply)
    rows = []     # alpha's row for beta, once a round
    joined = None
    with Flood(attacker, beta.node.ipv4, FLOOD_SECONDS, KEEPERS, sources=ATTACKER_ADDRESSES, round_s=0) as flood, \
            Greetings(attacker, beta.node.ipv4, FLOOD_SECONDS, GREETING_ADDRESSES, rate=GREETING_RATE) as greetings:
        began = time.monotonic()
        cpu_began = beta.cpu_seconds()
        while time.monotonic() - began < FLOOD_SECONDS:
            tick = time.monotonic()
            for kind in ("status", "list_recipes"):
                asked = time.monotonic()
                reply = await site.ask(kind, timeout=RELAY_TIMEOUT, on=beta.id)
                relays.append((kind, time.monotonic() - asked, reply))
            rows.append(row_of(answer_of(await site.ask("list_nodes"), "nodes")["nodes"], beta.id))
            if joined is None and tick - began > FLOOD_SECONDS / 3:
                code = answer_of(await beta_site.ask("mint_join_code", allow_control=False), "join_invitation")["code"]
                joined = asyncio.create_task(
                    asyncio.to_thread(install_join, joiner, joiner_home, f"{code}@{beta.node.ipv4}"))
            with contextlib.suppress(asyncio.TimeoutError):
                await site.next_message(max(0.0, tick + ROUND_SECONDS - time.monotonic()))
        join, join_seconds = await joined
        cpu = (beta.cpu_seconds() - cpu_began) / (time.monotonic() - began)
    if flood.error:
        raise flood.error

    answered = [r for r in relays if r[2]["type"] == {"status": "status", "list_recipes": "recipes"}[r[0]]]
    with_vitals = [r for r in rows if r["vitals"] is not None and r["launchability"]["can_launch"]]
    times = sorted(r[1] for r in relays)
    print(f"flood: {flood.opened} connections opened from {len(ATTACKER_ADDRESSES)} addresses, {flood.dropped} "
          f"closed by beta, {KEEPERS} held open by the attacker throughout; {FLOOD_SECONDS}s", file=sys.stderr)
    g = greetings.result
    print(f"greetings: {g['opened']} connections ({g['opened'] / FLOOD_SECONDS:.0f} a second) from "
          f"{len(GREETING_ADDRESSES)} addresses; beta began a handshake on {g['answered']} and closed "
          f"{g['closed']} without one ({g['failed']} got neither in time)", file=sys.stderr)
    print(f"relays to beta through alpha: {len(answered)} of {len(relays)} answered, median "
          f"{statistics.median(times) * 1000:.0f} ms, slowest {times[-1] * 1000:.0f} ms; alpha's row for beta had "
          f"its vitals {len(with_vitals)} times of {len(rows)}; the join took {join_seconds:.2f}s; beta's agent "
          f"used {cpu:.2f} of its one processor", file=sys.stderr)

    assert flood.dropped > 0 or not KEEPERS, "beta never closed a flood connection: it did not meet the flood"
    assert g["closed"] > 0 and g["answered"] > 0, g
    assert g["answered"] <= GREETING_BUDGET * (FLOOD_SECONDS + 2), g
    assert len(answered) == len(relays), [r for r in relays if r not in answered]
    assert len(with_vitals) == len(rows), [r for r in rows if r not in with_vitals]
    assert join.returncode == 0 and "joined " in join.stdout, (join.stdout, join.stderr)
    asked = await check_launch_lived(site, head, beta, FLOOD_SECONDS, SUPERVISION)
    print(f"the head's supervision asked beta {asked} times; both ranks ran to the end and stopped when asked",
          file=sys.stderr)
    await site.close()
    await beta_site.close()


def turned_away_lines(log):
    lines = [TURNED_AWAY.match(line) for line in log.splitlines() if line.startswith("peer listener: closed")]
    assert all(lines), log
    return [tuple(int(g) for g in m.groups()) for m in lines]


def main():
    allow_open_files(KEEPERS + 1024)
    with tempfile.TemporaryDirectory(prefix="nimbrel-flood-") as root, netns.Network(4) as net:
        attacker, joiner = net.nodes[2], net.nodes[3]
        for address in ATTACKER_ADDRESSES:
            attacker.run(["ip", "addr", "add", f"{address}/{attacker.prefix4}", "dev", attacker.iface])
        attacker.run(["ip", "-batch", "-"], input="".join(
            f"addr add {address}/32 dev {attacker.iface}\n" for address in GREETING_ADDRESSES))
        net.nodes[1].run(["ip", "route", "add", GREETING_NET, "dev", net.nodes[1].iface])
        repo = git_registry(root)
        homes = [agent.Home() for _ in range(3)]
        with contextlib.ExitStack() as stack:
            for home in homes:
                stack.enter_context(home)
            head, beta = [Machine(node, name, home) for node, name, home in zip(net.nodes, ["alpha", "beta"], homes)]
            head.write_key()
            head.pin([beta])
            beta.write_key()
            beta.pin([head], controllers=[head])
            for m in (head, beta):
                rank_ready(m, repo)
            head.start(supervise_ms=SUPERVISION * 1000)
            beta.start(descriptors=DESCRIPTORS, turned_away_report_ms=REPORT_SECONDS * 1000,
                       cpu=max(os.sched_getaffinity(0)))
            run_watched((head, beta), scenario(head, beta, attacker, joiner, homes[2]))
            said = beta.agent.rest_of_stderr(5)
            reports = turned_away_lines(said)
            print("beta's lines: " + "; ".join(f"closed {c} from {a} addresses, {h} held" for c, a, h in reports),
                  file=sys.stderr)
            assert reports, f"beta said nothing about the connections it closed:\n{said}"
            flooding = (ATTACKER_ADDRESSES if KEEPERS else []) + GREETING_ADDRESSES
            assert max(a for _, a, _ in reports) == len(flooding), reports
            assert " over the budget of new handshakes " in said, said
            # The open places and the paired machines' own.
            assert all(h <= 128 + 16 for _, _, h in reports), reports


if __name__ == "__main__":
    main()
