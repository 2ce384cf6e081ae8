"""The other side of a symmetric SPAKE2 exchange, played by Debian's
python3-spake2, for checking our implementation against an independent one.

  spake2_peer.py respond PASSWORD IDENTITY PEER_MESSAGE_HEX [SEED_HEX]
      starts a side (with 64 bytes of SEED_HEX as its entropy when given),
      finishes it with the peer's message and prints
      "message <hex>" and "key <hex>", one per line.
  spake2_peer.py fixture
      prints the fixed-randomness fixture kept under tests/fixtures/pairing.

Run it with /usr/bin/python3: the module belongs to Debian's interpreter.
"""
import hashlib
import sys

from spake2 import SPAKE2_Symmetric


def side(password, identity, seed=None):
    kwargs = {}
    if seed is not None:
        kwargs["entropy_f"] = lambda n: seed[:n]
    return SPAKE2_Symmetric(password, idSymmetric=identity, **kwargs)


def respond(password, identity, peer_hex, seed_hex=None):
    seed = bytes.fromhex(seed_hex) if seed_hex else None
    s = side(password.encode(), identity.encode(), seed)
    message = s.start()
    key = s.finish(bytes.fromhex(peer_hex))
    print("message", message.hex())
    print("key", key.hex())


def fixture():
    password = b"02718281"
    me = hashlib.sha256(b"first fixture node").digest()
    them = hashlib.sha256(b"second fixture node").digest()
    ids = sorted([me, them])
    identity = (ids[0].hex() + ":" + ids[1].hex()).encode()
    seed_me = hashlib.sha512(b"fixture seed of the first node").digest()
    seed_them = hashlib.sha512(b"fixture seed of the second node").digest()
    a = side(password, identity, seed_me)
    b = side(password, identity, seed_them)
    msg_me, msg_them = a.start(), b.start()
    key = a.finish(msg_them)
    assert key == b.finish(msg_me)
    for name, value in [("password", password), ("me", me), ("them", them), ("identity", identity),
                        ("seed_me", seed_me), ("seed_them", seed_them), ("message_me", msg_me),
                        ("message_them", msg_them), ("key", key)]:
        print(name, value.decode() if name in ("password", "identity") else value.hex())


if __name__ == "__main__":
    if sys.argv[1:2] == ["respond"] and len(sys.argv) in (5, 6):
        respond(*sys.argv[2:])
    elif sys.argv[1:] == ["fixture"]:
        fixture()
    else:
        sys.exit(__doc__)
