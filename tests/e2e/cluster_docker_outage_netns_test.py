"""A rank's docker that stops answering for a while, as while its daemon
restarts with its containers left running. Two machines in network
namespaces: alpha heads a committed two-machine launch, beta runs rank 1.
Every `docker` call on beta then fails for two of the head's supervision
passes, more than one pass and less than its patience with questions nobody
can answer (three passes, as the product's minute is to its 20 s passes). Beta's failure is no word that its rank
stopped: nothing is torn down, and once docker answers again the head still
holds the launch and stops both ranks when the website asks."""

import asyncio
import contextlib
import time

from harness import netns

netns.require_root()

from harness.cluster import RECIPE, Website, answer_of, launch, run_pair, until  # noqa: E402

SUPERVISION = 4           # seconds between two supervision passes of the head
OUTAGE = 2 * SUPERVISION  # seconds every docker call on beta fails


def inspections(machine):
    return sum(1 for c in machine.calls() if c.startswith("docker inspect"))


async def scenario(head, beta):
    site = await Website.open(head.node, head.home.token())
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
        removed = [c for c in m.calls() if c.startswith("docker rm")]
        assert not removed, f"{m.name} removed a container: {m.calls()}"

    stopped = answer_of(await site.ask("stop_cluster", timeout=120), "cluster_stopped")
    assert sorted(r["node"] for r in stopped["ranks"]) == sorted([head.id, beta.id]), stopped
    for rank, m in enumerate((head, beta)):
        assert f"docker rm -f nimbrel-{RECIPE}-rank{rank}" in m.calls(), (m.name, m.calls())
    await site.close()


if __name__ == "__main__":
    run_pair(scenario, "nimbrel-outage-", supervise_ms=SUPERVISION * 1000)
