"""A rank's machine that drops off the network for longer than the head's
patience. Two machines in network namespaces: alpha heads a committed
two-machine launch, beta runs rank 1. Beta's link goes down; the head hears
nothing from it, tears the cluster down and stops its own rank, but cannot
stop beta's. It says which container still runs where, keeps that rank
recorded (no other launch starts), and once beta's link is back it stops
beta's rank on a later pass and says so."""


from harness import netns

netns.require_root()

from harness.cluster import RECIPE, Website, answer_of, launch, reaches, run_pair, until  # noqa: E402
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
    await launch(site, head, [beta])
    plan = dict(recipe=RECIPE, nodes=[head.id, beta.id], head=head.id, settings={})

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
    await until("the head reaches beta again", lambda: reaches(site, [beta]), 60)
    again = answer_of(await site.ask("prepare_cluster", **plan), "cluster_prepared")
    assert again["may_commit"] is True, again
    answer_of(await site.ask("abort_cluster", epoch=again["epoch"]), "cluster_prepared")
    await site.close()


if __name__ == "__main__":
    run_pair(scenario, "nimbrel-unreachable-", supervise_ms=SUPERVISION * 1000)
