"""`peer revoke-control` and `peer remove`, run on A while A's agent keeps
polling B and writing where it reached B into peers.json: neither is ever
undone by a poll.

Two agents in network namespaces joined by a veth pair, paired both ways;
A's pin of B grants B control. B's agent listens on two addresses of its
own, and before each command B moves from one to the other: A can no
longer reach the one B left, and B's announcement (python3-zeroconf in B's
namespace, standing in for B's own mDNS, which is off) names the other, so
A's next poll reaches B somewhere new and rewrites the pin's last address.
Each command starts while A's pin store is locked, as a slow writer would
hold it, and the lock is kept for a poll period more: a poll that reached B
at the new address queues behind the command and must build on what the
command wrote, not on what it read before. peers.json is then
read every 100 ms for two more polls: after the revocation the grant never
comes back while the poll still rewrites the address, and after the removal
the pin never comes back."""

import fcntl
import json
import os
import subprocess
import time

from harness import agent, netns
from harness.mdns import instance_of, require_zeroconf, start_zeroconf
from harness.peers import identity, interrupt_all, peer_tool, pin, short, wait_for_line

PEER_PORT = 34334
POLL = 5  # seconds between two polls of a paired machine
SECOND_ADDRESS = "10.213.0.12"
# Slow agents (sanitizers, a busy machine) get this long to show a poll at work.
WRITE_WAIT = 90


class Announcer:
    """B's mDNS record. Each move withdraws it and publishes it again under
    a fresh host name, so no browser keeps the old address beside the new,
    and takes from A its route to B's other addresses, so that a dial there
    fails at once."""

    def __init__(self, zc, node_id, node_a, addresses):
        self._zc = zc
        self._node_id = node_id
        self._node_a = node_a
        self._addresses = addresses
        self._serial = 0

    def move_to(self, address):
        for other in self._addresses:
            self._node_a.run(["ip", "route", "del", "unreachable", f"{other}/32"], check=False)
            if other != address:
                self._node_a.run(["ip", "route", "add", "unreachable", f"{other}/32"])
        instance = instance_of(self._node_id)
        if self._serial:
            reply = self._zc.request({"op": "unregister", "instance": instance}, timeout=20)
            assert reply["ok"], reply
        self._serial += 1
        reply = self._zc.request({"op": "register", "instance": instance, "server": f"moving-{self._serial}.local.",
                                  "port": PEER_PORT, "txt": [f"id={self._node_id}", "name=machine b", "cl=1"],
                                  "addresses": [address]}, timeout=20)
        assert reply["ok"], reply


def main():
    netns.require_root()
    require_zeroconf()
    tool = peer_tool()
    with netns.Network(2) as net, agent.Home() as home_a, agent.Home() as home_b:
        node_a, node_b = net.nodes
        node_b.run(["ip", "addr", "add", f"{SECOND_ADDRESS}/{node_b.prefix4}", "dev", node_b.iface])
        a_id, a_key = identity(tool, home_a.state)
        b_id, b_key = identity(tool, home_b.state)
        pin(tool, home_a.state, b_id, b_key, node_b.ipv4, controller=True)
        pin(tool, home_b.state, a_id, a_key, node_a.ipv4)
        peers_json = os.path.join(home_a.state, "peers.json")

        agents = {}
        for name, home, node, run in (("a", home_a, node_a, []), ("b", home_b, node_b, ["--no-discovery"])):
            agents[name] = home.spawn(run, prefix=node.argv([])).read_banner(60)
            wait_for_line(agents[name], f"peer channel on 0.0.0.0:{PEER_PORT}", timeout=30)
        announcer = Announcer(start_zeroconf(node_b), b_id, node_a, [node_b.ipv4, SECOND_ADDRESS])

        def pin_of_b():
            # The store replaces the file whole, so every read sees one version.
            with open(peers_json) as f:
                pins = json.load(f)
            found = [p for p in pins if p["id"] == b_id]
            assert len(found) <= 1, pins
            return found[0] if found else None

        def watch(seconds, check, done=lambda addresses: True):
            """Reads A's pin of B every 100 ms for at least `seconds`, and on
            until done(the addresses read so far, in order, repeats dropped)
            holds, at most WRITE_WAIT more; check() sees each reading."""
            start = time.monotonic()
            addresses = []
            while True:
                got = pin_of_b()
                check(got)
                if got is not None and (not addresses or addresses[-1] != got["last_address"]):
                    addresses.append(got["last_address"])
                waited = time.monotonic() - start
                if waited >= seconds and done(addresses):
                    return
                assert waited < seconds + WRITE_WAIT, f"no poll wrote within {waited:.0f}s: {addresses}"
                time.sleep(0.1)

        def on_a_while_locked(*args):
            """Runs `nimbrelctl peer <args>` on A while A's pin store is
            locked, and keeps it locked for a poll period after the command
            started waiting, so that a poll with a new address to write has
            read the pins and waits behind the command."""
            fd = os.open(peers_json + ".lock", os.O_RDWR | os.O_CREAT, 0o600)
            command = None
            try:
                deadline = time.monotonic() + 20
                while True:
                    try:
                        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                        break
                    except BlockingIOError:
                        assert time.monotonic() < deadline, "A's pin store stayed locked"
                        time.sleep(0.05)
                command = subprocess.Popen([agent.BIN, "peer", *args], env=home_a.env(), stdin=subprocess.DEVNULL,
                                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                # Well inside the command's own wait for the lock.
                time.sleep(POLL + 1)
            finally:
                fcntl.flock(fd, fcntl.LOCK_UN)
                os.close(fd)
            try:
                out, err = command.communicate(timeout=30)
            except subprocess.TimeoutExpired:
                command.kill()
                command.communicate(timeout=10)
                raise
            assert command.returncode == 0, (args, out, err)

        def still_revoked(got):
            assert got is not None, "the pin vanished"
            assert got["controller"] is False, f"a poll gave control back: {got}"
            assert got["public_key"] == b_key, got

        def still_removed(got):
            assert got is None, f"a poll brought the removed pin back: {got}"

        # Each command meets a poll that has a new address to write.
        announcer.move_to(SECOND_ADDRESS)
        assert pin_of_b()["controller"] is True
        on_a_while_locked("revoke-control", short(b_id))
        watch(0, still_revoked, lambda addresses: addresses[-1] == SECOND_ADDRESS)
        # Later polls go on rewriting the address, and only the address.
        announcer.move_to(node_b.ipv4)
        watch(2 * POLL + 1, still_revoked, lambda addresses: addresses[-1] == node_b.ipv4)

        announcer.move_to(SECOND_ADDRESS)
        on_a_while_locked("remove", short(b_id))
        watch(2 * POLL + 1, still_removed)

        interrupt_all(agents)
    print("ok")


if __name__ == "__main__":
    main()
