// `agent status` against a fake port probe: what it says for each of the
// agent's two listeners being there or not, without binding a port.
#include <gtest/gtest.h>

#include "nimbrelctl/commands/agent.h"
#include "tests/fakes/ports.h"
#include "tests/nimbrelctl/commands/usercmds_fixture.h"

namespace nimbrel::cli::testing {
namespace {

using namespace std::chrono_literals;
using nimbrel::testing::FakePorts;

// Calls agent_status inside the test process with a fake port probe and checks three things: the
// returned status, the text written, and the exact probes made. status() builds new services for
// each call, so captured output never carries over from one call to the next, and the caller keeps
// the FakePorts so that its record of probes can be read afterwards.
class AgentStatus : public UserCommands {
 protected:
  // What `agent status --port <port>` says in a fresh process.
  std::pair<Status, std::string> status(const FakePorts& ports, std::uint16_t port = 34333) {
    InProcess run;
    run.env = snapshot();
    const core::Context ctx{run.runner, run.files, run.clock, run.env, run.out.file, run.err.file, ports};
    Status said = agent_status(ctx, AgentStatusArgs{port}, 250ms);
    return {std::move(said), run.out.text()};
  }
};

TEST_F(AgentStatus, SaysWhichListenersAnswer) {
  struct Case {
    const char* what;
    std::set<std::uint16_t> listening;
    std::string said;
  };
  // A missing peer listener changes the text but not the result: both cases must succeed, since
  // the browser channel decides whether the agent counts as running.
  const Case cases[] = {
      {"both", {34333, 34334}, "agent: running (listening on 127.0.0.1:34333)\npeer channel: accepting on 34334\n"},
      {"the browser channel alone", {34333},
       "agent: running (listening on 127.0.0.1:34333)\n"
       "peer channel: NOT listening on 34334\n"
       "  Other machines cannot join or reach this one. The agent itself is\n"
       "  fine \u2014 this is a second listener, and it retries, so the usual\n"
       "  cause is that something else still holds the port.\n"
       "  See why with the agent's log; it names the reason once.\n"},
  };
  for (const Case& c : cases) {
    // A new fake per case starts with an empty probe record, so the list below holds this case's
    // probes only.
    const FakePorts ports(c.listening);
    const auto [r, said] = status(ports);
    EXPECT_TRUE(r) << c.what;
    EXPECT_EQ(said, c.said) << c.what;
    // The order counts: the browser port is tried first, then the peer port with the 250 ms limit
    // that status() passed in.
    EXPECT_EQ(ports.asked(),
              (std::vector<std::string>{"connect 127.0.0.1:34333", "answers 127.0.0.1:34334 within 250ms"}))
        << c.what;
  }
}

TEST_F(AgentStatus, NothingListeningSaysHowToStartOne) {
  // Only the peer port is listening. The probe of port 4000 fails first and ends the check, and
  // the suggested commands repeat the port that was asked for.
  const FakePorts ports({34334});
  const auto [r, said] = status(ports, 4000);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no agent is listening on 127.0.0.1:4000");
  EXPECT_EQ(said,
            "agent: not running on 127.0.0.1:4000 (Connection refused (os error 111))\n"
            "no service is installed on this machine.\n"
            "  Install and start one with:  nimbrelctl agent install --port 4000\n"
            "or run it in this terminal, for as long as it stays open:\n"
            "  nimbrelctl agent run --port 4000\n");
  EXPECT_EQ(ports.asked(), std::vector<std::string>{"connect 127.0.0.1:4000"}) << "the peer port is not probed";
}

}  // namespace
}  // namespace nimbrel::cli::testing
