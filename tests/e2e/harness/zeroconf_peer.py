"""An independent mDNS peer (Debian's python3-zeroconf), driven in JSON lines.

Run inside a namespace as ``/usr/bin/python3 zeroconf_peer.py``; it prints
{"ready": true}, then answers each request line with one line holding "ok":

  {"op":"register","instance":"alpha","server":"alpha-host.local.","port":4100,
   "txt":["id=..","cl=1"] or "txt_hex":["6964..",..],"addresses":["10.213.0.1",..]}
  {"op":"unregister","instance":"alpha"}
  {"op":"resolve","instance":"nimbrel-0123456789abcdef","timeout_ms":1000}
      -> {"ok":true,"found":bool,"server":..,"port":..,"txt_hex":[..],"addresses":[..]}
         where addresses are every unexpired A and AAAA record of the server
         in the cache, sorted
  {"op":"cache"}  -> {"ok":true,"records":[[name, type number], ..]}: every
         unexpired record heard so far, sorted
  {"op":"quit"}

The service type is always "_nimbrelctl._tcp.local.".
"""

import json
import socket
import sys

from zeroconf import IPVersion, ServiceInfo, Zeroconf
from zeroconf._utils.time import current_time_millis

TYPE = "_nimbrelctl._tcp.local."
TYPE_A = 1
TYPE_AAAA = 28


def txt_bytes(items):
    out = b""
    for item in items:
        if len(item) > 255:
            raise ValueError("a TXT string holds at most 255 bytes")
        out += bytes([len(item)]) + item
    return out


def txt_items(raw):
    items, i = [], 0
    while i < len(raw):
        n = raw[i]
        items.append(raw[i + 1:i + 1 + n])
        i += 1 + n
    return items


def cache_addresses(zc, server):
    now = current_time_millis()
    found = set()
    for record in zc.cache.entries_with_name(server):
        if record.type not in (TYPE_A, TYPE_AAAA) or record.is_expired(now):
            continue
        family = socket.AF_INET if record.type == TYPE_A else socket.AF_INET6
        found.add(socket.inet_ntop(family, record.address))
    return sorted(found)


def main():
    zc = Zeroconf(ip_version=IPVersion.All)
    registered = {}
    print(json.dumps({"ready": True}), flush=True)
    try:
        for line in sys.stdin:
            req = json.loads(line)
            op = req.get("op")
            reply = {"op": op, "ok": True}
            try:
                if op == "quit":
                    break
                if op == "register":
                    if "txt_hex" in req:
                        items = [bytes.fromhex(h) for h in req["txt_hex"]]
                    else:
                        items = [t.encode() for t in req["txt"]]
                    info = ServiceInfo(TYPE, f"{req['instance']}.{TYPE}", port=req["port"],
                                       properties=txt_bytes(items), server=req["server"],
                                       parsed_addresses=req["addresses"])
                    zc.register_service(info, allow_name_change=False)
                    registered[req["instance"]] = info
                elif op == "unregister":
                    zc.unregister_service(registered.pop(req["instance"]))
                elif op == "resolve":
                    info = zc.get_service_info(TYPE, f"{req['instance']}.{TYPE}", timeout=req.get("timeout_ms", 1000))
                    reply["found"] = info is not None
                    if info is not None:
                        reply["server"] = info.server
                        reply["port"] = info.port
                        reply["txt_hex"] = [t.hex() for t in txt_items(info.text or b"")]
                        reply["addresses"] = cache_addresses(zc, info.server)
                elif op == "cache":
                    now = current_time_millis()
                    reply["records"] = sorted({(r.name.lower(), r.type) for name in zc.cache.names()
                                               for r in zc.cache.entries_with_name(name) if not r.is_expired(now)})
                else:
                    reply = {"op": op, "ok": False, "error": "unknown op"}
            except Exception as e:  # the test reads the reason
                reply = {"op": op, "ok": False, "error": repr(e)}
            print(json.dumps(reply), flush=True)
    finally:
        zc.close()


if __name__ == "__main__":
    main()
