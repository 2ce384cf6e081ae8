"""mDNS in the running agent: with --no-discovery nothing is published;
otherwise python3-zeroconf in the other namespace resolves this agent's
record, a greeted session hears of a machine that zeroconf advertises, and ctrl-c ends
the agent at once although its discovery loop waits on the browse."""

from harness import agent, netns
from harness.mdns import instance_of, require_zeroconf, resolve_until, start_zeroconf, txt_strings
from harness.peers import Watcher, identity, peer_tool, wait_for_line

OTHER_ID = "b7" * 32


def main():
    netns.require_root()
    require_zeroconf()
    tool = peer_tool()
    with netns.Network(2) as net, agent.Home() as home:
        node_a, node_b = net.nodes
        a_id, _ = identity(tool, home.state)
        zc = start_zeroconf(node_b)

        quiet = home.spawn(["--no-discovery"], prefix=node_a.argv([])).read_banner()
        wait_for_line(quiet, "peer channel on 0.0.0.0:34334")
        reply = zc.request({"op": "resolve", "instance": instance_of(a_id), "timeout_ms": 3000}, timeout=15)
        assert not reply["found"], reply
        records = zc.request({"op": "cache"})["records"]
        assert not any("nimbrel" in name for name, _ in records), records
        status, _ = quiet.interrupt()
        assert status == 0, status

        loud = home.spawn([], prefix=node_a.argv([])).read_banner()
        reply = resolve_until(zc, instance_of(a_id), lambda r: r.get("found"))
        assert reply.get("found"), reply
        assert reply["port"] == 34334, reply
        txt = txt_strings(reply)
        assert txt[0] == f"id={a_id}" and txt[2] == "cl=1", txt
        assert node_a.ipv4 in reply["addresses"], reply

        watcher = Watcher(node_a, home.token(), OTHER_ID)
        zc.request({"op": "register", "instance": "other", "server": "other-host.local.", "port": 34334,
                    "txt": [f"id={OTHER_ID}", "name=other box", "cl=0"], "addresses": [node_b.ipv4]})
        seen = watcher.event()
        assert seen and seen["event"]["change"] == "node_changed", seen
        assert seen["event"]["node"]["name"] == "other box", seen

        status, took = loud.interrupt()
        assert status == 0 and took < 5, (status, took)
        assert not any(line.startswith("discovery unavailable") for line in loud.after_banner), loud.after_banner
    print("ok")


if __name__ == "__main__":
    main()
