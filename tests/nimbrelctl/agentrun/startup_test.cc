/*
 * Checks what the agent reports and sets up as it starts: whether it can launch containers, the
 * line about its cluster address, the token banner and the open-file limit. The first three are
 * tested on returned text, with a scripted runner standing in for docker. The last changes the
 * real limit of the test process, so it must put the old one back before asserting anything about
 * the result.
 */
#include "nimbrelctl/agentrun/startup.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <string>
#include <vector>

#include "tests/fakes/scripted_runner.h"
#include "tests/support/case_names.h"

namespace {

namespace agentrun = nimbrel::cli::agentrun;
using nimbrel::Error;
using nimbrel::ErrorKind;
using nimbrel::protocol::LinkClass;
using nimbrel::protocol::NodeAddress;
using nimbrel::testing::exited;
using nimbrel::testing::ScriptedRunner;

// Has to reach the runner unchanged. The 10s in the timed-out row below is part of a scripted
// error text and does not come from this limit.
const nimbrel::core::io::RunLimits kProbe{.time_limit = std::chrono::seconds(3), .grace = std::chrono::seconds(1)};

// In client mode the fixed reason is returned before any command is run, which the empty record of
// runs proves.
TEST(CanLaunch, ClientModeNeverAsksDocker) {
  ScriptedRunner runner;
  EXPECT_EQ(agentrun::can_launch_reason(true, runner, kProbe), std::string(agentrun::kClientModeReason));
  EXPECT_TRUE(runner.ran.empty());
}

TEST(CanLaunch, TheDockerProbeDecides) {
  struct Case {
    nimbrel::Result<nimbrel::core::io::ProcessOutput> answer;
    std::optional<std::string> reason;
  };
  // A clean exit gives no reason. A failing exit quotes its error text with surrounding whitespace
  // trimmed. A missing program is "not available" and shows only the outermost context, while a
  // timeout counts as a daemon that did not answer.
  const Case cases[] = {
      {exited(0, "27.3.1\n"), std::nullopt},
      {exited(1, "", "  Cannot connect to the Docker daemon at unix:///var/run/docker.sock.\n\n"),
       "the docker daemon did not answer: Cannot connect to the Docker daemon at unix:///var/run/docker.sock."},
      {std::unexpected(Error("No such file or directory (os error 2)", ErrorKind::NotFound)
                           .context("failed to run `docker`")),
       "docker is not available: failed to run `docker`"},
      {std::unexpected(Error("`docker` ran past its time limit of 10s and was stopped", ErrorKind::TimedOut)),
       "the docker daemon did not answer: `docker` ran past its time limit of 10s and was stopped"},
  };
  for (const Case& c : cases) {
    // A fresh runner for each row keeps the record to a single run; the size assertion must pass
    // before the first entry is read.
    ScriptedRunner runner;
    runner.answer("docker", c.answer);
    EXPECT_EQ(agentrun::can_launch_reason(false, runner, kProbe), c.reason);
    ASSERT_EQ(runner.ran.size(), 1u);
    EXPECT_EQ(runner.ran[0].argv, (std::vector<std::string>{"docker", "info", "--format", "{{.ServerVersion}}"}));
    EXPECT_EQ(runner.ran[0].limits, kProbe);
  }
}

// The interface and prefix are fixed filler; the tests vary only the address and link class, which
// are what the line shows.
NodeAddress address(std::string addr, LinkClass link) {
  NodeAddress a;
  a.iface = "eth0";
  a.addr = std::move(addr);
  a.prefix_len = 24;
  a.link_class = link;
  return a;
}

TEST(AddressLine, HasThreeForms) {
  // The error's context is printed outermost first and joined with colons, so the underlying cause
  // stays visible, unlike in the missing-docker reason.
  EXPECT_EQ(agentrun::address_line(std::unexpected(Error("Permission denied (os error 13)").context("listing interfaces"))),
            "could not read this machine's network interfaces: listing interfaces: Permission denied (os error 13) "
            "— clustering is off until that is fixed; run `nimbrelctl doctor`");
  // An empty list is a successful reading with nothing usable in it, so it gets different advice
  // from a failed one.
  EXPECT_EQ(agentrun::address_line(std::vector<NodeAddress>{}),
            "no usable network link — this agent cannot take part in a cluster; restart it once the network is up");
  const std::pair<LinkClass, std::string> labels[] = {
      {LinkClass::Roce, "RoCE"},       {LinkClass::InfiniBand, "InfiniBand"}, {LinkClass::Ethernet, "Ethernet"},
      {LinkClass::Wireless, "Wi-Fi"},  {LinkClass::Virtual, "virtual"},       {LinkClass::Loopback, "loopback"},
      {LinkClass::Unverified, "link unverified"},
  };
  for (const auto& [link, label] : labels)
    EXPECT_EQ(agentrun::address_line(std::vector<NodeAddress>{address("10.0.0.5", link), address("10.0.1.5", link)}),
              "cluster address: 10.0.0.5 (" + label + ")");
}

// The token is a secret: a log file or a service's journal must not keep it.
TEST(Banners, ShowTheTokenOnlyToATerminal) {
  agentrun::BannerFacts facts;
  // A long run of one letter is easy to search for and unlikely to occur elsewhere in the banner.
  facts.token = std::string(64, 'f');
  facts.to_terminal = true;
  const std::string shown = agentrun::banners(facts);
  EXPECT_NE(shown.find("pairing token (paste into the website once):\n  " + std::string(64, 'f') + "\n\n"),
            std::string::npos)
      << shown;

  facts.to_terminal = false;
  const std::string hidden = agentrun::banners(facts);
  EXPECT_EQ(hidden.find(std::string(64, 'f')), std::string::npos) << hidden;
  EXPECT_NE(hidden.find("Print it with:  nimbrelctl agent token\n"), std::string::npos) << hidden;

  // The space in the path makes the quotes necessary for the printed command to work when pasted
  // into a shell. With no directory set, as above, the option is left out.
  facts.config_dir = "/srv/my state";
  EXPECT_NE(agentrun::banners(facts).find("Print it with:  nimbrelctl --config-dir '/srv/my state' agent token\n"),
            std::string::npos);
}

}  // namespace

namespace {

// The agent as a service manager starts it: a soft limit well under the
// hard one. Restored afterwards, whatever the test found.
TEST(DescriptorLimit, IsRaisedToTheHardLimit) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  // With a hard limit of 64 or less, a soft limit of 64 would leave no room to raise, or would be
  // refused for exceeding the hard one.
  if (before.rlim_max != RLIM_INFINITY && before.rlim_max <= 64) GTEST_SKIP() << "hard limit too low to lower under";
  rlimit lowered = before;
  // Only the soft limit is lowered, because an unprivileged process cannot raise its hard limit
  // again.
  lowered.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

  // The result is kept and checked only after the old limits are restored: a failed assertion
  // returns at once and would leave later tests in this process with the changed limit.
  auto raised = agentrun::raise_descriptor_limit();
  rlimit after{};
  ::getrlimit(RLIMIT_NOFILE, &after);
  ::setrlimit(RLIMIT_NOFILE, &before);
  ASSERT_TRUE(raised) << raised.error().render();
  // With a hard limit of 4096, for example, the soft limit must go from 64 to 4096, and the call
  // must report that same number.
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  EXPECT_EQ(*raised, static_cast<std::uint64_t>(before.rlim_max));
}

}  // namespace
