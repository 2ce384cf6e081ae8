"""The head's record as the launch's safeguard. Two machines in network
namespaces: alpha heads, beta takes rank 1. Alpha's state directory is a
small tmpfs of the test's own, which the test fills with a file or makes
read-only.

- A record alpha could not read at start: every prepare is refused, naming
  the file and what to do, and the file is left alone; once the user removes
  it, launches prepare again.
- Alpha stopped between prepare and commit: by ctrl-c, it releases beta's
  reservation before it ends; by kill -9, the restarted alpha releases it on
  its first pass. Either way a new prepare of both machines is accepted at
  once, where beta would otherwise refuse it for ten minutes.
- A commit with the state directory full, and one with it read-only: the
  commit is refused with the reason, nothing starts anywhere, and the
  reservations are released. After a kill -9 and a restart with the space
  given back, nothing runs anywhere and `stop_cluster` has nothing to stop.
- The directory filling up in the middle of a commit: the ranks run, the
  answer and an alert on alpha's row say that the record is behind, and
  once there is room again a supervision pass writes it and clears the
  alert; alpha killed and restarted then supervises the cluster again."""

import asyncio
import contextlib
import errno
import json
import os
import shutil
import subprocess
import tempfile

from harness import netns

netns.require_root()

from harness.cluster import (RECIPE, Website, answer_of, machines, reaches, run_watched,  # noqa: E402
                             until)
from harness.peers import wait_for_line  # noqa: E402

# Seconds between two supervision passes of the head.
SUPERVISION = 2


def record_of(machine):
    return os.path.join(machine.home.state, "cluster.json")


def recorded(machine):
    with open(record_of(machine)) as f:
        return json.load(f)


@contextlib.contextmanager
def state_on_tmpfs(machine, size="1m"):
    """The machine's state directory, as it is, moved onto a tmpfs of
    `size`; unmounted when the block ends."""
    state = machine.home.state
    saved = tempfile.mkdtemp(prefix="nimbrel-state-")
    try:
        shutil.copytree(state, saved, dirs_exist_ok=True, symlinks=True)
        subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size},mode=0700", "nimbrel-record-test", state],
                       check=True, timeout=30)
        try:
            shutil.copytree(saved, state, dirs_exist_ok=True, symlinks=True)
            yield
        finally:
            subprocess.run(["umount", "-l", state], check=False, timeout=30)
    finally:
        shutil.rmtree(saved, ignore_errors=True)


def fill(machine):
    """Fills the state directory's file system with one file."""
    with open(os.path.join(machine.home.state, "filler"), "wb") as f:
        chunk = b"\0" * 65536
        try:
            while True:
                f.write(chunk)
                f.flush()
        except OSError as e:
            assert e.errno == errno.ENOSPC, e


def give_room(machine):
    with contextlib.suppress(FileNotFoundError):
        os.unlink(os.path.join(machine.home.state, "filler"))


def remount(machine, mode):
    subprocess.run(["mount", "-o", f"remount,{mode}", machine.home.state], check=True, timeout=30)


def runs(head, beta):
    return {m.name: m.running() for m in (head, beta)}


async def prepared(site, head, beta):
    plan = dict(recipe=RECIPE, nodes=[head.id, beta.id], head=head.id, settings={})
    answer = answer_of(await site.ask("prepare_cluster", **plan), "cluster_prepared")
    assert answer["may_commit"] is True, answer
    return answer["epoch"]


async def opened(head, beta):
    site = await Website.open(head.node, head.home.token())
    await until("the head reaches beta", lambda: reaches(site, [beta]), 60)
    return site


def restart(head, how, while_down=lambda: None):
    head.end_agent(how)
    while_down()
    head.start(supervise_ms=SUPERVISION * 1000)


async def unreadable_record(head, beta):
    path = record_of(head)
    said = [line for line in head.agent.banner if line.startswith("cluster: ")]
    assert len(said) == 1 and said[0].startswith(f"cluster: could not read {path} ("), head.agent.banner
    site = await opened(head, beta)
    plan = dict(recipe=RECIPE, nodes=[head.id, beta.id], head=head.id, settings={})
    refused = answer_of(await site.ask("prepare_cluster", **plan), "error")["error"]
    assert refused["code"] == "not_launchable", refused
    assert refused["reason"].startswith(f"{path} holds the record of a launch that this agent could not read ("), refused
    assert refused["reason"].endswith(f"it names nimbrel-{RECIPE}-rank1: stop those containers on the machines of that "
                                      "launch (`docker rm -f NAME`), then remove the file and launch again"), refused
    with open(path) as f:
        assert f.read() == DAMAGED, "the unreadable record was changed"
    os.unlink(path)
    await prepared(site, head, beta)
    await site.close()


async def stopped_between_prepare_and_commit(head, beta):
    # ctrl-c: released before the agent ends, so nothing is left to do.
    restart(head, "ctrl-c")
    assert not os.path.exists(record_of(head)), recorded(head)
    site = await opened(head, beta)
    await prepared(site, head, beta)
    await site.close()
    assert recorded(head)["preparing"] is True, recorded(head)

    # kill -9: the restarted head finds the prepare and releases it.
    restart(head, "kill -9")
    wait_for_line(head.agent, f"cluster: the launch on {head.name} and {beta.name} was prepared but not committed "
                              "before this agent stopped, so it released its reservations on every machine that "
                              "answered", 30)
    assert not os.path.exists(record_of(head)), recorded(head)
    site = await opened(head, beta)
    epoch = await prepared(site, head, beta)
    answer_of(await site.ask("abort_cluster", epoch=epoch), "cluster_prepared")
    await site.close()


async def refused_commit(site, head, beta, why):
    epoch = await prepared(site, head, beta)
    for m in (head, beta):
        m.forget_calls()
    refused = answer_of(await site.ask("commit_cluster", epoch=epoch, timeout=90), "error")["error"]
    assert refused["code"] == "launch_failed", refused
    detail = refused["detail"]
    assert detail.startswith("the launch was not started: this agent could not record it (") and why in detail, detail
    assert detail.endswith("), and a launch it has not recorded could be neither supervised nor stopped after a "
                           "restart. Every machine's reservation was released; make room in its state directory, or "
                           "make it writable again, then prepare the launch again."), detail
    started = [c for m in (head, beta) for c in m.calls() if c.startswith("docker run")]
    assert not started, started
    assert runs(head, beta) == {head.name: [], beta.name: []}, runs(head, beta)
    return detail


async def commit_without_room(head, beta):
    site = await opened(head, beta)
    fill(head)
    detail = await refused_commit(site, head, beta, "No space left on device")
    print(f"refusal with the state directory full: {detail}")
    # Nothing is reserved any more: beta takes the next prepare at once.
    epoch = await prepared(site, head, beta)
    answer_of(await site.ask("abort_cluster", epoch=epoch), "cluster_prepared")
    await site.close()

    restart(head, "kill -9", while_down=lambda: give_room(head))
    site = await opened(head, beta)
    nothing = answer_of(await site.ask("stop_cluster", timeout=120), "error")["error"]
    assert nothing["detail"] == "this agent did not start a cluster", nothing
    print(f"running after a refused commit, a kill -9, a restart and stop_cluster: {runs(head, beta)}")
    assert runs(head, beta) == {head.name: [], beta.name: []}, runs(head, beta)

    remount(head, "ro")
    try:
        await refused_commit(site, head, beta, "Read-only file system")
    finally:
        remount(head, "rw")
    await site.close()


def disk_low(machine, change):
    return lambda e: e.get("change") == change and e.get("node") == machine.id and \
        (e.get("kind") == "disk_low" or e.get("alert", {}).get("kind") == "disk_low")


async def filled_during_the_commit(head, beta):
    site = await opened(head, beta)
    epoch = await prepared(site, head, beta)
    beta.hold_runs()
    commit = asyncio.ensure_future(site.ask("commit_cluster", epoch=epoch, timeout=90))
    await until("beta's start is under way", lambda: commit.done() or beta.run_held(), 60, every=0.05)
    fill(head)
    beta.let_runs_go()
    started = answer_of(await commit, "cluster_started")
    beta.stop_holding_runs()
    assert len(started["ranks"]) == 2, started
    warning = started["warning"]
    assert warning and "No space left on device" in warning, started
    raised = await site.wait_for_event(disk_low(head, "alert_raised"), 10)
    alert = raised["alert"]["detail"]
    print(f"alert with the record behind: {alert}")
    assert alert == ("this agent could not record the cluster it runs (No space left on device (os error 28)); were "
                     "it to restart before it has, it would find the cluster as last recorded. It tries again on every "
                     "supervision pass: make room in its state directory, or make it writable again."), alert
    behind = recorded(head)
    assert behind["committing"] is True and len(behind["started"]) == 1, behind

    give_room(head)
    await site.wait_for_event(disk_low(head, "alert_cleared"), 10 * SUPERVISION)
    now = recorded(head)
    assert now["committing"] is False and len(now["started"]) == 2, now
    await site.close()

    restart(head, "kill -9")
    again = [line for line in head.agent.banner if line.startswith("cluster: ")]
    assert again == [f"cluster: supervising the cluster on {head.name}, {beta.name} again, as {record_of(head)} "
                     "records it"], head.agent.banner
    site = await opened(head, beta)
    stopped = answer_of(await site.ask("stop_cluster", timeout=120), "cluster_stopped")
    assert sorted(r["node"] for r in stopped["ranks"]) == sorted([head.id, beta.id]), stopped
    assert runs(head, beta) == {head.name: [], beta.name: []}, runs(head, beta)
    await site.close()


async def scenario(head, beta):
    await unreadable_record(head, beta)
    await stopped_between_prepare_and_commit(head, beta)
    await commit_without_room(head, beta)
    await filled_during_the_commit(head, beta)


# Cut short, as a crash in the middle of a write once left it.
DAMAGED = '{"format": 1, "epoch": "e", "started": [{"container": "nimbrel-' + RECIPE + '-rank1"'


if __name__ == "__main__":
    with tempfile.TemporaryDirectory(prefix="nimbrel-record-") as root, netns.Network(2) as net, \
            machines(net, root) as (head, beta):
        with state_on_tmpfs(head):
            with open(record_of(head), "w") as f:
                f.write(DAMAGED)
            try:
                head.start(supervise_ms=SUPERVISION * 1000)
                beta.start()
                run_watched((head, beta), scenario(head, beta))
            finally:
                head.stop()
