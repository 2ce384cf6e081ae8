"""Two unpaired agents on a bridge, each in its own network namespace, with
the fleet's sighting life shortened to 3 s (the product's is 120 s) and
mDNS refreshing a live record every second: long past several sighting
lives each still lists the other, and no session hears a false node_gone.
Once B's agent stops and its record is gone from the network, A forgets B."""

import subprocess
import time

from harness import agent, netns
from harness.peers import Watcher, identity, peer_tool, session, wait_for_line

SIGHTING_LIFE = 3  # seconds
HELD = 5 * SIGHTING_LIFE  # stands for the 150 s of a real fleet
# B's address records live 120 s in A's cache (avahi's TTL for them). The
# goodbye B sends as its responder stops ends them at once; without it (an
# agent that ends without its teardown, or that one packet lost) they run
# out on their own. Either way A stops refreshing B's sighting then, and
# forgets it one sighting life and one prune pass later.
RECORD_TTL = 120
GONE_WITHIN = RECORD_TTL + SIGHTING_LIFE + 60  # and room for a loaded machine


def start(home, node, tool):
    argv = [tool, "--sighting-life-s", str(SIGHTING_LIFE), "--prune-ms", "500", "--mdns-refresh-ms", "1000",
            "--mdns-settle-ms", "50"]
    proc = subprocess.Popen([*node.argv([]), *argv], env=home.env(), stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    started = agent.Agent(proc)
    home.agents.append(started)
    started.read_banner(60)
    wait_for_line(started, "peer channel on 0.0.0.0:34334", timeout=30)
    return started


def listed(node, token, other):
    got = session(node, token, [{"type": "list_nodes", "id": 1}])[0]
    assert got["type"] == "nodes", got
    return any(row["id"] == other for row in got["nodes"])


def until_listed(node, token, other, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if listed(node, token, other):
            return
        time.sleep(0.5)
    raise AssertionError(f"{node.name} never listed {other}")


def main():
    netns.require_root()
    tool = agent.agent_tool()
    ids = peer_tool()
    with netns.Network(2) as net, agent.Home() as home_a, agent.Home() as home_b:
        node_a, node_b = net.nodes
        a_id, _ = identity(ids, home_a.state)
        b_id, _ = identity(ids, home_b.state)
        a = start(home_a, node_a, tool)
        b = start(home_b, node_b, tool)
        token_a, token_b = home_a.token(), home_b.token()
        until_listed(node_a, token_a, b_id)
        until_listed(node_b, token_b, a_id)

        # Each side watches for any event about the other for several
        # sighting lives: a refreshed sighting publishes nothing, a
        # forgotten one would publish node_gone.
        watch_a = Watcher(node_a, token_a, b_id, seconds=HELD)
        watch_b = Watcher(node_b, token_b, a_id, seconds=HELD)
        assert watch_a.event(timeout=HELD + 30) is None, "A forgot B while B still advertised"
        assert watch_b.event(timeout=HELD + 30) is None, "B forgot A while A still advertised"
        assert listed(node_a, token_a, b_id), "A no longer lists B"
        assert listed(node_b, token_b, a_id), "B no longer lists A"

        # B's agent goes and its record with it: A stops refreshing B's
        # sighting, and forgets it one sighting life later.
        watch_a = Watcher(node_a, token_a, b_id, seconds=GONE_WITHIN)
        stopped = time.monotonic()
        status, _ = b.interrupt()
        assert status == 0, status
        gone = watch_a.event(timeout=GONE_WITHIN + 30)
        assert gone and gone["event"]["change"] == "node_gone", gone
        print(f"A forgot B {time.monotonic() - stopped:.1f}s after B was stopped")
        assert not listed(node_a, token_a, b_id)
        a.interrupt()
    print("ok")


if __name__ == "__main__":
    main()
