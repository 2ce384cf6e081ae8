"""`agent token` and `agent status` through the built program."""

import os
import re
import stat
import sys

from harness import agent, checks

agent.enter_private_network()

HEX64 = re.compile(r"^[0-9a-f]{64}$")
ROTATED = "token rotated — any browser already paired must be given the new one\n"
WITH_LISTENERS = [sys.executable, os.path.join(agent.FAKES, "with-listeners")]


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def the_first_token_creates_the_state_and_stays():
    with agent.Home() as home:
        first = home.run(["agent", "token"])
        assert first.returncode == 0 and first.stderr == "", first
        assert first.stdout.endswith("\n") and HEX64.match(first.stdout[:-1]), first.stdout
        assert home.token() == first.stdout[:-1]
        assert mode(home.token_path()) == 0o600
        again = home.run(["agent", "token"])
        assert again.stdout == first.stdout, again


def rotate_replaces_it_and_says_so_on_stderr_only():
    with agent.Home() as home:
        old = home.run(["agent", "token"]).stdout
        rotated = home.run(["agent", "token", "--rotate"])
        assert rotated.returncode == 0, rotated
        assert rotated.stderr == ROTATED, rotated.stderr
        assert HEX64.match(rotated.stdout[:-1]) and rotated.stdout != old, rotated.stdout
        assert home.token() == rotated.stdout[:-1]
        assert mode(home.token_path()) == 0o600


def token_files_as_found():
    # (name, content, mode, printed token or the error's first line)
    cases = [
        ("trailing line feed", "a" * 64 + "\n", 0o600, "a" * 64),
        ("blanks around", "  " + "b" * 64 + " \n", 0o600, "b" * 64),
        ("64 arbitrary bytes", "zZ!-" * 16, 0o600, "zZ!-" * 16),
        ("63 bytes", "c" * 63, 0o600,
         "error: {path} does not contain a well-formed token; delete it and run `nimbrelctl agent token --rotate`"),
        ("65 bytes", "c" * 65, 0o600,
         "error: {path} does not contain a well-formed token; delete it and run `nimbrelctl agent token --rotate`"),
        ("readable by others", "d" * 64, 0o644,
         "error: {path} is readable by other accounts (mode 644). Another user on this machine may already have it; "
         "rotate it with `nimbrelctl agent token --rotate`."),
    ]
    for name, content, file_mode, want in cases:
        with agent.Home() as home:
            os.makedirs(home.state)
            with open(home.token_path(), "w") as f:
                f.write(content)
            os.chmod(home.token_path(), file_mode)
            got = home.run(["agent", "token"])
            if want.startswith("error: "):
                assert got.returncode == 1 and got.stdout == "", (name, got)
                assert got.stderr.splitlines()[0] == want.format(path=home.token_path()), (name, got.stderr)
                with open(home.token_path()) as f:
                    assert f.read() == content, name
            else:
                assert (got.returncode, got.stdout, got.stderr) == (0, want + "\n", ""), (name, got)


def rotate_cures_a_file_open_to_others():
    with agent.Home() as home:
        os.makedirs(home.state)
        with open(home.token_path(), "w") as f:
            f.write("d" * 64)
        os.chmod(home.token_path(), 0o644)
        assert home.run(["agent", "token"]).returncode == 1
        assert home.run(["agent", "run"]).returncode == 1
        cured = home.run(["agent", "token", "--rotate"])
        assert cured.returncode == 0, cured
        assert mode(home.token_path()) == 0o600
        after = home.run(["agent", "token"])
        assert after.returncode == 0 and after.stdout == cured.stdout, after


def not_running(port_option, installed):
    suffix = f" --port {port_option}" if port_option else ""
    port = port_option or 34333
    lines = [f"agent: not running on 127.0.0.1:{port} (Connection refused (os error 111))"]
    if not port_option:
        lines += ["if you installed it on another port, check that one:", "  nimbrelctl agent status --port <PORT>"]
    if installed:
        lines += ["a service IS installed here but nothing is listening.", f"  Start it with:  nimbrelctl agent install{suffix}"]
    else:
        lines += ["no service is installed on this machine.",
                  f"  Install and start one with:  nimbrelctl agent install{suffix}"]
    lines += ["or run it in this terminal, for as long as it stays open:", f"  nimbrelctl agent run{suffix}"]
    return "\n".join(lines) + "\n"


def status_with_nothing_listening():
    for port, installed in [(None, False), (9000, False), (None, True), (9000, True)]:
        with agent.Home() as home:
            if installed:
                unit = os.path.join(home.home, ".config", "systemd", "user", "nimbrelctl-agent.service")
                os.makedirs(os.path.dirname(unit))
                with open(unit, "w") as f:
                    f.write("[Unit]\n")
            args = ["agent", "status"] + (["--port", str(port)] if port else [])
            got = home.run(args)
            assert got.returncode == 1, got
            assert got.stdout == not_running(port, installed), (port, installed, got.stdout)
            assert got.stderr == f"error: no agent is listening on 127.0.0.1:{port or 34333}\n", got.stderr


PEER_DOWN = """peer channel: NOT listening on 34334
  Other machines cannot join or reach this one. The agent itself is
  fine — this is a second listener, and it retries, so the usual
  cause is that something else still holds the port.
  See why with the agent's log; it names the reason once.
"""


def status_with_listeners():
    with agent.Home() as home:
        only_browser = home.run(["agent", "status"], prefix=[*WITH_LISTENERS, "34333", "--"])
        assert only_browser.returncode == 0, only_browser
        assert only_browser.stdout == "agent: running (listening on 127.0.0.1:34333)\n" + PEER_DOWN, only_browser.stdout
        both = home.run(["agent", "status", "--port", "9000"], prefix=[*WITH_LISTENERS, "9000", "34334", "--"])
        assert both.returncode == 0, both
        assert both.stdout == ("agent: running (listening on 127.0.0.1:9000)\n"
                               "peer channel: accepting on 34334\n"), both.stdout


def status_of_a_running_agent():
    with agent.Home() as home:
        home.start(["--no-discovery"])
        got = home.run(["agent", "status"])
        assert got.returncode == 0, got
        assert got.stdout.startswith("agent: running (listening on 127.0.0.1:34333)\n"), got.stdout


checks.run([
    the_first_token_creates_the_state_and_stays,
    rotate_replaces_it_and_says_so_on_stderr_only,
    token_files_as_found,
    rotate_cures_a_file_open_to_others,
    status_with_nothing_listening,
    status_with_listeners,
    status_of_a_running_agent,
])
