"""A launch's log asked for from another machine is larger than one peer
frame may carry: 500 long lines far from ASCII (a fake docker's `docker
logs`). Two agents in network namespaces, paired, B granting A control.

On B's own website the log comes whole. Relayed from A it comes trimmed,
oldest lines first, behind a first line that says how many were left out,
and the newest line is there: never a broken link ("early eof")."""

from harness import agent, netns
from harness.peers import identity, interrupt_all, peer_tool, pin, session, wait_for_line

PEER_PORT = 34334
RECIPE = "gemma-4-31b-nvfp4"
LINES = 500
FRAME_LIMIT = 1048576


def log_line(i):
    # 1,684 characters, short of the 2,000 a log line keeps; 3,364 bytes of
    # UTF-8, 1.7 MB in all.
    return f"{i:03} " + "Größe 日本語ログ ✓ " * 120


def main():
    tool = peer_tool()
    with netns.Network(2) as net, agent.Home() as home_a, agent.Home() as home_b:
        node_a, node_b = net.nodes
        a_id, a_key = identity(tool, home_a.state)
        b_id, b_key = identity(tool, home_b.state)
        pin(tool, home_a.state, b_id, b_key, node_b.ipv4)
        pin(tool, home_b.state, a_id, a_key, node_a.ipv4, controller=True)
        home_b._fixture("ps.stdout", f"nimbrel-{RECIPE}\trunning\n")
        home_b._fixture("logs.stdout", "".join(log_line(i) + "\n" for i in range(LINES)))
        everything = [log_line(i).rstrip() for i in range(LINES)]
        assert len("\n".join(everything).encode()) > FRAME_LIMIT

        agents = {}
        for name, home, node in (("a", home_a, node_a), ("b", home_b, node_b)):
            agents[name] = home.spawn(["--no-discovery"], prefix=node.argv([])).read_banner(60)
            wait_for_line(agents[name], f"peer channel on 0.0.0.0:{PEER_PORT}", timeout=30)

        ask = {"type": "launch_logs", "id": 1, "recipe": RECIPE, "lines": LINES}
        own = session(node_b, home_b.token(), [ask])[0]
        assert own["type"] == "logs", own
        assert [line.rstrip() for line in own["lines"]] == everything, len(own["lines"])

        got = session(node_a, home_a.token(), [dict(ask, on=b_id)])[0]
        assert got["type"] == "logs", {k: v for k, v in got.items() if k != "lines"}
        assert got["on"] == b_id and got["container"] == f"nimbrel-{RECIPE}", got["on"]
        note, *kept = got["lines"]
        assert 0 < len(kept) < LINES, len(kept)
        assert note == (f"[{LINES - len(kept)} older log lines left out: the reply has to fit in one peer frame of "
                        f"at most {FRAME_LIMIT} bytes]"), note
        assert [line.rstrip() for line in kept] == everything[LINES - len(kept):], kept[:1]

        interrupt_all(agents)
    print("ok")


if __name__ == "__main__":
    main()
