"""Our mDNS discovery (tests/tools/mdns_tool) and python3-zeroconf as peers
inside network namespaces, both spoken to in JSON lines (see jsonlines.py).

    tool = start_tool(node)                 # MdnsDiscovery in the node
    tool.request({"op": "advertise", "beacon": beacon_json(...)})
    zc = start_zeroconf(node)               # zeroconf_peer.py in the node
    zc.request({"op": "resolve", "instance": "nimbrel-..."})
"""

import os
import subprocess

from harness import netns
from harness.jsonlines import JsonLinesProcess, until

SERVICE_TYPE = "_nimbrelctl._tcp.local."
PYTHON = "/usr/bin/python3"
HERE = os.path.dirname(os.path.abspath(__file__))


def tool_path():
    build = os.environ.get("NIMBREL_BUILD_DIR")
    if not build:
        netns.skip("NIMBREL_BUILD_DIR is not set; run through ctest")
    path = os.path.join(build, "tests", "tools", "mdns_tool")
    if not os.access(path, os.X_OK):
        netns.skip(f"{path} is not built")
    return path


def require_zeroconf():
    probe = subprocess.run([PYTHON, "-c", "import zeroconf"], capture_output=True, timeout=30)
    if probe.returncode != 0:
        netns.skip("python3-zeroconf is not installed for /usr/bin/python3")


def _start(node, argv, label):
    proc = node.popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                      errors="replace")
    peer = JsonLinesProcess(proc, f"{label} in {node.name}")
    ready = peer.expect(lambda m: "ready" in m, timeout=20)
    if not ready["ready"]:
        raise AssertionError(f"{label} did not start: {ready}")
    return peer


def start_tool(node, settle_ms=100):
    return _start(node, [tool_path(), "--settle-ms", settle_ms], "mdns_tool")


def start_zeroconf(node):
    return _start(node, [PYTHON, os.path.join(HERE, "zeroconf_peer.py")], "zeroconf")


def beacon_json(node_id, name="", addresses=(), accelerator="", port=34334, can_launch=False):
    return {"id": node_id, "name": name, "addresses": list(addresses) if not isinstance(addresses, str) else addresses,
            "accelerator": accelerator, "port": port, "can_launch": can_launch}


def instance_of(node_id):
    return "nimbrel-" + node_id.lower()[:16]


def resolve_until(zc, instance, accept, timeout=20):
    """Resolves `instance` with zeroconf until accept(reply) holds or `timeout` passes; gives the last reply."""
    last = {}

    def probe():
        nonlocal last
        last = zc.request({"op": "resolve", "instance": instance, "timeout_ms": 1000}, timeout=15)
        return accept(last)

    until(probe, timeout, interval=0.3)
    return last


def txt_strings(reply):
    return [bytes.fromhex(h).decode("utf-8", "replace") for h in reply.get("txt_hex", [])]


def beacons(tool, node_id=None):
    found = [m["beacon"] for m in tool.messages(lambda m: "beacon" in m)]
    return [b for b in found if node_id is None or b["id"] == node_id]
