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
children's CPU counted in; each line prints its figures beside those, and
each case with peers also beside the floor of the work it cannot leave out,
measured in the same run:

  connections   every poll period the agent dials each peer once and each
                peer dials it once, each a fresh TLS connection; priced at
                bare OpenSSL's CPU per accepted and per dialled connection,
                back to back on loopback (peer_tls_bench, built beside the
                agent), so without the namespaces' bridge or waking from idle
  vitals        each accepted poll carries this machine's vitals from a
                sample at most a poll period (5 s) old, and one sample runs
                the two tools (nvidia-smi, docker info); every poll of a
                period can share one, however many peers poll, so one sample
                per period, priced at what the two fakes cost when run here
                directly

The agent's own CPU is set against the first, its children's against the
second.

Nothing talks to the agent otherwise. Namespaces are this script's own and
go when it ends.

Needs root (network namespaces); `make bench` runs it after the others
and it skips, saying why, when it is not root. Run from anywhere:

    sudo /usr/bin/python3 bench/idle_polled_peers.py [--window 60]

With --rss-curve MINUTES it runs only the five-peer case, for that long,
printing the agent's RSS every --every seconds (60 unless set) and how much
it grew a minute over the last ten minutes: whether it levels off.

NIMBREL_IDLE_WINDOW_S sets the window as for agent_idle_bench. NIMBRELCTL
and NIMBREL_BUILD_DIR choose the binaries as in discovery_fleet.py; without
them the agent, peer_tool and peer_tls_bench are built in the benchmark
build.
"""

import argparse
import json
import os
import resource
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from discovery_fleet import GpuHome, PEER_TOOL, PROGRAM, benchmark_build, drain  # noqa: E402  (builds, and sets the harness up)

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


def sample(pid, window, count_samples=lambda: 0):
    time.sleep(2)  # start-up work is done once the listeners answer; let it settle
    samples0 = count_samples()
    own0, children0 = cpu_ticks(pid)
    start = time.monotonic()
    rss = rss_kib(pid)
    while time.monotonic() - start < window:
        time.sleep(0.5)
        rss = max(rss, rss_kib(pid))
    own1, children1 = cpu_ticks(pid)
    samples = count_samples() - samples0
    seconds = time.monotonic() - start
    tick = os.sysconf("SC_CLK_TCK")
    return {"rss_mb": rss / 1024, "cpu_pct": 100 * (own1 - own0) / tick / seconds,
            "children_cpu_pct": 100 * (children1 - children0) / tick / seconds, "samples": (samples, seconds / POLL)}


def tls_floor():
    """Bare OpenSSL's CPU per connection in ms: (accepting, dialling)."""
    if "NIMBRELCTL" in os.environ:
        build = os.environ.get("NIMBREL_BUILD_DIR", os.path.dirname(PROGRAM))
    else:  # built here, as the agent was
        build = benchmark_build("peer_tls_bench")
    tool = os.path.join(build, "bench", "peer_tls_bench")
    out = subprocess.run([tool, "--benchmark_format=json", "--benchmark_filter=^PeerHelloAgainstTheFloor/"],
                         check=True, capture_output=True, text=True, timeout=600)
    run = json.loads(out.stdout)["benchmarks"][0]
    return run["floor_cpu_ms_per_conn"], run["floor_dialler_cpu_ms_per_conn"]


def sample_cost_ms(home, rounds=40):
    """What one vitals sample's two tools cost, run directly with the agent's environment."""
    env = home.env()
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    for _ in range(rounds):
        for argv in (["nvidia-smi", "--query-gpu=name"], ["docker", "info", "--format", "{{.ServerVersion}}"]):
            subprocess.run(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False,
                           timeout=30, executable=os.path.join(home.bin, argv[0]))
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    spent = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return 1e3 * spent / rounds


def samples_taken(home):
    return sum(1 for call in home.docker_calls() if call.startswith("docker info"))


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


def rss_curve(pid, minutes, every):
    """Prints the agent's VmRSS (and its anonymous part) every `every` seconds for `minutes` minutes; returns the
    samples as (seconds, VmRSS KiB)."""
    start = time.monotonic()
    own0, _ = cpu_ticks(pid)
    points = []
    while True:
        elapsed = time.monotonic() - start
        with open(f"/proc/{pid}/status") as f:
            fields = dict(line.split(":", 1) for line in f if ":" in line)
        rss, anon = (int(fields[k].split()[0]) for k in ("VmRSS", "RssAnon"))
        own, _ = cpu_ticks(pid)
        points.append((elapsed, rss))
        print(f"  {elapsed / 60:6.1f} min  rss {rss / 1024:6.2f} MiB  anon {anon / 1024:6.2f} MiB  "
              f"cpu {(own - own0) / os.sysconf('SC_CLK_TCK'):7.2f} s", flush=True)
        if elapsed >= minutes * 60:
            return points
        time.sleep(max(0.0, (len(points) * every) - (time.monotonic() - start)))


def start_paired(net, homes, controller=False):
    """Pairs the first machine of `net` both ways with each of the others (each granting it control when
    `controller`), starts their agents and then its own; gives its agent and the others' node ids."""
    node_a, home_a = net.nodes[0], homes[0]
    a_id, a_key = identity(PEER_TOOL, home_a.state)
    peers = []
    for home, node in zip(homes[1:], net.nodes[1:]):
        p_id, p_key = identity(PEER_TOOL, home.state)
        pin(PEER_TOOL, home_a.state, p_id, p_key, node.ipv4)
        pin(PEER_TOOL, home.state, a_id, a_key, node_a.ipv4, controller=controller)
        peers.append(p_id)
    for home, node in zip(homes[1:], net.nodes[1:]):
        start_agent(home, node)
    return start_agent(home_a, node_a), peers


def polled_peers(count, window, floors, measure=None):
    with netns.Network(count + 1) as net:
        homes = [GpuHome() for _ in range(count + 1)]
        try:
            for home in homes:
                home.__enter__()
            node_a, home_a = net.nodes[0], homes[0]
            a, peers = start_paired(net, homes)
            polled(node_a, home_a.token(), peers, 6 * POLL + 10)
            if measure:
                return measure(a.proc.pid)
            got = sample(a.proc.pid, window, lambda: samples_taken(home_a))
            # What the window could not do without, as a share of one core.
            accept_ms, dial_ms = floors["tls"]
            got["own_floor_pct"] = 100 * count / POLL * (accept_ms + dial_ms) / 1e3
            got["children_floor_pct"] = 100 * floors["sample_ms"] / POLL / 1e3
            return got
        finally:
            for home in reversed(homes):
                home.__exit__(None, None, None)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--window", type=int, default=int(os.environ.get("NIMBREL_IDLE_WINDOW_S", "60")),
                        help="seconds sampled per case")
    parser.add_argument("--rss-curve", type=float, metavar="MINUTES",
                        help="only the five-peer case, printing the agent's RSS over this many minutes")
    parser.add_argument("--every", type=float, default=60, help="seconds between two points of --rss-curve")
    args = parser.parse_args()
    netns.require_root()
    if args.rss_curve:
        print(f"five polled peers, agent RSS every {args.every:.0f} s for {args.rss_curve:.0f} min:", flush=True)
        points = polled_peers(5, 0, {}, lambda pid: rss_curve(pid, args.rss_curve, args.every))
        last = [p for p in points if p[0] >= points[-1][0] - 600]
        if len(last) > 1:
            slope = (last[-1][1] - last[0][1]) / ((last[-1][0] - last[0][0]) / 60)
            print(f"last {(last[-1][0] - last[0][0]) / 60:.0f} min: {slope:+.1f} KiB a minute", flush=True)
        return 0
    floors = {"tls": tls_floor()}
    with GpuHome() as home:
        floors["sample_ms"] = sample_cost_ms(home)
    print(f"floor prices: bare OpenSSL {floors['tls'][0]:.3f} ms per accepted and {floors['tls'][1]:.3f} ms per "
          f"dialled connection; one vitals sample's two tools {floors['sample_ms']:.1f} ms", flush=True)
    cases = (("vitals sources", vitals_only),
             ("two polled peers", lambda window: polled_peers(2, window, floors)),
             ("five polled peers", lambda window: polled_peers(5, window, floors)))
    for name, case in cases:
        got = case(args.window)
        total = got["cpu_pct"] + got["children_cpu_pct"]
        print(f"{name:18} rss {got['rss_mb']:.2f} MB (goal <= 16 MB, ratio {got['rss_mb'] / 16:.2f}), "
              f"cpu {got['cpu_pct']:.3f} % + children {got['children_cpu_pct']:.3f} % = {total:.3f} % of a core "
              f"(goal <= 0.2 %, ratio {total / 0.2:.2f})  [{args.window} s]", flush=True)
        if "own_floor_pct" in got:
            own, children = got["own_floor_pct"], got["children_floor_pct"]
            print(f"{'':18} floor: connections {own:.3f} % + vitals {children:.3f} % = {own + children:.3f} %; "
                  f"ratio own {got['cpu_pct'] / own:.2f}, children {got['children_cpu_pct'] / children:.2f}, "
                  f"total {total / (own + children):.2f}; vitals samples {got['samples'][0]} "
                  f"(floor {got['samples'][1]:.0f})", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
