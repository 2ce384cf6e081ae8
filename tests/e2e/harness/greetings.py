"""TLS greetings at a peer port from many addresses, as a host on the LAN
can send them without any key: one ClientHello, recorded once, sent again
on every new connection.

    from harness.greetings import Greetings
    with Greetings(node, target_ip, seconds, sources=addresses, rate=600) as g:
        ...                          # the sender runs in a process of its own,
                                     # for `seconds` at most
    g.result                         # {"opened", "answered", "closed", "failed"}
    knock(node, target_ip, source, b"\x16")   # one scanner's call

`rate` new connections a second, spread over `sources` (addresses of
`node`, IPv4 or IPv6 as `target` is) in turn, each sending the whole
greeting at once: the target either
answers with its half of a handshake ("answered", which cost it a key
exchange and a signature) or closes the connection without a word
("closed"). With `stall`, each of `held` connections sends only the start
of the greeting and then waits for the target to let it go, and is opened
again once it does ("closed" counts those let go).

Run as a program (inside the node) it is the sender itself, and prints the
result as one JSON line.
"""

import argparse
import json
import os
import resource
import select
import selectors
import signal
import socket
import ssl
import subprocess
import sys
import time

PEER_PORT = 34334


def recorded_hello():
    """A TLS 1.3 ClientHello as any client sends it: key share and all."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    context.minimum_version = ssl.TLSVersion.TLSv1_3
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    client = context.wrap_bio(incoming, outgoing, server_hostname="nimbrel")
    try:
        client.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


def knock(node, target, source, first_bytes):
    """From `source`, an address of `node`, connects to `target`'s peer port,
    sends `first_bytes` (maybe none) and hangs up, as a scanner does."""
    node.run(["/usr/bin/python3", "-c",
              f"import socket; s = socket.create_connection(({target!r}, {PEER_PORT}), timeout=5, "
              f"source_address=({source!r}, 0)); s.sendall({first_bytes!r}); s.close()"])


class Greetings:
    def __init__(self, node, target, seconds, sources, rate=600, stall=False, held=200):
        self.node = node
        argv = ["/usr/bin/python3", os.path.abspath(__file__), target, str(seconds), ",".join(sources),
                "--rate", str(rate), "--held", str(held)] + (["--stall"] if stall else [])
        self.argv = node.argv(argv)
        self.seconds = seconds
        self.result = None

    def __enter__(self):
        """Once the sender has been at it for a second."""
        self.proc = subprocess.Popen(self.argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        ready, _, _ = select.select([self.proc.stdout], [], [], 30)
        line = self.proc.stdout.readline() if ready else ""
        if line != "sending\n":
            self.proc.kill()
            raise AssertionError(f"the greetings did not start: {line!r} {self.proc.stderr.read()}")
        return self

    def __exit__(self, *exc):
        self.proc.send_signal(signal.SIGINT)
        out, err = self.proc.communicate(timeout=self.seconds + 30)
        if exc[0] is None:
            assert self.proc.returncode == 0, err
            self.result = json.loads(out)


def send(target, seconds, sources, rate, stall, held):
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    most = (hard if hard != resource.RLIM_INFINITY else 65536) - 64
    hello = recorded_hello()
    first = hello[:len(hello) // 2] if stall else hello
    selector = selectors.DefaultSelector()
    counts = {"opened": 0, "answered": 0, "closed": 0, "failed": 0}
    deadlines = {}  # socket: when it is given up on

    family = socket.AF_INET6 if ":" in target else socket.AF_INET

    def open_one():
        s = socket.socket(family, socket.SOCK_STREAM)
        s.bind((sources[counts["opened"] % len(sources)], 0))
        s.setblocking(False)
        s.connect_ex((target, PEER_PORT))
        counts["opened"] += 1
        selector.register(s, selectors.EVENT_WRITE)
        deadlines[s] = time.monotonic() + 5

    def done(s, outcome):
        selector.unregister(s)
        del deadlines[s]
        s.close()
        counts[outcome] += 1

    def step(now, elapsed):
        want = held if stall else min(int(elapsed * rate), counts["opened"] + 2000)
        while (len(deadlines) if stall else counts["opened"]) < want and len(deadlines) < most:
            open_one()
        for key, events in selector.select(0.005):
            s = key.fileobj
            if events & selectors.EVENT_WRITE:
                if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR):
                    done(s, "failed")
                    continue
                try:
                    s.send(first)
                except OSError:
                    done(s, "closed")
                    continue
                selector.modify(s, selectors.EVENT_READ)
                deadlines[s] = now + (seconds if stall else 2)
                continue
            try:
                data = s.recv(4096)
            except OSError:
                data = b""
            done(s, "answered" if data else "closed")
        for s in [s for s, due in deadlines.items() if due < now]:
            done(s, "failed")

    # Stopped early once the test is done with it.
    stopped = []
    signal.signal(signal.SIGINT, lambda *_: stopped.append(True))
    began = time.monotonic()
    said = False
    while not stopped and (now := time.monotonic()) < began + seconds:
        step(now, now - began)
        if not said and now - began >= 1:
            print("sending", flush=True)
            said = True
    for s in list(deadlines):
        done(s, "failed")
    return counts


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("target")
    parser.add_argument("seconds", type=float)
    parser.add_argument("sources")
    parser.add_argument("--rate", type=int, default=600)
    parser.add_argument("--held", type=int, default=200)
    parser.add_argument("--stall", action="store_true")
    args = parser.parse_args()
    counts = send(args.target, args.seconds, args.sources.split(","), args.rate, args.stall, args.held)
    print(json.dumps(counts), flush=True)


if __name__ == "__main__":
    sys.exit(main())
