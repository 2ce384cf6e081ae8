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
from harness.peers import identity, pem, peer_tool, pin, short, wait_for_line

PEER_PORT = 34334

# Run inside A's namespace: a TLS 1.3 client with the certificate in argv[1]
# dials argv[2]:34334, sends a hello frame and, when argv[3] is not empty,
# that frame (JSON) after it; prints the frames that came back, vitals
# skipped, as one JSON list, or {"error": ...} when the link failed first.
_PEER_CLIENT = r"""
import json, socket, ssl, struct, sys
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
ctx.minimum_version = ssl.TLSVersion.TLSv1_3
ctx.load_cert_chain(sys.argv[1])
hello = {"type": "hello", "version": 1, "name": "python", "can_launch": False, "accelerator": "", "os": "Linux",
         "addresses": [], "version_max": 2, "vouched": None}
requests = [hello] + ([json.loads(sys.argv[3])] if sys.argv[3] else [])
got = []
try:
    with socket.create_connection((sys.argv[2], 34334), timeout=20) as raw:
        with ctx.wrap_socket(raw, server_hostname="peer.nimbrelctl.invalid") as tls:
            def exactly(n):
                out = b""
                while len(out) < n:
                    chunk = tls.recv(n - len(out))
                    if not chunk:
                        raise EOFError("closed")
                    out += chunk
                return out
            for request in requests:
                body = json.dumps(request).encode()
                tls.sendall(struct.pack(">I", len(body)) + body)
                while True:
                    frame = json.loads(exactly(struct.unpack(">I", exactly(4))[0]))
                    if frame["type"] != "vitals":
                        break
                got.append(frame)
    print(json.dumps(got))
except Exception as e:
    print(json.dumps({"error": repr(e), "got": got}))
"""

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
            done = node_a.run([sys.executable, "-c", _PEER_CLIENT, a_pem, node_b.ipv4, json.dumps(STATUS)],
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
