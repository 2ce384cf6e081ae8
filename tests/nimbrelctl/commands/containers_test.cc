// stop, logs and status: the fall-backs and the logs candidate choice with a
// scripted runner, and what the built program prints against a fake docker.
#include "nimbrelctl/commands/containers.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "tests/fakes/scripted_runner.h"
#include "tests/nimbrelctl/commands/usercmds_fixture.h"

namespace nimbrel::cli::testing {
namespace {

using nimbrel::testing::exited;
using nimbrel::testing::ScriptedRunner;

// Checks stop, logs and status at two levels. The in-process tests hand containers_stop_in and
// containers_logs_in a scripted runner and a resolver, either this one, which accepts any name, or
// one that always fails, and then compare the docker commands issued with the text or error
// produced. The later tests run the built program against a fake docker, whose replies are set
// before each run and whose calls are read back afterwards.
Result<std::string> resolves(const core::Context&, std::string_view typed) { return std::string(typed); }
Result<std::string> gone(const core::Context&, std::string_view typed) {
  return std::unexpected(Error(fmt::format("no recipe named `{}`", typed)));
}


class Containers : public ::testing::Test {
 protected:
  InProcess in;
  // These references are short names for parts of `in`, which therefore has to be declared before
  // them.
  ScriptedRunner& runner = in.runner;
  Captured& out = in.out;
  Captured& err = in.err;
  core::Context env() const { return in.context(); }
  // The same services with another runner.
  core::Context with(const ScriptedRunner& other) const {
    // Output still lands in the fixture's out and err, so text from an earlier call in the same
    // test is still there.
    return {other, in.files, in.clock, in.env, out.file, err.file, in.ports};
  }

  StopArgs stop_args(std::optional<std::string> recipe, bool all = false) {
    StopArgs a;
    a.recipe = std::move(recipe);
    a.all = all;
    return a;
  }
  LogsArgs logs_args(std::string recipe, bool follow = false, std::uint32_t tail = 100) {
    LogsArgs a;
    a.recipe = std::move(recipe);
    a.follow = follow;
    a.tail = tail;
    return a;
  }
};

TEST_F(Containers, StopOfARecipeThatRunsNothingSaysSoAsTyped) {
  // No answer is scripted, and an unscripted command counts as a success with no output: docker ps
  // lists nothing, and that is a successful stop, not an error.
  ASSERT_TRUE(containers_stop_in(env(), stop_args("foo"), resolves).has_value());
  EXPECT_EQ(out.text(), "foo is not running\n");
  EXPECT_EQ(runner.commands(),
            std::vector<std::string>{"docker ps --filter label=io.nimbrelctl.recipe=foo --format {{.Names}}"});
}

TEST_F(Containers, StopFailsWhenDockerPsFails) {
  // Without looking at the status, an unreachable docker read as "not running".
  runner.answer("docker ps", exited(1, "", "Cannot connect to the Docker daemon\n"));
  // With the failing resolver the docker error must still win over "no recipe named", because
  // without a listing it is unknown whether containers remain. The one scripted answer serves all
  // three calls.
  for (auto resolve : {resolves, gone}) {
    auto r = containers_stop_in(env(), stop_args("foo"), resolve);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "`docker ps` failed: Cannot connect to the Docker daemon");
  }
  auto all = containers_stop_in(env(), stop_args(std::nullopt, true), resolves);
  ASSERT_FALSE(all.has_value());
  EXPECT_EQ(all.error().message(), "`docker ps` failed: Cannot connect to the Docker daemon");
  EXPECT_EQ(out.text(), "");
}

TEST_F(Containers, StopOfARecipeThatNoLongerResolvesFindsItsContainersByLabel) {
  runner.answer("docker ps", exited(0, "nimbrel-foo\n"));
  ASSERT_TRUE(containers_stop_in(env(), stop_args("foo"), gone).has_value());
  EXPECT_EQ(runner.commands().back(), "docker stop nimbrel-foo");
  EXPECT_EQ(out.text(), "stopped nimbrel-foo\n");

  // The other half of the fallback: when the label finds no container either, the resolver's own
  // error is what the user gets.
  ScriptedRunner none;
  auto r = containers_stop_in(with(none), stop_args("foo"), gone);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "no recipe named `foo`");
}

TEST_F(Containers, StopGoesOnPastFailuresAndCountsThem) {
  // Blank lines and surrounding whitespace, including carriage returns, are dropped, so this
  // yields a, b and c.
  runner.answer("docker ps", exited(0, "\r\n a \r\nb\nc\n\n"));
  // The three answers are used in turn: a stops, b is already gone and is reported as not running,
  // and c fails. Only c is counted, hence 1 container in the error.
  runner.answer("docker stop", exited(0));
  runner.answer("docker stop", exited(1, "", "Error response from daemon: No Such Container: b\n"));
  runner.answer("docker stop", exited(1, "", "  permission denied  \n"));
  auto r = containers_stop_in(env(), stop_args(std::nullopt, true), resolves);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "could not stop 1 container(s): c");
  EXPECT_EQ(out.text(), "stopped a\nb is not running\n");
  EXPECT_EQ(err.text(), "could not stop c: permission denied\n");
  EXPECT_EQ(runner.commands()[0], "docker ps --filter label=io.nimbrelctl.managed=1 --format {{.Names}}");

  // An empty list of names is a success.
  auto missing = stop_containers(with(runner), {});
  EXPECT_TRUE(missing.has_value());
  ScriptedRunner broken;
  // A docker that cannot be started at all differs from one that exits with an error: the loop
  // gives up at x and never tries y, so one command is recorded.
  broken.answer("docker stop", std::unexpected(Error("failed to run `docker`")));
  EXPECT_EQ(stop_containers(with(broken), {"x", "y"}).error().message(), "failed to run `docker`");
  EXPECT_EQ(broken.commands().size(), 1u);

  auto named = containers_stop_in(env(), stop_args(std::nullopt), resolves);
  EXPECT_EQ(named.error().message(), "name a recipe to stop, or pass --all");
}

TEST_F(Containers, LogsReadsTheExactNameWithoutALabelSearch) {
  runner.answer("docker ps", exited(0, "nimbrel-foo\n"));
  ASSERT_TRUE(containers_logs_in(env(), logs_args("foo", true, 0), resolves).has_value());
  ASSERT_EQ(runner.ran.size(), 2u);
  // The anchors matter because docker matches a name filter anywhere in the name; without them foo
  // would also match nimbrel-foo2.
  EXPECT_EQ(runner.ran[0].argv, (std::vector<std::string>{"docker", "ps", "-a", "--filter", "name=^nimbrel-foo$",
                                                          "--format", "{{.Names}}"}));
  // A tail of 0 is passed on as given and does not fall back to a default.
  EXPECT_EQ(runner.ran[1].argv,
            (std::vector<std::string>{"docker", "logs", "--tail", "0", "--follow", "nimbrel-foo"}));
  EXPECT_TRUE(runner.ran[1].streaming);
}

TEST_F(Containers, LogsEscapesTheNameFilter) {
  ASSERT_FALSE(containers_logs_in(env(), logs_args("qwen3.5+x"), resolves).has_value());
  // Index 4 is the filter's value, after docker, ps, -a and --filter. The dot and the plus are
  // escaped and the hyphens are not.
  EXPECT_EQ(runner.ran[0].argv[4], "name=^nimbrel-qwen3\\.5\\+x$");
  EXPECT_EQ(regex_escape("a.b*c?(d)|[e]{f}^$\\"), "a\\.b\\*c\\?\\(d\\)\\|\\[e\\]\\{f\\}\\^\\$\\\\");
}

TEST_F(Containers, LogsChoosesAmongTheLabelledContainers) {
  // `running` answers the first label listing and `every` the second. A single running container
  // is read even when stopped ones exist, as with r1 beside s1 and s2. With none running, a single
  // stopped one is read. Otherwise the error names all of them and leaves the choice to the user.
  struct Case {
    std::string running, every;
    std::string read;   // the container read, or empty
    std::string error;  // the failure otherwise
  } cases[] = {
      {"r1\n", "r1\ns1\ns2\n", "r1", ""},
      {"r1\nr2\n", "r1\nr2\n", "",
       "`foo` has 2 containers on this machine: r1, r2. Read one with:  docker logs --tail 200 -f <name>"},
      {"", "s1\ns2\ns3\n", "",
       "`foo` has 3 containers on this machine (none running): s1, s2, s3. Read one with:  docker logs --tail 200 -f "
       "<name>"},
      {"r1\nr2\n", "r1\nr2\ns1\n", "",
       "`foo` has 3 containers on this machine: r1, r2, s1. Read one with:  docker logs --tail 200 -f <name>"},
      {"", "s1\n", "s1", ""},
      {"", "", "",
       "no container for `foo` on this machine.\nEither it was never started here \u2014 `nimbrelctl status` lists what "
       "is running \u2014 or it started and exited: recipes run with `--rm`, so a container that dies is removed and "
       "its logs go with it.\nTo keep the next one so its logs survive:\n    nimbrelctl run foo --no-rm"},
  };
  for (const auto& c : cases) {
    // A runner per row keeps unused answers from leaking into the next row.
    ScriptedRunner r;
    r.answer("docker ps", exited(0, ""));  // the exact-name probe finds nothing
    r.answer("docker ps", exited(0, c.running));
    r.answer("docker ps", exited(0, c.every));
    auto res = containers_logs_in(with(r), logs_args("foo"), resolves);
    if (c.read.empty()) {
      ASSERT_FALSE(res.has_value()) << c.running;
      EXPECT_EQ(res.error().message(), c.error);
    } else {
      ASSERT_TRUE(res.has_value()) << c.running;
      EXPECT_EQ(r.commands().back(), "docker logs --tail 100 " + c.read);
    }
  }
}

TEST_F(Containers, LogsFailures) {
  // A probe that fails reads the candidate; docker logs then speaks for itself.
  runner.answer("docker ps", exited(1, "", "daemon down"));
  // No error text is scripted, so the message has to fall back on the exit status.
  runner.answer("docker logs", exited(1));
  auto r = containers_logs_in(env(), logs_args("foo"), resolves);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "`docker logs` exited with status 1");
  EXPECT_EQ(runner.commands().back(), "docker logs --tail 100 nimbrel-foo");

  // A label listing that fails is an error, not "no container".
  ScriptedRunner listing;
  // The exact-name probe must succeed with no match here; a failing probe would go straight to
  // docker logs, as above, and never reach the label listing.
  listing.answer("docker ps", exited(0, ""));
  listing.answer("docker ps", exited(1, "", "daemon down\n"));
  r = containers_logs_in(with(listing), logs_args("foo"), resolves);
  EXPECT_EQ(r.error().message(), "`docker ps` failed: daemon down");

  // A recipe that no longer resolves: its containers by label, else the
  // resolution error.
  ScriptedRunner left;
  left.answer("docker ps", exited(0, "nimbrel-foo\n"));
  EXPECT_TRUE(containers_logs_in(with(left), logs_args("foo"), gone).has_value());
  // Without a resolved recipe the label listing is the very first command, with no exact-name
  // probe before it, and -a includes stopped containers.
  EXPECT_EQ(left.commands()[0], "docker ps -a --filter label=io.nimbrelctl.recipe=foo --format {{.Names}}");
  ScriptedRunner nothing;
  EXPECT_EQ(containers_logs_in(with(nothing), logs_args("foo"), gone).error().message(),
            "no recipe named `foo`");
}

TEST(ContainerOutput, StatusRowsAndNameLists) {
  EXPECT_EQ(name_list("\n\n a \r\nb\n  \n"), (std::vector<std::string>{"a", "b"}));
  // Columns are split on tabs and, unlike in name_list, not trimmed: " n3" keeps its space.
  // Missing columns become empty, a fourth one is ignored, and blank lines give no row.
  EXPECT_EQ(status_rows("n1\tUp 2 minutes\timg\textra\n\nn2\n n3\tUp\n"),
            (std::vector<StatusRow>{{"n1", "Up 2 minutes", "img"}, {"n2", "", ""}, {" n3", "Up", ""}}));
}

// The built program against the fake docker.
class ContainerCommands : public UserCommands {};

TEST_F(ContainerCommands, StatusPrintsTheTableOrNothingRunning) {
  auto empty = nimbrelctl({"status"});
  EXPECT_EQ(empty.status, 0) << empty.err;
  EXPECT_EQ(empty.out, "nothing running\n");
  // The separators in the format are real tab characters, the same ones status_rows splits on.
  EXPECT_EQ(calls(), "docker ps --filter label=io.nimbrelctl.managed=1 --format {{.Names}}\t{{.Status}}\t{{.Image}}\n");

  // 45 characters overflow the name column. The name is printed whole, and a two-space gap still
  // separates it from the status.
  const std::string long_name(45, 'n');
  docker_answers("ps", 0, "nimbrel-ab\tUp 3 minutes\texample/engine:1\n" + long_name + "\tUp\timg\n");
  auto r = nimbrelctl({"status"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "CONTAINER                                 STATUS                    IMAGE\n"
            "nimbrel-ab                                Up 3 minutes              example/engine:1\n" +
                long_name + "  Up                        img\n");

  // An empty listing with exit status 1 must be reported as a failure and not as "nothing
  // running".
  docker_answers("ps", 0, "", 1, "Cannot connect to the Docker daemon\n");
  auto down = nimbrelctl({"status"});
  EXPECT_EQ(down.status, 1);
  EXPECT_EQ(down.err, "error: `docker ps` failed: Cannot connect to the Docker daemon\n");
}

TEST_F(ContainerCommands, StopAndLogsOfABuiltInRecipe) {
  // The number picks which docker ps call gets this answer, and 0, as used above, applies to
  // whichever call comes. The first ps belongs to the stop below.
  docker_answers("ps", 1, "nimbrel-qwen3.5-0.8b-bf16-nimbrel\n");
  auto r = nimbrelctl({"stop", "@nimbrel/qwen3.5-0.8b-bf16-nimbrel"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "stopped nimbrel-qwen3.5-0.8b-bf16-nimbrel\n");

  // --all takes precedence: the name is neither resolved nor used as a filter, so an unknown one
  // does no harm.
  auto all = nimbrelctl({"stop", "--all", "anything"});
  EXPECT_EQ(all.status, 0) << all.err;
  EXPECT_EQ(all.out, "nothing running\n");

  // The third ps is the exact-name probe made by logs; the second, made by stop --all, was left
  // without an answer and so listed nothing.
  docker_answers("ps", 3, "nimbrel-qwen3.5-0.8b-bf16-nimbrel\n");
  docker_answers("logs", 0, "line one\n");
  auto logs = nimbrelctl({"logs", "qwen3.5-0.8b-bf16-nimbrel", "--tail", "5"});
  EXPECT_EQ(logs.status, 0) << logs.err;
  EXPECT_EQ(logs.out, "line one\n");
  // Both spellings, with and without the @nimbrel/ prefix, lead to the same container, and the
  // label carries the name without the prefix.
  EXPECT_EQ(calls(),
            "docker ps --filter label=io.nimbrelctl.recipe=qwen3.5-0.8b-bf16-nimbrel --format {{.Names}}\n"
            "docker stop nimbrel-qwen3.5-0.8b-bf16-nimbrel\n"
            "docker ps --filter label=io.nimbrelctl.managed=1 --format {{.Names}}\n"
            "docker ps -a --filter name=^nimbrel-qwen3\\.5-0\\.8b-bf16-nimbrel$ --format {{.Names}}\n"
            "docker logs --tail 5 nimbrel-qwen3.5-0.8b-bf16-nimbrel\n");

  auto unknown = nimbrelctl({"logs", "nope"});
  EXPECT_EQ(unknown.status, 1);
  // Only the start of the message is compared, so whatever follows the name is free to change.
  EXPECT_TRUE(unknown.err.starts_with("error: no recipe named `nope`")) << unknown.err;
}

}  // namespace
}  // namespace nimbrel::cli::testing
