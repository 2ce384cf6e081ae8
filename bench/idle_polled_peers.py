#!/usr/bin/python3
"""What an idle agent costs once it has vitals sources and paired machines.

The same figures as agent_idle_bench (largest VmRSS sampled every 500 ms,
own CPU time from /proc/<pid>/stat utime+stime as a share of one core,
children's cutime+cstime counted apart) for `agent run --no-discovery` with
the fake docker and nvidia-smi first on PATH, in three cases:

  vitals sources        no peers
  two polled peers      paired both ways with two other agents in namespaces
                        of their own on a bridge: it polls each of them every
                        5 s and they poll it, so it answers with its vitals
  five polled peers     the same with five

The goal is the five-peer case within 16 MB and 0.2 % of a core with its
children's CPU counted in; each line prints its figures beside those.

Nothing talks to the agent otherwise. Namespaces are this script's own and
go when it ends.

Needs root (network namespaces). Run from anywhere:

    sudo /usr/bin/python3 bench/idle_polled_peers.py [--window 60]

NIMBREL_IDLE_WINDOW_S sets the window as for agent_idle_bench. NIMBRELCTL
and NIMBREL_BUILD_DIR choose the binaries as in discovery_fleet.py.
"""

import argparse
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from discovery_fleet import GpuHome, PEER_TOOL, drain  # noqa: E402  (builds, and sets the harness up)

from harness import netns  # noqa: E402
from harness.peers import identity, pin, session, wait_for_line  # noqa: E402

POLL = 5  # seconds between two polls of a paired machine


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # After the name: state is field 3, so utime (14) is index 11.
    utime, stime, cutime, cstime = (int(x) for x in fields[11:15])
    return utime + stime, cutime + cstime


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def sample(pid, window):
    time.sleep(2)  # start-up work is done once the listeners answer; let it settle
    own0, children0 = cpu_ticks(pid)
    start = time.monotonic()
    rss = rss_kib(pid)
    while time.monotonic() - start < window:
        time.sleep(0.5)
        rss = max(rss, rss_kib(pid))
    own1, children1 = cpu_ticks(pid)
    seconds = time.monotonic() - start
    tick = os.sysconf("SC_CLK_TCK")
    return {"rss_mb": rss / 1024, "cpu_pct": 100 * (own1 - own0) / tick / seconds,
            "children_cpu_pct": 100 * (children1 - children0) / tick / seconds}


def start_agent(home, node):
    a = home.spawn(["--no-discovery"], prefix=node.argv([])).read_banner(60)
    wait_for_line(a, "peer channel on 0.0.0.0:34334", timeout=30)
    drain(a.proc)
    # `ip netns exec` runs the agent in its own place.
    with open(f"/proc/{a.proc.pid}/comm") as f:
        assert f.read().strip() == "nimbrelctl", "the sampled process is not the agent"
    return a


def polled(node_a, token, peer_ids, timeout):
    """Waits until A lists every peer as paired with vitals, which only its poll brings."""
    deadline = time.monotonic() + timeout
    rows = []
    while time.monotonic() < deadline:
        rows = session(node_a, token, [{"type": "list_nodes", "id": 1}])[0].get("nodes", [])
        ready = {r["id"] for r in rows if r.get("pairing") == "paired" and r.get("vitals") is not None}
        if set(peer_ids) <= ready:
            return
        time.sleep(1)
    raise AssertionError(f"A's poll did not reach both peers within {timeout}s: {rows}")


def vitals_only(window):
    with netns.Network(1) as net, GpuHome() as home:
        identity(PEER_TOOL, home.state)
        a = start_agent(home, net.nodes[0])
        return sample(a.proc.pid, window)


def polled_peers(count, window):
    with netns.Network(count + 1) as net:
        homes = [GpuHome() for _ in range(count + 1)]
        try:
            for home in homes:
                home.__enter__()
            node_a, home_a = net.nodes[0], homes[0]
            a_id, a_key = identity(PEER_TOOL, home_a.state)
            peers = []
            for home, node in zip(homes[1:], net.nodes[1:]):
                p_id, p_key = identity(PEER_TOOL, home.state)
                pin(PEER_TOOL, home_a.state, p_id, p_key, node.ipv4)
                pin(PEER_TOOL, home.state, a_id, a_key, node_a.ipv4)
                peers.append(p_id)
            for home, node in zip(homes[1:], net.nodes[1:]):
                start_agent(home, node)
            a = start_agent(home_a, node_a)
            polled(node_a, home_a.token(), peers, 6 * POLL + 10)
            return sample(a.proc.pid, window)
        finally:
            for home in reversed(homes):
                home.__exit__(None, None, None)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--window", type=int, default=int(os.environ.get("NIMBREL_IDLE_WINDOW_S", "60")),
                        help="seconds sampled per case")
    args = parser.parse_args()
    netns.require_root()
    cases = (("vitals sources", vitals_only),
             ("two polled peers", lambda window: polled_peers(2, window)),
             ("five polled peers", lambda window: polled_peers(5, window)))
    for name, case in cases:
        got = case(args.window)
        total = got["cpu_pct"] + got["children_cpu_pct"]
        print(f"{name:18} rss {got['rss_mb']:.2f} MB (goal <= 16 MB, ratio {got['rss_mb'] / 16:.2f}), "
              f"cpu {got['cpu_pct']:.3f} % + children {got['children_cpu_pct']:.3f} % = {total:.3f} % of a core "
              f"(goal <= 0.2 %, ratio {total / 0.2:.2f})  [{args.window} s]", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
