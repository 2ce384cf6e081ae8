"""A website asking one paired machine several things at once, pins that
name this machine itself, and a machine unpaired while it keeps calling.
Two agents in network namespaces, paired both ways, each granting the other
control.

- Sixteen website sessions on A ask B for its recipes at the same instant:
  each request is carried over a link of its own, and every one is
  answered. B's listener, which closes nothing of A's meanwhile, writes no
  line about connections it turned away.
- A also pins two machines that do not exist, one at 127.0.0.1 (what an
  older version wrote) and one at A's own address. A's poll never dials
  its own port for them, so A's listener turns nothing away from
  127.0.0.1 or from its own address.
- Then A removes its pin of B (`peer remove`) while B keeps polling A. A's
  line about what it turned away names B's address as a machine unpaired
  here, with no advice to block it at the firewall. B says once, and not at
  every poll, that A refused it and may have removed its pin.

The agents are tests/tools/agent_tool with the poll, its dials and the
listener's report period shortened."""

import re
import time

from harness import agent, netns
from harness.burst import burst
from harness.peers import identity, interrupt_all, peer_tool, pin, session, short, wait_for_line

PEER_PORT = 34334
BURST = 16
POLL_MS = 2000
REPORT_MS = 1500
TURNED_AWAY = "peer listener: closed "
FIREWALL = "block it at the firewall"
REFUSED = "may have removed its pin of this one"


def start(home, node):
    # The poll and its dials two fifths of the product's, as long as each other.
    running = home.spawn(["--no-discovery", "--poll-ms", str(POLL_MS), "--dial-ms", str(POLL_MS),
                          "--turned-away-report-ms", str(REPORT_MS)], prefix=node.argv([]),
                         program=agent.agent_tool()).read_banner(60)
    wait_for_line(running, f"peer channel on 0.0.0.0:{PEER_PORT}", timeout=30)
    return running


def lines_within(running, seconds):
    """Every line the agent wrote past its banners, once `seconds` more have passed."""
    try:
        wait_for_line(running, lambda _: False, timeout=seconds)
    except AssertionError:
        pass
    return list(running.after_banner)


def polled(node, token, node_id, timeout=40):
    """Waits until the agent in `node` lists `node_id` as paired and reachable, which only its poll brings."""
    deadline = time.monotonic() + timeout
    rows = []
    while time.monotonic() < deadline:
        rows = session(node, token, [{"type": "list_nodes", "id": 1}])[0].get("nodes", [])
        if any(r["id"] == node_id and r.get("pairing") == "paired" for r in rows):
            return
        time.sleep(0.5)
    raise AssertionError(f"the poll did not reach {node_id} within {timeout}s: {rows}")


def main():
    tool = peer_tool()
    with netns.Network(2) as net, agent.Home() as home_a, agent.Home() as home_b, agent.Home() as gone:
        node_a, node_b = net.nodes
        a_id, a_key = identity(tool, home_a.state)
        b_id, b_key = identity(tool, home_b.state)
        c_id, c_key = identity(tool, gone.state)
        pin(tool, home_a.state, b_id, b_key, node_b.ipv4, controller=True)
        pin(tool, home_b.state, a_id, a_key, node_a.ipv4, controller=True)
        # Machines that are nowhere, pinned where only A itself answers.
        pin(tool, home_a.state, c_id, c_key, "127.0.0.1")
        d_id, d_key = identity(tool, gone.root + "/d")
        pin(tool, home_a.state, d_id, d_key, node_a.ipv4)

        agents = {"a": start(home_a, node_a), "b": start(home_b, node_b)}
        polled(node_a, home_a.token(), b_id)

        answers = burst(node_a, home_a.token(), [{"type": "list_recipes", "on": b_id}] * BURST)
        answered = [a for a in answers if a["type"] == "recipes" and a.get("on") == b_id]
        slowest = max(a["seconds"] for a in answers)
        print(f"relays answered in a burst of {BURST} to one machine: {len(answered)} of {BURST}, "
              f"the slowest in {slowest:.3f} s", flush=True)
        assert len(answered) == BURST, [a for a in answers if a not in answered]

        # Two report periods after the burst, and a pass of A's poll over its pins.
        b_lines = lines_within(agents["b"], 2 * REPORT_MS / 1000 + 0.5)
        a_lines = lines_within(agents["a"], 0.1)
        assert not [line for line in b_lines if line.startswith(TURNED_AWAY)], b_lines
        own = [line for line in a_lines if line.startswith(TURNED_AWAY)
               and ("127.0.0.1" in line or f"{node_a.ipv4} (" in line)]
        assert not own, own

        done = home_a.run(["peer", "remove", short(b_id)])
        assert done.returncode == 0, (done.stdout, done.stderr)

        unpaired = re.compile(rf"{re.escape(node_b.ipv4)} \(\d+, a machine unpaired here\)")

        def names_b_unpaired(line):
            return line.startswith(TURNED_AWAY) and unpaired.search(line) is not None

        seen = wait_for_line(agents["a"], names_b_unpaired, timeout=30)
        line = next(line for line in seen if names_b_unpaired(line))
        print(f"A: {line}", flush=True)
        assert FIREWALL not in line, line

        wait_for_line(agents["b"], lambda line: REFUSED in line, timeout=30)
        # A few more polls, each refused.
        b_lines = lines_within(agents["b"], 2.5 * POLL_MS / 1000)
        refused = [line for line in b_lines if REFUSED in line]
        assert len(refused) == 1, refused
        print(f"B: {refused[0]}", flush=True)
        assert short(a_id) in refused[0], refused[0]

        interrupt_all(agents)
    print("ok")


if __name__ == "__main__":
    main()
