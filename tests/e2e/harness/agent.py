"""The built agent, run as a user would, inside a network of the test's own.

    from harness import agent

    agent.enter_private_network()          # first thing: re-runs the test alone
    with agent.Home() as home:              # HOME, state directory, fake docker
        home.docker(answers=True)           # or answers=False, or missing=True
        a = home.start(["--dev-origins"])   # waits for the banners
        a.banner                             # every line printed up to then
        a.interrupt()                        # ctrl-c; gives (status, seconds)
        home.run(["agent", "token"])         # a finished command, bounded

``enter_private_network`` runs the rest of the test in a network namespace
of its own with only ``lo`` up, so the agent's fixed ports (34333, 34334)
belong to the test whatever else runs on the machine, and nothing the test
does reaches any other network. It exits with status 77 (skipped) where
namespaces cannot be made (not root).

The agent finds docker first on PATH as the fake in tests/fakes, or finds
none at all; the real client at /usr/local/bin is never on PATH.
"""

import os
import select
import signal
import subprocess
import sys
import tempfile
import time

from harness import netns

SKIP = 77
BIN = os.environ.get("NIMBRELCTL_BIN", "")
SOURCE = os.environ.get("NIMBREL_SOURCE_DIR", os.path.dirname(os.path.dirname(os.path.dirname(__file__))))
FAKES = os.path.join(SOURCE, "tests", "fakes")
LAST_BANNER = "Stop it with ctrl-c when you are done."
_MARK = "NIMBREL_TEST_PRIVATE_NETWORK"


def skip(reason):
    print(f"skipped: {reason}", file=sys.stderr, flush=True)
    sys.exit(SKIP)


def enter_private_network():
    if os.environ.get(_MARK) == "1":
        # The interfaces' attributes in /sys must be this namespace's too;
        # the mount namespace keeps the new /sys to this test.
        subprocess.run(["/bin/mount", "-t", "sysfs", "nimbrel-test-sysfs", "/sys"], check=True, timeout=30)
        subprocess.run(["/usr/sbin/ip", "link", "set", "lo", "up"], check=True, timeout=30)
        return
    if not BIN or not os.path.exists(BIN):
        skip("NIMBRELCTL_BIN does not name the built program")
    probe = subprocess.run(["/usr/bin/unshare", "--net", "--mount", "/bin/true"], capture_output=True, timeout=30)
    if probe.returncode != 0:
        skip("network and mount namespaces cannot be made here (needs root)")
    env = dict(os.environ, **{_MARK: "1"})
    os.execve("/usr/bin/unshare", ["/usr/bin/unshare", "--net", "--mount", "--", sys.executable, *sys.argv], env)


def kill_explained(proc, why):
    """Kills `proc`, which did not end when asked, once the stack of each of
    its threads is on standard error: the next time it happens explains
    itself."""
    if proc.poll() is None:
        print(f"--- {why}; the stack of every thread of process {proc.pid}:\n{netns.stacks(proc.pid)}",
              file=sys.stderr, flush=True)
    proc.kill()
    proc.wait(10)


def add_lan_address(iface="eth1", address="10.66.0.1/24"):
    """A veth pair whose first end holds `address`: an Ethernet link that
    leads nowhere but back into this namespace."""
    netns.link_to_nowhere(iface, address)


class Agent:
    """One running `agent run`, its standard error read up to the banners."""

    def __init__(self, proc):
        self.proc = proc
        self.banner = []
        self.after_banner = []  # lines read past the banners

    def read_banner(self, timeout=30):
        """Reads standard error until the last banner line and the empty line
        after it; fails when the agent ends or takes longer."""
        deadline = time.monotonic() + timeout
        buffered = b""
        while True:
            lines = buffered.split(b"\n")
            done = [line.decode() for line in lines[:-1]]
            if LAST_BANNER in done and done.index(LAST_BANNER) + 1 < len(done):
                self.banner = done[:done.index(LAST_BANNER) + 2]
                self.after_banner = done[len(self.banner):]
                return self
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no banners within {timeout}s; got {buffered!r}")
            ready, _, _ = select.select([self.proc.stderr], [], [], left)
            if ready:
                chunk = os.read(self.proc.stderr.fileno(), 65536)
                if not chunk:
                    raise AssertionError(f"the agent ended ({self.proc.wait(10)}) before its banners: {buffered!r}")
                buffered += chunk

    def rest_of_stderr(self, timeout=10):
        """What the agent writes to standard error after its banners, until
        it closes the stream (it ends)."""
        out = b""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            ready, _, _ = select.select([self.proc.stderr], [], [], deadline - time.monotonic())
            if not ready:
                break
            chunk = os.read(self.proc.stderr.fileno(), 65536)
            if not chunk:
                break
            out += chunk
        return out.decode()

    def interrupt(self, timeout=10):
        """Ctrl-c; the exit status (negative: the signal that ended it) and
        how long it took."""
        start = time.monotonic()
        self.proc.send_signal(signal.SIGINT)
        try:
            status = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            kill_explained(self.proc, f"the agent did not end within {timeout}s of ctrl-c")
            raise AssertionError(f"the agent did not end within {timeout}s of ctrl-c")
        return status, time.monotonic() - start

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(10)
        for stream in (self.proc.stdout, self.proc.stderr):
            if stream:
                stream.close()


class Home:
    """A user of this machine: a home directory, a state directory and a PATH
    with the fake docker (or without docker)."""

    def __init__(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="nimbrel-agent-")
        self.root = self._tmp.name
        self.home = os.path.join(self.root, "home")
        self.state = os.path.join(self.root, "state")
        self.bin = os.path.join(self.root, "bin")
        self.fixture = os.path.join(self.root, "docker-fixture")
        self.docker_log = os.path.join(self.root, "docker.log")
        for d in (self.home, self.bin, self.fixture):
            os.makedirs(d)
        self.agents = []
        self.docker(answers=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        for a in self.agents:
            a.stop()
        self._tmp.cleanup()

    def docker(self, answers=True, missing=False, stderr="Cannot connect to the Docker daemon at unix:///var/run/docker.sock. Is the docker daemon running?"):
        link = os.path.join(self.bin, "docker")
        if os.path.lexists(link):
            os.unlink(link)
        for name in os.listdir(self.fixture):
            os.unlink(os.path.join(self.fixture, name))
        if missing:
            return
        os.symlink(os.path.join(FAKES, "docker"), link)
        if answers:
            self._fixture("info.stdout", "27.3.1\n")
        else:
            self._fixture("info.stderr", stderr + "\n")
            self._fixture("info.status", "1")

    def _fixture(self, name, text):
        with open(os.path.join(self.fixture, name), "w") as f:
            f.write(text)

    def kill_leftovers(self):
        """Kills every process still running with this home's fake docker
        in its environment: what an agent that ended left running."""
        mark = f"NIMBREL_FAKE_DOCKER={self.fixture}".encode()
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                with open(f"/proc/{pid}/environ", "rb") as f:
                    environment = f.read().split(b"\0")
            except OSError:
                continue
            if mark in environment:
                try:
                    os.kill(int(pid), signal.SIGKILL)
                except ProcessLookupError:
                    pass

    def docker_calls(self):
        if not os.path.exists(self.docker_log):
            return []
        with open(self.docker_log) as f:
            return f.read().splitlines()

    def env(self, config_dir=True):
        env = {
            "HOME": self.home,
            "PATH": f"{self.bin}:/usr/bin:/bin",
            "NIMBREL_FAKE_DOCKER": self.fixture,
            "NIMBREL_FAKE_LOG": self.docker_log,
            "XDG_CACHE_HOME": os.path.join(self.home, ".cache"),
            "LANG": "C.UTF-8",
        }
        for keep in ("TSAN_OPTIONS", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
            if keep in os.environ:
                env[keep] = os.environ[keep]
        if config_dir:
            env["NIMBRELCTL_CONFIG_DIR"] = self.state
        return env

    def token_path(self):
        return os.path.join(self.state, "browser.token")

    def token(self):
        with open(self.token_path()) as f:
            return f.read()

    def run(self, args, timeout=30, env=None, prefix=()):
        return subprocess.run([*prefix, BIN, *args], env=env or self.env(), capture_output=True, text=True,
                              timeout=timeout, stdin=subprocess.DEVNULL)

    def spawn(self, run_args, stderr=subprocess.PIPE, prefix=(), program=None):
        """`agent run`, or `program` (the agent_tool's path) in its place."""
        command = [program] if program else [BIN, "agent", "run"]
        proc = subprocess.Popen([*prefix, *command, *run_args], env=self.env(), stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=stderr)
        agent = Agent(proc)
        self.agents.append(agent)
        return agent

    def start(self, run_args=(), timeout=30):
        """`agent run` with these options, once its banners are out."""
        return self.spawn(list(run_args)).read_banner(timeout)


def agent_tool():
    """The test build's agent_tool: `agent run` with the agent's timings as
    options; skips the test when it is not built."""
    path = os.path.join(os.environ.get("NIMBREL_BUILD_DIR", ""), "tests", "tools", "agent_tool")
    if not os.access(path, os.X_OK):
        skip(f"{path} is not built")
    return path


def wait_for_port(port, timeout=10, host="127.0.0.1"):
    import socket
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        with socket.socket() as s:
            s.settimeout(1)
            if s.connect_ex((host, port)) == 0:
                return
        time.sleep(0.05)
    raise AssertionError(f"nothing listens on {host}:{port} after {timeout}s")


# The device line of the fake nvidia-smi for a GB10, and the cache folder of
# the compiled-in recipe that the launch tests start.
GB10 = "NVIDIA GB10, [N/A], [N/A], 5 %, 2405 MHz, 41, 12.34 W"
MODEL_DIR = "models--nvidia--Gemma-4-31B-IT-NVFP4"


class Gb10Home(Home):
    """A home whose nvidia-smi names a GB10 and whose model cache holds the
    recipe's weights, so that launching it needs no download."""

    def __init__(self):
        super().__init__()
        os.symlink(os.path.join(FAKES, "nvidia-smi"), os.path.join(self.bin, "nvidia-smi"))
        snapshot = os.path.join(self.home, ".cache", "huggingface", "hub", MODEL_DIR, "snapshots", "abc")
        os.makedirs(snapshot)
        with open(os.path.join(snapshot, "model.safetensors"), "w") as f:
            f.write("w")

    def env(self, config_dir=True):
        env = super().env(config_dir)
        env["NIMBREL_FAKE_GPU"] = GB10
        return env
