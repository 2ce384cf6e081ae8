#!/usr/bin/python3
"""How many of a website's requests relayed to paired machines at once are
answered, against the same number of local requests in the same instant.

Agents (`agent run --no-discovery`, the fake docker and nvidia-smi first on
PATH) in network namespaces of their own on one bridge: A, and paired with
it both ways five machines that grant A control. A's website opens one
session per request, greets them all, then sends every request at the same
instant (tests/e2e/harness/burst.py); each asks for the recipe list, either
of another machine (relayed: a link of its own to that machine) or of A
itself (local). Two cases, each over --rounds rounds:

  burst of 16 to one machine   16 relayed to one paired machine, beside 16
                               local requests in the same burst
  50 over five machines        10 relayed to each of the five, beside 50
                               local requests in the same burst

The floor is the local requests of the same bursts: every one of them is
answered whatever the peer port does, so each line prints the relayed
figure beside it and their ratio (1.00: every relay answered), with the
median time to an answer of each kind. A request counts as answered when
its answer is the recipe list within 60 s.

Needs root (network namespaces); `make bench` runs it after the others and
it skips, saying why, when it is not root. Run from anywhere:

    sudo /usr/bin/python3 bench/relay_burst.py [--rounds 5]

NIMBRELCTL and NIMBREL_BUILD_DIR choose the binaries as in
discovery_fleet.py; without them the agent and peer_tool are built in the
benchmark build.
"""

import argparse
import contextlib
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from discovery_fleet import GpuHome  # noqa: E402  (builds, and sets the harness up)
from idle_polled_peers import polled, start_paired  # noqa: E402

from harness import netns  # noqa: E402
from harness.burst import burst  # noqa: E402

MACHINES = 5
PAUSE = 2  # seconds between two bursts


def one_burst(node_a, token, targets):
    """One burst: a relayed request to each of `targets` (ids, repeats allowed) and as many local ones."""
    requests = [{"type": "list_recipes", "on": t} for t in targets] + [{"type": "list_recipes"}] * len(targets)
    answers = burst(node_a, token, requests)
    relayed, local = answers[:len(targets)], answers[len(targets):]
    relayed_ok = [a for a in relayed if a["type"] == "recipes"]
    local_ok = [a for a in local if a["type"] == "recipes"]
    failures = [a.get("error", a) for a in relayed if a["type"] != "recipes"]
    return (len(relayed_ok), [a["seconds"] for a in relayed_ok], len(local_ok), [a["seconds"] for a in local_ok],
            failures)


def run_case(name, node_a, token, targets, rounds):
    relayed, local, relay_s, local_s, failures = [], [], [], [], []
    for _ in range(rounds):
        got_relayed, seconds_relayed, got_local, seconds_local, failed = one_burst(node_a, token, targets)
        relayed.append(got_relayed)
        local.append(got_local)
        relay_s += seconds_relayed
        local_s += seconds_local
        failures += failed
        time.sleep(PAUSE)
    n = len(targets)
    ratio = sum(relayed) / sum(local) if sum(local) else float("nan")
    median = (lambda xs: f"{statistics.median(xs):.3f} s" if xs else "-")
    print(f"{name:30} relays answered per burst: median {statistics.median(relayed):.0f} of {n} "
          f"(lowest {min(relayed)}); floor, local requests in the same bursts: median "
          f"{statistics.median(local):.0f} of {n} (lowest {min(local)}); ratio {ratio:.2f}; "
          f"median answer {median(relay_s)} relayed, {median(local_s)} local  [{rounds} rounds]", flush=True)
    for failure in failures[:3]:
        print(f"{'':30} a relay that failed: {failure}", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5, help="bursts per case")
    args = parser.parse_args()
    netns.require_root()
    with netns.Network(MACHINES + 1) as net, contextlib.ExitStack() as homes_left:
        homes = [homes_left.enter_context(GpuHome()) for _ in range(MACHINES + 1)]
        node_a, home_a = net.nodes[0], homes[0]
        _, peers = start_paired(net, homes, controller=True)
        token = home_a.token()
        polled(node_a, token, peers, 60)
        run_case("burst of 16 to one machine", node_a, token, [peers[0]] * 16, args.rounds)
        run_case("50 over five machines", node_a, token, [p for p in peers for _ in range(10)], args.rounds)
    return 0


if __name__ == "__main__":
    sys.exit(main())
