"""The fleet as one machine sees it: three agents in network namespaces on a
bridge, each with a fake docker and nvidia-smi. A is paired with B, B with C;
A and C know nothing of each other. A website client on A lists A first, B
paired with the vitals of A's poll, C vouched for by B and reached through
it, and D, paired with no one, discovered through mDNS alone. B grants A
control and C grants B, so a preview for C travels through B. Once B's agent
is gone, C is no longer reached through anyone and a request for it says
why, naming B."""

import os
import time

from harness import agent, netns
from harness.peers import identity, peer_tool, pin, session, short, wait_for_line

PEER_PORT = 34334
RECIPE = "gemma-4-31b-nvfp4"
# Each machine's accelerator reads apart, so a row's vitals show whose they are.
GPU = "NVIDIA GB10, [N/A], [N/A], {util} %, 2405 MHz, {temp}, 12.34 W"
POLL = 5  # seconds between two polls of a paired machine


class GpuHome(agent.Home):
    """A home whose nvidia-smi answers for one accelerator."""

    def __init__(self, util, temp):
        super().__init__()
        self.gpu = GPU.format(util=util, temp=temp)
        os.symlink(os.path.join(agent.FAKES, "nvidia-smi"), os.path.join(self.bin, "nvidia-smi"))

    def env(self, config_dir=True):
        env = super().env(config_dir)
        env["NIMBREL_FAKE_GPU"] = self.gpu
        return env


def until(what, check, timeout, every=1.0):
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        ok, last = check()
        if ok:
            return last
        time.sleep(every)
    raise AssertionError(f"{what}: not within {timeout}s; last seen {last!r}")


def main():
    netns.require_root()
    tool = peer_tool()
    with (netns.Network(4) as net, GpuHome(5, 41) as home_a, GpuHome(77, 63) as home_b, GpuHome(9, 30) as home_c,
          GpuHome(1, 20) as home_d):
        node_a, node_b, node_c, node_d = net.nodes
        a_id, a_key = identity(tool, home_a.state)
        b_id, b_key = identity(tool, home_b.state)
        c_id, c_key = identity(tool, home_c.state)
        d_id, _ = identity(tool, home_d.state)
        pin(tool, home_a.state, b_id, b_key, node_b.ipv4)
        pin(tool, home_b.state, a_id, a_key, node_a.ipv4, controller=True)
        pin(tool, home_b.state, c_id, c_key, node_c.ipv4)
        pin(tool, home_c.state, b_id, b_key, node_b.ipv4, controller=True)
        # Only A and D take part in mDNS: B and C are known to A through
        # pins and vouches alone.
        agents = {}
        for name, home, node, run in (("a", home_a, node_a, []), ("b", home_b, node_b, ["--no-discovery"]),
                                      ("c", home_c, node_c, ["--no-discovery"]), ("d", home_d, node_d, [])):
            agents[name] = home.spawn(run, prefix=node.argv([])).read_banner(60)
            wait_for_line(agents[name], f"peer channel on 0.0.0.0:{PEER_PORT}", timeout=30)
        token = home_a.token()
        started = time.monotonic()

        def nodes():
            got = session(node_a, token, [{"type": "list_nodes", "id": 1}])[0]
            assert got["type"] == "nodes" and got["id"] == 1, got
            return got["nodes"]

        def by_id(rows):
            ids = [r["id"] for r in rows]
            assert len(ids) == len(set(ids)), f"a machine listed twice: {rows}"
            return {r["id"]: r for r in rows}

        # B's poll brings its vitals, and B's vouch for C, within a few
        # poll periods; D's advertisement within a few seconds.
        def settled():
            rows = nodes()
            seen = by_id(rows)
            b, c, d = seen.get(b_id), seen.get(c_id), seen.get(d_id)
            ok = (b is not None and b["pairing"] == "paired" and b["vitals"] is not None
                  and c is not None and c["pairing"] == "vouched" and c["reached_via"] == b_id
                  and d is not None)
            return ok, rows
        rows = until("A lists B paired with vitals, C vouched through B and D", settled, 6 * POLL + 20)

        assert rows[0]["id"] == a_id and rows[0]["is_local"] is True, rows[0]
        assert rows[0]["vitals"]["accelerator_util"] == {"state": "reading", "value": 5}, rows[0]
        assert rows[0]["vouched_by"] is None and rows[0]["reached_via"] is None, rows[0]
        seen = by_id(rows)
        assert set(seen) == {a_id, b_id, c_id, d_id}, rows
        b, c, d = seen[b_id], seen[c_id], seen[d_id]
        assert b["is_local"] is False and b["vouched_by"] is None and b["reached_via"] is None, b
        assert node_b.ipv4 in [x["addr"] for x in b["addresses"]], b
        vitals = b["vitals"]
        assert vitals["accelerator_util"] == {"state": "reading", "value": 77}, vitals
        assert vitals["temperature_c"] == {"state": "reading", "value": 63}, vitals
        assert vitals["docker_ok"] is True, vitals
        assert c["is_local"] is False and c["vouched_by"] == b_id and c["reached_via"] == b_id, c
        assert d["pairing"] == "discovered" and d["vouched_by"] is None and d["reached_via"] is None, d
        assert node_d.ipv4 in [x["addr"] for x in d["addresses"]], d

        # A preview on C, which A has no pin for, goes through B.
        got = session(node_a, token, [{"type": "preview", "id": 2, "recipe": RECIPE, "settings": {}, "on": c_id}])[0]
        assert got["type"] == "preview" and got["id"] == 2, got
        assert got["on"] == c_id and got["via"] == b_id, got
        assert "docker run" in got["command"], got

        # B goes away: C stays listed on B's word, but no one reaches it,
        # and a request for it names B as the voucher that is not answering.
        status, _ = agents["b"].interrupt()
        assert status == 0, status

        def unreached():
            rows = nodes()
            c = by_id(rows).get(c_id)
            return c is not None and c["reached_via"] is None, rows
        rows = until("C no longer reached through B", unreached, 6 * POLL + 20)
        c = by_id(rows)[c_id]
        assert c["vouched_by"] == b_id, c

        got = session(node_a, token, [{"type": "preview", "id": 3, "recipe": RECIPE, "settings": {}, "on": c_id}])[0]
        assert got["type"] == "error" and got["id"] == 3, got
        assert got["error"]["code"] == "not_routable", got
        wanted = f"not paired with this machine, and {short(b_id)}, which vouches for it, is not answering"
        assert wanted in got["error"]["reason"], got

        for name in ("a", "c", "d"):
            status, seconds = agents[name].interrupt()
            assert status == 0 and seconds < 5, (name, status, seconds)
        print(f"ok in {time.monotonic() - started:.1f}s")


if __name__ == "__main__":
    main()
