"""Machines join and pair through floods of new connections, against a real
agent: two network namespaces joined by a veth pair, A's agent running, B
both the flood and the machines being added.

First B sends recorded TLS greetings to A's peer port from 5,000 routed
addresses in turn, 700 new connections a second in all: each address calls
once every 7 s, too seldom to count as one trying again, and there are more
of them than A remembers. Then, from another IPv6 address of the /64 that
A and B share, one noisy host calls 300 times a second. Through each, B
joins A's fleet twice with `agent install --join` and pairs twice with
`peer add` and a code A's website minted, from its own address; every one
gets through. A begins no more handshakes than its budget, and closes the
rest at their accept. The test prints what each took."""

import contextlib
import sys
import time

from harness import agent, netns
from harness.greetings import Greetings
from harness.joining import join, peer_add, routed_sources
from harness.peers import wait_for_line

PEER_PORT = 34334
# Handshakes a second A begins for callers it has not paired with, in all
# and from one.
BUDGET = 32
PER_SOURCE = 4
FLOOD_SECONDS = 60  # at most: each flood ends once its joins are done
NOISY = "fd13:213::99"


def through(what, flood, inviter, inviter_home, node, host, most_a_second):
    """Two joins and two `peer add`s from `node` to `host`, one after
    another, while `flood` runs; then A began at most `most_a_second`
    handshakes a second for the flood, and closed the rest at their accept."""
    done = []
    began = time.monotonic()
    with flood:
        for attempt in (join, peer_add, join, peer_add):
            done.append((attempt.__name__, attempt(inviter, inviter_home, node, host)))
    seconds = time.monotonic() - began
    g = flood.result
    print(f"{what}: " + ", ".join(f"{name} {'ok' if d.ok else 'FAILED'} in {d.seconds:.2f}s" for name, d in done) +
          f"; {g['opened']} connections in {seconds:.0f}s, A began a handshake on {g['answered']} and closed "
          f"{g['closed']} at once ({g['failed']} got neither in time)", file=sys.stderr)
    failed = [(name, d.output) for name, d in done if not d.ok]
    assert not failed, failed
    assert g["closed"] > 0 and g["answered"] <= most_a_second * (seconds + 1), g


def main():
    netns.require_root()
    with netns.Network(2) as net, contextlib.ExitStack() as stack:
        a, b = net.nodes
        home_a = stack.enter_context(agent.Home())
        running = home_a.spawn(["--no-discovery"], prefix=a.argv([])).read_banner()
        wait_for_line(running, f"peer channel on 0.0.0.0:{PEER_PORT}")

        sources = routed_sources(a, b, 5000)
        through("5,000 addresses at 700 a second", Greetings(b, a.ipv4, FLOOD_SECONDS, sources, rate=700),
                a, home_a, b, a.ipv4, BUDGET)

        # Deprecated: B's own calls, the joins among them, leave from its
        # main address, and only the noise from this one.
        b.run(["ip", "addr", "add", f"{NOISY}/64", "dev", b.iface, "nodad", "preferred_lft", "0"])
        through("a host of the same /64 at 300 a second", Greetings(b, a.ipv6, FLOOD_SECONDS, [NOISY], rate=300),
                a, home_a, b, f"[{a.ipv6}]", PER_SOURCE)

        status, seconds = running.interrupt()
        assert status == 0 and seconds < 5, (status, seconds)
    print("ok")


if __name__ == "__main__":
    main()
