"""The peer commands against a running agent: B's agent runs in one network
namespace, paired with A (written with the agent's own identity and pin
code), and a client holding A's key dials B's peer port from the other.
`peer grant-control`, `peer revoke-control` and `peer remove`, run on B
while its agent keeps running, take effect at A's next request or
connection: answered once granted, refused once revoked, and refused in the
TLS handshake once removed."""

import json
import os
import sys

from harness import agent, netns
from harness.peers import PEER_CLIENT, identity, pem, peer_tool, pin, short, wait_for_line

PEER_PORT = 34334

STATUS = {"type": "control", "req": {"type": "status"}}


def main():
    tool = peer_tool()
    with netns.Network(2) as net, agent.Home() as home_a, agent.Home() as home_b:
        node_a, node_b = net.nodes
        a_id, a_key = identity(tool, home_a.state)
        b_id, _ = identity(tool, home_b.state)
        pin(tool, home_b.state, a_id, a_key, node_a.ipv4, controller=False)

        b = home_b.spawn(["--no-discovery"], prefix=node_b.argv([])).read_banner()
        wait_for_line(b, f"peer channel on 0.0.0.0:{PEER_PORT}")
        a_pem = os.path.join(home_a.root, "a.pem")
        pem(tool, home_a.state, a_pem)

        def as_a():
            done = node_a.run([sys.executable, "-c", PEER_CLIENT, a_pem, node_b.ipv4, json.dumps(STATUS)],
                              timeout=60)
            return json.loads(done.stdout)

        def on_b(*args):
            done = home_b.run(["peer", *args])
            assert done.returncode == 0, (args, done.stdout, done.stderr)
            return done.stdout

        def refused(got):
            assert isinstance(got, list) and len(got) == 2, got
            rep = got[1]["rep"]
            return rep["type"] == "refused" and rep["error"]["code"] == "control_refused"

        assert refused(as_a()), "paired, not granted"

        out = on_b("grant-control", short(a_id))
        assert out.startswith(f"Granted control to test peer ({short(a_id)}).\n"), out
        got = as_a()
        assert isinstance(got, list) and len(got) == 2, got
        assert got[1]["type"] == "control_reply" and got[1]["rep"]["type"] == "status", got

        out = on_b("revoke-control", a_id[:8])
        assert out == (f"Revoked control from test peer ({short(a_id)}).\n"
                       "The machine stays paired; control is refused on its next request.\n"), out
        assert refused(as_a()), "revoked"

        out = on_b("remove", a_id.upper())
        assert out == f"Unpaired test peer ({short(a_id)}).\nIt will be refused on its next connection.\n", out
        got = as_a()
        assert "error" in got and got["got"] == [], got

        assert b.proc.poll() is None, "B's agent kept running throughout"
        status, _ = b.interrupt()
        assert status == 0, status
    print("ok")


if __name__ == "__main__":
    main()
