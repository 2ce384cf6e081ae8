"""A flood of silent TCP connections, as any host on a LAN can send one: a
machine that pairs with nobody holds many connections open to another
machine's peer port, never says a word on them, and opens one again each
time the target closes one.

    from harness.flood import Flood
    with Flood(node, target_ip, seconds, count=400, sources=addresses) as flood:
        ...                       # the flood runs on a thread of its own
    flood.opened, flood.dropped   # connections opened, and closed by the target

`sources` are addresses of `node` to connect from, taken in turn (none: the
system chooses); `reopen_per_round` bounds how many are opened again each
round (none: every one closed), and `round_s` is the pause between rounds.
An error on the flood's thread is kept in `flood.error`.
"""

import select
import socket
import threading
import time

from harness.cluster import inside

PEER_PORT = 34334


class Flood:
    def __init__(self, node, target, seconds, count, sources=(), reopen_per_round=None, round_s=0.1):
        self.node = node
        self.target = (target, PEER_PORT)
        self.seconds = seconds
        self.count = count
        self.sources = list(sources)
        self.reopen_per_round = reopen_per_round
        self.round_s = round_s
        self.opened = 0
        self.dropped = 0
        self.error = None
        self.thread = threading.Thread(target=self._run, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.thread.join(self.seconds + 30)

    def _open(self):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if self.sources:
            s.bind((self.sources[self.opened % len(self.sources)], 0))
        s.setblocking(False)
        s.connect_ex(self.target)
        self.opened += 1
        return s

    def _run(self):
        held = {}
        poller = select.poll()

        def open_one():
            s = self._open()
            held[s.fileno()] = s
            poller.register(s, select.POLLIN | select.POLLERR | select.POLLHUP)
        try:
            with inside(self.node):
                for _ in range(self.count):
                    open_one()
                end = time.monotonic() + self.seconds
                missing = 0
                while time.monotonic() < end:
                    # The target never speaks first on its peer port:
                    # anything a socket has to tell is that it was dropped.
                    for fd, _ in poller.poll(int(self.round_s * 1000) or 10):
                        poller.unregister(fd)
                        held.pop(fd).close()
                        self.dropped += 1
                        missing += 1
                    again = missing if self.reopen_per_round is None else min(missing, self.reopen_per_round)
                    for _ in range(again):
                        open_one()
                    missing -= again
                    if self.round_s:
                        time.sleep(self.round_s)
        except BaseException as e:  # noqa: BLE001 — reported by the test
            self.error = e
        finally:
            for s in held.values():
                s.close()
