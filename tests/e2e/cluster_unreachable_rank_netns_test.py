"""A rank's machine that drops off the network for longer than the head's
patience. Two machines in network namespaces: alpha heads a committed
two-machine launch, beta runs rank 1. Beta's link goes down; the head hears
nothing from it, tears the cluster down and stops its own rank, but cannot
stop beta's. It says which container still runs where, keeps that rank
recorded (no other launch starts), and once beta's link is back it stops
beta's rank on a later pass and says so."""

import asyncio
import contextlib
import sys
import tempfile

from harness import netns

netns.require_root()

from harness import agent  # noqa: E402
from harness.cluster import RECIPE, Machine, Website, answer_of, git_registry, until  # noqa: E402
from harness.peers import wait_for_line  # noqa: E402

# Seconds between two supervision passes of the head, a fifth of the
# product's 20; its patience with a machine it cannot hear from is three
# passes, as the product's minute is.
SUPERVISION = 4
PATIENCE = 3 * SUPERVISION


def link(machine, state):
    machine.node.run(["ip", "link", "set", machine.node.iface, state])


async def scenario(head, beta):
    site = await Website.open(head.node, head.home.token())

    async def listed():
        nodes = answer_of(await site.ask("list_nodes"), "nodes")["nodes"]
        return any(n["id"] == beta.id and n.get("pairing") == "paired" for n in nodes)
    await until("the head reaches beta", listed, 60)

    plan = dict(recipe=RECIPE, nodes=[head.id, beta.id], head=head.id, settings={})
    prepared = answer_of(await site.ask("prepare_cluster", **plan), "cluster_prepared")
    assert prepared["may_commit"] is True, prepared
    answer_of(await site.ask("commit_cluster", epoch=prepared["epoch"], timeout=90), "cluster_started")
    for m in (head, beta):
        m.forget_calls()

    link(beta, "down")
    event = await site.wait_for_event(lambda e: e.get("change") == "alert_raised", PATIENCE + 6 * SUPERVISION + 30)
    assert event["node"] == beta.id, event
    detail = event["alert"]["detail"]
    assert detail.startswith(f"{beta.name} did not answer for {PATIENCE}s, so the cluster is being torn down, but "
                             f"nimbrel-{RECIPE}-rank1 on {beta.name} ("), detail
    assert "could not be stopped yet" in detail and "every supervision pass" in detail, detail
    assert f"docker rm -f nimbrel-{RECIPE}-rank0" in head.calls(), head.calls()

    # The rank still running keeps the head from starting another launch.
    refused = await site.ask("prepare_cluster", **plan)
    assert refused["type"] == "error" and refused["error"]["reason"] == (
        f"a cluster is already running on {beta.name}; stop it before starting another"), refused

    link(beta, "up")
    await until("the head stops beta's rank once beta is back",
                lambda: f"docker rm -f nimbrel-{RECIPE}-rank1" in beta.calls(), PATIENCE + 6 * SUPERVISION)
    said = wait_for_line(head.agent, lambda line: line.startswith("cluster: stopped "), 30)
    done = [line for line in said if line.startswith("cluster: stopped ")]
    assert done == [f"cluster: stopped nimbrel-{RECIPE}-rank1 on {beta.name}, which the teardown could not stop "
                    "before; the cluster is torn down completely."], said
    again = answer_of(await site.ask("prepare_cluster", **plan), "cluster_prepared")
    assert again["may_commit"] is True, again
    answer_of(await site.ask("abort_cluster", epoch=again["epoch"]), "cluster_prepared")
    await site.close()


def main():
    with tempfile.TemporaryDirectory(prefix="nimbrel-unreachable-") as root, netns.Network(2) as net:
        repo = git_registry(root)
        homes = [agent.Home() for _ in net.nodes]
        with contextlib.ExitStack() as stack:
            for home in homes:
                stack.enter_context(home)
            head, beta = [Machine(node, name, home) for node, name, home in zip(net.nodes, ["alpha", "beta"], homes)]
            for m, other in ((head, beta), (beta, head)):
                m.write_key()
                m.pin([other])
                added = m.home.run(["registry", "add", "lab", f"file://{repo}"], timeout=60)
                assert added.returncode == 0, added.stderr
                m.answer("inspect", "true\n")
                m.answer("run", "c0ffee\n")
                m.answer("ps", "")
            head.start(supervise_ms=SUPERVISION * 1000)
            beta.start()
            try:
                asyncio.run(scenario(head, beta))
            except BaseException:
                for m in (head, beta):
                    print(f"--- {m.name}'s agent said:\n{m.agent.rest_of_stderr(2)}", file=sys.stderr)
                raise
            finally:
                for m in (head, beta):
                    m.stop()


if __name__ == "__main__":
    main()
