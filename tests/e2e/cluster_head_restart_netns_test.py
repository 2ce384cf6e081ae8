"""A restart of the head's agent while its launch runs, as an upgrade or a
crash does. Two machines in network namespaces: alpha heads a committed
two-machine launch, beta runs rank 1. Alpha's agent is ended with ctrl-c and
started again; the ranks keep running. The new agent finds the launch in its
state directory, supervises it from its first pass and stops both ranks when
the website asks. Restarted while beta's rank has gone, it tears the launch
down instead."""

import asyncio
import contextlib
import os
import sys
import tempfile

from harness import netns

netns.require_root()

from harness import agent  # noqa: E402
from harness.cluster import RECIPE, Machine, Website, answer_of, git_registry, until  # noqa: E402
from harness.peers import wait_for_line  # noqa: E402

SUPERVISION = 20  # seconds between two supervision passes of the head


def record_of(machine):
    return os.path.join(machine.home.state, "cluster.json")


def inspections(machine):
    return sum(1 for c in machine.calls() if c.startswith("docker inspect"))


async def launch(head, beta):
    site = await Website.open(head.node, head.home.token())

    async def listed():
        nodes = answer_of(await site.ask("list_nodes"), "nodes")["nodes"]
        return any(n["id"] == beta.id and n.get("pairing") == "paired" for n in nodes)
    await until("the head reaches beta", listed, 60)
    plan = dict(recipe=RECIPE, nodes=[head.id, beta.id], head=head.id, settings={})
    prepared = answer_of(await site.ask("prepare_cluster", **plan), "cluster_prepared")
    assert prepared["may_commit"] is True, prepared
    answer_of(await site.ask("commit_cluster", epoch=prepared["epoch"], timeout=90), "cluster_started")
    await site.close()
    mode = os.stat(record_of(head)).st_mode & 0o777
    assert mode == 0o600, f"the record is {oct(mode)}"


def restart(head, while_down=lambda: None):
    status, _ = head.agent.interrupt()
    assert status == 0, status
    while_down()
    head.start()
    resumed = [line for line in head.agent.banner if line.startswith("cluster: ")]
    assert resumed == [f"cluster: supervising the cluster on {head.name}, beta again, as {record_of(head)} "
                       "records it"], head.agent.banner


async def scenario(head, beta):
    await launch(head, beta)
    for m in (head, beta):
        m.forget_calls()
    restart(head)
    # The first pass comes at once.
    await until("the restarted head asks beta about its rank", lambda: inspections(beta) > 0, SUPERVISION)
    site = await Website.open(head.node, head.home.token())
    stopped = answer_of(await site.ask("stop_cluster", timeout=120), "cluster_stopped")
    assert sorted(r["node"] for r in stopped["ranks"]) == sorted([head.id, beta.id]), stopped
    for rank, m in enumerate((head, beta)):
        assert f"docker rm -f nimbrel-{RECIPE}-rank{rank}" in m.calls(), (m.name, m.calls())
    assert not os.path.exists(record_of(head)), "the record of a stopped cluster is still there"
    await site.close()

    # Beta's rank goes while the head is down.
    await launch(head, beta)
    for m in (head, beta):
        m.forget_calls()
    restart(head, while_down=lambda: beta.answer("inspect", "false\n"))
    said = wait_for_line(head.agent, lambda line: line.startswith("cluster: beta stopped"), SUPERVISION)
    assert f"cluster: beta stopped, so the cluster was torn down. A half cluster waits at a rendezvous that will " \
           "never complete while its survivors hold their GPUs." in said, said
    for rank, m in enumerate((head, beta)):
        assert f"docker rm -f nimbrel-{RECIPE}-rank{rank}" in m.calls(), (m.name, m.calls())
    assert not os.path.exists(record_of(head)), "the record of a torn-down cluster is still there"


def main():
    with tempfile.TemporaryDirectory(prefix="nimbrel-restart-") as root, netns.Network(2) as net:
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
            head.start()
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
