"""Pairing again with a machine that still pins this one, on two machines in
network namespaces that paired before: each pins the other. A's agent runs;
B's does not.

- `peer add` from B towards A reaches A's peer service, not a pairing: B
  says that A already trusts it and what to do, and pins nothing.
- B runs `agent pair` to pair again. A's agent keeps polling B every 5 s on
  the port `agent pair` now holds; the polls reach it (A's website sees B's
  row change) but spend no attempt, so after 30 s B's code is still good
  and `peer add` from A pairs the two with it."""

import time

from harness import agent, netns
from harness.peers import Watcher, identity, peer_tool, pin, short, wait_for_line
from pairing_netns_test import ADD_LINE, WORDS, Command, both_say_yes, pins

PEER_PORT = 34334
# Six polls of A's at its 5-second period.
HOLD = 30


def main():
    netns.require_root()
    tool = peer_tool()
    with netns.Network(2) as net, agent.Home() as home_a, agent.Home() as home_b:
        node_a, node_b = net.nodes
        a_id, a_key = identity(tool, home_a.state)
        b_id, b_key = identity(tool, home_b.state)
        pin(tool, home_a.state, b_id, b_key, node_b.ipv4)
        pin(tool, home_b.state, a_id, a_key, node_a.ipv4)
        b_pins = pins(home_b.state)
        running = home_a.spawn(["--no-discovery"], prefix=node_a.argv([])).read_banner(60)
        wait_for_line(running, f"peer channel on 0.0.0.0:{PEER_PORT}", timeout=30)

        # B towards A, which pins B: told so, nothing pinned anew.
        add = Command(node_b, home_b.state, ["peer", "add", node_a.ipv4, "--code", "12345678"])
        assert add.finish(60) == 1, add.out.text()
        err = add.err.text()
        assert "already trusts this machine" in err, err
        assert f"first run `nimbrelctl peer remove {short(b_id)}` on " in err, err
        assert "expected a pairing message" not in err, err
        assert pins(home_b.state) == b_pins, pins(home_b.state)
        assert "Verification words" not in add.out.text()

        # B waits in `agent pair` while A polls it.
        watcher = Watcher(node_a, home_a.token(), b_id, seconds=HOLD + 30)
        started = time.monotonic()
        pair = Command(node_b, home_b.state, ["agent", "pair"])
        shown = pair.out.wait_for("  Waiting…\n")
        m = ADD_LINE.search(shown)
        assert m, shown
        targets, code = m.group(1), m.group(2)
        assert watcher.event(HOLD) is not None, "A's poll never reached B's `agent pair`"
        time.sleep(max(0, HOLD - (time.monotonic() - started)))
        assert pair.proc.poll() is None, pair.err.text()
        assert pair.err.text() == "", pair.err.text()

        # The code is still good: A adds B with it.
        add = Command(node_a, home_a.state, ["peer", "add", targets, "--code", code])
        shown_b, shown_a = both_say_yes(pair, add)
        words_a, words_b = WORDS.findall(shown_a), WORDS.findall(shown_b)
        assert len(words_a) == 1 and words_a == words_b, (shown_a, shown_b)
        assert [p["id"] for p in pins(home_b.state)] == [a_id], pins(home_b.state)
        assert [p["id"] for p in pins(home_a.state)] == [b_id], pins(home_a.state)
        assert "did not pair" not in pair.err.text(), pair.err.text()

        assert running.proc.poll() is None, "A's agent kept running throughout"
        status, _ = running.interrupt()
        assert status == 0, status
    print("ok")


if __name__ == "__main__":
    main()
