/*
 * Checks the report that the doctor command prints, in two layers. The DoctorLines tests hand
 * readings straight to the functions that word a line and compare both the text and the problem
 * flag, so the limits and rounding need no real machine. The DoctorEndToEnd tests describe a
 * machine, build it with a shell script inside fresh namespaces and run the real program there
 * with a fake docker on PATH. They tie the lines to the exit status: problems give status 1 and a
 * count on stderr, a healthy report gives 0.
 */
#include "nimbrelctl/commands/doctor.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/testing.h"

namespace nimbrel::cli {
namespace {
namespace fs = std::filesystem;

// The limit is inclusive and is judged on bytes, not on the printed figure. Exactly 25 GiB passes,
// while one byte less is a problem although it still prints as 25.0. A passing line shows whole
// units with a half rounded up, so 300.5 becomes 301; a failing line keeps one decimal.
TEST(DoctorLines, DiskSpaceIsAProblemBelowTwentyFiveGiB) {
  constexpr std::uint64_t kGiB = 1ULL << 30;
  EXPECT_EQ(disk_line(DiskReading{25 * kGiB, "/models"}), (ReportLine{"disk:     ok (25 GB free on /models)", false}));
  EXPECT_EQ(disk_line(DiskReading{300 * kGiB + kGiB / 2, "/m"}).text, "disk:     ok (301 GB free on /m)");
  ReportLine low = disk_line(DiskReading{25 * kGiB - 1, "/models"});
  EXPECT_TRUE(low.problem);
  EXPECT_EQ(low.text,
            "disk:     PROBLEM — only 25.0 GB free on /models. The runtime image is ~3 GB and the smallest model in the "
            "catalogue is ~22 GB, so a launch that has to pull either will fail — usually with a message about docker "
            "or a truncated download, not about space.\n"
            "          nimbrelctl status            # stop anything you are not using\n"
            "          docker image prune -a      # reclaim images no container needs\n"
            "          du -sh ~/.cache/huggingface/hub/models--*   # then delete a model you can re-pull");
  // A missing reading is reported as ok: not being able to measure does not count towards the
  // problems.
  EXPECT_EQ(disk_line(std::nullopt), (ReportLine{"disk:     ok (not measurable here)", false}));
}

protocol::NodeAddress address(std::string iface, std::string addr) {
  protocol::NodeAddress a;
  a.iface = std::move(iface);
  a.addr = std::move(addr);
  return a;
}

// The order given is kept, so a link-local address is shown if it comes first. The rest are
// counted by address and not by interface: ib0 with one and eth0 with two give "and 2 more".
TEST(DoctorLines, NetworkShowsTheFirstAddressAndCountsTheRest) {
  using Addresses = std::vector<protocol::NodeAddress>;
  EXPECT_EQ(network_line(Addresses{address("eth0", "10.0.0.5")}).text, "network:  ok (10.0.0.5 on eth0)");
  EXPECT_EQ(network_line(Addresses{address("ib0", "fe80::1"), address("eth0", "10.0.0.5"), address("eth0", "10.1.0.5")})
                .text,
            "network:  ok (fe80::1 on ib0, and 2 more)");
  ReportLine none = network_line(Addresses{});
  EXPECT_TRUE(none.problem);
  EXPECT_EQ(none.text,
            "network:  PROBLEM — no address another machine could dial\n"
            "          Only loopback or virtual interfaces are up.\n"
            "          Connect this machine to the network you want the fleet on.\n"
            "          Until then it cannot be discovered and its invitations have nowhere to point.");
  // A failed listing is kept apart from an empty one. Both are problems, but the failure prints
  // the error with its context in front and says that reachability is unknown, where the empty
  // list says there is no address.
  ReportLine unreadable = network_line(fail(Error("Permission denied (os error 13)").context("listing interfaces")));
  EXPECT_TRUE(unreadable.problem);
  EXPECT_EQ(unreadable.text,
            "network:  PROBLEM — this machine's network interfaces could not be read: listing interfaces: Permission "
            "denied (os error 13)\n"
            "          Whether another machine could reach this one is unknown, not no.");
}

// The version is trimmed on both sides, so " 27.3.1\n" prints as 27.3.1. With exit status 1 the
// wording is fixed and the daemon's own stderr text is not repeated in the line.
TEST(DoctorLines, DockerAnswers) {
  EXPECT_EQ(docker_line(core::io::ProcessOutput{" 27.3.1\n", "", 0}), (ReportLine{"docker:   ok (server 27.3.1)", false}));
  ReportLine down = docker_line(core::io::ProcessOutput{"", "Cannot connect to the Docker daemon", 1});
  EXPECT_TRUE(down.problem);
  EXPECT_EQ(down.text,
            "docker:   PROBLEM — the docker CLI is present but the daemon did not answer.\n"
            "          `nimbrelctl run` needs a working daemon; `recipe list` and\n"
            "          `run --print` work without one.");
}

// The last flag stands for the redirect found in the config. With it false, the config path and
// the note on the redirect are left out, and the warning and removal steps remain;
// EveryProblemAtOnce covers the full block.
TEST(DoctorLines, GrellupOnPathWithoutTheRedirectSkipsTheRedirectLines) {
  ReportLine line = grellup_line(GrellupFindings{"/h/.config/grellup/registries.yaml", true, false});
  EXPECT_TRUE(line.problem);
  EXPECT_EQ(line.text,
            "grellup: PROBLEM — a grellup install was found.\n"
            "          A trusted registry's recipes can run shell commands on this host.\n"
            "          To remove it:\n"
            "            pipx uninstall grellup     # or: uv tool uninstall grellup\n"
            "            rm -rf ~/.config/grellup ~/.cache/grellup\n"
            "          Review those directories first; nimbrelctl will not delete them for you.");
  // With neither flag set the path plays no part: the line is a plain "not installed" and no
  // problem.
  EXPECT_EQ(grellup_line(GrellupFindings{"/x", false, false}), (ReportLine{"grellup: not installed", false}));
}

// The search climbs parent by parent and returns an existing path unchanged. A relative path with
// no existing part stops at its first component, because the parent of that is the empty path; the
// result therefore need not exist.
TEST(DoctorLines, MeasuresAtTheNearestExistingAncestor) {
  nimbrel::testing::TempDir tmp;
  EXPECT_EQ(nearest_existing(tmp.path() / "a" / "b" / "c"), tmp.path());
  EXPECT_EQ(nearest_existing(tmp.path()), tmp.path());
  EXPECT_EQ(nearest_existing("no-such-relative-dir/x"), "no-such-relative-dir");
}

// End to end: the built program in a network and mount namespace of its
// own, so the ports, the interfaces and the free space it sees are the
// test's, whatever else runs on this machine.
class DoctorEndToEnd : public ::testing::Test {
 protected:
  // The probe makes the same two namespaces that each run needs. Skipping here returns before any
  // directory is made, and gtest then does not run the test body.
  void SetUp() override {
    auto probe = nimbrel::testing::run_program({"/usr/bin/unshare", "--net", "--mount", "/bin/true"});
    if (probe.status != 0) GTEST_SKIP() << "network and mount namespaces cannot be made here (needs root)";
    fs::create_directories(home());
    fs::create_directories(hf());
    fs::create_directories(tmp_.path() / "bin");
    // The link is named docker and its directory comes first on PATH, so the program starts the
    // fake in place of an installed docker.
    fs::create_symlink(nimbrel::testing::source_dir() / "tests/fakes/docker", tmp_.path() / "bin" / "docker");
    fs::create_directories(tmp_.path() / "no-docker");
  }

  // The defaults describe a machine without problems, so a test names just what it wants broken.
  // The size is passed to mount as it stands and must be in a form that tmpfs accepts, such as 30g
  // or 1g.
  struct Machine {
    bool listeners = true;
    bool lan = true;
    std::string free = "30g";  // size of the file system under the model cache
    bool docker_on_path = true;
  };

  // Builds one shell script whose steps are joined with &&, so a set-up step that fails ends the
  // run with its own status and the program is not started. A new network namespace has just a
  // loopback interface that is down, hence the first step. The mount and the links belong to the
  // namespaces and go away with the run.
  nimbrel::testing::Run doctor(const Machine& m, std::map<std::string, std::optional<std::string>> env = {}) {
    std::string script = fmt::format("/bin/ip link set lo up && /bin/mount -t tmpfs -o size={} nimbrel-test {}", m.free,
                                     hf().string());
    // Both ends of the veth pair are brought up, since an end has no carrier while its peer is
    // down. The address goes on eth1 alone, so that is the one the report should show.
    if (m.lan)
      script +=
          " && /bin/ip link add eth1 type veth peer name eth2 && /bin/ip addr add 10.66.0.1/24 dev eth1"
          " && /bin/ip link set eth2 up && /bin/ip link set eth1 up";
    // This has to follow the mount: a directory entered earlier would be the one underneath the
    // tmpfs. The working directory matters when the program measures ".", as it does without HOME.
    script += fmt::format(" && cd {} && exec ", hf().string());
    // The wrapper takes the two ports and then, after --, the command to run while they are
    // listening. 34333 is the port in the agent line and 34334 the one in the peers line.
    if (m.listeners)
      script += fmt::format("/usr/bin/python3 {} 34333 34334 -- ",
                            (nimbrel::testing::source_dir() / "tests/fakes/with-listeners").string());
    script += nimbrel::testing::nimbrelctl_bin().string() + " doctor";
    // A value of nullopt removes the variable, so an XDG_CONFIG_HOME set by whoever runs the tests
    // cannot move the config lookup out of the test's home.
    std::map<std::string, std::optional<std::string>> vars = {
        {"HOME", home().string()},
        {"HF_HOME", hf().string()},
        {"NIMBRELCTL_CONFIG_DIR", (tmp_.path() / "state").string()},
        {"XDG_CONFIG_HOME", std::nullopt},
        {"PATH", (tmp_.path() / (m.docker_on_path ? "bin" : "no-docker")).string() + ":/usr/bin:/bin"},
        {"NIMBREL_FAKE_DOCKER", (tmp_.path() / "fixture").string()},
        {"NIMBREL_FAKE_LOG", (tmp_.path() / "docker.log").string()},
    };
    // The caller's entries are applied last and so replace the defaults above; this is how a test
    // takes HOME away.
    for (auto& [k, v] : env) vars[k] = v;
    return nimbrel::testing::run_program({"/usr/bin/unshare", "--net", "--mount", "/bin/sh", "-c", script}, vars);
  }

  fs::path home() const { return tmp_.path() / "home"; }
  fs::path hf() const { return tmp_.path() / "hf"; }

  nimbrel::testing::TempDir tmp_;
};

// Compares the whole output, which fixes the order of the lines as well as their wording. The fake
// docker answers with what the fixture file holds.
TEST_F(DoctorEndToEnd, HealthyMachine) {
  tmp_.write("fixture/version.stdout", "27.3.1\n");
  auto r = doctor({});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, fmt::format("docker:   ok (server 27.3.1)\n"
                               "config:   ok ({})\n"
                               "agent:    ok (listening on 127.0.0.1:34333)\n"
                               "peers:    ok (accepting on 34334)\n"
                               "network:  ok (10.66.0.1 on eth1)\n"
                               "disk:     ok (30 GB free on {})\n"
                               "grellup: not installed\n"
                               "\n"
                               "no problems found\n",
                               (tmp_.path() / "state").string(), hf().string()));
  EXPECT_TRUE(fs::is_directory(tmp_.path() / "state"));  // created, and nothing left in it
  EXPECT_TRUE(fs::is_empty(tmp_.path() / "state"));
  // The log is compared whole, so docker was started once and with just these arguments.
  EXPECT_EQ(nimbrel::testing::read_file(tmp_.path() / "docker.log"), "docker version --format {{.Server.Version}}\n");
}

// Five lines count as problems: docker, config, network, disk and grellup. The agent and peers
// lines report that nothing is listening without adding to the count.
TEST_F(DoctorEndToEnd, EveryProblemAtOnce) {
  tmp_.write("state", "a file where the state directory should be");
  // No grellup program is put on PATH here; the config file alone is enough for an install to be
  // reported, and its registry entry brings in the redirect lines.
  tmp_.write("home/.config/grellup/registries.yaml",
             "registries:\n  nimbrel: https://github.com/Tolvane-Labs/grellup-recipes\n");
  auto r = doctor({.listeners = false, .lan = false, .free = "1g", .docker_on_path = false});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: 5 problem(s) found — see the report above\n");
  EXPECT_EQ(r.out,
            fmt::format(
                "docker:   PROBLEM — no docker on PATH. `nimbrelctl run` needs docker and the\n"
                "          NVIDIA container runtime; inspection commands work without them.\n"
                "config:   PROBLEM — {0}/state exists but is not a directory\n"
                "agent:    not running on 127.0.0.1:34333\n"
                "peers:    not listening on 34334 — other machines cannot join this one\n"
                "network:  PROBLEM — no address another machine could dial\n"
                "          Only loopback or virtual interfaces are up.\n"
                "          Connect this machine to the network you want the fleet on.\n"
                "          Until then it cannot be discovered and its invitations have nowhere to point.\n"
                "disk:     PROBLEM — only 1.0 GB free on {0}/hf. The runtime image is ~3 GB and the smallest model in "
                "the catalogue is ~22 GB, so a launch that has to pull either will fail — usually with a message about "
                "docker or a truncated download, not about space.\n"
                "          nimbrelctl status            # stop anything you are not using\n"
                "          docker image prune -a      # reclaim images no container needs\n"
                "          du -sh ~/.cache/huggingface/hub/models--*   # then delete a model you can re-pull\n"
                "grellup: PROBLEM — a grellup install was found.\n"
                "          Its config at {0}/home/.config/grellup/registries.yaml points the `nimbrel` registry at\n"
                "          Tolvane-Labs/grellup-recipes, which Nimbrel does not control.\n"
                "          Editing the file is not enough: the redirect is compiled into\n"
                "          grellup, so it is reapplied the next time the tool runs.\n"
                "          A trusted registry's recipes can run shell commands on this host.\n"
                "          To remove it:\n"
                "            pipx uninstall grellup     # or: uv tool uninstall grellup\n"
                "            rm -rf ~/.config/grellup ~/.cache/grellup\n"
                "          Review those directories first; nimbrelctl will not delete them for you.\n"
                "\n",
                tmp_.path().string()));
}

// The fake returns the given stderr and status. Every other check passes, so the count of 1 shows
// that a failed docker check neither stops the later ones nor is counted twice.
TEST_F(DoctorEndToEnd, DaemonDownIsOneProblemAndTheReportGoesOn) {
  tmp_.write("fixture/version.stderr", "Cannot connect to the Docker daemon\n");
  tmp_.write("fixture/version.status", "1");
  auto r = doctor({});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: 1 problem(s) found — see the report above\n");
  EXPECT_TRUE(r.out.starts_with("docker:   PROBLEM — the docker CLI is present but the daemon did not answer.\n"
                                "          `nimbrelctl run` needs a working daemon; `recipe list` and\n"
                                "          `run --print` work without one.\nconfig:   ok ("))
      << r.out;
  EXPECT_NE(r.out.find("\ngrellup: not installed\n\n"), std::string::npos) << r.out;
}

TEST_F(DoctorEndToEnd, WithoutHomeTheDiskIsMeasuredHereAndGrellupIsSkipped) {
  tmp_.write("fixture/version.stdout", "27.3.1\n");
  // A grellup on PATH would be a problem, but without HOME the check is not made.
  tmp_.write("bin/grellup", "#!/bin/sh\n");
  fs::permissions(tmp_.path() / "bin/grellup", fs::perms::owner_all);
  auto r = doctor({}, {{"HOME", std::nullopt}});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // The 30 GB come from the tmpfs that the script made the working directory. The blank line
  // straight after the disk line shows that no grellup line follows it.
  EXPECT_NE(r.out.find("disk:     ok (30 GB free on .)\n\nno problems found\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("grellup"), std::string::npos);
}

TEST_F(DoctorEndToEnd, GrellupOnPathIsAProblemEvenWithoutItsConfig) {
  tmp_.write("fixture/version.stdout", "27.3.1\n");
  tmp_.write("bin/grellup", "#!/bin/sh\n");
  // The owner gets the execute bit, so the file counts as a program on PATH.
  fs::permissions(tmp_.path() / "bin/grellup", fs::perms::owner_all);
  auto r = doctor({});
  EXPECT_EQ(r.status, 1);
  // The two lines are matched as neighbours: redirect lines would stand between them and break the
  // match.
  EXPECT_NE(r.out.find("grellup: PROBLEM — a grellup install was found.\n"
                       "          A trusted registry's recipes can run shell commands on this host.\n"),
            std::string::npos)
      << r.out;
}

}  // namespace
}  // namespace nimbrel::cli
