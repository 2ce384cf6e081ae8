"""Machines joining a running agent's fleet, as a person adds them: a code
minted on the agent's website, then `agent install --join CODE@HOST` (the
service manager faked) or `peer add HOST --code CODE` answered yes, each
from a home of its own; and addresses for a flood to come from.

    from harness.joining import join, peer_add, routed_sources
    sources = routed_sources(a, b, 5000)       # 5,000 addresses of b's that a reaches
    done = join(a, home_a, b, "10.213.0.1")    # a Joined: .ok, .seconds, .output
    done = peer_add(a, home_a, b, "[fd13:213::1]")

Both mint a fresh code on `inviter`'s agent (running in `inviter`, with
`inviter_home`), run the command inside `node` with a fresh home, bounded
in time, and say whether it ended well.
"""

import os
import re
import subprocess
import tempfile
import time
from dataclasses import dataclass

from harness import agent
from harness.peers import session

SERVICE_FAKES = os.path.join(agent.FAKES, "service")


@dataclass
class Joined:
    ok: bool
    seconds: float
    output: str


def mint(inviter, inviter_home):
    [got] = session(inviter, inviter_home.token(), [{"type": "mint_join_code", "id": 1, "allow_control": False}])
    assert got["type"] == "join_invitation" and got["code"], got
    return got["code"]


def _timed(argv, env, stdin, timeout):
    began = time.monotonic()
    done = subprocess.run(argv, env=env, input=stdin, capture_output=True, text=True, timeout=timeout)
    return done, time.monotonic() - began


def join(inviter, inviter_home, node, host, timeout=90):
    """`agent install --join CODE@HOST` inside `node`."""
    code = mint(inviter, inviter_home)
    with agent.Home() as home:
        env = dict(home.env(), PATH=f"{SERVICE_FAKES}:{home.bin}:/usr/bin:/bin",
                   NIMBREL_FAKE_LOG=os.path.join(home.root, "service.log"))
        done, seconds = _timed(node.argv([agent.BIN, "agent", "install", "--join", f"{code}@{host}"]), env, "",
                               timeout)
        joined = done.returncode == 0 and re.search(r"^joined ", done.stdout, re.M) is not None
        return Joined(joined, seconds, done.stdout + done.stderr)


def peer_add(inviter, inviter_home, node, host, timeout=90):
    """`peer add HOST --code CODE` inside `node`, answering yes."""
    code = mint(inviter, inviter_home)
    with tempfile.TemporaryDirectory(prefix="nimbrel-adder-") as state:
        env = dict(os.environ, NIMBRELCTL_CONFIG_DIR=state)
        done, seconds = _timed(node.argv([agent.BIN, "peer", "add", host, "--code", code]), env, "y\n", timeout)
        # The line follows the question, which ends with no line feed.
        paired = done.returncode == 0 and re.search(r"\] Paired with ", done.stdout) is not None
        return Joined(paired, seconds, done.stdout + done.stderr)


def routed_sources(target, node, count, first_two="10.216"):
    """`count` addresses of `node`'s, first_two.0.1 onwards, that `target`
    reaches through `node`'s own address: routed, so that `target` keeps one
    neighbour for all of them."""
    sources = [f"{first_two}.{i // 250}.{1 + i % 250}" for i in range(count)]
    node.run(["ip", "-batch", "-"], input="".join(f"addr add {a}/32 dev {node.iface}\n" for a in sources))
    target.run(["ip", "route", "add", f"{first_two}.0.0/16", "via", node.ipv4])
    return sources
