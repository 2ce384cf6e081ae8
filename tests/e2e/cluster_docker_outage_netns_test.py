"""A rank's docker that stops answering, as while its daemon restarts or
after it crashed. Two machines in network namespaces: alpha heads a
committed two-machine launch, beta runs rank 1.

First every `docker` call on beta fails for two of the head's supervision
passes, more than one pass and less than its patience with questions nobody
can answer (three passes, as the product's minute is to its 20 s passes).
Beta's failure is no word that its rank stopped: nothing is torn down, and
once docker answers again the head still holds the launch. Then `docker
info` alone hangs on beta, as a stuck daemon's may, and keeps hanging: what
beta's vitals ask docker must not cut beta off. Requests relayed to beta are
answered, beta stays paired on the head's list and shows there that its
docker does not answer, and the head's supervision still reaches beta's
rank, and its stop stops both ranks when the website asks.

Then both machines' dockers fail and then hang, for longer than the
patience, while beta keeps reaching the head: a docker that answers with
errors that long has most likely lost its containers, and the ranks
elsewhere would wait at the rendezvous for ever. The head tears the launch
down and says so at once, before its stops wait on the hung dockers, naming
the rank and docker's error of each machine whose docker had failed that
long by then (one or both, as the load gives), and alerts those machines;
each rank is stopped once its docker answers again."""

import asyncio
import contextlib
import os
import time

from harness import netns

netns.require_root()

from harness.cluster import RECIPE, Website, answer_of, launch, run_pair, until  # noqa: E402
from harness.peers import wait_for_line  # noqa: E402

SUPERVISION = 4           # seconds between two supervision passes of the head
PATIENCE = 3 * SUPERVISION
OUTAGE = 2 * SUPERVISION  # seconds every docker call on beta fails
# Failing for longer than a pass, so that one hears docker's error, then
# hanging until the test ends it once the head has begun the teardown.
FAILING = SUPERVISION + 2
HANGING = 300


def inspections(machine):
    return sum(1 for c in machine.calls() if c.startswith("docker inspect"))


def removed(machine, rank):
    return f"docker rm -f nimbrel-{RECIPE}-rank{rank}" in machine.calls()


def beta_row(nodes, beta):
    return next((n for n in nodes if n["id"] == beta.id), None)


async def docker_ok_on_the_heads_list(site, beta):
    row = beta_row(answer_of(await site.ask("list_nodes"), "nodes")["nodes"], beta)
    return row and row["vitals"] and row["vitals"]["docker_ok"]


async def docker_info_hangs(site, beta):
    # What the outage left on the list is gone first, so that what follows
    # is the hang's doing.
    async def answering():
        return await docker_ok_on_the_heads_list(site, beta) is True

    await until("the head lists beta's docker as answering again", answering, 30, every=1)
    beta.docker_hangs("info", 600)
    asked_before = inspections(beta)
    rows = []

    async def shows_docker_down():
        # A relayed request and a row each time; every row on the way is
        # looked at, not just the last.
        status = await site.ask("status", timeout=30, on=beta.id)
        assert status["type"] == "status", f"a status relayed to beta failed while its docker info hung: {status}"
        row = beta_row(answer_of(await site.ask("list_nodes"), "nodes")["nodes"], beta)
        rows.append(row)
        return row and row["vitals"] and row["vitals"]["docker_ok"] is False

    # The probe gives up on docker after 10 s; the next poll then brings it.
    await until("the head lists beta's docker as not answering", shows_docker_down, 60, every=1)
    assert all(r and r["pairing"] == "paired" for r in rows), \
        f"beta was not listed as paired while only its docker info hung: {[r and r['pairing'] for r in rows]}"
    await until("a supervision pass asks beta about its rank", lambda: inspections(beta) > asked_before,
                SUPERVISION + 15)
    assert not [e for e in site.events if e.get("change") == "alert_raised"], site.events


async def outage_within_patience(site, head, beta):
    await launch(site, head, [beta])

    back = beta.docker_fails_for(OUTAGE)
    # Calls recorded from here to just before the end of the outage failed.
    while time.time() < back - 0.5:
        with contextlib.suppress(asyncio.TimeoutError):
            await site.next_message(0.5)
    asked_while_failing = inspections(beta)
    assert asked_while_failing >= 1, f"no supervision pass asked beta during the outage: {beta.calls()}"

    def lost():
        return [e for e in site.events if e.get("change") == "alert_raised"]

    async def next_pass_or_teardown():
        with contextlib.suppress(asyncio.TimeoutError):
            await site.next_message(0.5)
        return lost() or inspections(beta) > asked_while_failing

    # One pass after docker answers again finds the rank running.
    await until("a supervision pass after the outage", next_pass_or_teardown, SUPERVISION + 15, every=0)
    with contextlib.suppress(asyncio.TimeoutError):
        await site.next_message(2)  # an alert of that pass would be on its way
    assert not lost(), f"the head tore the launch down over a docker that did not answer: {lost()}"
    for m in (head, beta):
        assert not [c for c in m.calls() if c.startswith("docker rm")], f"{m.name} removed a container: {m.calls()}"

    beta.pin([head], controllers=[head])  # so that beta answers the head's relayed requests
    try:
        await docker_info_hangs(site, beta)
        stopped = answer_of(await site.ask("stop_cluster", timeout=120), "cluster_stopped")
        assert sorted(r["node"] for r in stopped["ranks"]) == sorted([head.id, beta.id]), stopped
        for rank, m in enumerate((head, beta)):
            assert removed(m, rank), (m.name, m.calls())
    finally:
        beta.docker_answers_again()


async def outage_past_patience(site, head, beta):
    """Both machines' dockers fail, then hang, past the patience; gives the
    seconds from their first failure to the head's teardown, and for each
    machine from its docker's return to its rank's stop."""
    await launch(site, head, [beta])
    site.events.clear()

    failed_at = time.monotonic()
    for m in (head, beta):
        m.docker_fails_for(FAILING, then_hangs_for=HANGING)

    async def teardown_began():
        with contextlib.suppress(asyncio.TimeoutError):
            await site.next_message(0.2)
        # The head's own rank goes first; on a hung docker its stop waits
        # for docker to return.
        return removed(head, 0)

    await until("the head tears the launch down", teardown_began, PATIENCE + 6 * SUPERVISION + 30, every=0)
    torn_down = time.monotonic() - failed_at
    assert torn_down >= PATIENCE, f"torn down after {torn_down:.1f}s, within the patience"
    # Said when the head decided, before that first stop: the line is there
    # to read already, while the stop still waits on the hung docker.
    lines = wait_for_line(head.agent, lambda line: line.startswith("cluster: docker on "), 10)
    said = next(line for line in lines if line.startswith("cluster: docker on "))

    returned = time.monotonic()
    for m in (head, beta):
        with contextlib.suppress(FileNotFoundError):
            os.unlink(os.path.join(m.home.fixture, "hang-until"))
    stopped_after = {}
    while len(stopped_after) < 2:
        for rank, m in enumerate((head, beta)):
            if m.name not in stopped_after and f"nimbrel-{RECIPE}-rank{rank}" not in m.running():
                stopped_after[m.name] = time.monotonic() - returned
        assert time.monotonic() - returned < 6 * SUPERVISION + 30, f"ranks still running: {stopped_after}"
        await asyncio.sleep(0.1)

    # The head decides at the first pass that finds a docker failing for
    # the whole patience: one machine's, or both when both had by then,
    # whichever the load gives. Each machine named is named with its rank and
    # docker's error.
    named = [m for m in (head, beta) if f"docker on {m.name} " in said]
    assert named, said
    for rank, m in enumerate((head, beta)):
        if m in named:
            assert f"docker on {m.name} has failed for {PATIENCE}s to say whether nimbrel-{RECIPE}-rank{rank} runs " \
                   "(asking the container runtime about a rank: " in said, said
    assert said.endswith(", so the cluster was torn down. A half cluster waits at a rendezvous that will never "
                         "complete while its survivors hold their GPUs."), said

    # Each machine named shows why on its row, and goes on showing it once
    # every rank has stopped; what was kept on a row while its rank could
    # not be stopped is gone. A page kept open shows what a reload shows.
    why = {"kind": "peer_lost", "severity": "critical", "detail": said[len("cluster: "):]}
    for m in named:
        await site.wait_for_event(lambda e, m=m: e.get("change") == "alert_raised" and e["node"] == m.id
                                  and e["alert"] == why, 30)
    assert await site.shows_as_reloaded() == {(m.id, "peer_lost"): why for m in named}
    nothing = await site.ask("stop_cluster", timeout=60)
    assert nothing["type"] == "error" and nothing["error"]["detail"] == "this agent did not start a cluster", nothing
    return torn_down, stopped_after


async def scenario(head, beta):
    site = await Website.open(head.node, head.home.token())
    await outage_within_patience(site, head, beta)
    torn_down, stopped_after = await outage_past_patience(site, head, beta)
    print(f"both dockers failed, then hung: torn down {torn_down:.1f}s after the first failure (patience {PATIENCE}s, "
          f"passes every {SUPERVISION}s); each rank stopped, after its docker answered again, in "
          + ", ".join(f"{name} {seconds:.1f}s" for name, seconds in stopped_after.items()))
    await site.close()


if __name__ == "__main__":
    run_pair(scenario, "nimbrel-outage-", supervise_ms=SUPERVISION * 1000)
