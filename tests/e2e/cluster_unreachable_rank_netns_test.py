"""A rank's machine that drops off the network for longer than the head's
patience. Two machines in network namespaces: alpha heads a committed
two-machine launch, beta runs rank 1. Beta's link goes down; the head hears
nothing from it, tears the cluster down (saying so, in its log and on beta's
row, as it decides) and stops its own rank, but cannot stop beta's. It says
which container still runs where, keeps that rank recorded (no other launch
starts, and the refusal says why and what to do), and keeps an alert on
beta's row. A website page kept open shows the same alerts as one just
loaded, throughout. Beta's link comes back while its docker
still refuses to remove the rank, and the head is restarted: it says it goes
on with the teardown, and beta's row shows the alert from the start. Once
beta's docker removes the rank the head says so and clears the alert.

Then a machine gone for good: beta's rank cannot be stopped (its docker
refuses), and the user removes beta's pin on the head from the command line
while the head's agent runs. The head forgets the rank, names the container
to remove by hand on beta, and clears the alert."""

import os

from harness import netns

netns.require_root()

from harness.cluster import RECIPE, Website, answer_of, launch, reaches, run_pair, until  # noqa: E402
from harness.peers import wait_for_line  # noqa: E402

# Seconds between two supervision passes of the head, a fifth of the
# product's 20; its patience with a machine it cannot hear from is three
# passes, as the product's minute is.
SUPERVISION = 4
PATIENCE = 3 * SUPERVISION
RANK = f"nimbrel-{RECIPE}-rank1"


def link(machine, state):
    machine.node.run(["ip", "link", "set", machine.node.iface, state])


def short(machine):
    return "-".join(machine.id[i:i + 4] for i in range(0, 16, 4))


async def row_alerts(site, machine):
    nodes = answer_of(await site.ask("list_nodes"), "nodes")["nodes"]
    return next(n for n in nodes if n["id"] == machine.id)["alerts"]


async def scenario(head, beta):
    site = await Website.open(head.node, head.home.token())
    await launch(site, head, [beta])
    plan = dict(recipe=RECIPE, nodes=[head.id, beta.id], head=head.id, settings={})

    link(beta, "down")
    in_progress = f"a teardown is still in progress: {RANK} on {beta.name} has not stopped since "
    event = await site.wait_for_event(
        lambda e: e.get("change") == "alert_raised" and e["alert"]["detail"].startswith(in_progress),
        PATIENCE + 6 * SUPERVISION + 30)
    assert event["node"] == beta.id, event
    detail = event["alert"]["detail"]
    assert detail.endswith(f"If {beta.name} is gone for good, remove its pin here (`nimbrelctl peer remove "
                           f"{short(beta)}`) so that this agent forgets the container, then remove the container on "
                           f"{beta.name} by hand (`docker rm -f {RANK}`)."), detail
    # Said, and shown on beta's row, when the head gave up on beta; then
    # what the stops could not stop.
    why = f"{beta.name} did not answer for {PATIENCE}s, so the cluster was torn down. A half cluster waits at a " \
          "rendezvous that will never complete while its survivors hold their GPUs."
    said = wait_for_line(head.agent, lambda line: line.startswith(f"cluster: {RANK} on {beta.name} ("), 30)
    teardown = [line for line in said if line.startswith("cluster: ")]
    assert teardown[0] == f"cluster: {why}", said
    assert teardown[1].endswith(") could not be stopped yet: this agent tries again on every supervision pass, and "
                                "starts no other cluster until it has stopped."), said
    decided = [e for e in site.events if e.get("change") == "alert_raised" and e["node"] == beta.id]
    assert decided[0]["alert"]["detail"] == why, decided
    assert f"docker rm -f nimbrel-{RECIPE}-rank0" in head.calls(), head.calls()
    assert await row_alerts(site, beta) == [event["alert"]]
    assert await site.shows_as_reloaded() == {(beta.id, "peer_lost"): event["alert"]}

    # The rank still running keeps the head from starting another launch,
    # and the refusal says which, since when, and what to do.
    refused = await site.ask("prepare_cluster", **plan)
    assert refused["type"] == "error" and refused["error"]["reason"].startswith(in_progress), refused

    # Beta is back, but its docker will not remove the rank yet. (The head
    # restarts only now: one restarted while its only link has no carrier
    # finds no address to launch from.)
    beta.answer("rm", "", status=1)
    link(beta, "up")
    await until("the head reaches beta again", lambda: reaches(site, [beta]), 60)
    # Restarted meanwhile, the head says it goes on with the teardown, and
    # beta's row shows the alert from the start.
    await site.close()
    status, _ = head.agent.interrupt()
    assert status == 0, status
    head.start(supervise_ms=SUPERVISION * 1000)
    record = os.path.join(head.home.state, "cluster.json")
    resumed = [line for line in head.agent.banner if line.startswith("cluster: ")]
    assert len(resumed) == 1 and resumed[0].startswith(f"cluster: as {record} records, {in_progress}"), resumed
    site = await Website.open(head.node, head.home.token())
    await site.load_alerts()
    assert await row_alerts(site, beta) == [event["alert"]]

    beta.answer("rm", "")
    said = wait_for_line(head.agent, lambda line: line.startswith("cluster: stopped "), 6 * SUPERVISION + 30)
    done = [line for line in said if line.startswith("cluster: stopped ")]
    assert done == [f"cluster: stopped {RANK} on {beta.name}, which the teardown could not stop before; the cluster "
                    "is torn down completely."], said
    cleared = await site.wait_for_event(lambda e: e.get("change") == "alert_cleared", 30)
    assert cleared["node"] == beta.id and cleared["kind"] == "peer_lost", cleared
    assert await row_alerts(site, beta) == []
    assert await site.shows_as_reloaded() == {}
    await until("the head reaches beta again", lambda: reaches(site, [beta]), 60)
    again = answer_of(await site.ask("prepare_cluster", **plan), "cluster_prepared")
    assert again["may_commit"] is True, again
    answer_of(await site.ask("abort_cluster", epoch=again["epoch"]), "cluster_prepared")

    # Beta's rank goes, and its docker will not remove it: the teardown
    # keeps it until the user gives beta up.
    await launch(site, head, [beta])
    site.events.clear()
    beta.answer("inspect", "false\n")
    beta.answer("rm", "", status=1)
    raised = await site.wait_for_event(
        lambda e: e.get("change") == "alert_raised" and e["alert"]["detail"].startswith(in_progress),
        6 * SUPERVISION + 30)
    assert raised["node"] == beta.id, raised
    assert await site.shows_as_reloaded() == {(beta.id, "peer_lost"): raised["alert"]}
    removed = head.home.run(["peer", "remove", short(beta)])
    assert removed.returncode == 0, removed.stderr
    wait_for_line(head.agent, f"cluster: {beta.name} is no longer paired with this machine, so this agent no longer "
                              f"tries to stop {RANK} there: remove it on {beta.name} by hand (`docker rm -f {RANK}`).",
                  6 * SUPERVISION + 30)
    # Beta's row no longer shows the launch at all: the user gave beta up.
    cleared = await site.wait_for_event(lambda e: e.get("change") == "alert_cleared", 30)
    assert cleared["node"] == beta.id, cleared
    assert await site.shows_as_reloaded() == {}
    refused = await site.ask("prepare_cluster", **plan)
    assert refused["type"] == "error" and not refused["error"]["reason"].startswith("a teardown"), refused
    await site.close()


if __name__ == "__main__":
    run_pair(scenario, "nimbrel-unreachable-", supervise_ms=SUPERVISION * 1000)
