"""Machines renumbered while their agents run, IPv6 beside IPv4 on every
link. Two machines in network namespaces: alpha heads a committed
two-machine launch, beta runs rank 1.

Beta moves to another address on its subnet during the launch, its agent
left running. The head follows it there as its poll does: the supervision
keeps asking beta's docker whether the rank runs, and once the rank dies
the head tears the launch down on its next pass and stops both ranks,
beta's where beta is now.

Then alpha moves to another subnet, its agent left running, so that the
addresses it read at start are no longer its own. A launch alpha heads is
refused by alpha itself, which no longer holds the rendezvous address its
plan was made with; a launch beta heads is refused by alpha too, which can
no longer reach beta's rendezvous. Each says why and what to do."""

import json
import os
import time

from harness import netns

netns.require_root()

from harness.cluster import RECIPE, Website, answer_of, launch, reaches, run_pair, until  # noqa: E402
from harness.peers import wait_for_line  # noqa: E402

SUPERVISION = 4  # seconds between two supervision passes of the head
BETA_MOVES_TO = "10.213.0.12"
ALPHA_MOVES_TO = "10.214.0.11"
RESTART = "restart the agent once the network is up, then launch again."


def renumber(machine, old, new):
    node = machine.node
    node.run(["ip", "addr", "del", f"{old}/{node.prefix4}", "dev", node.iface])
    node.run(["ip", "addr", "add", f"{new}/{node.prefix4}", "dev", node.iface])


def pinned_address(machine, other):
    with open(os.path.join(machine.home.state, "peers.json")) as f:
        return next(p["last_address"] for p in json.load(f) if p["id"] == other.id)


def inspections(machine):
    return sum(1 for c in machine.calls() if c.startswith("docker inspect"))


def plan(head, other):
    return dict(recipe=RECIPE, nodes=[head.id, other.id], head=head.id, settings={})


def reason_of(prepared, machine):
    return next(r for r in prepared["ranks"] if r["node"] == machine.id)["reason"]


async def rank_renumbered_during_the_launch(site, head, beta):
    """The seconds from beta's rank's death to the head's teardown line."""
    await launch(site, head, [beta])
    renumber(beta, beta.node.ipv4, BETA_MOVES_TO)
    # Where the head's poll reaches beta now: its new IPv4 address or its
    # IPv6 one, whichever it gets through at first.
    await until("the head's pin of beta follows it", lambda: pinned_address(head, beta) != beta.node.ipv4, 60)
    asked = inspections(beta)
    await until("the head's supervision asks beta where it is now", lambda: inspections(beta) > asked,
                SUPERVISION + 30)

    died = time.monotonic()
    beta.answer("inspect", "false\n")
    said = wait_for_line(head.agent, lambda line: line.startswith("cluster: "), 3 * SUPERVISION + 30)[-1]
    torn_down = time.monotonic() - died
    assert said == f"cluster: {beta.name} stopped, so the cluster was torn down. A half cluster waits at a " \
                   "rendezvous that will never complete while its survivors hold their GPUs.", said
    for rank, m in enumerate((head, beta)):
        await until(f"{m.name}'s rank is stopped", lambda m=m, r=rank: f"nimbrel-{RECIPE}-rank{r}" not in m.running(),
                    30)
    beta.answer("inspect", "true\n")
    return torn_down


async def head_renumbered_before_launches(site, head, beta):
    renumber(head, head.node.ipv4, ALPHA_MOVES_TO)

    # Alpha heads: its plan takes the rendezvous from the addresses alpha
    # read at start, and alpha's own rank refuses it.
    prepared = answer_of(await site.ask("prepare_cluster", **plan(head, beta)), "cluster_prepared")
    assert prepared["may_commit"] is False, prepared
    assert reason_of(prepared, head) == \
        f"this node does not hold {head.node.ipv4}, the rendezvous address its launch was planned with: its agent " \
        "read this machine's addresses when it started, and they have changed since. Restart the agent once the " \
        "network is up, then launch again.", prepared

    # Beta heads, with alpha as its other rank: alpha can no longer reach
    # the rendezvous on its old subnet, and says that its addresses changed.
    beta_site = await Website.open(beta.node, beta.home.token())
    await until("beta's pin of alpha follows it", lambda: pinned_address(beta, head) != head.node.ipv4, 60)
    await until("beta reaches alpha", lambda: reaches(beta_site, [head]), 60)
    prepared = answer_of(await beta_site.ask("prepare_cluster", **plan(beta, head)), "cluster_prepared")
    assert prepared["may_commit"] is False, prepared
    reason = reason_of(prepared, head)
    assert reason.startswith("this node cannot reach the rendezvous address 10.213.0."), reason
    assert reason.endswith(f" This machine's addresses have changed since its agent started: {RESTART}"), reason
    await beta_site.close()


async def scenario(head, beta):
    site = await Website.open(head.node, head.home.token())
    torn_down = await rank_renumbered_during_the_launch(site, head, beta)
    await head_renumbered_before_launches(site, head, beta)
    print(f"beta renumbered during the launch: its rank's death torn down after {torn_down:.1f}s "
          f"(passes every {SUPERVISION}s)")
    await site.close()


if __name__ == "__main__":
    run_pair(scenario, "nimbrel-renumbered-", supervise_ms=SUPERVISION * 1000)
