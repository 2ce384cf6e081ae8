"""A machine with a second link that the asking machine cannot reach, and a
machine that moves. Two agents in network namespaces, paired, each granting
the other control.

B also has eth1, a link on a subnet of its own that leads nowhere, and
announces both links; eth1's address ranks first among them by link (equal
class and speed, listed last). A has an ordinary routing table: a default
route through a gateway that takes what A sends it for eth1's subnet and
drops it without a word, so a dial there would wait out the whole connect
deadline. A's requests to B go where A's poll reached B; none is sent to
eth1's address. A's website asks B for its recipes six times, timed, then
for its status and a launch's log.

Then A is renumbered (10.213.0.1 becomes 10.213.0.11) and its agent
restarted. B's pin of A still names the old address, which now drops what
it is sent; A's calls tell B where it is, B's poll finds A there and the
pin follows, and B's website reaches A. A answers at its IPv6 address as
well, and which of its two addresses B reaches first is up to timing: the
pin may follow either.

The agents are tests/tools/agent_tool with the poll and its dials shortened
alike; a relayed request keeps the product's own deadlines."""

import json
import os
import statistics
import time

from harness import agent, netns
from harness.peers import Watcher, identity, interrupt_all, peer_tool, pin, session, timed_session, wait_for_line

PEER_PORT = 34334
RECIPE = "gemma-4-31b-nvfp4"
UNREACHABLE = "10.93.0.2"
MOVED_TO = "10.213.0.11"


def start(home, node):
    # The poll and its dials two fifths of the product's, as long as each other.
    running = home.spawn(["--no-discovery", "--poll-ms", "2000", "--dial-ms", "2000"], prefix=node.argv([]),
                         program=agent.agent_tool()).read_banner(60)
    wait_for_line(running, f"peer channel on 0.0.0.0:{PEER_PORT}", timeout=30)
    return running


def black_holed(node, address, seconds=1):
    """Whether a connection from `node` to `address` is neither answered nor
    refused within `seconds`."""
    probe = ("import socket, sys\n"
             "try:\n"
             f"    socket.create_connection(({address!r}, {PEER_PORT}), timeout={seconds})\n"
             "except socket.timeout:\n"
             "    sys.exit(0)\n"
             "except OSError:\n"
             "    sys.exit(1)\n"
             "sys.exit(1)\n")
    return node.run(["/usr/bin/python3", "-c", probe], check=False).returncode == 0


def pinned_address(home, node_id):
    with open(os.path.join(home.state, "peers.json")) as f:
        return next(p["last_address"] for p in json.load(f) if p["id"] == node_id)


def main():
    tool = peer_tool()
    with netns.Network(2) as net, agent.Home() as home_a, agent.Home() as home_b:
        node_a, node_b = net.nodes
        node_b.link_to_nowhere("eth1", f"{UNREACHABLE}/24")
        dropped = node_a.default_route_to_black_hole()
        a_id, a_key = identity(tool, home_a.state)
        b_id, b_key = identity(tool, home_b.state)
        pin(tool, home_a.state, b_id, b_key, node_b.ipv4, controller=True)
        pin(tool, home_b.state, a_id, a_key, node_a.ipv4, controller=True)
        home_b._fixture("ps.stdout", f"nimbrel-{RECIPE}\trunning\n")
        home_b._fixture("logs.stdout", "first line\nlast line\n")

        agents = {"a": start(home_a, node_a), "b": start(home_b, node_b)}

        # A's poll has reached B and heard every address B announces.
        watcher = Watcher(node_a, home_a.token(), b_id)
        event = watcher.event()
        assert event is not None, "A's poll never reported B"
        announced = [a["addr"] for a in event["event"]["node"]["addresses"]]
        assert UNREACHABLE in announced and node_b.ipv4 in announced, announced
        before = dropped()
        assert black_holed(node_a, UNREACHABLE), "A's default route does not drop what goes to eth1"
        assert dropped() > before, "the gateway did not drop what A sent to eth1"

        before = dropped()
        listed, seconds = timed_session(node_a, home_a.token(), [
            {"type": "list_recipes", "id": 10 + i, "on": b_id} for i in range(6)])
        print(f"relayed list_recipes with a black-holed best address: first {seconds[0]:.3f} s, "
              f"median of the next five {statistics.median(seconds[1:]):.3f} s", flush=True)
        assert all(g["type"] == "recipes" and g["on"] == b_id and g["via"] is None for g in listed), listed
        assert any(r["id"] == RECIPE for r in listed[0]["recipes"]), listed[0]["recipes"][:2]
        got = session(node_a, home_a.token(), [
            {"type": "status", "id": 2, "on": b_id},
            {"type": "launch_logs", "id": 3, "recipe": RECIPE, "lines": 10, "on": b_id},
        ])
        assert [g["type"] for g in got] == ["status", "logs"], got
        assert [r["container"] for r in got[0]["running"]] == [f"nimbrel-{RECIPE}"], got[0]
        assert got[1]["lines"] == ["first line", "last line"], got[1]
        assert dropped() == before, "a request was sent towards eth1's address"

        # A moves to another address and starts again.
        status, _ = agents["a"].interrupt()
        assert status == 0, status
        node_a.run(["ip", "addr", "del", f"{node_a.ipv4}/{node_a.prefix4}", "dev", node_a.iface])
        node_a.run(["ip", "addr", "add", f"{MOVED_TO}/{node_a.prefix4}", "dev", node_a.iface])
        agents["a"] = start(home_a, node_a)

        where_a_is = {MOVED_TO, node_a.ipv6}
        deadline = time.monotonic() + 60
        while pinned_address(home_b, a_id) not in where_a_is and time.monotonic() < deadline:
            time.sleep(0.2)
        assert pinned_address(home_b, a_id) in where_a_is, (pinned_address(home_b, a_id), where_a_is)
        got = session(node_b, home_b.token(), [{"type": "list_recipes", "id": 20, "on": a_id}])
        assert got[0]["type"] == "recipes" and got[0]["on"] == a_id, got

        interrupt_all(agents)
    print("ok")


if __name__ == "__main__":
    main()
