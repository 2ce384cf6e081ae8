"""`agent run` through the built program: what it prints at start-up in each
mode, a second agent on a taken port, ctrl-c, --no-browser and --log-file."""

import json
import os
import pty
import re
import select
import shlex
import socket
import stat
import subprocess
import time

from harness import agent, checks

agent.enter_private_network()

import asyncio  # noqa: E402

import websockets  # noqa: E402

IDENTITY = re.compile(r"^node identity: [0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}$")
NO_LINK = "no usable network link — this agent cannot take part in a cluster; restart it once the network is up"
TELEMETRY = "telemetry: gpu=false clock=false memory=none"
DOCKER_DOWN = "Cannot connect to the Docker daemon at unix:///var/run/docker.sock. Is the docker daemon running?"

DOCKER_PARAGRAPH = [
    "This agent talks to Docker. On Linux, membership of the `docker` group is",
    "root-equivalent, so anything that can drive this agent can do what you can.",
]
CLIENT_PARAGRAPH = [
    "This agent does not talk to Docker and cannot start a container.",
    "It can discover machines, pair with them, and watch what they are doing.",
]


def token_block(home):
    return ["", "pairing token (paste into the website once):",
            "  not shown here: this output is not a terminal and may be kept in a log.",
            f"  Print it with:  nimbrelctl --config-dir {shlex.quote(home.state)} agent token", ""]


def expected(home, first, mode, dev=False, client=False, browser=True):
    lines = [first, *mode]
    if dev:
        lines.append("accepting development origins — do not leave this on")
    if browser:
        lines += token_block(home)
    else:
        lines += ["", "browser channel disabled (--no-browser); no pairing token was created.",
                  "This node is reachable by its paired peers over the peer channel.", ""]
    lines += CLIENT_PARAGRAPH if client else DOCKER_PARAGRAPH
    return lines + ["Stop it with ctrl-c when you are done.", ""]


LISTENING = "nimbrelctl agent listening on 127.0.0.1:34333"
DOCKER_OK = ["docker: ok"]
CLIENT_MODE = ["mode: control only — this agent will not run a model"]
RECIPES_ONLY = "  this agent can list and inspect recipes but not launch them"

# (name, how docker looks, options, expected banners after the first three
# lines, what docker was asked)
CASES = [
    ("docker answering", dict(answers=True), [],
     lambda h: expected(h, LISTENING, DOCKER_OK), ["docker info --format {{.ServerVersion}}"]),
    ("docker daemon down", dict(answers=False), [],
     lambda h: expected(h, LISTENING, [f"docker: unavailable — the docker daemon did not answer: {DOCKER_DOWN}",
                                       RECIPES_ONLY]), ["docker info --format {{.ServerVersion}}"]),
    ("docker missing", dict(missing=True), [],
     lambda h: expected(h, LISTENING, ["docker: unavailable — docker is not available: failed to run `docker`",
                                       RECIPES_ONLY]), []),
    ("client", dict(answers=True), ["--client"],
     lambda h: expected(h, LISTENING, CLIENT_MODE, client=True), []),
    ("dev origins", dict(answers=True), ["--dev-origins"],
     lambda h: expected(h, LISTENING, DOCKER_OK, dev=True), ["docker info --format {{.ServerVersion}}"]),
    ("port zero is shown as given", dict(answers=True), ["--port", "0"],
     lambda h: expected(h, "nimbrelctl agent listening on 127.0.0.1:0", DOCKER_OK),
     ["docker info --format {{.ServerVersion}}"]),
    ("no browser", dict(answers=True), ["--no-browser", "--no-discovery"],
     lambda h: expected(h, "nimbrelctl agent running (peer channel only, no browser port)", DOCKER_OK,
                        browser=False), ["docker info --format {{.ServerVersion}}"]),
]


def banner_sets():
    for name, docker, options, want, asked in CASES:
        with agent.Home() as home:
            home.docker(**docker)
            a = home.start(options)
            head, rest = a.banner[:3], a.banner[3:]
            assert IDENTITY.match(head[0]), (name, head)
            assert head[1:] == [NO_LINK, TELEMETRY], (name, head)
            assert rest == want(home), (name, rest)
            assert home.docker_calls() == asked, (name, home.docker_calls())
            assert os.path.exists(home.token_path()) == ("--no-browser" not in options), name
            a.stop()


def the_address_line_names_the_best_link():
    try:
        agent.add_lan_address("eth1", "10.66.0.1/24")
        with agent.Home() as home:
            a = home.start()
            assert a.banner[1] == "cluster address: 10.66.0.1 (Ethernet)", a.banner
    finally:
        subprocess.run(["/usr/sbin/ip", "link", "del", "eth1"], timeout=30)


def the_token_is_shown_on_a_terminal():
    # Standard error is a terminal here, as when a person runs the agent.
    with agent.Home() as home:
        master, slave = pty.openpty()
        try:
            a = home.spawn([], stderr=slave)
            os.close(slave)
            slave = None
            seen = b""
            deadline = time.monotonic() + 30
            while agent.LAST_BANNER.encode() not in seen and time.monotonic() < deadline:
                ready, _, _ = select.select([master], [], [], 1)
                if ready:
                    seen += os.read(master, 65536)
            text = seen.decode().replace("\r\n", "\n")
            assert f"pairing token (paste into the website once):\n  {home.token()}\n\n" in text, text
            status, _ = a.interrupt()
            assert status == 0, status
        finally:
            os.close(master)
            if slave is not None:
                os.close(slave)


def a_second_agent_on_a_taken_port_says_why():
    with agent.Home() as home:
        home.start()
        second = home.run(["agent", "run", "--no-discovery"])
        assert second.returncode == 1, second
        lines = second.stderr.splitlines()
        assert IDENTITY.match(lines[0]) and lines[1:3] == [NO_LINK, TELEMETRY], lines
        assert lines[3:] == [
            "error: could not bind 127.0.0.1:34333 — an agent is already listening there.",
            "  If you meant to upgrade it, `nimbrelctl agent install` now replaces",
            "  a running service in place. If you started one by hand, stop that",
            "  process first, or pass `--port` to run a second one alongside it.",
            "  caused by: Address already in use (os error 98)",
        ], lines


def ctrl_c_ends_with_status_zero_even_with_an_open_session():
    with agent.Home() as home:
        a = home.start(["--no-discovery"])

        async def hold_a_session():
            ws = await websockets.connect("ws://127.0.0.1:34333/ws", origin="https://nimbrel.ai", open_timeout=10)
            assert '"welcome"' in await asyncio.wait_for(ws.recv(), 10)
            status, took = await asyncio.get_running_loop().run_in_executor(None, a.interrupt)
            ws.transport.abort()
            return status, took

        status, took = asyncio.run(hold_a_session())
        assert status == 0, status
        assert took < 5, took
        after = [line for line in a.after_banner + a.rest_of_stderr().split("\n") if line]
        assert after == ["discovery disabled; add peers with `nimbrelctl peer add <host>`",
                         "peer channel on 0.0.0.0:34334"], after


def a_client_agent_never_runs_docker():
    """A greeted website on a control node: the once-a-second refresh, the
    listing and the status ask docker nothing, and its own row says it
    cannot launch."""
    with agent.Home() as home:
        home.docker(answers=True)
        a = home.start(["--client", "--no-discovery"])

        async def watch_for_a_while():
            async with websockets.connect("ws://127.0.0.1:34333/ws", origin="https://nimbrel.ai", open_timeout=10,
                                          max_size=None, ping_interval=None) as ws:
                assert json.loads(await asyncio.wait_for(ws.recv(), 10))["type"] == "welcome"
                await ws.send(json.dumps({"type": "hello", "protocol_version": 4, "token": home.token()}))
                assert json.loads(await asyncio.wait_for(ws.recv(), 10))["type"] == "ready"
                await ws.send(json.dumps({"type": "list_nodes", "id": 1}))
                await ws.send(json.dumps({"type": "status", "id": 2}))
                answers = {}
                deadline = time.monotonic() + 4
                while time.monotonic() < deadline:
                    try:
                        msg = json.loads(await asyncio.wait_for(ws.recv(), max(0.1, deadline - time.monotonic())))
                    except asyncio.TimeoutError:
                        break
                    if "id" in msg:
                        answers[msg["id"]] = msg
                return answers

        answers = asyncio.run(watch_for_a_while())
        own = [n for n in answers[1]["nodes"] if n["is_local"]]
        assert len(own) == 1 and own[0]["launchability"]["can_launch"] is False, answers[1]
        assert answers[2]["type"] == "status" and answers[2]["running"] == [], answers[2]
        assert home.docker_calls() == [], home.docker_calls()
        a.stop()


def no_browser_has_no_interrupt_handler():
    with agent.Home() as home:
        a = home.start(["--no-browser", "--no-discovery"])
        with socket.socket() as s:
            assert s.connect_ex(("127.0.0.1", 34333)) != 0
        status, took = a.interrupt()
        assert status == -2, status
        assert not os.path.exists(home.token_path())


def cluster_record(ranked, started):
    """A cluster record whose plan has a rank on each machine in `ranked`
    and which counts the ranks of the machines in `started` as running."""
    ids = {"alpha": "a" * 64, "beta": "b" * 64}
    ranks = [{"assignment": {"node": ids[m], "rank": r, "world_size": 2, "master_addr": "127.0.0.1",
                             "master_port": 29500, "recipe": "duo", "recipe_hash": "h", "settings": {}},
              "name": m, "peer": None if r == 0 else "127.0.0.2:34334"} for r, m in enumerate(ranked)]
    rows = [{"node": ids[m], "name": m, "rank": r, "container": f"nimbrel-duo-rank{r}", "endpoint": None}
            for r, m in enumerate(["alpha", "beta"]) if m in started]
    return json.dumps({"format": 1, "epoch": "e" * 32, "tearing_down": False, "ranks": ranks, "started": rows})


def a_damaged_cluster_record_never_holds_up_the_start():
    """Whatever stands where the cluster record belongs, the agent starts at
    once and says in one line why it could not read it, and leaves it be."""
    def text(content):
        def place(path, home):
            with open(path, "w") as f:
                f.write(content)
        return place

    def link_to(target):
        def place(path, home):
            if target.startswith("/"):
                os.symlink(target, path)
                return
            elsewhere = os.path.join(home.root, "elsewhere.json")
            with open(elsewhere, "w") as f:
                f.write(target)
            os.symlink(elsewhere, path)
        return place

    names = " ".join(f'"nimbrel-n{i}-rank1"' for i in range(200_000))
    cases = [
        ("a name of fifty thousand letters", text("nimbrel-" + "a" * 50_000), "expected ident at line 1 column 2"),
        ("a FIFO", lambda path, home: os.mkfifo(path, 0o600), "it is a FIFO, not a regular file"),
        ("a link to /dev/zero", link_to("/dev/zero"), "it is a symbolic link, not a regular file"),
        ("two hundred thousand names", text(names), "it is larger than 1 MiB"),
        ("a started rank on a machine without one", text(cluster_record(["alpha"], ["alpha", "beta"])),
         "it counts nimbrel-duo-rank1 on beta as started, but its plan has no rank 1 on that machine"),
        ("a link to a whole record", link_to(cluster_record(["alpha", "beta"], ["alpha", "beta"])),
         "it is a symbolic link, not a regular file"),
    ]
    for name, place, why in cases:
        with agent.Home() as home:
            os.makedirs(home.state, mode=0o700)
            record = os.path.join(home.state, "cluster.json")
            place(record, home)
            before = os.lstat(record)
            a = home.start(["--no-discovery"])
            said = [line for line in a.banner if line.startswith("cluster: ")]
            assert len(said) == 1 and said[0].startswith(f"cluster: could not read {record} ({why}), "), (name, said)
            assert len(said[0]) < 1000, (name, len(said[0]))
            after = os.lstat(record)
            assert (after.st_ino, after.st_mode, after.st_size) == (before.st_ino, before.st_mode, before.st_size), name
            a.stop()


def log_file_takes_everything():
    with agent.Home() as home:
        log = os.path.join(home.root, "logs", "agent.log")
        a = home.spawn(["--log-file", log])
        deadline = time.monotonic() + 30
        text = ""
        while agent.LAST_BANNER not in text and time.monotonic() < deadline:
            time.sleep(0.05)
            if os.path.exists(log):
                with open(log) as f:
                    text = f.read()
        assert agent.LAST_BANNER in text, text
        assert stat.S_IMODE(os.stat(log).st_mode) == 0o600, oct(os.stat(log).st_mode)
        assert f"  Print it with:  nimbrelctl --config-dir {shlex.quote(home.state)} agent token" in text, text
        assert home.token() not in text
        status, _ = a.interrupt()
        assert status == 0
        assert a.proc.stderr.read() == b""


def a_broken_registries_file_leaves_the_builtin_recipes():
    """An entry `registry add` would refuse costs the remote registries, not
    the agent: the log names the file and the entry, and the greeting still
    offers the compiled-in recipes."""
    with agent.Home() as home:
        clone = os.path.join(home.root, "clone")
        os.makedirs(os.path.join(clone, "recipes"))
        with open(os.path.join(clone, "recipes", "handmade.yaml"), "w") as f:
            f.write("model: org/handmade\nruntime: nimbrel\ncontainer: example/engine:1\n")
        os.makedirs(home.state, mode=0o700)
        path = os.path.join(home.state, "registries.yaml")
        with open(path, "w") as f:
            f.write(f"registries:\n- name: nimbrel\n  url: file:///x\n  path: {clone}\n")
        a = home.start(["--no-discovery"])
        assert a.banner[3] == (f"remote registries unavailable, offering the built-in recipes only: {path}: entry 1 "
                               "is named `nimbrel`, a name reserved for the built-in recipes; rename that entry"), \
            a.banner

        async def greet():
            async with websockets.connect("ws://127.0.0.1:34333/ws", origin="https://nimbrel.ai", open_timeout=10,
                                          max_size=None, ping_interval=None) as ws:
                assert json.loads(await asyncio.wait_for(ws.recv(), 10))["type"] == "welcome"
                await ws.send(json.dumps({"type": "hello", "protocol_version": 4, "token": home.token()}))
                return json.loads(await asyncio.wait_for(ws.recv(), 10))

        ready = asyncio.run(greet())
        ids = [r["id"] for r in ready["recipes"]]
        assert ids and "handmade" not in ids, ids
        a.stop()


checks.run([
    banner_sets,
    the_address_line_names_the_best_link,
    the_token_is_shown_on_a_terminal,
    a_second_agent_on_a_taken_port_says_why,
    ctrl_c_ends_with_status_zero_even_with_an_open_session,
    a_client_agent_never_runs_docker,
    no_browser_has_no_interrupt_handler,
    log_file_takes_everything,
    a_broken_registries_file_leaves_the_builtin_recipes,
    a_damaged_cluster_record_never_holds_up_the_start,
])
