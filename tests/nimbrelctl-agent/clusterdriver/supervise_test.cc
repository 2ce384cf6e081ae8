/*
 * Checks how a cluster teardown is reported. One test turns a teardown report into its alerts; the
 * other runs the supervision loop on a real io_context against scripted passes, gathering what it
 * publishes and what it writes to the error stream. A pass with no report leaves no trace, one
 * with a report gives a line and its alerts, and a failed pass ends the loop.
 */
#include "nimbrelctl-agent/clusterdriver/supervise.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace nimbrel::agent::clusterdriver {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using protocol::NodeId;
using protocol::msg::FleetEvent;
using protocol::msg::ServerMsg;
using session::ClusterResult;
using session::TeardownReport;

NodeId id(std::uint8_t first) {
  NodeId::Bytes b{};
  b[0] = first;
  return NodeId(b);
}

// Answers supervision passes from a script; the session's operations are
// never called here.
class ScriptedPasses final : public session::ClusterControl {
 public:
  // Must hold at least one entry before the first pass. The last entry is kept and repeated, so
  // asking beyond the script never reads an empty deque.
  std::deque<ClusterResult<std::optional<TeardownReport>>> passes;
  int asked = 0;

  asio::awaitable<ClusterResult<std::optional<TeardownReport>>> supervise() override {
    ++asked;
    auto next = passes.front();
    if (passes.size() > 1) passes.pop_front();
    co_return next;
  }
  asio::awaitable<ClusterResult<session::PreviewOutcome>> preview(protocol::RecipeId, std::vector<NodeId>, NodeId,
                                                                  protocol::SettingsMap) override {
    co_return std::unexpected("unused");
  }
  asio::awaitable<ClusterResult<session::PrepareOutcome>> prepare(protocol::RecipeId, std::vector<NodeId>, NodeId,
                                                                  protocol::SettingsMap) override {
    co_return std::unexpected("unused");
  }
  asio::awaitable<ClusterResult<std::vector<protocol::msg::RankStarted>>> commit(std::string) override {
    co_return std::unexpected("unused");
  }
  // The co_return is what makes this body a coroutine; without it the function would have to
  // return an awaitable itself.
  asio::awaitable<void> abort(std::string) override { co_return; }
  asio::awaitable<ClusterResult<std::vector<protocol::msg::RankStarted>>> stop_cluster() override {
    co_return std::unexpected("unused");
  }
};

// Ids 2 and 1 are given in descending order, so sorting them would fail the test. Both alerts
// carry the whole report text.
TEST(TeardownAlerts, AreOnePeerLostAlertPerGoneMachineInOrder) {
  const TeardownReport report{{id(2), id(1)}, "beta and alpha stopped, so the cluster was torn down."};
  const protocol::NodeAlert alert{protocol::AlertKind::PeerLost, protocol::Severity::Critical, report.report};
  EXPECT_EQ(teardown_alerts(report),
            (std::vector<ServerMsg>{
                ServerMsg{ServerMsg::FleetEvent{FleetEvent{FleetEvent::AlertRaised{id(2), alert}}}},
                ServerMsg{ServerMsg::FleetEvent{FleetEvent{FleetEvent::AlertRaised{id(1), alert}}}},
            }));
}

TEST(SuperviseLoop, TellsEachTeardownAndEndsWhenAPassCannotBeMade) {
  auto passes = std::make_shared<ScriptedPasses>();
  const TeardownReport report{{id(2)}, "beta stopped, so the cluster was torn down."};
  passes->passes = {std::optional<TeardownReport>{}, std::optional<TeardownReport>{report},
                    std::optional<TeardownReport>{}, std::unexpected(std::string("running lock poisoned"))};
  std::vector<ServerMsg> published;
  std::ostringstream err;

  // Declared after published and err, so a loop still suspended when the test ends is destroyed
  // before the objects it refers to.
  asio::io_context io;
  bool ended = false;
  asio::co_spawn(io, supervise_loop(passes, [&](ServerMsg m) { published.push_back(std::move(m)); }, err, 20ms),
                 [&](std::exception_ptr e) { ended = !e; });
  // Returns as soon as no work is left, so 10 s is a ceiling and not a wait. A loop that does not
  // finish leaves ended false.
  io.run_for(10s);

  EXPECT_TRUE(ended);
  // The failure is the script's last entry and would repeat, so a loop that carried on after it
  // would push the count past 4.
  EXPECT_EQ(passes->asked, 4);
  EXPECT_EQ(err.str(),
            "cluster: beta stopped, so the cluster was torn down.\n"
            "warning: cluster supervision stopped: running lock poisoned\n");
  EXPECT_EQ(published, teardown_alerts(report));
}

}  // namespace
}  // namespace nimbrel::agent::clusterdriver
