#!/usr/bin/python3
"""How soon a second agent shows up in the first agent's fleet view.

Two network namespaces on one veth link. Agent A runs in the first with a
greeted website client that watches the fleet. From one instant t0, agent B
starts in the second namespace and python3-zeroconf starts browsing
`_nimbrelctl._tcp.local.` in A's namespace. Timed: t0 until A's client gets
`node_changed` for B, and t0 until zeroconf has resolved B's instance (SRV,
TXT and an address). Every run starts a B with a fresh state directory, so
a node id A has never seen: "the second agent starts" is a machine A does
not know yet, not one it still remembers. Prints each run, both medians and
median(agent) / median(zeroconf).

Needs root (network namespaces). Run from anywhere:

    sudo /usr/bin/python3 bench/discovery_fleet.py [--runs 5] [--limit 15] [--probe-delay 1]

NIMBRELCTL names the binary to measure (peer_tool is then looked for in
NIMBREL_BUILD_DIR, else beside it under tests/tools); without it, both are
built in the benchmark build (build-bench, configured as `make bench` does). Docker and
nvidia-smi are the fakes from tests/fakes, first on PATH.
"""

import argparse
import os
import statistics
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PYTHON = "/usr/bin/python3"
SERVICE_TYPE = "_nimbrelctl._tcp.local."
# What the fake nvidia-smi answers: one accelerator with readings.
GPU = "NVIDIA GB10, [N/A], [N/A], 5 %, 2405 MHz, 41, 12.34 W"


def benchmark_build(*targets):
    """Builds `targets` in the benchmark build (build-bench, or NIMBREL_BUILD_DIR), configured as `make bench`
    configures it; returns that folder."""
    build = os.environ.get("NIMBREL_BUILD_DIR", os.path.join(ROOT, "build-bench"))
    cache = os.path.join(build, "CMakeCache.txt")
    configured = os.path.exists(os.path.join(build, "build.ninja")) and os.path.exists(cache) and \
        "NIMBREL_BENCHMARKS:BOOL=ON" in open(cache).read()
    if not configured:
        subprocess.run(["cmake", "-S", ROOT, "-B", build, "-G", "Ninja", "-DNIMBREL_WERROR=ON",
                        "-DCMAKE_BUILD_TYPE=Release", "-DNIMBREL_BENCHMARKS=ON"], check=True,
                       stdout=subprocess.DEVNULL, timeout=600)
    jobs = os.environ.get("JOBS", "3")
    subprocess.run(["cmake", "--build", build, "-j", jobs, "--target", *targets, "--", "--quiet"], check=True,
                   timeout=3600)
    return build


def binaries():
    """The agent and peer_tool; builds both in the benchmark build when NIMBRELCTL is unset."""
    program = os.environ.get("NIMBRELCTL")
    if program:
        build = os.environ.get("NIMBREL_BUILD_DIR", os.path.dirname(os.path.abspath(program)))
    else:
        build = benchmark_build("nimbrelctl", "peer_tool")
        program = os.path.join(build, "nimbrelctl")
    return os.path.abspath(program), os.path.join(build, "tests", "tools", "peer_tool")


PROGRAM, PEER_TOOL = binaries()
# The harness reads these when it is imported.
os.environ["NIMBRELCTL_BIN"] = PROGRAM
os.environ["NIMBREL_SOURCE_DIR"] = ROOT
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

from harness import agent, netns  # noqa: E402
from harness.jsonlines import JsonLinesProcess  # noqa: E402
from harness.mdns import instance_of, require_zeroconf  # noqa: E402
from harness.peers import identity, wait_for_line  # noqa: E402

# In A's namespace: greets A, subscribes to the fleet, prints {"watching": ..}
# once the listing came back, then {"seen": <monotonic time>} at the first
# node_changed for argv[2], or {"seen": null} after argv[3] seconds. The
# time is taken as the frame arrives, so the pipe back to the bench adds
# nothing to it (CLOCK_MONOTONIC is one clock for every namespace).
_WATCH = r"""
import asyncio, json, sys, time
import websockets

async def main():
    token, wanted, limit = sys.argv[1], sys.argv[2], float(sys.argv[3])
    async with websockets.connect("ws://127.0.0.1:34333/ws", origin="https://nimbrel.ai", open_timeout=10,
                                  close_timeout=5, ping_interval=None, max_size=None) as ws:
        json.loads(await asyncio.wait_for(ws.recv(), 10))  # welcome
        await ws.send(json.dumps({"type": "hello", "protocol_version": 4, "token": token}))
        ready = json.loads(await asyncio.wait_for(ws.recv(), 20))
        assert ready["type"] == "ready", ready
        await ws.send(json.dumps({"type": "watch_fleet", "id": 1, "vitals": False}))
        while True:
            got = json.loads(await asyncio.wait_for(ws.recv(), 20))
            if got.get("id") == 1:
                break
        print(json.dumps({"watching": [n["id"] for n in got.get("nodes", [])]}), flush=True)
        deadline = time.monotonic() + limit
        try:
            while True:
                got = json.loads(await asyncio.wait_for(ws.recv(), max(0.0, deadline - time.monotonic())))
                at = time.monotonic()
                event = got.get("event") or {}
                node = event.get("node")
                if isinstance(node, dict):
                    node = node.get("id")
                if got.get("type") == "fleet_event" and event.get("change") == "node_changed" and node == wanted:
                    print(json.dumps({"seen": at}), flush=True)
                    return
        except asyncio.TimeoutError:
            print(json.dumps({"seen": None}), flush=True)

asyncio.run(main())
"""

# In A's namespace: python3-zeroconf, set up and idle until a line arrives
# on standard input; then browses and resolves the instance argv[1] (SRV,
# TXT and at least one address), printing {"started", "added", "resolved"}
# as monotonic times (null for what did not happen within argv[2] seconds).
_ZEROCONF = r"""
import json, sys, threading, time
from zeroconf import IPVersion, ServiceBrowser, ServiceStateChange, Zeroconf

TYPE = "_nimbrelctl._tcp.local."
wanted, limit = sys.argv[1].lower(), float(sys.argv[2])
zc = Zeroconf(ip_version=IPVersion.All)
added = threading.Event()
found = {}

def changed(zeroconf, service_type, name, state_change):
    if state_change is ServiceStateChange.Added and name.lower() == wanted and not added.is_set():
        found["added"], found["name"] = time.monotonic(), name
        added.set()

print(json.dumps({"ready": True}), flush=True)
sys.stdin.readline()
out = {"started": time.monotonic(), "added": None, "resolved": None}
deadline = out["started"] + limit
browser = ServiceBrowser(zc, TYPE, handlers=[changed])
try:
    if added.wait(limit):
        out["added"] = found["added"]
        while time.monotonic() < deadline:
            left_ms = int((deadline - time.monotonic()) * 1000)
            info = zc.get_service_info(TYPE, found["name"], timeout=max(1, min(left_ms, 1000)))
            if info is not None and info.parsed_addresses():
                out["resolved"] = time.monotonic()
                break
finally:
    print(json.dumps(out), flush=True)
    browser.cancel()
    zc.close()
"""


class GpuHome(agent.Home):
    """A home whose PATH holds the fake docker and the fake nvidia-smi; with
    `probe_delay`, nvidia-smi takes that many seconds to answer, as a busy
    driver can."""

    def __init__(self, probe_delay=0.0):
        super().__init__()
        tool = os.path.join(self.bin, "nvidia-smi")
        if probe_delay > 0:
            with open(tool, "w") as f:
                f.write(f'#!/bin/sh\nsleep {probe_delay}\nexec "{agent.FAKES}/nvidia-smi" "$@"\n')
            os.chmod(tool, 0o755)
        else:
            os.symlink(os.path.join(agent.FAKES, "nvidia-smi"), tool)

    def env(self, config_dir=True):
        env = super().env(config_dir)
        env["NIMBREL_FAKE_GPU"] = GPU
        return env


def drain(proc):
    """Keeps reading an agent's standard error so a full pipe never stalls it."""
    def run():
        for _ in iter(lambda: os.read(proc.stderr.fileno(), 65536), b""):
            pass
    threading.Thread(target=run, daemon=True).start()


def one_run(node_a, node_b, token, limit):
    """Seconds from t0 to A's node_changed for a new B and to zeroconf's
    resolve of it; None for what did not come within `limit`."""
    with GpuHome() as home_b:
        b_id, _ = identity(PEER_TOOL, home_b.state)
        watcher = JsonLinesProcess(node_a.popen([PYTHON, "-c", _WATCH, token, b_id, str(limit)],
                                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                                stderr=subprocess.PIPE, text=True), "website client")
        zc = JsonLinesProcess(node_a.popen([PYTHON, "-c", _ZEROCONF, f"{instance_of(b_id)}.{SERVICE_TYPE}",
                                            str(limit)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                           stderr=subprocess.PIPE, text=True), "zeroconf")
        try:
            listing = watcher.expect(lambda m: "watching" in m, timeout=30)["watching"]
            if b_id in listing:
                raise AssertionError("A already lists the new B before it starts")
            zc.expect(lambda m: "ready" in m, timeout=30)
            t0 = time.monotonic()
            zc.proc.stdin.write("go\n")
            zc.proc.stdin.flush()
            b = home_b.spawn([], prefix=node_b.argv([]))
            seen = watcher.expect(lambda m: "seen" in m, timeout=limit + 10)["seen"]
            resolved = zc.expect(lambda m: "resolved" in m, timeout=limit + 10)
            # B's banners and first lines, to tell a slow start from a slow discovery.
            b.read_banner(timeout=limit)
            status, _ = b.interrupt()
            return {
                "agent": None if seen is None else seen - t0,
                "zeroconf": None if resolved["resolved"] is None else resolved["resolved"] - t0,
                "zeroconf_added": None if resolved["added"] is None else resolved["added"] - t0,
                "zeroconf_started": resolved["started"] - t0,
            }
        finally:
            for peer in (watcher, zc):
                if peer.proc.poll() is None:
                    peer.proc.kill()
                peer.proc.wait(10)


def fmt(seconds):
    return "timeout" if seconds is None else f"{seconds:.3f} s"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--limit", type=float, default=15.0, help="seconds each run waits at most")
    parser.add_argument("--probe-delay", type=float, default=0.0,
                        help="seconds A's nvidia-smi takes to answer (news of a machine must not wait on it)")
    args = parser.parse_args()
    netns.require_root()
    require_zeroconf()
    print(f"agent: {PROGRAM}")
    if args.probe_delay > 0:
        print(f"A's nvidia-smi answers after {args.probe_delay} s")
    with netns.Network(2) as net, GpuHome(args.probe_delay) as home_a:
        node_a, node_b = net.nodes
        identity(PEER_TOOL, home_a.state)
        a = home_a.spawn([], prefix=node_a.argv([])).read_banner(60)
        wait_for_line(a, "peer channel on 0.0.0.0:34334", timeout=30)
        drain(a.proc)
        # A's browse and advertisement are up well before the first t0.
        time.sleep(2)
        token = home_a.token()
        runs = []
        for i in range(args.runs):
            got = one_run(node_a, node_b, token, args.limit)
            runs.append(got)
            print(f"run {i + 1}: agent node_changed {fmt(got['agent'])}, zeroconf resolved {fmt(got['zeroconf'])}"
                  f" (zeroconf browse began at +{got['zeroconf_started'] * 1000:.1f} ms,"
                  f" instance added {fmt(got['zeroconf_added'])})", flush=True)
            # B's goodbye packets go out before the next B starts.
            time.sleep(1)
        a_status, _ = a.interrupt()
    agent_s = [r["agent"] for r in runs]
    zc_s = [r["zeroconf"] for r in runs]
    if None in agent_s or None in zc_s:
        print(f"timed out in {agent_s.count(None)} agent and {zc_s.count(None)} zeroconf runs of {len(runs)}"
              f" (limit {args.limit} s): no medians")
        return 1
    m_agent, m_zc = statistics.median(agent_s), statistics.median(zc_s)
    print(f"median agent node_changed: {m_agent:.3f} s (goal: at most 2 s)")
    print(f"median zeroconf resolved:  {m_zc:.3f} s")
    print(f"ratio agent/zeroconf:      {m_agent / m_zc:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
