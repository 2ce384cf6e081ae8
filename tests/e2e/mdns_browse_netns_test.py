"""python3-zeroconf publishing in one namespace, our browser in the other:
the beacons that arrive for TXT records another implementation wrote, the
ones that must never arrive, removal, and our own record coming back."""

import ipaddress
import time

from harness import checks, netns
from harness.jsonlines import until
from harness.mdns import beacon_json, beacons, require_zeroconf, start_tool, start_zeroconf

ID_A = "a1" * 32
ID_A_LATER = "a2" * 32
ID_C = "C0FFEE" + "c" * 58
ID_E = "e5" * 32
ID_LATE = "d4" * 32   # only ever a later `id` behind an unparsable first one
ID_OWN = "0f" * 32


def in_delivered_order(addresses):
    """IPv4 before IPv6, each by numeric value: the one order a beacon's
    addresses arrive in, whatever order the answers came in."""
    return sorted(addresses, key=lambda text: (ipaddress.ip_address(text).version, ipaddress.ip_address(text)))


def main():
    netns.require_root()
    require_zeroconf()
    with netns.Network(2) as net:
        a, b = net.nodes
        zc = start_zeroconf(a)
        # No settling time: every record event reaches the delivery step, so
        # only the comparison with what was last delivered keeps repeats out.
        tool = start_tool(b, settle_ms=0)
        published = {
            # Repeated keys: only the first of each counts. No name.
            "alpha": dict(txt=[f"id={ID_A}", f"id={ID_A_LATER}", "cl=yes", "cl=1", "gpu=  RTX 4090  "],
                          port=4100, addresses=[a.ipv4, a.ipv6]),
            # Upper-case id, cl "1", a gpu of spaces only.
            "charlie": dict(txt=[f"id={ID_C}", "name=lab box", "cl=1", "gpu=   "], port=34334,
                            addresses=[a.ipv4, "10.77.0.3"]),
            # Keys without values; a gpu value that is not UTF-8.
            "echo": dict(txt_hex=[f"id={ID_E}".encode().hex(), b"name".hex(), b"cl".hex(), b"gpu=\xff\xfe".hex()],
                         port=34334, addresses=[a.ipv6]),
            # A first id of 63 digits hides a valid later one: nothing.
            "short-id": dict(txt=["id=" + "b" * 63, f"id={ID_LATE}", "name=ghost", "cl=1"], port=34334,
                             addresses=[a.ipv4]),
            # Not hexadecimal; and no id at all.
            "not-hex": dict(txt=["id=" + "g" * 64, "name=ghost"], port=34334, addresses=[a.ipv4]),
            "no-id": dict(txt=["name=ghost", "cl=1"], port=34334, addresses=[a.ipv4]),
        }
        expected = {
            ID_A: {"name": "unnamed", "addresses": in_delivered_order([a.ipv4, a.ipv6]), "accelerator": "RTX 4090",
                   "id": ID_A, "port": 4100, "can_launch": False},
            ID_C.lower(): {"name": "lab box", "addresses": in_delivered_order([a.ipv4, "10.77.0.3"]),
                           "accelerator": "", "id": ID_C.lower(), "port": 34334, "can_launch": True},
            ID_E: {"name": "unnamed", "addresses": [a.ipv6], "accelerator": "", "id": ID_E, "port": 34334,
                   "can_launch": False},
        }

        def normalised(beacon):
            return dict(beacon, addresses=sorted(beacon["addresses"]))

        def latest(node_id):
            found = beacons(tool, node_id)
            return found[-1] if found else None

        def zeroconf_instances_arrive_as_beacons():
            for instance, spec in published.items():
                reply = zc.request({"op": "register", "instance": instance, "server": f"{instance}-host.local.", **spec})
                assert reply["ok"], reply
            assert tool.request({"op": "browse"})["ok"]
            until(lambda: all(latest(i) == want for i, want in expected.items()), timeout=20)
            for node_id, want in expected.items():
                assert latest(node_id) == want, f"{node_id}: got {beacons(tool, node_id)}"

        def unidentified_instances_deliver_nothing():
            # Long enough for the refused instances to have been resolved too.
            time.sleep(2)
            stray = [b for b in beacons(tool) if b["id"] not in expected]
            assert not stray, f"beacons that should not exist: {stray}"

        def a_removed_instance_delivers_nothing():
            before = len(beacons(tool, ID_A))
            assert zc.request({"op": "unregister", "instance": "alpha"})["ok"]
            time.sleep(3)
            assert len(beacons(tool, ID_A)) == before, f"after removal: {beacons(tool, ID_A)[before:]}"
            # Back again, it is a change and is delivered once more.
            assert zc.request({"op": "register", "instance": "alpha", "server": "alpha-host.local.",
                               **published["alpha"]})["ok"]
            assert until(lambda: len(beacons(tool, ID_A)) > before, timeout=15), "the returning instance never came"
            assert latest(ID_A) == expected[ID_A]

        def our_own_record_comes_back():
            reply = tool.request({"op": "advertise", "beacon": beacon_json(
                ID_OWN, name="self", addresses=["fd13:213::99", b.ipv4], accelerator="NVIDIA GB10", can_launch=True)})
            assert reply["ok"], reply
            want = {"name": "self", "addresses": in_delivered_order(["fd13:213::99", b.ipv4]),
                    "accelerator": "NVIDIA GB10", "id": ID_OWN, "port": 34334, "can_launch": True}
            until(lambda: latest(ID_OWN) == want, timeout=15)
            assert latest(ID_OWN) == want, beacons(tool, ID_OWN)

        def each_change_is_delivered_once():
            # Instances are reported per interface and protocol; the beacons
            # must not repeat an unchanged state.
            for node_id in list(expected) + [ID_OWN]:
                seen = [normalised(x) for x in beacons(tool, node_id)]
                repeats = [x for prev, x in zip(seen, seen[1:]) if prev == x]
                assert not repeats, f"{node_id} delivered unchanged again: {seen}"

        try:
            checks.run([zeroconf_instances_arrive_as_beacons, unidentified_instances_deliver_nothing,
                        our_own_record_comes_back, each_change_is_delivered_once,
                        a_removed_instance_delivers_nothing])
        finally:
            tool.close()
            zc.close()


if __name__ == "__main__":
    main()
