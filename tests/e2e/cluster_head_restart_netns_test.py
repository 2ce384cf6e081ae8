"""A restart of the head's agent while its launch runs, as an upgrade or a
crash does. Two machines in network namespaces: alpha heads a committed
two-machine launch, beta runs rank 1. Alpha's agent is ended with ctrl-c and
started again; the ranks keep running. The new agent finds the launch in its
state directory, supervises it from its first pass and stops both ranks when
the website asks. Restarted while beta's rank has gone, it tears the launch
down instead.

Then the head is ended in the middle of a commit, by kill -9 and by ctrl-c,
each followed by what its service manager does to the processes it leaves
(the docker client it ran): while its own rank's `docker run` runs, while
beta's does, and in the settle time after both returned. The restarted agent
finds the commit in its record, stops every rank of it (beta's once its
`docker run` has returned), releases beta's reservation, and says so in one
line: nothing of the launch runs anywhere, and a new launch prepares at
once."""

import asyncio
import contextlib
import json
import os

from websockets.exceptions import ConnectionClosed

from harness import netns

netns.require_root()

from harness.cluster import RECIPE, Website, answer_of, launch, reaches, run_pair, until  # noqa: E402
from harness.peers import wait_for_line  # noqa: E402

SUPERVISION = 20  # seconds between two supervision passes of the head
# Between two passes of a head restarted in the middle of a commit, which
# tries again each pass to stop a rank whose start was still under way.
QUICK_SUPERVISION = 2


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


async def restarts_while_running(head, beta):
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
    # Said as the head decided; the stops follow.
    for rank, m in enumerate((head, beta)):
        removing = f"docker rm -f nimbrel-{RECIPE}-rank{rank}"
        await until(f"{m.name} removes its rank", lambda m=m, c=removing: c in m.calls(), 30)
    await until("the record of the torn-down cluster is gone", lambda: not os.path.exists(record_of(head)), 30)
    beta.answer("inspect", "true\n")


def committing_with(machine, rows):
    """Whether the machine's record holds a commit under way with `rows`
    started ranks."""
    try:
        with open(record_of(machine)) as f:
            record = json.load(f)
    except (OSError, ValueError):
        return False
    return record.get("committing") is True and len(record["started"]) == rows


async def commit_interrupted(head, beta, how, step):
    """Ends the head by `how` at `step` of a commit and starts it again; what
    runs on each machine after the restart's first passes, and after the
    website's stop."""
    site = await Website.open(head.node, head.home.token())
    await until("the head reaches beta", lambda: reaches(site, [beta]), 60)
    plan = dict(recipe=RECIPE, nodes=[head.id, beta.id], head=head.id, settings={})
    prepared = answer_of(await site.ask("prepare_cluster", **plan), "cluster_prepared")
    assert prepared["may_commit"] is True, prepared
    held = {"its own docker run": head, "beta's docker run": beta}.get(step)
    if held:
        held.hold_runs()
    commit = asyncio.ensure_future(site.ask("commit_cluster", epoch=prepared["epoch"], timeout=90))
    if held:
        reached = held.run_held
    else:
        reached = lambda: committing_with(head, 2)  # noqa: E731
    await until(f"the commit reaches {step}", lambda: commit.done() or reached(), 60, every=0.05)
    assert not commit.done(), commit.result()
    head.end_agent(how)
    with contextlib.suppress(ConnectionClosed, AssertionError):
        await commit
    head.stop_holding_runs()
    left = {m.name: m.running() for m in (head, beta)}

    head.start(supervise_ms=QUICK_SUPERVISION * 1000)
    said = wait_for_line(head.agent, lambda line: line.startswith("cluster: the commit of a cluster"), 30)
    line = said[-1]
    machines = f"{head.name} and {beta.name}"
    assert line.startswith(f"cluster: the commit of a cluster on {machines} did not finish before this agent "
                           "stopped, so it stopped the ranks of that launch"), line
    if held is beta:
        # Beta's start is still under way: beta refuses to stop a rank that
        # may appear any moment, and the head asks again every pass.
        assert line.endswith(f"but nimbrel-{RECIPE}-rank1 on {beta.name} (nimbrel-{RECIPE}-rank1 is still being "
                             "started here: its `docker run` has not returned, so there is nothing to remove yet; "
                             "ask again once it has) could not be stopped yet: this agent tries again on every "
                             "supervision pass, and starts no other cluster until it has stopped."), line
        beta.let_runs_go()
        await until("beta's start returns", lambda: beta.running(), 30)
        beta.stop_holding_runs()
        wait_for_line(head.agent, f"cluster: stopped nimbrel-{RECIPE}-rank1 on {beta.name}, which the teardown could "
                                  "not stop before; the cluster is torn down completely.", 5 * QUICK_SUPERVISION + 20)
    else:
        assert line.endswith("and released its reservations on every machine that answered."), line
    after_restart = {m.name: m.running() for m in (head, beta)}

    site = await Website.open(head.node, head.home.token())
    nothing = await site.ask("stop_cluster", timeout=120)
    assert nothing["type"] == "error" and nothing["error"]["detail"] == "this agent did not start a cluster", nothing
    after_stop = {m.name: m.running() for m in (head, beta)}
    # Beta's reservation was released with the rest: a new launch of both
    # machines prepares at once, where a kept one would refuse for minutes.
    again = answer_of(await site.ask("prepare_cluster", **plan), "cluster_prepared")
    assert again["may_commit"] is True, again
    answer_of(await site.ask("abort_cluster", epoch=again["epoch"]), "cluster_prepared")
    await site.close()
    print(f"{how} during {step}: running when it ended {left}, after the restart {after_restart}, "
          f"after stop_cluster {after_stop}")
    assert after_restart == after_stop == {head.name: [], beta.name: []}, (after_restart, after_stop)


async def scenario(head, beta):
    await restarts_while_running(head, beta)
    for how in ("kill -9", "ctrl-c"):
        for step in ("its own docker run", "beta's docker run", "the settle"):
            await commit_interrupted(head, beta, how, step)


if __name__ == "__main__":
    run_pair(scenario, "nimbrel-restart-")
