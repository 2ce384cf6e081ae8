"""A machine with a second link that the asking machine cannot reach. Two
agents in network namespaces, paired, B granting A control; B also has eth1,
a link on a subnet of its own that leads nowhere. B announces both links,
and eth1's address ranks first among them (equal class and speed, listed
last), so it is the first one A tries for a request to B. That dial fails
at once ("Network is unreachable"); A then tries the address its poll
reached B at, and the request is answered.

A's website asks B for its recipes, its status and a launch's log: each
comes back from B directly."""

from harness import agent, netns
from harness.peers import Watcher, identity, interrupt_all, peer_tool, pin, session, wait_for_line

PEER_PORT = 34334
RECIPE = "gemma-4-31b-nvfp4"
UNREACHABLE = "10.93.0.2"


def main():
    tool = peer_tool()
    with netns.Network(2) as net, agent.Home() as home_a, agent.Home() as home_b:
        node_a, node_b = net.nodes
        node_b.link_to_nowhere("eth1", f"{UNREACHABLE}/24")
        a_id, a_key = identity(tool, home_a.state)
        b_id, b_key = identity(tool, home_b.state)
        pin(tool, home_a.state, b_id, b_key, node_b.ipv4)
        pin(tool, home_b.state, a_id, a_key, node_a.ipv4, controller=True)
        home_b._fixture("ps.stdout", f"nimbrel-{RECIPE}\trunning\n")
        home_b._fixture("logs.stdout", "first line\nlast line\n")

        agents = {}
        for name, home, node in (("a", home_a, node_a), ("b", home_b, node_b)):
            agents[name] = home.spawn(["--no-discovery"], prefix=node.argv([])).read_banner(60)
            wait_for_line(agents[name], f"peer channel on 0.0.0.0:{PEER_PORT}", timeout=30)

        # A's poll has reached B and heard every address B announces.
        watcher = Watcher(node_a, home_a.token(), b_id)
        event = watcher.event()
        assert event is not None, "A's poll never reported B"
        announced = [a["addr"] for a in event["event"]["node"]["addresses"]]
        assert UNREACHABLE in announced and node_b.ipv4 in announced, announced
        assert node_a.run(["ip", "route", "get", UNREACHABLE], check=False).returncode != 0, "A can reach eth1"

        got = session(node_a, home_a.token(), [
            {"type": "list_recipes", "id": 1, "on": b_id},
            {"type": "status", "id": 2, "on": b_id},
            {"type": "launch_logs", "id": 3, "recipe": RECIPE, "lines": 10, "on": b_id},
        ])
        assert [g["type"] for g in got] == ["recipes", "status", "logs"], got
        assert all(g["on"] == b_id and g["via"] is None for g in got), got
        assert any(r["id"] == RECIPE for r in got[0]["recipes"]), got[0]["recipes"][:2]
        assert [r["container"] for r in got[1]["running"]] == [f"nimbrel-{RECIPE}"], got[1]
        assert got[2]["lines"] == ["first line", "last line"], got[2]

        interrupt_all(agents)
    print("ok")


if __name__ == "__main__":
    main()
