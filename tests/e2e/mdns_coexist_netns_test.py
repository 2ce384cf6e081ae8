"""Our responder and python3-zeroconf in the same namespace share port 5353:
in one namespace zeroconf starts first, in the other ours does, and each of
the four publishes an instance that all four must resolve."""

from harness import checks, netns
from harness.jsonlines import until
from harness.mdns import beacon_json, beacons, instance_of, require_zeroconf, resolve_until, start_tool, start_zeroconf

IDS = {"tool_a": "1a" * 32, "tool_b": "1b" * 32, "zc_a": "2a" * 32, "zc_b": "2b" * 32}


def main():
    netns.require_root()
    require_zeroconf()
    with netns.Network(2) as net:
        a, b = net.nodes
        zc_a = start_zeroconf(a)
        tool_a = start_tool(a)
        tool_b = start_tool(b)
        zc_b = start_zeroconf(b)
        peers = {"tool_a": tool_a, "tool_b": tool_b, "zc_a": zc_a, "zc_b": zc_b}
        node_of = {"tool_a": a, "tool_b": b, "zc_a": a, "zc_b": b}

        def everyone_publishes():
            for label in ("tool_a", "tool_b"):
                assert peers[label].request({"op": "browse"})["ok"]
                reply = peers[label].request({"op": "advertise", "beacon": beacon_json(
                    IDS[label], name=label, addresses=[node_of[label].ipv4])})
                assert reply["ok"], reply
            for label in ("zc_a", "zc_b"):
                reply = peers[label].request({"op": "register", "instance": instance_of(IDS[label]),
                                              "server": f"{label}.local.", "port": 34334,
                                              "txt": [f"id={IDS[label]}", f"name={label}", "cl=0", "gpu="],
                                              "addresses": [node_of[label].ipv4]})
                assert reply["ok"], reply

        def our_browsers_see_all_four():
            for label in ("tool_a", "tool_b"):
                tool = peers[label]
                until(lambda: {x["id"] for x in beacons(tool)} >= set(IDS.values()), timeout=20)
                seen = {x["id"]: x for x in beacons(tool)}
                for other, node_id in IDS.items():
                    assert node_id in seen, f"{label} never saw {other}"
                    assert seen[node_id]["name"] == other and seen[node_id]["addresses"] == [node_of[other].ipv4], \
                        seen[node_id]

        def zeroconf_resolves_all_four():
            for label in ("zc_a", "zc_b"):
                for other, node_id in IDS.items():
                    got = resolve_until(peers[label], instance_of(node_id), lambda r: r.get("found"))
                    assert got.get("found"), f"{label} cannot resolve {other}: {got}"
                    assert got["addresses"] == [node_of[other].ipv4], got

        try:
            checks.run([everyone_publishes, our_browsers_see_all_four, zeroconf_resolves_all_four])
        finally:
            for peer in peers.values():
                peer.close()


if __name__ == "__main__":
    main()
