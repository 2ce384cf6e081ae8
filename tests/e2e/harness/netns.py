"""Several machines on one box: network namespaces joined by a virtual link.

A test that needs more than one machine builds a ``Network``; each of its
``nodes`` is one network namespace with ``lo`` up and one interface ``eth0``
(multicast on, IPv6 duplicate-address detection off, so addresses work at
once) holding the node's own addresses from private ranges:

    10.213.0.<k>/24 and fd13:213::<k>/64, k = 1, 2, ...

Two nodes are joined by one veth pair; three or more hang off a bridge that
lives in a namespace of its own; a lone node's link leads nowhere. Nothing
is added to or changed in the machine's own namespace, so traffic between
nodes never leaves the test.

    from harness import netns

    with netns.Network(2) as net:            # or netns.Network(3) for a bridge
        a, b = net.nodes
        a.run(["ip", "-br", "addr"])         # subprocess.run inside a, text, bounded
        p = b.popen([tool, "browse"], stdout=subprocess.PIPE)  # stopped at teardown
        print(a.ipv4, a.ipv6, a.iface, a.name)

API:
  Network(count=2)      creates the namespaces (names hold this process's id);
                        exits the test with status 77 and a reason on standard
                        error when not root or when namespaces or veth links
                        cannot be made.
  Network.nodes         list of Node, in order.
  Network.close()       stops every process started through the nodes, then
                        deletes the namespaces; idempotent. Runs on leaving
                        the ``with`` block, at interpreter exit, and on
                        SIGTERM, SIGINT and SIGHUP, also when a test fails.
  Node.name, .iface, .ipv4, .ipv6, .prefix4, .prefix6
  Node.argv(argv)       argv wrapped in ``ip netns exec <name>``.
  Node.run(argv, timeout=30, check=True, **kw)
                        subprocess.run inside the node with captured text
                        output; never waits longer than ``timeout`` seconds.
  Node.popen(argv, **kw)
                        subprocess.Popen inside the node, in a process group of
                        its own, remembered so that close() stops it.
  Node.link_to_nowhere(iface, address)
                        a second link inside the node, holding `address`
                        (with its prefix), that no other node can reach.
  Node.default_route_to_black_hole(iface="eth2", subnet="10.94.0")
                        a default route through a gateway namespace of its
                        own that takes what it is sent and drops it without
                        a word, as a LAN's gateway does with what it cannot
                        deliver; gives a function that counts the packets the
                        gateway has dropped so far.
  link_to_nowhere(iface, address, namespace=None)
                        the same in any namespace, the caller's own by default.
  skip(reason)          prints the reason and exits with status 77.
  require_root()        skip() unless running as root with ``ip`` on PATH.

Namespaces left behind by an earlier run that was killed outright are
removed when the next Network is made (their names carry the dead pid).
"""

import atexit
import os
import re
import shutil
import signal
import subprocess
import sys
import time

SKIP = 77
IFACE = "eth0"
PREFIX4 = 24
PREFIX6 = 64
_NAME_RE = re.compile(r"^nbt(\d+)-\d+-")

_live = []
_serial = 0
_handlers_installed = False


def skip(reason):
    print(f"skipped: {reason}", file=sys.stderr, flush=True)
    sys.exit(SKIP)


def require_root():
    if os.geteuid() != 0:
        skip("network namespaces need root")
    if shutil.which("ip") is None:
        skip("`ip` (iproute2) is not installed")


def _ip(*args, check=True):
    return subprocess.run(["ip", *args], capture_output=True, text=True, timeout=30, check=check)


def _ipv6_conf(namespace, settings):
    """Sets /proc/sys/net/ipv6/conf/<key> = value inside the namespace (which
    /proc/sys shows to the process that opens it); sysctl(8) may be missing."""
    script = "; ".join(f"echo {v} > /proc/sys/net/ipv6/conf/{k}" for k, v in settings.items())
    subprocess.run(["ip", "netns", "exec", namespace, "sh", "-ec", script],
                   capture_output=True, text=True, timeout=30, check=True)


def link_to_nowhere(iface, address, namespace=None):
    """A veth pair whose first end, `iface`, holds `address` ("10.66.0.1/24")
    and whose other end (the same name, its last digit plus one) stays beside
    it: an Ethernet link that is up and leads nowhere. Returns once its
    carrier is up, or after 10 s, leaving the caller to find it down."""
    where = ["-n", namespace] if namespace else []
    peer = iface[:-1] + str(int(iface[-1]) + 1)
    for argv in (["link", "add", iface, "type", "veth", "peer", "name", peer],
                 ["addr", "add", address, "dev", iface],
                 ["link", "set", peer, "up"], ["link", "set", iface, "up"]):
        _ip(*where, *argv)
    # Carrier comes up asynchronously.
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        if "state UP" in _ip(*where, "-o", "link", "show", iface).stdout:
            return
        time.sleep(0.05)


def _pid_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def _remove_leftovers():
    listed = _ip("netns", "list", check=False).stdout
    for line in listed.splitlines():
        name = line.split()[0] if line.split() else ""
        m = _NAME_RE.match(name)
        if m and int(m.group(1)) != os.getpid() and not _pid_alive(int(m.group(1))):
            _ip("netns", "del", name, check=False)


def _close_all():
    for net in list(_live):
        net.close()


def _on_signal(signum, _frame):
    # Unwinds through the tests' finally blocks; atexit covers the rest.
    _close_all()
    sys.exit(128 + signum)


def _install_handlers():
    global _handlers_installed
    if _handlers_installed:
        return
    _handlers_installed = True
    atexit.register(_close_all)
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, _on_signal)


class Node:
    def __init__(self, network, name, index):
        self._network = network
        self.name = name
        self.index = index
        self.iface = IFACE
        self.ipv4 = f"10.213.0.{index + 1}"
        self.ipv6 = f"fd13:213::{index + 1}"
        self.prefix4 = PREFIX4
        self.prefix6 = PREFIX6

    def argv(self, argv):
        return ["ip", "netns", "exec", self.name, *[str(a) for a in argv]]

    def run(self, argv, timeout=30, check=True, **kw):
        kw.setdefault("capture_output", True)
        kw.setdefault("text", True)
        return subprocess.run(self.argv(argv), timeout=timeout, check=check, **kw)

    def popen(self, argv, **kw):
        kw.setdefault("start_new_session", True)
        proc = subprocess.Popen(self.argv(argv), **kw)
        self._network._procs.append(proc)
        return proc

    def link_to_nowhere(self, iface, address):
        link_to_nowhere(iface, address, self.name)

    def default_route_to_black_hole(self, iface="eth2", subnet="10.94.0"):
        gateway = f"{self.name}gw"
        self._network._add_namespace(gateway)
        _ipv6_conf(gateway, {"all/disable_ipv6": 1, "default/disable_ipv6": 1})
        # Not a router: what is not for the gateway itself is counted and
        # dropped, and no one is told.
        subprocess.run(["ip", "netns", "exec", gateway, "sh", "-ec", "echo 0 > /proc/sys/net/ipv4/ip_forward"],
                       capture_output=True, text=True, timeout=30, check=True)
        _ip("-n", self.name, "link", "add", iface, "type", "veth", "peer", "name", IFACE, "netns", gateway)
        _ip("-n", self.name, "addr", "add", f"{subnet}.1/24", "dev", iface)
        _ip("-n", gateway, "addr", "add", f"{subnet}.2/24", "dev", IFACE)
        _ip("-n", gateway, "link", "set", IFACE, "up")
        _ip("-n", self.name, "link", "set", iface, "up")
        _ip("-n", self.name, "route", "add", "default", "via", f"{subnet}.2", "dev", iface)

        def dropped():
            snmp = subprocess.run(["ip", "netns", "exec", gateway, "cat", "/proc/net/snmp"], capture_output=True,
                                  text=True, timeout=30, check=True).stdout
            names, values = [line.split()[1:] for line in snmp.splitlines() if line.startswith("Ip:")][:2]
            return int(values[names.index("InAddrErrors")])
        return dropped

    def __repr__(self):
        return f"Node({self.name}, {self.ipv4})"


class Network:
    def __init__(self, count=2):
        global _serial
        if count < 1:
            raise ValueError("a network has at least one node")
        require_root()
        _install_handlers()
        _remove_leftovers()
        _serial += 1
        base = f"nbt{os.getpid()}-{_serial}-"
        self._procs = []
        self._namespaces = []
        self._closed = False
        self.nodes = [Node(self, f"{base}{i}", i) for i in range(count)]
        self._hub = f"{base}hub" if count > 2 else None
        _live.append(self)
        try:
            self._build()
        except (OSError, subprocess.SubprocessError) as e:
            detail = e.stderr.strip() if isinstance(e, subprocess.CalledProcessError) and e.stderr else str(e)
            self.close()
            skip(f"cannot build network namespaces here: {detail}")

    def _add_namespace(self, name):
        _ip("netns", "add", name)
        self._namespaces.append(name)
        _ip("-n", name, "link", "set", "lo", "up")

    def _build(self):
        for node in self.nodes:
            self._add_namespace(node.name)
            _ipv6_conf(node.name, {"all/accept_dad": 0, "default/accept_dad": 0})
        if self._hub is None:
            if len(self.nodes) == 2:
                a, b = self.nodes
                _ip("-n", a.name, "link", "add", IFACE, "type", "veth", "peer", "name", IFACE, "netns", b.name)
            else:
                # A lone node: the far end of its link stays inside, without
                # addresses, so what it sends goes nowhere.
                lone = self.nodes[0].name
                _ip("-n", lone, "link", "add", IFACE, "type", "veth", "peer", "name", "eth1")
                _ipv6_conf(lone, {"eth1/disable_ipv6": 1})
                _ip("-n", lone, "link", "set", "eth1", "up")
        else:
            self._add_namespace(self._hub)
            _ipv6_conf(self._hub, {"all/disable_ipv6": 1, "default/disable_ipv6": 1})
            _ip("-n", self._hub, "link", "add", "br0", "type", "bridge", "mcast_snooping", "0")
            _ip("-n", self._hub, "link", "set", "br0", "up")
            for node in self.nodes:
                port = f"p{node.index}"
                _ip("-n", self._hub, "link", "add", port, "type", "veth", "peer", "name", IFACE, "netns", node.name)
                _ip("-n", self._hub, "link", "set", port, "master", "br0", "up")
        for node in self.nodes:
            _ipv6_conf(node.name, {f"{IFACE}/accept_dad": 0})
            _ip("-n", node.name, "link", "set", IFACE, "multicast", "on", "up")
            _ip("-n", node.name, "addr", "add", f"{node.ipv4}/{PREFIX4}", "dev", IFACE)
            _ip("-n", node.name, "-6", "addr", "add", f"{node.ipv6}/{PREFIX6}", "dev", IFACE, "nodad")
            # Multicast senders that do not pick an interface follow the routes.
            _ip("-n", node.name, "route", "add", "224.0.0.0/4", "dev", IFACE)

    def close(self):
        if self._closed:
            return
        self._closed = True
        for proc in self._procs:
            if proc.poll() is None:
                _signal_group(proc, signal.SIGTERM)
        for proc in self._procs:
            try:
                proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                print(f"--- process {proc.pid} did not end within 5s of SIGTERM; the stack of each of its threads:\n"
                      f"{stacks(proc.pid)}", file=sys.stderr, flush=True)
                _signal_group(proc, signal.SIGKILL)
                try:
                    proc.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    pass
        for name in reversed(self._namespaces):
            _ip("netns", "del", name, check=False)
        self._namespaces.clear()
        if self in _live:
            _live.remove(self)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


def stacks(pid, timeout=60):
    """Every thread's stack of the running process `pid`, as gdb prints it,
    or why there are none."""
    gdb = shutil.which("gdb")
    if not gdb:
        return "(no gdb on this machine to print them)"
    try:
        shown = subprocess.run([gdb, "-p", str(pid), "-batch", "-nx", "-ex", "set pagination off",
                                "-ex", "thread apply all bt"],
                               capture_output=True, text=True, timeout=timeout, stdin=subprocess.DEVNULL)
    except subprocess.TimeoutExpired:
        return f"(gdb printed nothing within {timeout}s)"
    return shown.stdout + shown.stderr


def _signal_group(proc, sig):
    try:
        os.killpg(proc.pid, sig)
    except (ProcessLookupError, PermissionError):
        try:
            proc.send_signal(sig)
        except ProcessLookupError:
            pass
