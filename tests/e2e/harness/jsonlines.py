"""A child process spoken to in JSON lines, with every wait bounded.

    peer = JsonLinesProcess(node.popen(argv, stdin=PIPE, stdout=PIPE, stderr=PIPE, text=True), "tool")
    peer.expect(lambda m: "ready" in m, timeout=10)
    reply = peer.request({"op": "withdraw"}, timeout=10)   # the next line that has "op" or "ok"
    peer.messages(lambda m: "beacon" in m)                 # everything seen so far that matches
    peer.close()                                           # quit, then stop; gives standard error

Lines that are not JSON objects are kept as {"raw": line}.
"""

import json
import queue
import subprocess
import threading
import time


class JsonLinesProcess:
    def __init__(self, proc, label):
        self.proc = proc
        self.label = label
        self._lines = queue.Queue()
        self._seen = []
        self._lock = threading.Lock()
        self._stderr = []
        self._reader = threading.Thread(target=self._read_stdout, daemon=True)
        self._reader.start()
        if proc.stderr is not None:
            self._err_reader = threading.Thread(target=self._read_stderr, daemon=True)
            self._err_reader.start()

    def _read_stdout(self):
        for line in self.proc.stdout:
            try:
                msg = json.loads(line)
                if not isinstance(msg, dict):
                    msg = {"raw": line}
            except ValueError:
                msg = {"raw": line}
            with self._lock:
                self._seen.append(msg)
            self._lines.put(msg)
        self._lines.put(None)

    def _read_stderr(self):
        for line in self.proc.stderr:
            self._stderr.append(line)

    def send(self, message):
        self.proc.stdin.write(json.dumps(message) + "\n")
        self.proc.stdin.flush()

    def expect(self, predicate, timeout):
        """The next unread message that matches; earlier unread ones that do not are skipped."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"{self.label}: nothing expected arrived within {timeout}s; "
                                     f"stderr: {''.join(self._stderr)[-2000:]}")
            try:
                msg = self._lines.get(timeout=left)
            except queue.Empty:
                continue
            if msg is None:
                raise AssertionError(f"{self.label} ended (status {self.proc.poll()}); "
                                     f"stderr: {''.join(self._stderr)[-2000:]}")
            if predicate(msg):
                return msg

    def request(self, message, timeout=15):
        self.send(message)
        return self.expect(lambda m: "ok" in m, timeout)

    def messages(self, predicate=lambda m: True):
        with self._lock:
            return [m for m in self._seen if predicate(m)]

    def stderr(self):
        return "".join(self._stderr)

    def close(self, timeout=10):
        if self.proc.poll() is None:
            try:
                self.send({"op": "quit"})
                self.proc.stdin.close()
            except (BrokenPipeError, ValueError):
                pass
            try:
                self.proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=timeout)
        self._reader.join(timeout=timeout)
        return self.stderr()


def until(probe, timeout, interval=0.2):
    """Calls probe() until it returns something true or `timeout` seconds pass; gives the last result."""
    deadline = time.monotonic() + timeout
    result = probe()
    while not result and time.monotonic() < deadline:
        time.sleep(interval)
        result = probe()
    return result
