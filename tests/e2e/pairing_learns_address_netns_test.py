"""The machine that ran `agent pair` learns where its peer is. Two network
namespaces, discovery off: `agent pair` on B, `peer add` on A with the line
B printed, yes on both. A's pin of B holds the address that paired; B's pin
of A holds none, and without mDNS nothing else would tell B one.

Then both agents run, and A grants B control. A's poll reaches B's listener,
and B remembers where A called from: B's pin of A has A's address within
two of A's poll periods. B's poll then reaches A, and a request B's website
sends to A is answered by A directly."""

import json
import time

from harness import agent, netns
from harness.peers import interrupt_all, session, short, wait_for_line
from pairing_netns_test import ADD_LINE, Command, both_say_yes, pins

PEER_PORT = 34334
POLL_PERIOD = 5


def pin_of(state, node_id):
    [pin] = [p for p in pins(state) if p["id"] == node_id]
    return pin


def main():
    netns.require_root()
    with netns.Network(2) as net, agent.Home() as home_a, agent.Home() as home_b:
        node_a, node_b = net.nodes

        pair = Command(node_b, home_b.state, ["agent", "pair"])
        m = ADD_LINE.search(pair.out.wait_for("  Waiting…\n"))
        assert m, pair.out.text()
        add = Command(node_a, home_a.state, ["peer", "add", m.group(1), "--code", m.group(2)])
        both_say_yes(pair, add)
        [of_b] = pins(home_a.state)
        [of_a] = pins(home_b.state)
        b_id, a_id = of_b["id"], of_a["id"]
        assert of_b["last_address"] == node_b.ipv4, of_b
        assert of_a["last_address"] is None, of_a

        granted = home_a.run(["peer", "grant-control", short(b_id)])
        assert granted.returncode == 0, granted.stderr

        agents = {}
        for name, home, node in (("b", home_b, node_b), ("a", home_a, node_a)):
            agents[name] = home.spawn(["--no-discovery"], prefix=node.argv([])).read_banner(60)
            wait_for_line(agents[name], f"peer channel on 0.0.0.0:{PEER_PORT}", timeout=30)
        listening = time.monotonic()

        deadline = listening + 2 * POLL_PERIOD
        while pin_of(home_b.state, a_id)["last_address"] is None and time.monotonic() < deadline:
            time.sleep(0.1)
        assert pin_of(home_b.state, a_id)["last_address"] == node_a.ipv4, (
            f"B's pin of A after {time.monotonic() - listening:.1f}s: {json.dumps(pin_of(home_b.state, a_id))}")
        assert pin_of(home_b.state, a_id)["controller"] is False, "B's own grant changed"

        [got] = session(node_b, home_b.token(), [{"type": "status", "id": 1, "on": a_id}])
        assert got["type"] == "status" and got["on"] == a_id and got["via"] is None, got

        interrupt_all(agents)
    print("ok")


if __name__ == "__main__":
    main()
