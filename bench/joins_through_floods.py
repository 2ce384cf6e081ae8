#!/usr/bin/python3
"""How many joins and `peer add`s get through floods of new connections to
an agent's peer port, and what each took: the floods they were found
failing under.

Two network namespaces on one veth link: A's agent runs (started afresh
for each flood), and B sends recorded TLS greetings to A's peer port while,
from its own address, it joins A's fleet with `agent install --join` (the
service manager faked) and pairs with `peer add` answered yes, each with a
fresh code minted on A's website, in turn, each to its end:

  1,200 rotating addresses   routed to A through B, 110 new connections a
                             second in all: each address calls every 11 s
  5,000 addresses            routed the same, 700 a second: each calls
                             every 7 s, and there are more than A remembers
  a host of the same /64     one other IPv6 address of the /64 A and B
                             share, 300 a second; the joins go to A's IPv6
                             address

Each flood runs for a warm-up first (one round of its addresses), then
through all the tries. `peer add` pairs with the running agent by its join
code, which the pairing listener of `agent pair` answers the same way
(the same admission and budget); that listener takes no IPv6.

Needs root (network namespaces). Run from anywhere:

    sudo /usr/bin/python3 bench/joins_through_floods.py [--tries 5] [--warm-up 12]

NIMBRELCTL names the binary to measure (for example one built from an
earlier commit, for the figures before a change); without it, it is built
in the benchmark build (build-bench, configured as `make bench` does).
"""

import argparse
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from discovery_fleet import PROGRAM  # noqa: E402  (builds, and sets the harness up)

from harness import agent, netns  # noqa: E402
from harness.greetings import Greetings  # noqa: E402
from harness.joining import join, peer_add, routed_sources  # noqa: E402
from harness.peers import wait_for_line  # noqa: E402

PEER_PORT = 34334
NOISY = "fd13:213::99"


def measure(name, a, b, host, greetings, tries, warm_up):
    """`tries` joins and `peer add`s in turn through `greetings`, on a fresh
    agent in `a`; prints one line."""
    with agent.Home() as home:
        running = home.spawn(["--no-discovery"], prefix=a.argv([])).read_banner()
        wait_for_line(running, f"peer channel on 0.0.0.0:{PEER_PORT}")
        done = {join: [], peer_add: []}
        began = time.monotonic()
        with greetings:
            time.sleep(warm_up)  # the flood settles into its rounds; nothing is timed by this
            for _ in range(tries):
                for attempt in (join, peer_add):
                    done[attempt].append(attempt(a, home, b, host))
        seconds = time.monotonic() - began
        running.interrupt()
    g = greetings.result

    def line(what, results):
        ok = [r for r in results if r.ok]
        times = " ".join(f"{r.seconds:.2f}" + ("" if r.ok else "!") for r in results)
        return f"{what} {len(ok)} of {len(results)} (s, ! failed: {times})"

    print(f"{name}: {line('joins', done[join])}; {line('peer adds', done[peer_add])}; flood {g['opened']} "
          f"connections in {seconds:.0f}s, {g['answered']} handshakes begun, {g['closed']} closed at once, "
          f"{g['failed']} neither", flush=True)
    for results in done.values():
        for r in results:
            if not r.ok:
                print("    " + r.output.strip().replace("\n", "\n    "), flush=True)
                return


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tries", type=int, default=5)
    parser.add_argument("--warm-up", type=float, default=12)
    args = parser.parse_args()
    netns.require_root()
    print(f"{PROGRAM}", flush=True)
    with netns.Network(2) as net:
        a, b = net.nodes
        rotating = routed_sources(a, b, 1200, "10.216")
        many = routed_sources(a, b, 5000, "10.217")
        b.run(["ip", "addr", "add", f"{NOISY}/64", "dev", b.iface, "nodad", "preferred_lft", "0"])
        longest = args.warm_up + args.tries * 2 * 100
        measure("1,200 rotating addresses at 110/s", a, b, a.ipv4,
                Greetings(b, a.ipv4, longest, rotating, rate=110), args.tries, args.warm_up)
        measure("5,000 addresses at 700/s", a, b, a.ipv4,
                Greetings(b, a.ipv4, longest, many, rate=700), args.tries, args.warm_up)
        measure("an IPv6 host of the same /64 at 300/s", a, b, f"[{a.ipv6}]",
                Greetings(b, a.ipv6, longest, [NOISY], rate=300), args.tries, args.warm_up)


if __name__ == "__main__":
    main()
