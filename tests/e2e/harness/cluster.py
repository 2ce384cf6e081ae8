"""A launch across several machines as the tests build it: machines in
network namespaces with their own keys, pins, fake docker and agent, a git
registry holding one two-machine recipe, and a website session with one
machine's agent.

    from harness import cluster
    machine = cluster.Machine(node, "alpha", home)
    site = await cluster.Website.open(node, token)
"""

import asyncio
import contextlib
import ctypes
import hashlib
import json
import os
import resource
import socket
import subprocess
import sys
import tempfile
import time

import websockets

from harness import agent, netns
from harness.agent import agent_tool

ORIGIN = "https://nimbrel.ai"
URL = "ws://127.0.0.1:34333/ws"
RECIPE = "duo"
RECIPE_TEXT = """recipe_version: "2"
model: org/duo-model
runtime: nimbrel
container: example/engine:1
min_nodes: 2
defaults:
  port: 8000
"""
CLONE_NEWNET = 0x40000000
ED25519_SEED_PREFIX = bytes.fromhex("302e020100300506032b657004220420")


def fail(message):
    raise AssertionError(message)


# ---------------------------------------------------------------- machines

def key_pair():
    """A fresh Ed25519 seed, the public key it gives and the node id (the
    public key's SHA-256), by way of the openssl command."""
    seed = os.urandom(32)
    der = subprocess.run(["openssl", "pkey", "-inform", "DER", "-pubout", "-outform", "DER"],
                         input=ED25519_SEED_PREFIX + seed, capture_output=True, timeout=30, check=True).stdout
    public = der[-32:]
    return seed, public.hex(), hashlib.sha256(public).hexdigest()


def git_registry(root):
    """A git repository holding recipes/duo.yaml."""
    repo = os.path.join(root, "lab")
    os.makedirs(os.path.join(repo, "recipes"))
    with open(os.path.join(repo, "recipes", f"{RECIPE}.yaml"), "w") as f:
        f.write(RECIPE_TEXT)
    git = ["git", "-C", repo, "-c", "user.name=t", "-c", "user.email=t@example.invalid"]
    for argv in (["init", "-q", "-b", "main"], ["add", "."], ["commit", "-q", "-m", "recipes"]):
        subprocess.run(git + argv, check=True, timeout=30, capture_output=True)
    return repo


class Machine:
    def __init__(self, node, name, home):
        self.node = node      # the network namespace
        self.name = name
        self.home = home      # harness.agent.Home: state, fake docker, log
        self.seed, self.public_key, self.id = key_pair()
        self.agent = None

    def write_key(self):
        os.makedirs(self.home.state, mode=0o700, exist_ok=True)
        path = os.path.join(self.home.state, "agent.key")
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "wb") as f:
            f.write(self.seed)

    def pin(self, others, controllers=()):
        """Pins `others` at their addresses; those in `controllers` may
        control this machine."""
        pins = [{"id": o.id, "public_key": o.public_key, "name": o.name, "paired_at": 1700000000,
                 "last_address": o.node.ipv4, "controller": o in controllers}
                for o in sorted(others, key=lambda o: o.id)]
        # Replaced in one step: a running agent reads the file whenever it likes.
        path = os.path.join(self.home.state, "peers.json")
        with open(path + ".new", "w") as f:
            json.dump(pins, f, indent=2)
        os.replace(path + ".new", path)

    def answer(self, sub, stdout="", status=0):
        """What this machine's fake `docker SUB` says from now on."""
        for part, text in (("stdout", stdout), ("status", str(status))):
            with open(os.path.join(self.home.fixture, f"{sub}.{part}"), "w") as f:
                f.write(text)

    def docker_hangs(self, sub, seconds):
        """This machine's fake `docker SUB` answers nothing for `seconds`
        from now on, as while its daemon hangs."""
        self._fixture_file(f"{sub}.delay", str(seconds))

    def docker_answers_again(self):
        """Every `docker` call of this machine waiting on a delay answers now."""
        self._fixture_file("release", "")
        for name in os.listdir(self.home.fixture):
            if name.endswith(".delay"):
                os.unlink(os.path.join(self.home.fixture, name))

    def docker_fails_for(self, seconds, then_hangs_for=0):
        """Every call of this machine's fake `docker` fails from now on for
        at least `seconds` (whole seconds, rounded up), as while its daemon
        cannot be reached, then hangs for `then_hangs_for` seconds more, as
        while it restarts; gives the Unix time at which it answers again."""
        until = int(time.time() + seconds) + 1
        self._fixture_file("fail-until", str(until))
        if then_hangs_for:
            until += then_hangs_for
            self._fixture_file("hang-until", str(until))
        return until

    def _fixture_file(self, name, text):
        with open(os.path.join(self.home.fixture, name), "w") as f:
            f.write(text)

    def running(self):
        """The containers this machine's fake docker would still be running."""
        return sorted(name[len("container."):] for name in os.listdir(self.home.fixture)
                      if name.startswith("container."))

    def hold_runs(self):
        """From now on each `docker run` here waits until `let_runs_go`."""
        self._fixture_file("run.delay", "300")

    def run_held(self):
        return os.path.exists(os.path.join(self.home.fixture, "run.running"))

    def let_runs_go(self):
        self._fixture_file("release", "")

    def stop_holding_runs(self):
        for name in ("run.delay", "run.running", "release"):
            with contextlib.suppress(FileNotFoundError):
                os.unlink(os.path.join(self.home.fixture, name))

    def end_agent(self, how):
        """Ends the agent as its service manager does, by `how`: "kill -9"
        (it crashed) or "ctrl-c"; then, as the manager does with what is left
        in the service's control group, every process it started."""
        if how == "kill -9":
            self.agent.proc.kill()
            self.agent.proc.wait(10)
        else:
            status, _ = self.agent.interrupt()
            assert status == 0, status
        self.home.kill_leftovers()

    def start(self, descriptors=None, supervise_ms=None, turned_away_report_ms=None, cpu=None):
        """Starts the agent; `descriptors` caps its open files (soft and hard
        limit alike), as a service manager may; `cpu` holds it to that one
        processor, as on a machine with a single core; `supervise_ms`
        shortens the time between two supervision passes of a launch it
        heads, and the time a rank's liveness may go unanswered to three
        such passes; `turned_away_report_ms` the time between two of the
        peer listener's lines about the connections it turned away."""
        # Each machine has a host name of its own, which is its display name.
        limit = ["prlimit", f"--nofile={descriptors}:{descriptors}"] if descriptors else []
        if cpu is not None:
            limit = ["taskset", "-c", str(cpu)] + limit
        prefix = self.node.argv(limit + ["unshare", "--uts", "sh", "-c", 'hostname "$0" && exec "$@"', self.name])
        timings = []
        if supervise_ms:
            timings += ["--supervise-ms", str(supervise_ms), "--unanswered-ms", str(3 * supervise_ms)]
        if turned_away_report_ms:
            timings += ["--turned-away-report-ms", str(turned_away_report_ms)]
        if timings:
            self.agent = self.home.spawn(["--no-discovery", *timings], prefix=prefix,
                                         program=agent_tool()).read_banner(60)
        else:
            self.agent = self.home.spawn(["--no-discovery"], prefix=prefix).read_banner(60)
        return self

    def stop(self):
        if self.agent and self.agent.proc.poll() is None:
            self.agent.proc.terminate()
            try:
                self.agent.proc.wait(10)
            except subprocess.TimeoutExpired:
                agent.kill_explained(self.agent.proc, f"{self.name}'s agent did not end within 10s of SIGTERM")

    def cpu_seconds(self):
        """The processor time the agent has used so far, user and system."""
        with open(f"/proc/{self.agent.proc.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def peer_port_open(self):
        with inside(self.node), socket.socket() as s:
            s.settimeout(1)
            return s.connect_ex((self.node.ipv4, 34334)) == 0

    def calls(self):
        return self.home.docker_calls()

    def forget_calls(self):
        with contextlib.suppress(FileNotFoundError):
            os.unlink(self.home.docker_log)


def rank_ready(machine, repo):
    """`machine` adds the registry at `repo`, and its fake docker answers as
    it does for a rank that starts and keeps running."""
    added = machine.home.run(["registry", "add", "lab", f"file://{repo}"], timeout=60)
    assert added.returncode == 0, added.stderr
    machine.answer("inspect", "true\n")
    machine.answer("run", "c0ffee\n")
    machine.answer("ps", "")


def run_watched(machines, scenario):
    """Runs the coroutine `scenario`; when it fails, prints what each of
    `machines`' agents said after its banners; stops them all either way."""
    try:
        asyncio.run(scenario)
    except BaseException:
        for m in machines:
            print(f"--- {m.name}'s agent said:\n{m.agent.rest_of_stderr(2)}", file=sys.stderr)
        raise
    finally:
        for m in machines:
            m.stop()


def allow_open_files(count):
    """Raises this process's limit of open files to at least `count`."""
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    if hard != resource.RLIM_INFINITY and hard < count:
        hard = count
    resource.setrlimit(resource.RLIMIT_NOFILE, (count, hard))


# ---------------------------------------------------------------- the website

@contextlib.contextmanager
def inside(node):
    """Sockets made in this block belong to `node`'s network namespace."""
    libc = ctypes.CDLL(None, use_errno=True)
    own = os.open("/proc/self/ns/net", os.O_RDONLY)
    target = os.open(f"/var/run/netns/{node.name}", os.O_RDONLY)
    try:
        if libc.setns(target, CLONE_NEWNET) != 0:
            fail(f"setns: {os.strerror(ctypes.get_errno())}")
        yield
    finally:
        libc.setns(own, CLONE_NEWNET)
        os.close(own)
        os.close(target)


class Website:
    """One browser session with the head's agent: requests by id, and every
    fleet event that arrives on the way. `alerts` is what a page kept open
    shows: the alerts it loaded (none, until `load_alerts`) as the events
    since have raised and cleared them, by (node, kind)."""

    def __init__(self, ws):
        self.ws = ws
        self.events = []
        self.alerts = {}
        self.next_id = 1

    @classmethod
    async def open(cls, node, token):
        with inside(node):
            ws = await websockets.connect(URL, origin=ORIGIN, open_timeout=10, close_timeout=5, max_size=None,
                                          ping_interval=None)
        site = cls(ws)
        welcome = json.loads(await asyncio.wait_for(ws.recv(), 10))
        assert welcome["type"] == "welcome", welcome
        await ws.send(json.dumps({"type": "hello", "protocol_version": 4, "token": token}))
        ready = json.loads(await asyncio.wait_for(ws.recv(), 10))
        assert ready["type"] == "ready", ready
        return site

    async def next_message(self, timeout):
        message = json.loads(await asyncio.wait_for(self.ws.recv(), timeout))
        if message.get("type") == "fleet_event":
            event = message["event"]
            self.events.append(event)
            if event.get("change") == "alert_raised":
                self.alerts[(event["node"], event["alert"]["kind"])] = event["alert"]
            elif event.get("change") == "alert_cleared":
                self.alerts.pop((event["node"], event["kind"]), None)
        return message

    async def listed_alerts(self):
        """The alerts on the rows of a fresh list_nodes, as a page just
        loaded shows them, by (node, kind)."""
        nodes = answer_of(await self.ask("list_nodes"), "nodes")["nodes"]
        return {(n["id"], a["kind"]): a for n in nodes for a in n["alerts"]}

    async def load_alerts(self):
        self.alerts = await self.listed_alerts()

    async def shows_as_reloaded(self, timeout=15):
        """Waits until the page kept open shows the alerts a reload shows
        (an event may be on its way), and gives them."""
        deadline = time.monotonic() + timeout
        while True:
            listed = await self.listed_alerts()
            if listed == self.alerts:
                return listed
            if time.monotonic() > deadline:
                fail(f"a page kept open shows the alerts {self.alerts}, a reload {listed}")
            await asyncio.sleep(0.5)

    async def ask(self, kind, timeout=60, **fields):
        request_id = self.next_id
        self.next_id += 1
        await self.ws.send(json.dumps({"type": kind, "id": request_id, **fields}))
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                fail(f"no answer to {kind} within {timeout}s")
            message = await self.next_message(left)
            if message.get("id") == request_id and message.get("type") != "fleet_event":
                return message

    async def wait_for_event(self, match, timeout):
        deadline = time.monotonic() + timeout
        for event in self.events:
            if match(event):
                return event
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                fail(f"no matching fleet event within {timeout}s; got {self.events}")
            with contextlib.suppress(asyncio.TimeoutError):
                message = await self.next_message(left)
                if message.get("type") == "fleet_event" and match(message["event"]):
                    return message["event"]

    async def close(self):
        await self.ws.close()


async def check_launch_lived(site, head, rank, seconds, supervision):
    """After `seconds` of trouble: the head raised no alert, neither machine
    removed a container, the head's supervision (a pass every `supervision`
    seconds) asked about the rank on all passes but one, and the launch is
    still the head's to stop, on both machines."""
    gone = [e for e in site.events if e.get("change") == "alert_raised"]
    assert not gone, f"the head tore the launch down: {gone}"
    for m in (head, rank):
        removed = [c for c in m.calls() if c.startswith("docker rm")]
        assert not removed, f"{m.name} removed a container: {m.calls()}"
    asked = [c for c in rank.calls() if c.startswith("docker inspect")]
    assert len(asked) >= seconds // supervision - 1, \
        f"the head's supervision reached {rank.name} {len(asked)} times in {seconds}s: {rank.calls()}"
    stopped = answer_of(await site.ask("stop_cluster", timeout=120), "cluster_stopped")
    assert sorted(r["node"] for r in stopped["ranks"]) == sorted([head.id, rank.id]), stopped
    return len(asked)


def answer_of(message, kind):
    if message.get("type") != kind:
        fail(f"expected {kind}, got {message}")
    return message


async def until(what, check, timeout, every=0.5):
    """Asks `check` (plain or a coroutine function) until it gives something
    true; fails after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        got = check()
        if asyncio.iscoroutine(got):
            got = await got
        if got:
            return got
        if time.monotonic() > deadline:
            fail(f"{what}: not within {timeout}s")
        await asyncio.sleep(every)


# ---------------------------------------------------------------- a launch

@contextlib.contextmanager
def machines(net, root, names=("alpha", "beta")):
    """A machine on each of the first nodes of `net`, each pinning the
    others, with the lab registry (kept under `root`) and a fake docker that
    runs every rank; the agents are not started."""
    repo = git_registry(root)
    with contextlib.ExitStack() as stack:
        made = [Machine(node, name, stack.enter_context(agent.Home())) for node, name in zip(net.nodes, names)]
        for m in made:
            m.write_key()
            m.pin([o for o in made if o is not m])
            rank_ready(m, repo)
        yield made


async def reaches(site, others):
    """Whether the website's agent lists every one of `others` as paired, as
    it does while it reaches them."""
    nodes = answer_of(await site.ask("list_nodes"), "nodes")["nodes"]
    paired = {n["id"] for n in nodes if n.get("pairing") == "paired"}
    return all(o.id in paired for o in others)


async def launch(site, head, others):
    """Once the head reaches every other machine, prepares and commits the
    lab recipe on all of them, then forgets the docker calls made so far;
    the rows of the started ranks."""
    await until("the head reaches the other machines", lambda: reaches(site, others), 60)
    plan = dict(recipe=RECIPE, nodes=[head.id] + [o.id for o in others], head=head.id, settings={})
    prepared = answer_of(await site.ask("prepare_cluster", **plan), "cluster_prepared")
    assert prepared["may_commit"] is True, prepared
    started = answer_of(await site.ask("commit_cluster", epoch=prepared["epoch"], timeout=90), "cluster_started")
    assert len(started["ranks"]) == 1 + len(others), started
    for m in (head, *others):
        m.forget_calls()
    return started["ranks"]


def run_pair(scenario, prefix, supervise_ms=None):
    """`scenario(head, beta)` over two fresh machines in network namespaces
    of their own, their agents started; the head's supervision passes come
    `supervise_ms` apart when given (Machine.start)."""
    with tempfile.TemporaryDirectory(prefix=prefix) as root, netns.Network(2) as net, \
            machines(net, root) as (head, beta):
        head.start(supervise_ms=supervise_ms)
        beta.start()
        run_watched((head, beta), scenario(head, beta))
