#include "nimbrelctl-agent/clusterdriver/kept.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include "tests/nimbrelctl-agent/clusterdriver/fakes.h"

namespace nimbrel::agent::clusterdriver {
namespace {

using protocol::msg::RankStarted;
using testing::kAlpha;
using testing::kBeta;

// Alpha's rank on this node and beta's on another machine, both started.
RunningCluster pair_of_ranks() {
  auto rank = [](std::uint16_t r, const protocol::NodeId& node, const char* name, DialTarget target) {
    return ResolvedRank{cluster::RankAssignment{node, r, 2, "10.0.0.1", 29500, "duo", "h", {}},
                        protocol::DisplayName(name), target};
  };
  const DialTarget beta_at = DialTarget::at(fleet::SocketAddress(boost::asio::ip::make_address("10.0.0.2"), 34334));
  return RunningCluster{
      {rank(0, kAlpha, "alpha", DialTarget::local()), rank(1, kBeta, "beta", beta_at)},
      {RankStarted{kAlpha, protocol::DisplayName("alpha"), 0, "nimbrel-duo-rank0", "http://10.0.0.1:8888"},
       RankStarted{kBeta, protocol::DisplayName("beta"), 1, "nimbrel-duo-rank1", std::nullopt}},
      std::string(32, 'e')};
}

// What a restarted agent says first: the cluster it supervises again, the
// teardown it goes on with, and nothing for a commit, which its first pass
// reports on.
TEST(ResumedLine, SaysWhatTheRecordLeavesToDo) {
  const std::filesystem::path at = "/state/cluster.json";
  RunningCluster running = pair_of_ranks();
  EXPECT_EQ(resumed_line(running, at),
            "cluster: supervising the cluster on alpha, beta again, as /state/cluster.json records it\n");

  RunningCluster kept = pair_of_ranks();
  kept.tearing_down = true;
  kept.stopping_since = 1750000000;
  EXPECT_EQ(resumed_line(kept, at),
            "cluster: as /state/cluster.json records, a teardown is still in progress: nimbrel-duo-rank0 on alpha has "
            "not stopped since 2025-06-15 15:06:40 UTC; nimbrel-duo-rank1 on beta has not stopped since 2025-06-15 "
            "15:06:40 UTC. This agent tries again on every supervision pass, and starts no other cluster until they "
            "have stopped. It is stopped on the first pass after docker on alpha answers again; `docker rm -f "
            "nimbrel-duo-rank0` there stops it by hand. If beta is gone for good, remove its pin here (`nimbrelctl "
            "peer remove 2000-0000-0000-0000`) so that this agent forgets the container, then remove the container on "
            "beta by hand (`docker rm -f nimbrel-duo-rank1`).\n");
  // Left by an agent before teardowns noted when they began.
  kept.stopping_since = 0;
  EXPECT_NE(resumed_line(kept, at)->find("nimbrel-duo-rank1 on beta has not stopped yet."), std::string::npos);

  RunningCluster committing = pair_of_ranks();
  committing.committing = true;
  EXPECT_EQ(resumed_line(committing, at), std::nullopt);
}

TEST(TeardownAlerts, OnlyATeardownShowsOneOnEachMachineThatHoldsARow) {
  RunningCluster kept = pair_of_ranks();
  EXPECT_TRUE(teardown_alerts(kept).empty());
  kept.tearing_down = true;
  kept.started.erase(kept.started.begin());
  const auto alerts = teardown_alerts(kept);
  ASSERT_EQ(alerts.size(), 1u);
  const protocol::NodeAlert& beta = alerts.at(kBeta);
  EXPECT_EQ(beta.kind, protocol::AlertKind::PeerLost);
  EXPECT_EQ(beta.severity, protocol::Severity::Critical);
  // The refusal's text, without the reasons that change from pass to pass.
  EXPECT_EQ(beta.detail, teardown_in_progress(kept));
}

}  // namespace
}  // namespace nimbrel::agent::clusterdriver
