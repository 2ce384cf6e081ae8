"""A new machine joins a fleet with a code the fleet's website minted: two
network namespaces joined by a veth pair, A's agent running, B with a fake
service manager first on PATH (no real service is installed).

A browser session of A mints a code; on B, `agent install --join CODE@<A>`
installs the (fake) service and joins: B prints the same verification words
A's agent prints, A pins B without an address, as a controller when the code
was minted with allow_control, and B pins A at the address that answered, as
a controller only with --grant-control. With a wrong code B says the code
is the likely problem and pins nothing, and A says which attempt of the
code failed, from where. Callers that put no guess at the code spend none
of its attempts, and A says nothing of them: connections that close at
once, TLS handshakes with keys A has not pinned that hang up, and a flood
of stalled TLS greetings from many addresses, through which B then joins
with that code. A machine whose peer port takes the connection and closes
or resets it at once is busy or refusing connections: B says so, and that
the code is still good."""

import concurrent.futures
import contextlib
import json
import os
import re
import select
import socket
import subprocess

from harness import agent, netns
from harness.greetings import Greetings, knock
from harness.peers import PYTHON, TLS_CLIENT, identity, pem, peer_tool, session, short, wait_for_line

PEER_PORT = 34334
SERVICE_FAKES = os.path.join(agent.FAKES, "service")
WORDS = r"[0-9a-f]{4}-[0-9a-f]{4}"
COULD_NOT_JOIN = ("could not join the fleet. It answered, so the code is the likely problem — it expires, and is "
                  "good for one machine only. Mint a fresh one if this is not the first try.")
TURNED_AWAY = ("could not join the fleet: that machine did not take the connection up — it closed, reset or stalled "
               "it before any pairing began, so it is busy or refusing connections just now.")
STILL_GOOD = "The code was never presented, so it is still good: run this again in a moment, and do not mint a new one."
# Other addresses of B's, for callers that are no joiner: one each for the
# scanners, and many for the flood.
SCANNERS = [f"10.213.0.{40 + i}" for i in range(8)]
FLOODERS = [f"10.213.0.{50 + i}" for i in range(20)]
# Where B joins from through the flood: an address that has not called A
# before, as a machine being added has not.
JOINER = "10.213.0.39"
FLOOD_SECONDS = 30  # at most: it ends once B has joined
# Completes a TLS handshake with the certificate and key in argv[1], which
# A has not pinned, from argv[3] to argv[2]:34334; then hangs up.
HANDSHAKE_AND_HANG_UP = TLS_CLIENT + r"""
raw = socket.create_connection((sys.argv[2], 34334), timeout=10, source_address=(sys.argv[3], 0))
tls = ctx.wrap_socket(raw, server_hostname="nimbrel")
print(tls.version(), flush=True)
tls.close()
"""
# Peer ports that take each connection and drop it at once: closed, or
# reset (no lingering), as a machine turning callers away does.
BUSY_PORT = 34335  # and the one after
UNSEEN_CODE = "31415926"  # never presented there, so any code does
TURNING_AWAY = """
import socket, struct, sys
listener = socket.create_server((sys.argv[1], int(sys.argv[2])))
print("listening", flush=True)
while True:
    s, _ = listener.accept()
    if sys.argv[3] == "reset":
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()
"""


def mint(node, home, allow_control):
    [got] = session(node, home.token(), [{"type": "mint_join_code", "id": 1, "allow_control": allow_control}])
    assert got["type"] == "join_invitation" and got["id"] == 1, got
    assert re.fullmatch(r"\d{8}", got["code"] or ""), got
    return got["code"]


def install_join(node, home, value, extra=(), timeout=90):
    """`agent install --join VALUE [EXTRA]` inside `node`, with systemctl, loginctl
    and the service check's sh faked; gives the finished run and the fake
    service manager's log."""
    log = os.path.join(home.root, "service.log")
    env = dict(home.env(), PATH=f"{SERVICE_FAKES}:{home.bin}:/usr/bin:/bin", NIMBREL_FAKE_LOG=log)
    done = home.run(["agent", "install", "--join", value, *extra], timeout=timeout, env=env, prefix=node.argv([]))
    with open(log) as f:
        return done, f.read()


def pins(state):
    path = os.path.join(state, "peers.json")
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return json.load(f)


def silent_for(running, seconds):
    """What the agent wrote to standard error within `seconds` (it must keep
    running meanwhile)."""
    ready, _, _ = select.select([running.proc.stderr], [], [], seconds)
    return os.read(running.proc.stderr.fileno(), 65536).decode() if ready else ""


def main():
    netns.require_root()
    tool = peer_tool()
    with netns.Network(2) as net, contextlib.ExitStack() as stack:
        home_a, home_c = stack.enter_context(agent.Home()), stack.enter_context(agent.Home())
        node_a, node_b = net.nodes
        a_id, a_key = identity(tool, home_a.state)
        running = home_a.spawn(["--no-discovery"], prefix=node_a.argv([])).read_banner()
        wait_for_line(running, f"peer channel on 0.0.0.0:{PEER_PORT}")
        name = socket.gethostname().strip()

        # Turned away at the port: the machine, not the code. B dials again
        # until its pairing limit, so both kinds run side by side, and beside
        # the rest of the test, which has nothing to do with those ports.
        def turned_away(how, port, home):
            busy = node_a.popen(["/usr/bin/python3", "-c", TURNING_AWAY, node_a.ipv4, str(port), how],
                                stdout=subprocess.PIPE)
            try:
                assert busy.stdout.readline() == b"listening\n"
                done, _ = install_join(node_b, home, f"{UNSEEN_CODE}@{node_a.ipv4}:{port}")
            finally:
                busy.kill()
                busy.wait(10)
            return done

        homes = {how: stack.enter_context(agent.Home()) for how in ("close", "reset")}
        both = stack.enter_context(concurrent.futures.ThreadPoolExecutor(2))
        runs = {how: both.submit(turned_away, how, BUSY_PORT + i, home) for i, (how, home) in
                enumerate(homes.items())}

        # Whether A grants the joiner control is the minted flag; whether the
        # joiner grants A control is --grant-control.
        joiners = []
        for allow_control, grant_control in ((True, False), (False, True)):
            home_b = stack.enter_context(agent.Home())
            code = mint(node_a, home_a, allow_control)
            extra = ["--grant-control"] if grant_control else []
            done, service_calls = install_join(node_b, home_b, f"{code}@{node_a.ipv4}", extra)
            assert done.returncode == 0, (done.stdout, done.stderr)
            # The fake stood in for the service manager; the unit went to B's home.
            assert "systemctl --user enable --now nimbrelctl-agent.service" in service_calls, service_calls
            assert os.path.exists(os.path.join(home_b.home, ".config/systemd/user/nimbrelctl-agent.service"))
            assert "agent installed and started" in done.stdout, done.stdout
            assert f"joining the fleet at {node_a.ipv4}:{PEER_PORT}…" in done.stdout, done.stdout

            b_id, b_key = identity(tool, home_b.state)
            joined = re.search(rf"^joined (.+) \({re.escape(short(a_id))}\)\n  verification words: ({WORDS})\n",
                               done.stdout, re.M)
            assert joined and joined.group(1) == name, done.stdout
            words = joined.group(2)
            wait_for_line(running, f"paired with {name} ({short(b_id)}) — verification words: {words}", timeout=20)

            [pin_of_b] = [p for p in pins(home_a.state) if p["id"] == b_id]
            assert pin_of_b["public_key"] == b_key, pin_of_b
            assert pin_of_b["controller"] is allow_control and pin_of_b["last_address"] is None, pin_of_b
            [pin_of_a] = pins(home_b.state)
            assert (pin_of_a["id"], pin_of_a["public_key"]) == (a_id, a_key), pin_of_a
            assert pin_of_a["controller"] is grant_control and pin_of_a["last_address"] == node_a.ipv4, pin_of_a
            joiners.append(b_id)

        # A fresh window, a wrong code: the ceremony fails on both sides, the
        # joiner blames the code and pins nothing, the inviter says where the
        # failed attempt came from.
        code = mint(node_a, home_a, allow_control=True)
        wrong = f"{(int(code) + 1) % 100000000:08d}"
        done, _ = install_join(node_b, home_c, f"{wrong}@{node_a.ipv4}")
        assert done.returncode != 0, done.stdout
        assert COULD_NOT_JOIN in done.stderr, done.stderr
        assert "joined" not in done.stdout, done.stdout
        assert pins(home_c.state) == [], pins(home_c.state)
        c_id, _ = identity(tool, home_c.state)
        said = wait_for_line(running, lambda line: line.startswith("join attempt "))[-1]
        assert said.startswith(f"join attempt 1 of 3 from {node_b.ipv4} ({short(c_id)}) failed: key confirmation "
                               "failed"), said
        assert silent_for(running, 2) == "" and running.proc.poll() is None
        assert sorted(p["id"] for p in pins(home_a.state)) == sorted(joiners), pins(home_a.state)

        # Callers that put no guess at the code spend nothing, and A says
        # nothing of them; the machine being added then joins through a flood.
        for address in [JOINER] + SCANNERS + FLOODERS:
            node_b.run(["ip", "addr", "add", f"{address}/{node_b.prefix4}", "dev", node_b.iface])
        node_b.run(["ip", "route", "replace", f"{node_a.ipv4.rsplit('.', 1)[0]}.0/{node_b.prefix4}", "dev",
                    node_b.iface, "proto", "kernel", "scope", "link", "src", JOINER])
        code = mint(node_a, home_a, allow_control=False)
        stranger = os.path.join(home_c.root, "stranger")
        identity(tool, stranger)
        pem(tool, stranger, os.path.join(stranger, "tls.pem"))
        for scanner, first_bytes in zip(SCANNERS[:4], (b"", b"\x16") * 2):
            knock(node_b, node_a.ipv4, scanner, first_bytes)
        for scanner in SCANNERS[4:]:
            shaken = node_b.run([PYTHON, "-c", HANDSHAKE_AND_HANG_UP, os.path.join(stranger, "tls.pem"), node_a.ipv4,
                                 scanner])
            assert shaken.stdout == "TLSv1.3\n", (shaken.stdout, shaken.stderr)
        home_d = stack.enter_context(agent.Home())
        with Greetings(node_b, node_a.ipv4, FLOOD_SECONDS, FLOODERS, stall=True, held=200) as flood:
            done, _ = install_join(node_b, home_d, f"{code}@{node_a.ipv4}")
        assert done.returncode == 0, (done.stdout, done.stderr)
        assert flood.result["closed"] > 0, flood.result
        d_id, _ = identity(tool, home_d.state)
        said = wait_for_line(running, lambda line: line.startswith(f"paired with {name} ({short(d_id)})"))
        assert not [line for line in said if line.startswith("join attempt ")][1:], said

        for how, run in runs.items():
            done = run.result(timeout=120)
            assert done.returncode != 0, done.stdout
            assert TURNED_AWAY in done.stderr and STILL_GOOD in done.stderr, (how, done.stderr)
            assert COULD_NOT_JOIN not in done.stderr, (how, done.stderr)
            assert pins(homes[how].state) == [], pins(homes[how].state)

        status, seconds = running.interrupt()
        assert status == 0 and seconds < 5, (status, seconds)
    print("ok")


if __name__ == "__main__":
    main()
