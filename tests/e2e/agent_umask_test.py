"""Under a umask of 000, every directory the program makes is the user's
alone: the state directory and its missing parents, the directory of
`agent run --log-file` and its parents, and a registry's clone with the cache
directories above it. The log is never written through a symbolic link:
another account that can write in the log's directory could otherwise have
the agent append to any file of the user's. Each command runs as a child
process of a shell that set the umask."""

import os
import stat
import subprocess
import time

from harness import agent, checks
from harness.cluster import git_registry

agent.enter_private_network()


def under_umask_000(home, args, env=None):
    return subprocess.Popen(["/bin/sh", "-c", 'umask 000 && exec "$@"', "sh", agent.BIN, *args],
                            env=env or home.env(), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)


def modes_below(root, path):
    """The permission bits of `path` and of each directory between `root`
    and it, outermost first."""
    out = []
    rel = os.path.relpath(path, root)
    at = root
    for part in rel.split(os.sep):
        at = os.path.join(at, part)
        out.append((at, stat.S_IMODE(os.lstat(at).st_mode)))
    return out


def wait_for_text(path, text, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if os.path.exists(path):
            with open(path) as f:
                if text in f.read():
                    return
        time.sleep(0.05)
    raise AssertionError(f"{text!r} not in {path} within {timeout}s")


def the_agent_makes_its_state_and_log_directories_private():
    with agent.Home() as home:
        state = os.path.join(home.root, "config", "deeper", "state")
        log = os.path.join(home.root, "logs", "deeper", "agent.log")
        env = dict(home.env(), NIMBRELCTL_CONFIG_DIR=state)
        proc = under_umask_000(home, ["agent", "run", "--no-discovery", "--log-file", log], env)
        try:
            wait_for_text(log, agent.LAST_BANNER)
        finally:
            proc.terminate()
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                agent.kill_explained(proc, "the agent did not end within 10s of SIGTERM")
        made = modes_below(home.root, state) + modes_below(home.root, os.path.dirname(log))
        assert all(mode == 0o700 for _, mode in made), [(p, oct(m)) for p, m in made]
        assert stat.S_IMODE(os.stat(log).st_mode) == 0o600, oct(os.stat(log).st_mode)
        for name in os.listdir(state):
            mode = stat.S_IMODE(os.lstat(os.path.join(state, name)).st_mode)
            assert mode & 0o077 == 0, (name, oct(mode))


def a_log_file_that_is_a_link_is_refused():
    with agent.Home() as home:
        victim = os.path.join(home.root, "precious")
        with open(victim, "w") as f:
            f.write("keep me\n")
        logs = os.path.join(home.root, "shared-logs")
        os.makedirs(logs)
        os.chmod(logs, 0o1777)  # as another account could have made it
        log = os.path.join(logs, "agent.log")
        os.symlink(victim, log)
        proc = under_umask_000(home, ["agent", "run", "--no-discovery", "--log-file", log])
        try:
            out, err = proc.communicate(timeout=30)
        finally:
            if proc.poll() is None:
                proc.kill()
        assert proc.returncode == 1, (proc.returncode, err)
        assert (f"{log} is a symbolic link, and the log is not written through one: whoever can make it can point "
                f"it at any file of yours. Remove the link, or choose another log file.") in err.decode(), err
        with open(victim) as f:
            assert f.read() == "keep me\n"


def a_registry_clone_and_the_cache_above_it_are_private():
    with agent.Home() as home:
        repo = git_registry(home.root)
        proc = under_umask_000(home, ["registry", "add", "lab", f"file://{repo}"])
        out, err = proc.communicate(timeout=60)
        assert proc.returncode == 0, err
        cache = home.env()["XDG_CACHE_HOME"]
        clone = os.path.join(cache, "nimbrelctl", "registries", "lab")
        assert os.path.exists(os.path.join(clone, "recipes", "duo.yaml"))
        made = modes_below(home.home, clone)
        assert all(mode == 0o700 for _, mode in made), [(p, oct(m)) for p, m in made]


checks.run([
    the_agent_makes_its_state_and_log_directories_private,
    a_log_file_that_is_a_link_is_refused,
    a_registry_clone_and_the_cache_above_it_are_private,
])
