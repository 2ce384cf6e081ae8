"""A rank's docker that stops answering, as while its daemon restarts or
after it crashed. Two machines in network namespaces: alpha heads a
committed two-machine launch, beta runs rank 1.

First every `docker` call on beta fails for two of the head's supervision
passes, more than one pass and less than its patience with questions nobody
can answer (three passes, as the product's minute is to its 20 s passes).
Beta's failure is no word that its rank stopped: nothing is torn down, and
once docker answers again the head still holds the launch and stops both
ranks when the website asks.

Then beta's docker fails and then hangs, for longer than the patience,
while beta keeps reaching the head: a docker that answers with errors that
long has most likely lost its containers, and the head's rank would wait at
the rendezvous for ever. The head tears the launch down, says so naming the
rank and docker's error, and alerts beta's row; beta's rank is stopped once
its docker answers again. Last, the same with the head's own docker and its
own rank."""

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

    stopped = answer_of(await site.ask("stop_cluster", timeout=120), "cluster_stopped")
    assert sorted(r["node"] for r in stopped["ranks"]) == sorted([head.id, beta.id]), stopped
    for rank, m in enumerate((head, beta)):
        assert removed(m, rank), (m.name, m.calls())


async def outage_past_patience(site, head, beta, failing):
    """`failing`'s docker fails, then hangs past the patience; gives the
    seconds from its first failure to the head's teardown and from its
    return to its rank's stop."""
    await launch(site, head, [beta])
    rank = 0 if failing is head else 1
    site.events.clear()

    failed_at = time.monotonic()
    failing.docker_fails_for(FAILING, then_hangs_for=HANGING)

    async def teardown_began():
        with contextlib.suppress(asyncio.TimeoutError):
            await site.next_message(0.2)
        # The head's own rank goes first; on a hung docker its stop waits
        # for docker to return, and the line only comes after that.
        return removed(head, 0)

    await until("the head tears the launch down", teardown_began, PATIENCE + 6 * SUPERVISION + 30, every=0)
    torn_down = time.monotonic() - failed_at

    assert torn_down >= PATIENCE, f"torn down after {torn_down:.1f}s, within the patience"

    with contextlib.suppress(FileNotFoundError):
        os.unlink(os.path.join(failing.home.fixture, "hang-until"))
    returned = time.monotonic()
    await until(f"{failing.name}'s rank stops once its docker answers",
                lambda: f"nimbrel-{RECIPE}-rank{rank}" not in failing.running(), 6 * SUPERVISION + 30, every=0.1)
    stopped_after = time.monotonic() - returned

    said = wait_for_line(head.agent, lambda line: line.startswith(f"cluster: docker on {failing.name} has failed"),
                         30)[-1]
    assert said.startswith(f"cluster: docker on {failing.name} has failed for {PATIENCE}s to say whether "
                           f"nimbrel-{RECIPE}-rank{rank} runs (asking the container runtime about a rank: "), said
    assert ", so the cluster " in said and "torn down" in said, said
    assert head.running() == [] and beta.running() == [], (head.running(), beta.running())

    # The machine is alerted; an alert kept on its row while its rank could
    # not be stopped is cleared once it has.
    raised = await site.wait_for_event(
        lambda e: e.get("change") == "alert_raised" and e["node"] == failing.id, 30)
    if raised["alert"]["detail"].startswith("a teardown is still in progress"):
        await site.wait_for_event(lambda e: e.get("change") == "alert_cleared" and e["node"] == failing.id, 30)
    nothing = await site.ask("stop_cluster", timeout=60)
    assert nothing["type"] == "error" and nothing["error"]["detail"] == "this agent did not start a cluster", nothing
    for m in (head, beta):
        m.forget_calls()
    return torn_down, stopped_after


async def scenario(head, beta):
    site = await Website.open(head.node, head.home.token())
    await outage_within_patience(site, head, beta)
    for failing in (beta, head):
        torn_down, stopped_after = await outage_past_patience(site, head, beta, failing)
        print(f"{failing.name}'s docker failed, then hung: torn down {torn_down:.1f}s after its first failure "
              f"(patience {PATIENCE}s, passes every {SUPERVISION}s); its rank stopped {stopped_after:.1f}s after "
              "docker answered again")
    await site.close()


if __name__ == "__main__":
    run_pair(scenario, "nimbrel-outage-", supervise_ms=SUPERVISION * 1000)
