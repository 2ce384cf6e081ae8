"""Two machines pair by code over a virtual link: `agent pair` in one network
namespace, `peer add` with exactly the target list it printed in the other.
The machines have IPv6 addresses too, and the line lists none of them: the
pairing listener takes IPv4 only. The test reads both outputs as they come
and answers the questions as a person would: with yes on both each pins the
other; with a wrong code both fail at the key confirmation and nothing is
pinned, and the waiting side says where the failed attempt came from.
Callers that put no guess at the code spend none of its attempts: a
scanner that connects, says something that is no TLS or nothing at all,
and hangs up, again and again, and a flood of stalled TLS greetings from
many addresses, all of it while the person at the other machine pairs."""

import hashlib
import json
import os
import re
import socket
import subprocess
import tempfile
import threading
import time

from harness import checks, netns
from harness.greetings import Greetings, knock

BIN = os.environ["NIMBRELCTL_BIN"]
WORDS = re.compile(r"^  Verification words:  ([0-9a-f]{4}-[0-9a-f]{4})$", re.M)
ADD_LINE = re.compile(r"^      nimbrelctl peer add (\S+) --code (\d{8})$", re.M)
QUESTION = "Do they match? [y/N] "
CONFIRMATION_FAILED = "key confirmation failed: wrong code, or something is relaying this connection"
# Other addresses of the adding machine's, for callers that are no person.
SCANNER = "10.213.0.40"
FLOODERS = [f"10.213.0.{50 + i}" for i in range(20)]
# Long enough for the whole pairing beside it.
FLOOD_SECONDS = 20
# The fixed DER prefix of an Ed25519 private key in PKCS#8, before its seed.
PKCS8_ED25519 = bytes.fromhex("302e020100300506032b657004220420")


class Output:
    """Collects a pipe's bytes on a thread of its own, so a line that has no
    end yet (a question) can be waited for."""

    def __init__(self, pipe):
        self._pipe = pipe
        self._text = b""
        self._cond = threading.Condition()
        self._thread = threading.Thread(target=self._pump, daemon=True)
        self._thread.start()

    def _pump(self):
        while True:
            chunk = os.read(self._pipe.fileno(), 4096)
            with self._cond:
                if not chunk:
                    self._cond.notify_all()
                    return
                self._text += chunk
                self._cond.notify_all()

    def text(self):
        with self._cond:
            return self._text.decode("utf-8", "replace")

    def wait_for(self, needle, timeout=30):
        deadline = time.monotonic() + timeout
        with self._cond:
            while needle.encode() not in self._text:
                left = deadline - time.monotonic()
                if left <= 0 or not self._thread.is_alive() and needle.encode() not in self._text:
                    raise AssertionError(f"never saw {needle!r}; got {self._text.decode('utf-8', 'replace')!r}")
                self._cond.wait(min(left, 0.2))
        return self.text()


class Command:
    def __init__(self, node, state, args):
        env = dict(os.environ, NIMBRELCTL_CONFIG_DIR=state)
        self.proc = node.popen([BIN, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, env=env)
        self.out = Output(self.proc.stdout)
        self.err = Output(self.proc.stderr)

    def answer(self, line):
        self.proc.stdin.write(line.encode())
        self.proc.stdin.flush()

    def finish(self, timeout=30):
        return self.proc.wait(timeout=timeout)


def pins(state):
    path = os.path.join(state, "peers.json")
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return json.load(f)


def both_say_yes(pair, add, pair_answer="y\n"):
    """Both sides are asked whether the words match, both answer yes and both
    end well; returns what each showed before its question."""
    shown_pair = pair.out.wait_for(QUESTION)
    shown_add = add.out.wait_for(QUESTION)
    add.answer("y\n")
    pair.answer(pair_answer)
    assert add.finish() == 0, add.err.text()
    assert pair.finish() == 0, pair.err.text()
    return shown_pair, shown_add


def own_key(state):
    """This node's public key, from the seed in agent.key, by OpenSSL."""
    with open(os.path.join(state, "agent.key"), "rb") as f:
        seed = f.read()
    der = subprocess.run(["openssl", "pkey", "-inform", "DER", "-pubout", "-outform", "DER"],
                         input=PKCS8_ED25519 + seed, capture_output=True, timeout=30, check=True).stdout
    return der[-32:].hex()


def node_id(public_key_hex):
    return hashlib.sha256(bytes.fromhex(public_key_hex)).hexdigest()


def short(node):
    return "-".join(node[i:i + 4] for i in range(0, 16, 4))


def main():
    netns.require_root()
    with netns.Network(2) as net, tempfile.TemporaryDirectory() as tmp:
        a, b = net.nodes
        for address in [SCANNER] + FLOODERS:
            b.run(["ip", "addr", "add", f"{address}/{b.prefix4}", "dev", b.iface])
        serial = [0]

        def states():
            serial[0] += 1
            return os.path.join(tmp, f"a{serial[0]}"), os.path.join(tmp, f"b{serial[0]}")

        def start_pairing(state):
            pair = Command(a, state, ["agent", "pair"])
            shown = pair.out.wait_for("  Waiting…\n")
            m = ADD_LINE.search(shown)
            assert m, shown
            return pair, m.group(1), m.group(2)

        def yes_on_both_pins_each_other_with_the_agreed_fields():
            state_a, state_b = states()
            started = int(time.time())
            pair, targets, code = start_pairing(state_a)
            listed = targets.split(",")
            # The listener takes IPv4 only: the machine's IPv6 address would be refused.
            assert a.ipv4 in listed and "127.0.0.1" not in listed and a.ipv6 not in listed, targets
            assert all(":" not in target for target in listed), targets
            add = Command(b, state_b, ["peer", "add", targets, "--code", code])
            shown_a, shown_b = both_say_yes(pair, add, pair_answer="  y\n")
            words_a, words_b = WORDS.findall(shown_a), WORDS.findall(shown_b)
            assert len(words_a) == 1 and words_a == words_b, (shown_a, shown_b)
            ended = int(time.time())

            key_a, key_b = own_key(state_a), own_key(state_b)
            name = socket.gethostname().strip()
            [pin_of_b] = pins(state_a)
            [pin_of_a] = pins(state_b)
            assert pin_of_b["id"] == node_id(key_b) and pin_of_b["public_key"] == key_b, pin_of_b
            assert pin_of_a["id"] == node_id(key_a) and pin_of_a["public_key"] == key_a, pin_of_a
            for pin in (pin_of_a, pin_of_b):
                assert pin["name"] == name and pin["controller"] is False, pin
                assert started <= pin["paired_at"] <= ended, pin
            assert pin_of_b["last_address"] is None, pin_of_b
            assert pin_of_a["last_address"] == listed[0], (pin_of_a, listed)
            assert f"Paired with {name} ({short(pin_of_b['id'])}).\n" in pair.out.text(), pair.out.text()
            assert f"Paired with {name} ({short(pin_of_a['id'])}).\n" in add.out.text(), add.out.text()

        def a_wrong_code_fails_both_sides_and_pins_nothing():
            state_a, state_b = states()
            pair, targets, code = start_pairing(state_a)
            wrong = code[:-1] + str((int(code[-1]) + 1) % 10)
            add = Command(b, state_b, ["peer", "add", targets, "--code", wrong])
            assert add.finish() == 1
            assert CONFIRMATION_FAILED in add.err.text(), add.err.text()
            pair.err.wait_for(f"  a connection from {b.ipv4} did not pair ({CONFIRMATION_FAILED}); "
                              "still waiting (1 of 3 attempts used)\n")
            pair.proc.terminate()
            pair.finish()
            assert "Verification words" not in add.out.text() + pair.out.text()
            assert pins(state_a) == [] and pins(state_b) == []

        def callers_that_offer_no_exchange_spend_nothing():
            state_a, state_b = states()
            pair, targets, code = start_pairing(state_a)
            for first_bytes in (b"", b"\x16") * 3:
                knock(b, a.ipv4, SCANNER, first_bytes)
            with Greetings(b, a.ipv4, FLOOD_SECONDS, FLOODERS, stall=True, held=200) as flood:
                add = Command(b, state_b, ["peer", "add", targets, "--code", code])
                both_say_yes(pair, add)
            assert flood.result["closed"] > 0, flood.result
            assert pair.err.text() == "", pair.err.text()
            assert len(pins(state_a)) == 1 and len(pins(state_b)) == 1

        checks.run([yes_on_both_pins_each_other_with_the_agreed_fields,
                    a_wrong_code_fails_both_sides_and_pins_nothing,
                    callers_that_offer_no_exchange_spend_nothing])


if __name__ == "__main__":
    main()
