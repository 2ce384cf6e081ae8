/*
 * Checks how a DockerCommand becomes an argument vector for running and a line of shell text for
 * printing, and that the two agree. The quoting table fixes the spelling of single words, sample()
 * supplies a filled-in command that later tests adjust, and the round-trip tests hand the printed
 * lines to real shells and compare what those pass on with to_argv(). The portable line differs in
 * two places, the user ids and the home directory, which the reader's own shell fills in. Tokens
 * are the deliberate exception to the agreement: they are in the vector but redacted in both
 * lines.
 */
#include "nimbrelctl-core/docker/command.h"

#include <gtest/gtest.h>

#include "nimbrelctl-core/docker/quote.h"
#include "nimbrelctl-core/io/utf8.h"
#include "tests/support/shells.h"
#include "tests/support/testing.h"

namespace nimbrel::core::docker {
namespace {

// Three spellings are expected. A word of plain characters stays bare; one the shell would alter
// goes into single quotes, where a quote of its own is written by closing them, adding "'" and
// opening them again; one with control or invisible characters is rebuilt by printf inside a
// command substitution. In that last form % is doubled, a quote becomes \047, ! becomes \041, and
// a leading dash becomes \055 so that printf does not take it for an option. U+200F, for example,
// appears as its three UTF-8 bytes \342\200\217.
TEST(ShellQuote, QuotesOnlyWhatTheShellWouldChange) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", "''"},
      {"--ipc=host", "--ipc=host"},
      {"nvidia/Gemma-4-31B-IT-NVFP4", "nvidia/Gemma-4-31B-IT-NVFP4"},
      {"io.nimbrelctl.recipe=x", "io.nimbrelctl.recipe=x"},
      {"HF_HOME=/cache/huggingface", "HF_HOME=/cache/huggingface"},
      {"a+b,c@d:e", "a+b,c@d:e"},
      {"two words", "'two words'"},
      {"it'$HOME", "'it'\"'\"'$HOME'"},
      {"$(id -u)", "'$(id -u)'"},
      {"café", "'café'"},
      {"=ls", "'=ls'"},  // zsh would run `=ls` through its path search
      {"a=ls", "a=ls"},
      {"*", "'*'"},
      {"end\n", "'end\n'"},
      // What a terminal would act on or not show at all, and a line feed
      // that would start another line: spelt by printf's escapes.
      {"line\nbreak", "\"$(printf 'line\\nbreak')\""},
      {"\x1b[2J", "\"$(printf '\\033[2J')\""},
      {"it's\r", "\"$(printf 'it\\047s\\r')\""},
      {"a\\b\tc%d!", "\"$(printf 'a\\\\b\\tc%%d\\041')\""},
      {"-x\x1b", "\"$(printf '\\055x\\033')\""},
      {"a\u200fb\xff", "\"$(printf 'a\\342\\200\\217b\\377')\""},
      // Command substitution drops the line feeds that end its output.
      {"\x1b\n\n", "\"$(printf '\\033')\"'\n\n'"},
  };
  for (const auto& c : cases) EXPECT_EQ(shell_quote(c.in), c.out) << c.in;
}

// Just enough fields to exercise every rendering rule.
DockerCommand sample() {
  DockerCommand c;
  c.detach = true;
  // Set but empty is not the same as unset: this prints --entrypoint with an empty argument, while
  // a default DockerCommand leaves the flag out.
  c.entrypoint = "";
  c.device_flags = {"--gpus", "all"};
  c.ipc = "host";
  c.shm_size = "32gb";
  c.network = "host";
  // A user also brings the two read-only mounts of /etc/passwd and /etc/group into the argument
  // vector.
  c.user = {{501, 20}};
  c.security_opt = {"no-new-privileges"};
  c.cap_add = {"IPC_LOCK"};
  c.ulimits = {"memlock=-1:-1"};
  c.devices = {"/dev/infiniband"};
  c.labels = {{"io.nimbrelctl.managed", "1"}, {"io.nimbrelctl.recipe", "x"}};
  c.rm = true;
  c.name = "nimbrel-x";
  // Given as B then A, but rendered A first, since variables come out sorted by name.
  c.env = {{"B", "two words"}, {"A", "1"}};
  c.volumes = {{"/home/ada/.cache/huggingface", "/cache/huggingface"}};
  c.image = "img:1";
  c.args = {"velkor", "serve", "org/m", "--port", "8000"};
  return c;
}

TEST(DockerCommand, ArgvFollowsTheFixedOrder) {
  auto c = sample();
  // Memory, restart and privileged are absent from sample(), so they are set here to pin down
  // their places in the order too.
  c.memory = "64g";
  c.restart = "no";
  c.privileged = true;
  std::vector<std::string> want = {
      "docker", "run", "-d", "--entrypoint", "", "--privileged", "--gpus", "all", "--ipc=host",
      "--shm-size=32gb", "--network=host", "--user", "501:20", "-v", "/etc/passwd:/etc/passwd:ro", "-v",
      "/etc/group:/etc/group:ro", "--security-opt", "no-new-privileges", "--cap-add=IPC_LOCK", "--ulimit",
      "memlock=-1:-1", "--device", "/dev/infiniband", "--memory=64g", "--label", "io.nimbrelctl.managed=1",
      "--label", "io.nimbrelctl.recipe=x", "--rm", "--restart", "no", "--name", "nimbrel-x", "-e", "A=1",
      "-e", "B=two words", "-v", "/home/ada/.cache/huggingface:/cache/huggingface", "img:1", "velkor",
      "serve", "org/m", "--port", "8000"};
  EXPECT_EQ(c.to_argv(), want);
}

TEST(DockerCommand, EmptyPartsContributeNothingButTheFixedArgumentsStay) {
  DockerCommand c;
  // The last two empty strings are different things: the value of --name, then the image. Both
  // must stay, as dropping one would shift the arguments after it.
  EXPECT_EQ(c.to_argv(), (std::vector<std::string>{"docker", "run", "--ipc=", "--shm-size=", "--network=",
                                                   "--name", "", ""}));
  EXPECT_EQ(c.display(), "docker run --ipc= --shm-size= --network= --name '' ''");
}

TEST(DockerCommand, DisplayAndPortableLines) {
  auto c = sample();
  // The expected line is cut at the two places where the forms differ, the user ids and the host
  // path, so the same pieces serve both.
  const std::string head =
      "docker run -d --entrypoint '' --gpus all --ipc=host --shm-size=32gb --network=host --user ";
  const std::string middle =
      " -v /etc/passwd:/etc/passwd:ro -v /etc/group:/etc/group:ro --security-opt no-new-privileges "
      "--cap-add=IPC_LOCK --ulimit memlock=-1:-1 --device /dev/infiniband --label io.nimbrelctl.managed=1 "
      "--label io.nimbrelctl.recipe=x --rm --name nimbrel-x -e A=1 -e 'B=two words' -v ";
  const std::string tail = " img:1 velkor serve org/m --port 8000";
  EXPECT_EQ(c.display(), head + "501:20" + middle + "/home/ada/.cache/huggingface:/cache/huggingface" + tail);
  EXPECT_EQ(fmt::format("{}", c), c.display());
  // The home reference stands in double quotes, so it still expands but stays one word even if the
  // reader's home directory contains a blank.
  EXPECT_EQ(c.display_portable("/home/ada", "$HOME"),
            head + "$(id -u):$(id -g)" + middle + "\"$HOME\"/.cache/huggingface:/cache/huggingface" + tail);
  // Without a home directory, or an empty one, paths stay as they are.
  for (const auto& home : {std::optional<std::string>(), std::optional<std::string>("")})
    EXPECT_EQ(c.display_portable(home, "$HOME"),
              head + "$(id -u):$(id -g)" + middle + "/home/ada/.cache/huggingface:/cache/huggingface" + tail);
}

TEST(DockerCommand, PortableLineQuotesThePathAfterTheHomeReference) {
  DockerCommand c;
  c.volumes = {{"/home/ada/my models;$(rm -rf x)", "/cache/huggingface"},
               {"/srv/other dir", "/data"}};
  std::string line = c.display_portable("/home/ada", "$HOME");
  // The reference has to stay outside the single quotes to expand, and the rest inside them so
  // that $(rm -rf x) remains text. Pieces written without a blank between them form one shell
  // word.
  EXPECT_NE(line.find(" -v \"$HOME\"'/my models;$(rm -rf x):/cache/huggingface' "), std::string::npos) << line;
  EXPECT_NE(line.find(" -v '/srv/other dir:/data'"), std::string::npos) << line;
}

// Pasted elsewhere, the line must mount the same folder relative to home:
// the home is replaced only where a path component ends.
TEST(DockerCommand, PortableLineReplacesTheHomeOnlyAtAPathBoundary) {
  // Slashes at the end of the home are ignored, and an exact match leaves just the reference. With
  // home /home/u the path /home/u2/hf is kept, because the match ends in the middle of a
  // component. A home of / replaces nothing.
  struct Case {
    const char* home;
    const char* host;
    const char* shown;
  } cases[] = {
      {"/home/u", "/home/u/hf", "\"$HOME\"/hf:/cache/huggingface"},
      {"/home/u/", "/home/u/hf", "\"$HOME\"/hf:/cache/huggingface"},
      {"/home/u//", "/home/u/hf", "\"$HOME\"/hf:/cache/huggingface"},
      {"/home/u", "/home/u", "\"$HOME\":/cache/huggingface"},
      {"/home/u", "/home/u2/hf", "/home/u2/hf:/cache/huggingface"},
      {"/home/u", "/home/user/hf", "/home/user/hf:/cache/huggingface"},
      {"/", "/srv/hf", "/srv/hf:/cache/huggingface"},
  };
  for (const auto& c : cases) {
    DockerCommand command;
    command.volumes = {{c.host, "/cache/huggingface"}};
    const std::string line = command.display_portable(std::string(c.home), "$HOME");
    // The blank on either side anchors the whole word, so a longer path that merely contains the
    // expected text would not match.
    EXPECT_NE(line.find(std::string(" -v ") + c.shown + " "), std::string::npos) << c.home << " " << line;
  }
}

// What a POSIX shell makes of a line: one argument per output line.
std::vector<std::string> shell_words(const std::string& line) {
  // The line becomes the positional parameters through set --, and printf repeats its format for
  // each of them. HOME is fixed, so the portable line expands to the same path as the argument
  // vector.
  auto run = testing::run_program({"/bin/sh", "-c", "set -- " + line + "; printf '%s\\n' \"$@\""},
                                  {{"HOME", "/home/ada"}});
  EXPECT_EQ(run.status, 0) << run.err;
  std::vector<std::string> words;
  size_t start = 0;
  // Empty arguments survive as empty strings: "a\n\nb\n" gives a, an empty word and b. An argument
  // with a line feed inside would be split in two, so callers use this for values without one.
  for (size_t nl; (nl = run.out.find('\n', start)) != std::string::npos; start = nl + 1)
    words.push_back(run.out.substr(start, nl - start));
  return words;
}

TEST(DockerCommand, ShellReadsBothLinesBackAsTheArgv) {
  auto c = sample();
  c.volumes = {{"/home/ada/my models;$(touch pwned)", "/cache/huggingface"}};
  c.env["Q"] = "it's $HOME";
  // The portable line writes $(id -u):$(id -g), which expands to the ids of whoever runs the test
  // and not to 501:20, so the user is left out of the comparison.
  c.user.reset();
  EXPECT_EQ(shell_words(c.display()), c.to_argv());
  EXPECT_EQ(shell_words(c.display_portable("/home/ada", "$HOME")), c.to_argv());
}

// The printed lines run under one shell with `docker` recording its
// arguments: what the shell passes is the argument vector the program runs,
// byte for byte, and nothing of a value runs as a command.
class EveryShell : public ::testing::TestWithParam<std::string_view> {};

TEST_P(EveryShell, ReadsThePrintedLinesBackAsTheArgv) {
  const auto shell = testing::shell_path(GetParam());
  if (!shell) GTEST_SKIP() << GetParam() << " is not installed (scripts/install-deps test installs it)";
  testing::TempDir dir;
  // Serves as a tripwire: a value that ran as a command would create this file, and its absence is
  // checked after each line.
  const auto pwned = dir.path() / "PWNED";
  auto c = sample();
  c.user.reset();
  const auto values = testing::hostile_values(pwned);
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Each value is tried both as a variable's value and as an engine argument, since the two are
    // quoted in different surroundings.
    c.env[fmt::format("V{:02}", i)] = values[i];
    c.args.push_back(values[i]);
  }
  c.volumes = {{"/home/ada/m\x1b]0;title\x07 $(touch " + pwned.string() + ")\n", "/cache/huggingface"}};
  for (const std::string& line : {c.display(), c.display_portable("/home/ada", "$HOME")}) {
    // One line of visible characters, but for the line feeds that end a
    // value, which only a quoted line feed can give.
    EXPECT_TRUE(io::prints_as_is(line, "\n")) << line;
    // The function takes precedence over an installed docker, so no container starts. It prints
    // its own name first to match argv[0], and ends words with NUL because an argument may contain
    // line feeds but cannot contain NUL.
    const auto run =
        testing::run_shell(*shell, "docker() { printf '%s\\0' docker \"$@\"; }\n" + line, {{"HOME", "/home/ada"}});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(testing::nul_ended_words(run.out), c.to_argv()) << line;
    EXPECT_FALSE(std::filesystem::exists(pwned)) << line;
  }
  // A value's own line feeds are escaped in the line; only those that end
  // it stand raw, inside the quotes that close it.
  for (const auto& value : values) {
    const std::string quoted = shell_quote(value);
    if (!value.ends_with('\n')) EXPECT_TRUE(io::prints_as_is(quoted)) << quoted;
  }
}

INSTANTIATE_TEST_SUITE_P(Shells, EveryShell, ::testing::ValuesIn(testing::kShells),
                         [](const auto& info) { return std::string(info.param); });

TEST(DockerCommand, ApiKeyIsRunButNeverShown) {
  DockerCommand c;
  c.image = "img";
  // Both spellings of the flag are covered. The second stands where the value of --model-name
  // belongs and is redacted all the same, since the decision rests on the argument's own text.
  c.args = {"velkor", "serve", "m", "--auth-token", "s3cret key", "--model-name", "--auth-token=inline"};
  auto argv = c.to_argv();
  EXPECT_EQ(std::vector<std::string>(argv.end() - 4, argv.end()),
            (std::vector<std::string>{"--auth-token", "s3cret key", "--model-name", "--auth-token=inline"}));
  for (const auto& line : {c.display(), c.display_portable("/home/ada", "$HOME")}) {
    EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
    EXPECT_EQ(line.find("inline"), std::string::npos) << line;
    // The placeholder comes out quoted because < and > would otherwise be redirections.
    EXPECT_TRUE(line.ends_with("--auth-token '<redacted>' --model-name '--auth-token=<redacted>'")) << line;
  }
}

TEST(EngineArgs, PortAndModelFromPathAreReadOnlyAsSeparateArguments) {
  // The first --port wins, so the later 1 is ignored. A --port with nothing after it, or one
  // joined to its value by =, counts as no port.
  EXPECT_EQ(port_argument({"--x", "1", "--port", "9000", "--port", "1"}), "9000");
  EXPECT_EQ(port_argument({"--x", "--port"}), std::nullopt);
  EXPECT_EQ(port_argument({"--port=9000"}), std::nullopt);
  EXPECT_EQ(port_argument({}), std::nullopt);
  EXPECT_TRUE(loads_model_from_path({"--a", "--model-from-path", "/m"}));
  EXPECT_FALSE(loads_model_from_path({"--model-from-path=/m"}));
}

}  // namespace
}  // namespace nimbrel::core::docker
