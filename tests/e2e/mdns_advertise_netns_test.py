"""Our advertiser in one namespace, python3-zeroconf resolving in the other:
the instance name, host, port, the exact address set and the TXT order that
another implementation sees; a TXT update; a withdrawal."""

from harness import checks, netns
from harness.mdns import (beacon_json, instance_of, resolve_until, start_tool, start_zeroconf, require_zeroconf,
                          txt_strings)

NODE_ID = "0123456789abcdef" + "fedcba9876543210" * 3
INSTANCE = "nimbrel-0123456789abcdef"


def main():
    netns.require_root()
    require_zeroconf()
    with netns.Network(2) as net:
        a, b = net.nodes
        tool = start_tool(a)
        zc = start_zeroconf(b)
        # The beacon names addresses that no interface holds and leaves out
        # the node's own IPv6 one: the record must carry exactly these.
        addresses = [a.ipv4, "10.99.0.7", "fd99::5"]

        def advertised_record_is_what_zeroconf_resolves():
            reply = tool.request({"op": "advertise", "beacon": beacon_json(
                NODE_ID, name="box one", addresses=addresses, accelerator="", can_launch=False)})
            assert reply["ok"], reply
            assert reply["registered"] == f"{INSTANCE}._nimbrelctl._tcp.local.", reply
            assert instance_of(NODE_ID) == INSTANCE
            got = resolve_until(zc, INSTANCE, lambda r: r.get("found") and r["addresses"] == sorted(addresses))
            assert got.get("found"), f"zeroconf never resolved {INSTANCE}: {got}"
            assert got["server"] == f"{INSTANCE}.local.", got
            assert got["port"] == 34334, got
            assert got["addresses"] == sorted(addresses), got
            assert txt_strings(got) == [f"id={NODE_ID}", "name=box one", "cl=0", "gpu="], got

        def nothing_of_the_host_is_announced():
            # No address, host-info or workstation records of the host: only
            # the service, its type enumeration and its own host name.
            allowed = {"_nimbrelctl._tcp.local.", f"{INSTANCE}._nimbrelctl._tcp.local.", f"{INSTANCE}.local.",
                       "_services._dns-sd._udp.local."}
            heard = zc.request({"op": "cache"})["records"]
            assert heard, "zeroconf heard nothing"
            extra = [r for r in heard if r[0] not in allowed]
            assert not extra, f"records beyond the beacon's: {extra}"

        def changed_txt_reaches_the_peer():
            reply = tool.request({"op": "advertise", "beacon": beacon_json(
                NODE_ID, name="box two", addresses=addresses, accelerator="NVIDIA GB10", can_launch=True)})
            assert reply["ok"] and reply["registered"] == f"{INSTANCE}._nimbrelctl._tcp.local.", reply
            want = [f"id={NODE_ID}", "name=box two", "cl=1", "gpu=NVIDIA GB10"]
            got = resolve_until(zc, INSTANCE, lambda r: r.get("found") and txt_strings(r) == want)
            assert txt_strings(got) == want, got
            assert got["addresses"] == sorted(addresses), got

        def withdraw_removes_the_record_once():
            reply = tool.request({"op": "withdraw"})
            assert reply["ok"] and reply["registered"] is None, reply
            got = resolve_until(zc, INSTANCE, lambda r: r.get("ok") and not r.get("found"))
            assert not got.get("found"), f"still resolvable after withdraw: {got}"
            again = tool.request({"op": "withdraw"})
            assert again["ok"] and again["registered"] is None, again

        def inventory_addresses_are_the_namespace_ones():
            # What the agent will advertise: its own reachable addresses.
            reply = tool.request({"op": "advertise", "beacon": beacon_json(NODE_ID, name="box", addresses="inventory")})
            assert reply["ok"], reply
            want = sorted([a.ipv4, a.ipv6])
            got = resolve_until(zc, INSTANCE, lambda r: r.get("found") and r["addresses"] == want)
            assert got.get("addresses") == want, got

        def oversized_txt_is_refused_before_publishing():
            reply = tool.request({"op": "advertise", "beacon": beacon_json(
                NODE_ID, name="box", addresses=addresses, accelerator="G" * 252)})
            assert not reply["ok"], reply
            assert reply["error"].startswith("building the service record: the TXT property `gpu` is 256 bytes"), reply

        def responder_writes_nothing_to_stderr():
            err = tool.close()
            assert err == "", f"standard error: {err!r}"

        try:
            checks.run([advertised_record_is_what_zeroconf_resolves, nothing_of_the_host_is_announced,
                        changed_txt_reaches_the_peer,
                        withdraw_removes_the_record_once, inventory_addresses_are_the_namespace_ones,
                        oversized_txt_is_refused_before_publishing, responder_writes_nothing_to_stderr])
        finally:
            tool.close()
            zc.close()


if __name__ == "__main__":
    main()
