"""The namespace harness itself: nodes on a veth pair and on a bridge reach
each other over IPv4, IPv6 and multicast, and nothing is left behind when a
test fails, is interrupted, or is killed outright."""

import os
import signal
import subprocess
import sys
import textwrap

from harness import checks, netns

PYTHON = "/usr/bin/python3"
HERE = os.path.dirname(os.path.abspath(__file__))

# Receives one datagram on a port (unicast, or the given multicast group) and
# prints it; gives up after ten seconds.
RECEIVER = textwrap.dedent("""
    import socket, struct, sys
    group, port = sys.argv[1], int(sys.argv[2])
    family = socket.AF_INET6 if ":" in group else socket.AF_INET
    s = socket.socket(family, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("", port))
    if group.startswith("224."):
        s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, socket.inet_aton(group) + socket.inet_aton("0.0.0.0"))
    s.settimeout(10)
    print("listening", flush=True)
    print(s.recvfrom(100)[0].decode(), flush=True)
""")
SENDER = textwrap.dedent("""
    import socket, sys
    to, port, text = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    family = socket.AF_INET6 if ":" in to else socket.AF_INET
    s = socket.socket(family, socket.SOCK_DGRAM)
    s.sendto(text.encode(), (to, port))
""")


def our_namespaces(pid):
    listed = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True, timeout=30).stdout
    return [line.split()[0] for line in listed.splitlines() if line.startswith(f"nbt{pid}-")]


def deliver(receiver, sender, to, port):
    proc = receiver.popen([PYTHON, "-c", RECEIVER, to, port], stdout=subprocess.PIPE, text=True)
    assert proc.stdout.readline().strip() == "listening"
    sender.run([PYTHON, "-c", SENDER, to, port, f"from {sender.name}"])
    got = proc.stdout.readline().strip()
    proc.wait(timeout=15)
    assert got == f"from {sender.name}", f"{sender.name} -> {to} on {receiver.name}: got {got!r}"


def main():
    netns.require_root()

    def veth_pair_carries_unicast_and_multicast():
        with netns.Network(2) as net:
            a, b = net.nodes
            assert (a.ipv4, b.ipv4, a.ipv6) == ("10.213.0.1", "10.213.0.2", "fd13:213::1")
            link = b.run(["ip", "-o", "link", "show", "eth0"]).stdout
            assert "MULTICAST" in link and "UP" in link, link
            lo = b.run(["ip", "-o", "link", "show", "lo"]).stdout
            assert "UP" in lo, lo
            deliver(b, a, b.ipv4, 40001)
            deliver(a, b, a.ipv6, 40002)
            deliver(b, a, "224.0.0.251", 40003)

    def bridge_joins_three_nodes():
        with netns.Network(3) as net:
            a, b, c = net.nodes
            deliver(c, a, c.ipv4, 40004)
            deliver(a, c, a.ipv6, 40005)
            deliver(b, c, "224.0.0.251", 40006)
            assert len(our_namespaces(os.getpid())) == 4  # three nodes and the bridge's

    def closing_removes_namespaces_and_processes():
        net = netns.Network(2)
        sleeper = net.nodes[0].popen(["sleep", "300"])
        net.close()
        assert sleeper.poll() is not None, "a process started in a node outlived the network"
        assert our_namespaces(os.getpid()) == [], our_namespaces(os.getpid())

    def failing_or_interrupted_tests_leave_nothing():
        # A child test that fails, and one stopped by SIGTERM while it waits.
        body = {
            "fails": "net = netns.Network(2)\nraise AssertionError('a failing check')",
            "interrupted": "with netns.Network(2) as net:\n"
                           "    print('built', flush=True)\n"
                           "    net.nodes[0].run(['sleep', '60'], timeout=120)",
        }
        for label, code in body.items():
            child = subprocess.Popen([PYTHON, "-c", f"from harness import netns\n{code}"], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, env=dict(os.environ, PYTHONPATH=HERE))
            if label == "interrupted":
                assert child.stdout.readline().strip() == "built"
                child.send_signal(signal.SIGTERM)
            child.wait(timeout=60)
            assert child.returncode != 0, label
            assert our_namespaces(child.pid) == [], f"{label}: left {our_namespaces(child.pid)}"

    def leftovers_of_a_killed_run_are_removed():
        child = subprocess.Popen([PYTHON, "-c", "from harness import netns\nimport time\n"
                                  "net = netns.Network(2)\nprint('built', flush=True)\ntime.sleep(60)"],
                                 stdout=subprocess.PIPE, text=True, env=dict(os.environ, PYTHONPATH=HERE))
        assert child.stdout.readline().strip() == "built"
        child.kill()
        child.wait(timeout=30)
        assert len(our_namespaces(child.pid)) == 2, "the killed run had nothing to leave behind"
        with netns.Network(1):
            assert our_namespaces(child.pid) == [], our_namespaces(child.pid)

    checks.run([veth_pair_carries_unicast_and_multicast, bridge_joins_three_nodes,
                closing_removes_namespaces_and_processes, failing_or_interrupted_tests_leave_nothing,
                leftovers_of_a_killed_run_are_removed])


if __name__ == "__main__":
    sys.exit(main())
