/*
 * Checks how a service plan is carried out: the unit file is written, install commands run in
 * order until one fails, follow-up commands may fail with just a note, and a final check decides
 * whether the agent counts as running. Tests that depend on true exit codes and output start small
 * shell commands. The systemd tests use a scripted runner instead, which records each command and
 * leaves the host's services alone. Files are written for real, but under a temporary directory.
 * The last tests cover two helpers, one for file ownership and one for picking an output line.
 */
#include "nimbrelctl/service/apply.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <map>

#include "tests/fakes/scripted_runner.h"
#include "tests/support/testing.h"

namespace nimbrel::cli::service {
namespace {

namespace fs = std::filesystem;
using core::io::ProcessOutput;
using testing::exited;
using testing::ScriptedRunner;

// GoogleTest builds a new fixture for each test, so the directory, the scripted answers and the
// recorded commands never carry over from one test to the next.
struct ApplyTest : ::testing::Test {
  testing::TempDir dir;
  core::io::StdFileSystem files;
  core::io::StdProcessRunner real;
  ScriptedRunner scripted;

  // The "units" directory is not created here, so writing the unit also relies on its parent
  // directory being made. The prepare list is left unset; a test that needs it fills it in
  // afterwards.
  ServicePlan plan(std::vector<Argv> install, Argv check = {}, std::vector<Argv> after = {}) {
    ServicePlan p;
    p.unit_path = dir.path() / "units" / "agent.service";
    p.unit_text = "[Unit]\n";
    p.install = std::move(install);
    p.check = std::move(check);
    p.after = std::move(after);
    return p;
  }
};

TEST_F(ApplyTest, AFailingInstallCommandStopsWithItsFirstUsefulLine) {
  // In the second case standard error holds an empty line, a blank one, "  denied  " and "more",
  // so the detail is the trimmed "denied" and "out" on standard output is passed over. In the
  // third, standard error is empty and standard output supplies the line.
  struct Case {
    std::string script, detail;
  } cases[] = {
      {"exit 1", "no output"},
      {"printf '\\n   \\n  denied  \\nmore\\n' >&2; echo out; exit 4", "denied"},
      {"printf '\\nonly here\\n'; exit 1", "only here"},
  };
  for (const auto& c : cases) {
    // The middle command fails after one that succeeds, and the last would leave a "ran-on" file
    // behind if it were ever reached.
    ServicePlan p = plan({{"true"}, {"sh", "-c", c.script}, {"sh", "-c", "touch '" + (dir.path() / "ran-on").string() + "'"}});
    auto r = carry_out_plan(files, real, p);
    ASSERT_FALSE(r.has_value()) << c.script;
    // The command is shown with its arguments joined by spaces and without shell quoting.
    EXPECT_EQ(r.error().message(), fmt::format("`sh -c {}` failed: {}", c.script, c.detail));
    // The definition stays in place; the commands after the failing one do not run.
    EXPECT_EQ(testing::read_file(p.unit_path), "[Unit]\n");
    EXPECT_FALSE(fs::exists(dir.path() / "ran-on"));
  }
}

TEST_F(ApplyTest, AnInstallCommandThatCannotStartEndsTheApply) {
  auto r = carry_out_plan(files, real, plan({{"nimbrel-no-such-program", "x"}}));
  ASSERT_FALSE(r.has_value());
  // A program that cannot start has no output to quote, so the message names the program alone,
  // without its argument "x". The NotFound kind tells this apart from a command that ran and
  // failed.
  EXPECT_EQ(r.error().message(), "failed to run `nimbrel-no-such-program`");
  EXPECT_TRUE(r.error().has_kind(ErrorKind::NotFound));
}

TEST_F(ApplyTest, PrepareResultsAreIgnoredAndAfterFailuresBecomeNotes) {
  // Three follow-ups give two notes: exit 3 does not stop the later ones, the success adds
  // nothing, and the missing program is noted too.
  ServicePlan p = plan({{"true"}}, {}, {{"sh", "-c", "echo 'linger refused' >&2; exit 3"}, {"true"},
                                        {"nimbrel-no-such-program"}});
  // One of these cannot start and the other exits nonzero; neither ends the apply nor leaves a
  // note.
  p.prepare = {{"nimbrel-no-such-program"}, {"false"}};
  auto r = carry_out_plan(files, real, p);
  ASSERT_TRUE(r.has_value()) << r.error().joined();
  EXPECT_EQ(r->notes, (std::vector<std::string>{"sh -c echo 'linger refused' >&2; exit 3: linger refused",
                                                "nimbrel-no-such-program: failed to run `nimbrel-no-such-program`"}));
  EXPECT_TRUE(r->running);  // an empty check counts as running
  EXPECT_EQ(r->unit_path, p.unit_path);
}

TEST_F(ApplyTest, TheCheckDecidesWhetherTheAgentRuns) {
  struct Case {
    Argv check;
    // A check that cannot start means "not running" and is not an error, so the apply itself still
    // succeeds in all three cases.
    bool running;
  } cases[] = {{{"true"}, true}, {{"sh", "-c", "exit 1"}, false}, {{"nimbrel-no-such-program"}, false}};
  for (const auto& c : cases) {
    auto r = carry_out_plan(files, real, plan({}, c.check));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->running, c.running) << command_text(c.check);
  }
}

TEST_F(ApplyTest, AUnitPathWithoutDirectoryIsRefusedBeforeAnythingRuns) {
  ServicePlan p = plan({{"true"}});
  // A bare file name has an empty parent path. The scripted runner is used so that its empty
  // record proves the refusal comes before the first command.
  p.unit_path = "agent.service";
  auto r = carry_out_plan(files, scripted, p);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "the unit path has no directory");
  EXPECT_TRUE(scripted.ran.empty());
}

TEST_F(ApplyTest, InstallsAndRemovesTheSystemdUnit) {
  if (host_platform() != ServicePlatform::Linux) GTEST_SKIP() << "the host's plan is not the systemd one";
  fs::path home = dir.path() / "home";
  ServiceOptions o;
  o.binary = "/usr/bin/nimbrelctl";
  o.port = 9000;
  // Only this command is scripted to fail. Enabling linger is a follow-up, so the denial must end
  // up in the notes while the apply succeeds.
  scripted.answer("loginctl enable-linger", exited(1, "", "Could not enable linger: Access denied\n"));
  auto r = apply_service_plan(files, scripted, o, home, 1000);
  ASSERT_TRUE(r.has_value()) << r.error().joined();
  const fs::path unit = home / ".config/systemd/user/nimbrelctl-agent.service";
  EXPECT_EQ(r->unit_path, unit);
  // The newline at the end of the searched text makes sure nothing follows the port on that line.
  EXPECT_NE(testing::read_file(unit).find("ExecStart=/usr/bin/nimbrelctl agent run --port 9000\n"),
            std::string::npos);
  EXPECT_TRUE(r->running);
  EXPECT_EQ(r->notes, (std::vector<std::string>{"loginctl enable-linger: Could not enable linger: Access denied"}));
  // The count is asserted first because the lines below index up to 4. The order matters: reload
  // comes before enable so that systemd knows the new unit, and the check comes last, after the
  // restart.
  ASSERT_EQ(scripted.ran.size(), 5u);
  EXPECT_EQ(scripted.commands()[0], "systemctl --user daemon-reload");
  EXPECT_EQ(scripted.commands()[1], "systemctl --user enable --now nimbrelctl-agent.service");
  EXPECT_EQ(scripted.commands()[2], "systemctl --user restart nimbrelctl-agent.service");
  EXPECT_EQ(scripted.commands()[3], "loginctl enable-linger");
  EXPECT_TRUE(scripted.commands()[4].starts_with("sh -c sleep 2; systemctl --user is-active")) << scripted.commands()[4];

  auto installed = installed_unit_path(files, home, 1000);
  ASSERT_TRUE(installed.has_value());
  EXPECT_EQ(*installed, unit);

  // Removing twice: the second finds nothing to remove and still succeeds.
  for (int round = 0; round < 2; ++round) {
    // Clearing the record lets each round be compared with its own two commands. The second round
    // issues the same pair and returns the same path even though the unit is already gone.
    scripted.ran.clear();
    auto removed = remove_service_plan(files, scripted, home, 1000);
    ASSERT_TRUE(removed.has_value()) << removed.error().joined();
    EXPECT_EQ(*removed, unit);
    EXPECT_FALSE(fs::exists(unit));
    EXPECT_EQ(scripted.commands(), (std::vector<std::string>{"systemctl --user disable --now nimbrelctl-agent.service",
                                                      "systemctl --user daemon-reload"}));
  }
  installed = installed_unit_path(files, home, 1000);
  ASSERT_TRUE(installed.has_value());
  // A missing unit is a successful lookup with an empty optional, not an error.
  EXPECT_EQ(*installed, std::nullopt);
}

TEST_F(ApplyTest, AnInstallFailureOfTheSystemdPlanNamesTheCommand) {
  if (host_platform() != ServicePlatform::Linux) GTEST_SKIP() << "the host's plan is not the systemd one";
  ServiceOptions o;
  o.binary = "/usr/bin/nimbrelctl";
  scripted.answer("systemctl --user enable --now nimbrelctl-agent.service",
                  exited(1, "", "Failed to connect to bus: No medium found\n"));
  auto r = apply_service_plan(files, scripted, o, dir.path(), 1000);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "`systemctl --user enable --now nimbrelctl-agent.service` failed: Failed to connect to bus: No medium "
            "found");
  // The reload and the failed enable are the two commands; restart, linger and the check are never
  // reached.
  EXPECT_EQ(scripted.ran.size(), 2u);
}

TEST(OwnerUid, IsTheOwnerOrElseThisProcessesUser) {
  testing::TempDir dir;
  EXPECT_EQ(owner_uid(dir.path()), ::getuid());
  // A path that does not exist has no owner to read, so the answer falls back to the current user.
  EXPECT_EQ(owner_uid(dir.path() / "missing"), ::getuid());
  // Giving a file to another user normally needs root, so this part runs only then. It is the one
  // case where the owner differs from the current user and the two sources can be told apart.
  if (::getuid() == 0) {
    fs::path f = dir.write("theirs", "");
    ASSERT_EQ(::chown(f.c_str(), 4242, 4242), 0);
    EXPECT_EQ(owner_uid(f), 4242u);
  }
}

TEST(FirstOutputLine, PrefersStandardError) {
  EXPECT_EQ(first_output_line("", ""), "no output");
  // Standard error holding only whitespace counts as empty, so standard output is used and its
  // line is trimmed.
  EXPECT_EQ(first_output_line(" \n\t\n", "  out line \n"), "out line");
  EXPECT_EQ(first_output_line("\n err \n", "out"), "err");
  EXPECT_EQ(first_output_line("last line without feed", ""), "last line without feed");
}

}  // namespace
}  // namespace nimbrel::cli::service
