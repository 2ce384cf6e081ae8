"""A launch across three machines: three agents in network namespaces on one
bridge, all paired with each other, each with its own fake docker and the
same recipe from a local git registry. A website client on the head
previews, prepares and commits; then one rank's container goes away and the
head's supervision tears the cluster down, and shows why on that machine's
row until another launch starts. Then, over the same machines, the
ways a ceremony goes wrong: a machine reserved for another launch, a rank
whose `docker run` fails, a machine whose agent is stopped, and a stop while
one machine is down."""

import asyncio
import contextlib
import re
import sys
import tempfile

from harness import netns

netns.require_root()

from harness import agent  # noqa: E402
from harness.cluster import RECIPE, Machine, Website, answer_of, fail, git_registry, until  # noqa: E402

NAMES = ["alpha", "beta", "gamma"]
SUPERVISION = 20  # seconds between two supervision passes of the head
SETTLE = 5        # seconds a commit waits before it checks its ranks


# ---------------------------------------------------------------- checks

def rank_log_is_right(machine, rank, world):
    """The rank's container was removed first, then run as that rank of the
    world with the collective bound to the machine's own interface."""
    container = f"nimbrel-{RECIPE}-rank{rank}"
    calls = machine.calls()
    removed = [i for i, c in enumerate(calls) if c == f"docker rm -f {container}"]
    runs = [i for i, c in enumerate(calls) if c.startswith("docker run") and container in c]
    if not removed or not runs or removed[0] > runs[0]:
        fail(f"{machine.name}: expected `docker rm -f {container}` and then its run; got {calls}")
    run = calls[runs[0]]
    for part in (f"--rank {rank} --world-size {world}", f"NCCL_SOCKET_IFNAME={machine.node.iface}"):
        if part not in run:
            fail(f"{machine.name}: `{part}` missing from {run}")


# ---------------------------------------------------------------- the scenario

async def scenario(machines):
    head, beta, gamma = machines
    site = await Website.open(head.node, head.home.token())
    by_id = {m.id: m for m in machines}
    ranked = [head] + sorted([beta, gamma], key=lambda m: m.id)

    async def listed():
        nodes = answer_of(await site.ask("list_nodes"), "nodes")["nodes"]
        remote = {n["id"]: n for n in nodes if not n.get("is_local")}
        return all(m.id in remote and remote[m.id].get("pairing") == "paired" for m in (beta, gamma))
    await until("the head reaches both other machines", listed, 60)

    plan = dict(recipe=RECIPE, nodes=[gamma.id, head.id, beta.id], head=head.id, settings={})

    # The preview: three rows, the head first and the others by node id,
    # each with the command its machine's fake will run.
    preview = answer_of(await site.ask("preview_cluster", **plan), "cluster_preview")
    assert [r["node"] for r in preview["ranks"]] == [m.id for m in ranked], preview
    for rank, row in enumerate(preview["ranks"]):
        assert row["rank"] == rank and row["name"] == ranked[rank].name, row
        assert row["master_addr"] == head.node.ipv4, row
        assert f"--rank {rank} --world-size 3" in row["command"], row
        assert f"NCCL_SOCKET_IFNAME={ranked[rank].node.iface}" in row["command"], row

    # Prepare and commit.
    prepared = answer_of(await site.ask("prepare_cluster", **plan), "cluster_prepared")
    epoch = prepared["epoch"]
    assert re.fullmatch(r"[0-9a-f]{32}", epoch) and prepared["may_commit"] is True, prepared
    assert all(r["prepared"] and r["reason"] == "" for r in prepared["ranks"]), prepared
    for m in machines:
        m.forget_calls()
    started = answer_of(await site.ask("commit_cluster", epoch=epoch, timeout=90), "cluster_started")
    assert started["epoch"] == epoch, started
    assert [r["node"] for r in started["ranks"]] == [m.id for m in ranked], started
    assert started["ranks"][0]["endpoint"] == f"http://{head.node.ipv4}:8000", started
    assert all(r["endpoint"] is None for r in started["ranks"][1:]), started
    for rank, m in enumerate(ranked):
        assert started["ranks"][rank]["container"] == f"nimbrel-{RECIPE}-rank{rank}", started
        rank_log_is_right(m, rank, 3)

    # One rank's container goes away: within one supervision period the head
    # tears the cluster down, says so, and tells the website.
    gone = ranked[2]
    for m in machines:
        m.forget_calls()
    gone.answer("inspect", "false\n")
    event = await site.wait_for_event(lambda e: e.get("change") == "alert_raised", SUPERVISION + 15)
    assert event["node"] == gone.id, event
    assert event["alert"]["kind"] == "peer_lost" and event["alert"]["severity"] == "critical", event
    assert event["alert"]["detail"].startswith(f"{gone.name} stopped, so the cluster was torn down."), event
    for rank, m in enumerate(ranked):
        container = f"nimbrel-{RECIPE}-rank{rank}"
        await until(f"{m.name} removes {container}", lambda m=m, c=container: f"docker rm -f {c}" in m.calls(), 15)
    gone.answer("inspect", "true\n")
    # Its row goes on showing why, to a page kept open and to one loaded now
    # alike, until another launch starts.
    assert await site.shows_as_reloaded() == {(gone.id, "peer_lost"): event["alert"]}

    # A new prepare is accepted, and released again.
    again = answer_of(await site.ask("prepare_cluster", **plan), "cluster_prepared")
    assert again["may_commit"] is True, again
    aborted = answer_of(await site.ask("abort_cluster", epoch=again["epoch"]), "cluster_prepared")
    assert aborted == {"type": "cluster_prepared", "id": aborted["id"], "epoch": again["epoch"], "ranks": [],
                       "may_commit": False}, aborted

    # A machine reserved for another launch: a two-machine prepare holds the
    # head and beta; the three-machine prepare then finds them reserved and
    # releases gamma, which did prepare.
    pair = dict(plan, nodes=[head.id, beta.id])
    held = answer_of(await site.ask("prepare_cluster", **pair), "cluster_prepared")
    assert held["may_commit"] is True, held
    gamma.forget_calls()
    refused = answer_of(await site.ask("prepare_cluster", **plan), "cluster_prepared")
    assert refused["may_commit"] is False, refused
    for row in refused["ranks"]:
        if row["node"] in (head.id, beta.id):
            assert not row["prepared"] and row["reason"].startswith(
                f"this node is already reserved for a launch of {RECIPE}; that reservation lapses in "), row
        else:
            assert row["prepared"], row
    # Gamma was released: once the pair is aborted, all three take a new
    # epoch at once, where a kept reservation would refuse for minutes.
    answer_of(await site.ask("abort_cluster", epoch=held["epoch"]), "cluster_prepared")
    free = answer_of(await site.ask("prepare_cluster", **plan), "cluster_prepared")
    assert free["may_commit"] is True, free

    # A failing `docker run` at rank 2: ranks 0 and 1 are stopped, and rank 2
    # too (docker may have made its container before it failed) and released
    # (so a new prepare takes it at once).
    failing = ranked[2]
    failing.answer("run", "", status=125)
    for m in machines:
        m.forget_calls()
    failed = await site.ask("commit_cluster", epoch=free["epoch"], timeout=90)
    assert failed["type"] == "error" and failed["error"]["code"] == "launch_failed", failed
    assert await site.shows_as_reloaded() == {}, "the teardown's alert outlived the start of another launch"
    assert failed["error"]["detail"].startswith(f"{failing.name} could not start: docker run exited 125"), failed
    for rank, m in enumerate(ranked[:2]):
        # Once before its run, once to stop it.
        removals = [c for c in m.calls() if c == f"docker rm -f nimbrel-{RECIPE}-rank{rank}"]
        assert len(removals) == 2, (m.name, m.calls())
    removals = [c for c in failing.calls() if c == f"docker rm -f nimbrel-{RECIPE}-rank2"]
    assert len(removals) == 2, failing.calls()
    failing.answer("run", "c0ffee\n")
    after = answer_of(await site.ask("prepare_cluster", **plan), "cluster_prepared")
    assert after["may_commit"] is True, after
    answer_of(await site.ask("abort_cluster", epoch=after["epoch"]), "cluster_prepared")

    # A stopped agent: its row says it could not be reached.
    stopped = ranked[1]
    stopped.stop()
    unreachable = answer_of(await site.ask("prepare_cluster", **plan), "cluster_prepared")
    assert unreachable["may_commit"] is False, unreachable
    row = next(r for r in unreachable["ranks"] if r["node"] == stopped.id)
    assert not row["prepared"] and row["reason"].startswith("could not be reached: "), row
    stopped.start()
    await until("the restarted agent listens", stopped.peer_port_open, 30)
    await until("the head reaches the restarted machine", listed, 60)

    # A stop with one machine down fails naming it and keeps only its rank;
    # once it is back, a second stop asks that machine alone.
    go = answer_of(await site.ask("prepare_cluster", **plan), "cluster_prepared")
    assert go["may_commit"] is True, go
    answer_of(await site.ask("commit_cluster", epoch=go["epoch"], timeout=90), "cluster_started")
    # Supervision would tear the cluster down while a machine is away; begin
    # right after a pass has asked the last rank about its container, so the
    # next pass is a whole period off.
    down = ranked[2]
    down.forget_calls()
    await until("a supervision pass", lambda: any(c.startswith("docker inspect") for c in down.calls()),
                SUPERVISION + 10, every=0.1)
    await asyncio.sleep(3)  # for its answer to reach the head
    down.stop()
    not_all = await site.ask("stop_cluster", timeout=120)
    assert not_all["type"] == "error" and not_all["error"]["detail"].startswith(f"could not stop {down.name}: "), not_all
    down.start()
    await until("the restarted agent listens", down.peer_port_open, 30)
    for m in machines:
        m.forget_calls()
    stopped_rows = answer_of(await site.ask("stop_cluster", timeout=120), "cluster_stopped")
    assert [r["node"] for r in stopped_rows["ranks"]] == [down.id], stopped_rows
    assert by_id[down.id].calls(), "the machine that was down was not asked"
    assert not head.calls() or all("rm -f" not in c for c in head.calls()), head.calls()
    assert not ranked[1].calls() or all("rm -f" not in c for c in ranked[1].calls()), ranked[1].calls()

    await site.close()


def main():
    with tempfile.TemporaryDirectory(prefix="nimbrel-cluster-") as root, netns.Network(3) as net:
        repo = git_registry(root)
        homes = [agent.Home() for _ in net.nodes]
        with contextlib.ExitStack() as stack:
            for home in homes:
                stack.enter_context(home)
            machines = [Machine(node, name, home) for node, name, home in zip(net.nodes, NAMES, homes)]
            for m in machines:
                m.write_key()
                m.pin([o for o in machines if o is not m])
                added = m.home.run(["registry", "add", "lab", f"file://{repo}"], timeout=60)
                assert added.returncode == 0, added.stderr
                m.answer("inspect", "true\n")
                m.answer("run", "c0ffee\n")
                m.answer("ps", "")
            for m in machines:
                m.start()
            head = machines[0]
            try:
                asyncio.run(scenario(machines))
            except BaseException:
                for m in machines:
                    print(f"--- {m.name}'s agent said:\n{m.agent.rest_of_stderr(2)}", file=sys.stderr)
                raise
            # The head printed the teardown.
            head.stop()
            printed = head.agent.rest_of_stderr(10)
            gone_lines = [line for line in printed.splitlines() if line.startswith("cluster: ")]
            assert gone_lines and "stopped, so the cluster was torn down." in gone_lines[0], printed


if __name__ == "__main__":
    main()
