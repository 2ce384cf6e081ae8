"""The browser channel of a running agent, driven by python3-websockets and by
plain HTTP requests: the greeting table, the message limits, the close frame,
the routes and the guard's refusals."""

import asyncio
import json
import socket
import subprocess

from harness import agent, checks

agent.enter_private_network()

import websockets  # noqa: E402

WEB = "https://nimbrel.ai"
URL = "ws://127.0.0.1:34333/ws"
WELCOME = {"type": "welcome", "protocol_min": 4, "protocol_max": 4, "agent_version": "0.4.0"}
NO_STATUS = 1005  # the close frame carried no status code


def hello(token, version=4):
    return json.dumps({"type": "hello", "protocol_version": version, "token": token})


def error(code, **members):
    return {"type": "error", "id": members.pop("id", None), "error": {"code": code, **members}}


async def converse(sends, origin=WEB, read_welcome=True):
    """Sends each message, in order, after the welcome; gives every message
    received and how the connection closed (the close code, or None while
    it is still open when the replies stop)."""
    got = []
    async with websockets.connect(URL, origin=origin, open_timeout=10, close_timeout=5,
                                  max_size=None, ping_interval=None) as ws:
        if read_welcome:
            got.append(json.loads(await asyncio.wait_for(ws.recv(), 10)))
        for message in sends:
            await ws.send(message)
        try:
            while True:
                got.append(json.loads(await asyncio.wait_for(ws.recv(), 2)))
        except asyncio.TimeoutError:
            return got, None
        except websockets.ConnectionClosed as closed:
            return got, closed.rcvd.code if closed.rcvd else None


def run(coroutine):
    return asyncio.run(coroutine)


def main():
    with agent.Home() as home:
        home.start(["--no-discovery"])
        token = home.token()
        wrong = token[:10] + ("0" if token[10] != "0" else "1") + token[11:]

        def the_welcome_comes_first():
            got, closed = run(converse([]))
            assert got == [WELCOME] and closed is None, (got, closed)

        def greeting_table():
            cases = [
                ("version 3", [hello(token, 3)], error("unsupported_protocol", min=4, max=4, requested=3)),
                ("version 5", [hello(token, 5)], error("unsupported_protocol", min=4, max=4, requested=5)),
                ("one character changed", [hello(wrong)], error("not_paired")),
                ("cut by one", [hello(token[:-1])], error("not_paired")),
                ("trailing newline", [hello(token + "\n")], error("not_paired")),
                ("a request first", [json.dumps({"type": "list_nodes", "id": 7})], error("not_ready")),
                ("empty object", ["{}"],
                 error("invalid_message", detail="missing field `type` at line 1 column 2")),
                ("not json", ["hello"], error("invalid_message", detail="expected value at line 1 column 1")),
                # After a refusal nothing more is read: the good hello that
                # follows gets no answer.
                ("nothing read after a refusal", [hello(token, 3), hello(token)],
                 error("unsupported_protocol", min=4, max=4, requested=3)),
            ]
            for name, sends, reply in cases:
                got, closed = run(converse(sends))
                assert got == [WELCOME, reply], (name, got)
                assert closed == NO_STATUS, (name, closed)

        def two_good_hellos():
            got, closed = run(converse([hello(token), hello(token), json.dumps({"type": "list_nodes", "id": 9})]))
            assert [m["type"] for m in got] == ["welcome", "ready", "error", "nodes"], got
            ready = got[1]
            assert ready["protocol_version"] == 4 and ready["can_launch"] is True, ready
            assert ready["can_launch_reason"] is None, ready
            assert [s["key"] for s in ready["schema"]][:1] == ["port"], ready["schema"][:1]
            # The compiled-in recipes are always there.
            assert ready["recipes"] and all(r["id"] for r in ready["recipes"]), ready["recipes"][:2]
            assert got[2] == error("invalid_message", detail="already greeted"), got[2]
            assert got[3]["type"] == "nodes" and got[3]["id"] == 9, got[3]
            assert closed is None, closed

        def a_binary_message_after_the_greeting():
            got, closed = run(converse([hello(token), b"\x00\x01"]))
            assert got[2:] == [error("invalid_message", detail="binary frames are not accepted")], got
            assert closed == NO_STATUS, closed

        def message_size_limit():
            padded = hello(token)
            at_limit = padded + " " * (65536 - len(padded))
            got, closed = run(converse([at_limit]))
            assert len(at_limit.encode()) == 65536
            assert [m["type"] for m in got] == ["welcome", "ready"] and closed is None, (got, closed)
            over = at_limit + " "
            got, closed = run(converse([over]))
            assert got == [WELCOME], got
            assert closed is not None, "the session survived a message over the limit"

        def a_ping_gets_a_pong():
            async def ping():
                async with websockets.connect(URL, origin=WEB, open_timeout=10, ping_interval=None) as ws:
                    await asyncio.wait_for(ws.recv(), 10)
                    pong = await ws.ping(b"are you there")
                    await asyncio.wait_for(pong, 5)
                    await ws.send(hello(token))
                    return json.loads(await asyncio.wait_for(ws.recv(), 10))["type"]
            assert run(ping()) == "ready"

        checks.run([
            the_welcome_comes_first,
            greeting_table,
            two_good_hellos,
            a_binary_message_after_the_greeting,
            message_size_limit,
            a_ping_gets_a_pong,
            plain_http_routes,
            guard_refusals,
            a_peer_that_is_not_loopback,
        ])


def http(request, source=None, timeout=10):
    """Sends raw request bytes; gives the status line, the headers (lower-case
    names) and the body of the answer."""
    with socket.socket() as s:
        s.settimeout(timeout)
        if source:
            s.bind((source, 0))
        s.connect(("127.0.0.1", 34333))
        s.sendall(request.encode())
        data = b""
        while True:
            head, sep, rest = data.partition(b"\r\n\r\n")
            if sep:
                lines = head.decode().split("\r\n")
                headers = {k.lower(): v.strip() for k, v in (line.split(":", 1) for line in lines[1:])}
                length = int(headers.get("content-length", "0"))
                if request.startswith("HEAD ") or len(rest) >= length:
                    return lines[0], headers, rest[:length].decode()
            chunk = s.recv(65536)
            if not chunk:
                raise AssertionError(f"connection closed before a whole answer: {data!r}")
            data += chunk


UPGRADE = ("Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n")


def plain_http_routes():
    status, headers, body = http("GET / HTTP/1.1\r\nHost: 127.0.0.1:34333\r\n\r\n")
    assert status == "HTTP/1.1 404 Not Found" and body == "", (status, body)
    status, headers, body = http("GET /other HTTP/1.1\r\nHost: 127.0.0.1:34333\r\n\r\n")
    assert status == "HTTP/1.1 404 Not Found" and body == "", (status, body)
    status, headers, body = http("POST /ws HTTP/1.1\r\nHost: 127.0.0.1:34333\r\nContent-Length: 2\r\n\r\nhi")
    assert status == "HTTP/1.1 405 Method Not Allowed", status
    assert headers.get("allow") == "GET,HEAD" and body == "", (headers, body)
    status, _, _ = http("HEAD /ws HTTP/1.1\r\nHost: 127.0.0.1:34333\r\n" + UPGRADE + "\r\n")
    assert status == "HTTP/1.1 405 Method Not Allowed", status
    status, _, _ = http("GET /ws HTTP/1.1\r\nHost: 127.0.0.1:34333\r\nOrigin: " + WEB + "\r\n\r\n")
    assert status == "HTTP/1.1 400 Bad Request", status
    status, _, _ = http("GET /ws HTTP/1.0\r\nHost: 127.0.0.1:34333\r\nOrigin: " + WEB + "\r\n" + UPGRADE + "\r\n")
    assert status == "HTTP/1.0 426 Upgrade Required", status


def guard_refusals():
    cases = [
        ("127.0.0.1:34333", None,
         "no Origin header; refusing a connection whose origin cannot be established"),
        ("rebind.test:34333", WEB,
         "host `rebind.test:34333` is not this agent's loopback address (possible DNS rebinding)"),
        ("localhost:34333", "http://localhost:5173", "origin `http://localhost:5173` is not allowed to drive this agent"),
    ]
    for host, origin, text in cases:
        request = f"GET /ws HTTP/1.1\r\nHost: {host}\r\n" + (f"Origin: {origin}\r\n" if origin else "") + UPGRADE + "\r\n"
        status, headers, body = http(request)
        assert status == "HTTP/1.1 403 Forbidden", (host, status)
        assert headers.get("content-type") == "text/plain; charset=utf-8", headers
        assert body == text, (host, body)


def a_peer_that_is_not_loopback():
    try:
        agent.add_lan_address("eth1", "10.77.0.1/24")
        request = "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:34333\r\nOrigin: " + WEB + "\r\n"
        status, _, body = http(request + UPGRADE + "\r\n", source="10.77.0.1")
        assert (status, body) == ("HTTP/1.1 403 Forbidden", "not a loopback connection"), (status, body)
        # The upgrade check comes first.
        status, _, body = http(request + "\r\n", source="10.77.0.1")
        assert status == "HTTP/1.1 400 Bad Request", (status, body)
    finally:
        subprocess.run(["/usr/sbin/ip", "link", "del", "eth1"], timeout=30)


main()
