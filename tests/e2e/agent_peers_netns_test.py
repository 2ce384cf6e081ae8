"""Two agents on two machines: network namespaces joined by a veth pair, each
agent with its own state directory and a fake docker. A pins B and B pins A
(B granting A control), written with the agent's own identity and pin code.

A browser session on A asks about B, and so does a client holding A's key
over B's peer port: B's listing comes back directly (and B's hello first, on
the port); without the grant B refuses, naming both machines; once B has
dropped A's pin, B no longer completes A's handshake. The port refuses TLS
1.2 and an unpinned certificate outright."""

import json
import os
import subprocess
import sys

from harness import agent, netns
from harness.peers import PEER_CLIENT, identity, pem, peer_tool, pin, session, short, unpin, wait_for_line

PEER_PORT = 34334

STATUS = {"type": "control", "req": {"type": "status"}}


def main():
    tool = peer_tool()
    with netns.Network(2) as net, agent.Home() as home_a, agent.Home() as home_b:
        node_a, node_b = net.nodes
        a_id, a_key = identity(tool, home_a.state)
        b_id, b_key = identity(tool, home_b.state)
        pin(tool, home_a.state, b_id, b_key, node_b.ipv4)
        pin(tool, home_b.state, a_id, a_key, node_a.ipv4, controller=True)
        home_b._fixture("ps.stdout", "nimbrel-qwen\tUp 5 minutes\n")

        agents = {}
        for name, home, node in (("a", home_a, node_a), ("b", home_b, node_b)):
            agents[name] = home.spawn(["--no-discovery"], prefix=node.argv([])).read_banner()
            wait_for_line(agents[name], f"peer channel on 0.0.0.0:{PEER_PORT}")
        scratch = home_a.root
        a_pem = os.path.join(scratch, "a.pem")
        pem(tool, home_a.state, a_pem)

        def as_a(request=None):
            done = node_a.run([sys.executable, "-c", PEER_CLIENT, a_pem, node_b.ipv4,
                               json.dumps(request) if request else ""], timeout=60)
            return json.loads(done.stdout)

        token = home_a.token()

        def status_on_b(request_id):
            return session(node_a, token, [{"type": "status", "id": request_id, "on": b_id}])[0]

        # Granted: B's own listing, straight from B.
        got = status_on_b(1)
        assert got["type"] == "status" and got["id"] == 1, got
        assert got["on"] == b_id and got["via"] is None, got
        assert [r["container"] for r in got["running"]] == ["nimbrel-qwen"], got

        # A pinned client (A's own key) gets B's hello, then B's own listing.
        got = as_a(STATUS)
        assert isinstance(got, list) and len(got) == 2, got
        hello, reply = got
        assert hello["type"] == "hello" and hello["version"] == 1, hello
        assert hello["version_max"] == 2 and hello["can_launch"] is True, hello
        assert node_b.ipv4 in [a["addr"] for a in hello["addresses"]], hello
        assert reply["type"] == "control_reply" and reply["rep"]["type"] == "status", reply
        assert [r["container"] for r in reply["rep"]["running"]] == ["nimbrel-qwen"], reply
        assert any(line.startswith("docker ps") for line in home_b.docker_calls()), home_b.docker_calls()

        # Paired but not granted: refused, naming both machines.
        pin(tool, home_b.state, a_id, a_key, node_a.ipv4, controller=False)
        got = status_on_b(2)
        assert got["type"] == "error" and got["id"] == 2, got
        assert got["error"]["code"] == "control_refused", got
        assert short(a_id) in got["error"]["reason"] and short(b_id) in got["error"]["reason"], got
        got = as_a(STATUS)
        assert isinstance(got, list) and len(got) == 2, got
        refused = got[1]["rep"]
        assert refused["type"] == "refused" and refused["by"] == b_id, refused
        assert refused["error"]["code"] == "control_refused", refused
        reason = refused["error"]["reason"]
        assert short(a_id) in reason and short(b_id) in reason, reason

        # The peer port refuses TLS 1.2, and an Ed25519 certificate that is
        # not pinned, before anything is read.
        old = node_a.run(["openssl", "s_client", "-connect", f"{node_b.ipv4}:{PEER_PORT}", "-tls1_2"],
                         check=False, stdin=subprocess.DEVNULL, timeout=30)
        assert old.returncode != 0, old.stdout
        assert "alert protocol version" in old.stderr or "no protocols available" in old.stderr, old.stderr
        stranger_state = os.path.join(scratch, "stranger")
        identity(tool, stranger_state)
        stranger_pem = os.path.join(scratch, "stranger.pem")
        pem(tool, stranger_state, stranger_pem)
        unknown = node_a.run(["openssl", "s_client", "-connect", f"{node_b.ipv4}:{PEER_PORT}", "-tls1_3",
                              "-cert", stranger_pem, "-key", stranger_pem, "-ign_eof"],
                             check=False, stdin=subprocess.DEVNULL, timeout=30)
        assert "alert" in unknown.stderr and '"type"' not in unknown.stdout, (unknown.stdout, unknown.stderr)

        # B forgets A: A's next link cannot get past the handshake.
        unpin(tool, home_b.state, a_id)
        got = status_on_b(3)
        assert got["type"] == "error" and got["id"] == 3, got
        assert got["error"]["code"] == "not_routable", got
        assert "could not reach it directly" in got["error"]["reason"], got
        got = as_a(STATUS)
        assert "error" in got and got["got"] == [], got

        # Nothing of this was printed by B beyond its listener line.
        assert agents["b"].after_banner == ["discovery disabled; add peers with `nimbrelctl peer add <host>`",
                                            f"peer channel on 0.0.0.0:{PEER_PORT}"], agents["b"].after_banner

        for name in ("a", "b"):
            status, seconds = agents[name].interrupt()
            assert status == 0 and seconds < 5, (name, status, seconds)
    print("ok")


if __name__ == "__main__":
    main()
