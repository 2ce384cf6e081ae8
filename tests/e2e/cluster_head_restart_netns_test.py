"""A restart of the head's agent while its launch runs, as an upgrade or a
crash does. Two machines in network namespaces: alpha heads a committed
two-machine launch, beta runs rank 1. Alpha's agent is ended with ctrl-c and
started again; the ranks keep running. The new agent finds the launch in its
state directory, supervises it from its first pass and stops both ranks when
the website asks. Restarted while beta's rank has gone, it tears the launch
down instead."""

import os

from harness import netns

netns.require_root()

from harness.cluster import RECIPE, Website, answer_of, launch, run_pair, until  # noqa: E402
from harness.peers import wait_for_line  # noqa: E402

SUPERVISION = 20  # seconds between two supervision passes of the head


def record_of(machine):
    return os.path.join(machine.home.state, "cluster.json")


def inspections(machine):
    return sum(1 for c in machine.calls() if c.startswith("docker inspect"))


async def launch_and_leave(head, beta):
    site = await Website.open(head.node, head.home.token())
    await launch(site, head, [beta])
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
    await launch_and_leave(head, beta)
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
    await launch_and_leave(head, beta)
    for m in (head, beta):
        m.forget_calls()
    restart(head, while_down=lambda: beta.answer("inspect", "false\n"))
    said = wait_for_line(head.agent, lambda line: line.startswith(f"cluster: {beta.name} stopped"), SUPERVISION)
    assert f"cluster: {beta.name} stopped, so the cluster was torn down. A half cluster waits at a rendezvous that " \
           "will never complete while its survivors hold their GPUs." in said, said
    for rank, m in enumerate((head, beta)):
        assert f"docker rm -f nimbrel-{RECIPE}-rank{rank}" in m.calls(), (m.name, m.calls())
    assert not os.path.exists(record_of(head)), "the record of a torn-down cluster is still there"


if __name__ == "__main__":
    run_pair(scenario, "nimbrel-restart-")
