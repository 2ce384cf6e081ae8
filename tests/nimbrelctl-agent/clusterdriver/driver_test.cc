#include "nimbrelctl-agent/clusterdriver/driver.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "nimbrelctl-agent/blocking.h"
#include "nimbrelctl-agent/peer/reach.h"
#include "tests/nimbrelctl-agent/clusterdriver/fakes.h"
#include "tests/support/testing.h"

namespace nimbrel::agent::clusterdriver {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using protocol::LinkClass;
using protocol::NodeAddress;
using protocol::NodeDescriptor;
using protocol::NodeId;
using protocol::PairingState;
using protocol::msg::RankStarted;
using session::ClusterResult;
using session::PrepareOutcome;
using testing::CallLog;
using testing::id;
using testing::kAlpha;
using testing::kBeta;
using testing::kGamma;
using testing::ListedFleet;
using testing::ScriptedRankService;
using testing::ScriptedTransport;

NodeDescriptor node(std::string name, NodeId nid, std::string addr, bool local = false,
                    LinkClass link = LinkClass::Roce) {
  NodeDescriptor d;
  d.id = nid;
  d.name = protocol::DisplayName(name);
  d.is_local = local;
  d.pairing = local ? PairingState::Discovered : PairingState::Paired;
  d.addresses = {NodeAddress{"eth0", std::move(addr), 24, link, 100000, false}};
  d.launchability = {true, ""};
  return d;
}

// The head is kAlpha, this node; the others take ranks 1 and 2 by id.
const std::vector<NodeId> kAll = {kGamma, kAlpha, kBeta};

const protocol::RecipeId kDuo = *protocol::RecipeId::parse("duo");

class Driving : public ::testing::Test {
 protected:
  ~Driving() override { std::fclose(log_file); }
  Driving() {
    fleet->listing = {node("alpha", kAlpha, "10.0.0.1", true), node("beta", kBeta, "10.0.0.2"),
                      node("gamma", kGamma, "10.0.0.3")};
    transport->peers[kBeta] = {.name = "beta", .container = std::string("nimbrel-duo-rank1")};
    transport->peers[kGamma] = {.name = "gamma", .container = std::string("nimbrel-duo-rank2")};
    ranks->container = std::string("nimbrel-duo-rank0");
    rebuild(5s);
  }

  void rebuild(Duration settle, bool real_timer = false) {
    SettleWait wait;
    if (!real_timer) {
      wait = [this](Duration d) -> asio::awaitable<void> {
        settled.push_back(d);
        co_return;
      };
    }
    driver = std::make_unique<ClusterDriver>(DriverParts{fleet, ranks, transport, &pool, settle, protocol::kPeerPort,
                                                         std::move(wait), 60s, contacts, [this] { return clock; },
                                                         record, std::exchange(resumed, std::nullopt), log_file,
                                                         [] { return kUnix; }, board, kAlpha,
                                                         std::exchange(unreadable, std::nullopt)});
  }

  // The wall clock's time throughout, and as the texts show it.
  static constexpr std::uint64_t kUnix = 1750000000;
  static constexpr const char* kSince = "2025-06-15 15:06:40 UTC";

  // The record in memory, and what each change did to it.
  class MemoryRecord final : public ClusterRecord {
   public:
    Status save(const RunningCluster& cluster) const override {
      std::lock_guard lock(mu);
      if (failure && (!only_when || only_when(cluster))) return fail(*failure);
      held = cluster;
      writes.push_back(cluster);
      return {};
    }
    Status remove() const override {
      std::lock_guard lock(mu);
      held.reset();
      writes.push_back(std::nullopt);
      return {};
    }
    Result<bool> present() const override {
      std::lock_guard lock(mu);
      return there;
    }
    std::optional<RunningCluster> holds() const {
      std::lock_guard lock(mu);
      return held;
    }
    // Each write as "preparing", "committing 0 1", "running 0 1 2",
    // "tearing down 1" (the ranks of its rows) or "none", and forgotten.
    std::vector<std::string> written() {
      std::lock_guard lock(mu);
      std::vector<std::string> out;
      for (const auto& w : std::exchange(writes, {})) {
        if (!w) {
          out.push_back("none");
          continue;
        }
        std::string line = w->preparing    ? "preparing"
                           : w->committing  ? "committing"
                           : w->tearing_down ? "tearing down"
                                             : "running";
        for (const auto& row : w->started) line += fmt::format(" {}", row.rank);
        out.push_back(line);
      }
      return out;
    }
    // Set: every save fails with it, or each that `only_when` picks.
    std::optional<Error> failure;
    std::function<bool(const RunningCluster&)> only_when;
    Result<bool> there = false;  // what present() answers

   private:
    mutable std::mutex mu;
    mutable std::optional<RunningCluster> held;
    mutable std::vector<std::optional<RunningCluster>> writes;
  };

  // The alerts the machines' rows show, by name, and every change told.
  std::map<std::string, std::string> shown() const {
    std::map<std::string, std::string> out;
    for (const auto& [node, alerts] : board->snapshot())
      for (const auto& a : alerts) out[node == kAlpha ? "alpha" : node == kBeta ? "beta" : "gamma"] = a.detail;
    return out;
  }
  std::vector<std::string> told() {
    std::lock_guard lock(told_mu);
    std::vector<std::string> out;
    for (const auto& e : std::exchange(events, {})) {
      auto name = [](const NodeId& n) { return std::string(n == kAlpha ? "alpha" : n == kBeta ? "beta" : "gamma"); };
      if (const auto* raised = std::get_if<protocol::msg::FleetEvent::AlertRaised>(&e.value))
        out.push_back("raised on " + name(raised->node));
      else if (const auto* cleared = std::get_if<protocol::msg::FleetEvent::AlertCleared>(&e.value))
        out.push_back("cleared on " + name(cleared->node));
    }
    return out;
  }

  // The fixture's time, for what the fleet notes as it happens.
  struct FixtureClock final : core::io::Clock {
    explicit FixtureClock(const std::chrono::steady_clock::time_point& t) : t(t) {}
    Instant now() const override { return t; }
    std::int64_t unix_seconds() const override { return 0; }
    void sleep_until(Instant) const override {}
    const std::chrono::steady_clock::time_point& t;
  };

  // Runs one operation to its end on this thread; the blocking pool does
  // the rest.
  template <class T>
  T run(asio::awaitable<T> task) {
    std::optional<T> out;
    std::exception_ptr failed;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
      failed = e;
      if (!e) out.emplace(std::move(value));
    });
    io.restart();
    io.run_for(20s);
    if (failed) std::rethrow_exception(failed);
    if (!out) throw std::runtime_error("the operation did not finish");
    return std::move(*out);
  }
  void run(asio::awaitable<void> task) {
    bool done = false;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
      done = true;
    });
    io.restart();
    io.run_for(20s);
    ASSERT_TRUE(done);
  }

  std::chrono::steady_clock::time_point clock{};
  std::chrono::steady_clock::time_point start{};
  FixtureClock fixture_clock{clock};
  std::shared_ptr<fleet::Contacts> contacts = std::make_shared<fleet::Contacts>(fixture_clock);
  std::shared_ptr<MemoryRecord> record = std::make_shared<MemoryRecord>();
  std::mutex told_mu;
  std::vector<protocol::msg::FleetEvent> events;
  std::shared_ptr<fleet::AlertBoard> board = std::make_shared<fleet::AlertBoard>([this](protocol::msg::FleetEvent e) {
    std::lock_guard lock(told_mu);
    events.push_back(std::move(e));
  });
  std::optional<RunningCluster> resumed;  // for the next rebuild
  std::optional<std::string> unreadable;  // for the next rebuild
  std::FILE* log_file = std::tmpfile();

  ClusterResult<PrepareOutcome> prepare(std::vector<NodeId> nodes = kAll, protocol::SettingsMap settings = {}) {
    return run(driver->prepare(kDuo, std::move(nodes), kAlpha, std::move(settings)));
  }
  // A prepare every rank agreed to; its epoch.
  std::string prepared(std::vector<NodeId> nodes = kAll, protocol::SettingsMap settings = {}) {
    auto p = prepare(std::move(nodes), std::move(settings));
    if (!p || !p->may_commit) throw std::runtime_error("the prepare did not go through");
    return p->epoch;
  }
  ClusterResult<session::CommitOutcome> committed(std::string epoch) { return run(driver->commit(std::move(epoch))); }
  ClusterResult<std::vector<RankStarted>> commit(std::string epoch) {
    auto out = committed(std::move(epoch));
    if (!out) return std::unexpected(std::move(out.error()));
    return std::move(out->ranks);
  }
  // A running cluster of all three; the log starts empty after it.
  void started() {
    clock += 1h;  // whatever earlier supervision saw is long past
    auto rows = commit(prepared());
    if (!rows) throw std::runtime_error(rows.error());
    log.take();
  }

  // One supervision pass, `t` after `start`.
  std::optional<session::TeardownReport> pass_at(Duration t) {
    clock = start + t;
    auto report = run(driver->supervise());
    if (!report) throw std::runtime_error(report.error());
    return std::move(*report);
  }
  // What the log has been told since last asked.
  std::string said() {
    const std::string all = nimbrel::testing::read_back(log_file);
    return all.substr(std::exchange(said_up_to, all.size()));
  }
  // One pass at `t`, and what the agent's log shows of it: what the driver
  // said as it went, then the report the supervision task writes.
  std::string pass_said(Duration t) {
    auto report = pass_at(t);
    std::string out = said();
    if (report) out += "cluster: " + report->report + "\n";
    return out;
  }
  std::size_t said_up_to = 0;

  // The calls so far with the epoch written as E, and forgotten.
  std::vector<std::string> calls(const std::string& epoch = {}) {
    auto taken = log.take();
    if (!epoch.empty()) {
      for (auto& call : taken) call = std::regex_replace(call, std::regex(epoch), "E");
    }
    return taken;
  }

  asio::io_context io;
  CallLog log;
  std::shared_ptr<ListedFleet> fleet = std::make_shared<ListedFleet>();
  std::shared_ptr<ScriptedRankService> ranks = std::make_shared<ScriptedRankService>(log, "alpha");
  std::shared_ptr<ScriptedTransport> transport = std::make_shared<ScriptedTransport>(log);
  std::vector<Duration> settled;
  nimbrel::agent::BlockingPool pool{2};
  std::unique_ptr<ClusterDriver> driver;
};

std::string rows_of(const std::vector<protocol::msg::RankPrepare>& rows) {
  std::string out;
  for (const auto& r : rows) {
    out += fmt::format("{}:{}{} ", r.rank, r.name.str(), r.prepared ? "" : " refused (" + r.reason + ")");
  }
  return out;
}

std::string rows_of(const std::vector<RankStarted>& rows) {
  std::string out;
  for (const auto& r : rows) out += fmt::format("{}:{}:{}:{} ", r.rank, r.name.str(), r.container, r.endpoint.value_or("-"));
  return out;
}

// ---------------------------------------------------------------- preview

TEST_F(Driving, APreviewAsksEachRankWhereItRunsInRankOrder) {
  auto shown = run(driver->preview(kDuo, kAll, kAlpha, {}));
  ASSERT_TRUE(shown) << shown.error();
  EXPECT_EQ(calls(), (std::vector<std::string>{"alpha preview", "beta preview rank 1 at 10.0.0.2:34334",
                                               "gamma preview rank 2 at 10.0.0.3:34334"}));
  ASSERT_EQ(shown->ranks.size(), 3u);
  const std::vector<std::string> names = {"alpha", "beta", "gamma"};
  for (std::uint16_t r = 0; r < 3; ++r) {
    EXPECT_EQ(shown->ranks[r].rank, r);
    EXPECT_EQ(shown->ranks[r].name.str(), names[r]);
    EXPECT_EQ(shown->ranks[r].master_addr, "10.0.0.1");
  }
  EXPECT_EQ(shown->ranks[0].command, "docker run local");
  EXPECT_EQ(shown->ranks[2].command, "docker run remote");
  EXPECT_EQ(shown->link_warning, std::nullopt);

  fleet->listing[2] = node("gamma", kGamma, "10.0.0.3", false, LinkClass::Ethernet);
  auto over_ethernet = run(driver->preview(kDuo, kAll, kAlpha, {}));
  ASSERT_TRUE(over_ethernet);
  ASSERT_TRUE(over_ethernet->link_warning);
  EXPECT_TRUE(over_ethernet->link_warning->starts_with("this cluster would run over Ethernet, not RDMA."));
}

TEST_F(Driving, APreviewEndsAtTheFirstRankThatFailsAndNamesIt) {
  transport->peers[kBeta].shown = fail(Error("docker is not answering").context("rendering the rank"));
  auto shown = run(driver->preview(kDuo, kAll, kAlpha, {}));
  EXPECT_EQ(shown.error(), "beta: rendering the rank: docker is not answering");
  EXPECT_EQ(calls(), (std::vector<std::string>{"alpha preview", "beta preview rank 1 at 10.0.0.2:34334"}));

  // The resolution's refusals reach the website as they are.
  fleet->listing.pop_back();
  EXPECT_EQ(run(driver->preview(kDuo, kAll, kAlpha, {})).error(), "one of those machines is not in this fleet");
}

// ---------------------------------------------------------------- prepare

TEST_F(Driving, APrepareAsksEveryRankUnderAFreshEpochAndPreviewsLeaveItPending) {
  auto outcome = prepare();
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_TRUE(std::regex_match(outcome->epoch, std::regex("[0-9a-f]{32}"))) << outcome->epoch;
  EXPECT_TRUE(outcome->may_commit);
  EXPECT_EQ(rows_of(outcome->ranks), "0:alpha 1:beta 2:gamma ");
  EXPECT_EQ(calls(outcome->epoch), (std::vector<std::string>{"alpha prepare E", "beta prepare E", "gamma prepare E"}));

  EXPECT_NE(prepare()->epoch, outcome->epoch);
  const std::string latest = prepared();
  (void)run(driver->preview(kDuo, kAll, kAlpha, {}));
  (void)run(driver->preview(kDuo, kAll, kAlpha, {}));
  EXPECT_TRUE(commit(latest)) << "previews disturbed the pending prepare";
}

TEST_F(Driving, ARefusedPrepareReleasesWhatWasPreparedAndLeavesTheEarlierPrepare) {
  const std::string earlier = prepared();
  log.take();

  transport->peers[kBeta].reply = cluster::RefusalReason{cluster::RefusalReason::RuntimeUnavailable{}}.reply();
  auto outcome = prepare();
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(outcome->may_commit);
  EXPECT_EQ(rows_of(outcome->ranks),
            "0:alpha 1:beta refused (the container runtime is not answering on this node) 2:gamma ");
  EXPECT_EQ(calls(outcome->epoch), (std::vector<std::string>{"alpha prepare E", "beta prepare E", "gamma prepare E",
                                                             "alpha release E", "gamma abort E"}));

  transport->peers[kBeta].reply = {};
  EXPECT_TRUE(commit(earlier)) << "the refused prepare replaced the pending one";
}

// A call of this node's rank service that throws is this rank's refusal;
// the other ranks are still asked and released.
TEST_F(Driving, APrepareCallThatEndsAbnormallyIsThatRanksRefusal) {
  ranks->throw_on = "prepare";
  auto outcome = prepare();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(rows_of(outcome->ranks),
            "0:alpha refused (this node failed while preparing its rank: boom) 1:beta 2:gamma ");
  EXPECT_EQ(calls(outcome->epoch), (std::vector<std::string>{"alpha prepare E", "beta prepare E", "gamma prepare E",
                                                             "beta abort E", "gamma abort E"}));
}

TEST_F(Driving, NoPrepareWhileAClusterRunsAndNoMachineIsAsked) {
  started();
  EXPECT_EQ(prepare().error(),
            "a cluster is already running on alpha, beta, gamma; stop it before starting another");
  EXPECT_TRUE(calls().empty());
}

// ---------------------------------------------------------------- commit

TEST_F(Driving, ACommitStartsRanksInOrderSettlesChecksThemAndRecordsTheCluster) {
  const std::string epoch = prepared(kAll, {{"port", 9000}});
  log.take();
  auto rows = commit(epoch);
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_EQ(rows_of(*rows), "0:alpha:nimbrel-duo-rank0:http://10.0.0.1:9000 1:beta:nimbrel-duo-rank1:- "
                            "2:gamma:nimbrel-duo-rank2:- ");
  EXPECT_EQ(settled, (std::vector<Duration>{5s}));
  EXPECT_EQ(calls(epoch), (std::vector<std::string>{"alpha start E", "beta commit E", "gamma commit E",
                                                    "alpha alive nimbrel-duo-rank0", "beta alive nimbrel-duo-rank1",
                                                    "gamma alive nimbrel-duo-rank2"}));
  // Recorded: a stop finds it.
  EXPECT_EQ(rows_of(run(driver->stop_cluster()).value()), rows_of(*rows));
}

TEST_F(Driving, WithoutAPortSettingRankZeroServesOnTheRecipesPortOr8888) {
  auto rows = commit(prepared());
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->front().endpoint, "http://10.0.0.1:8888");
  (void)run(driver->stop_cluster());
  ranks->port = std::optional<std::uint16_t>(8000);
  rows = commit(prepared());
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->front().endpoint, "http://10.0.0.1:8000");
}

// Where the head shares no IPv4 subnet with the others, the rendezvous may
// be its IPv6 address, which a URL holds only in brackets.
TEST_F(Driving, AnIPv6EndpointIsWrittenInBrackets) {
  fleet->listing[0].addresses = {NodeAddress{"eth0", "10.9.0.1", 24, LinkClass::Roce, 100000, false},
                                 NodeAddress{"eth0", "fd00:7d::1", 64, LinkClass::Roce, 100000, false}};
  auto rows = commit(prepared());
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_EQ(rows->front().endpoint, "http://[fd00:7d::1]:8888");
}

TEST_F(Driving, ACommitMustNameTheEpochThatIsPending) {
  EXPECT_EQ(commit("cafe").error(), "no prepare is outstanding for cafe");

  const std::string e1 = prepared();
  const std::string e2 = prepared();
  EXPECT_EQ(commit(e1).error(), fmt::format("this agent is holding a prepare for {}, not {}", e2, e1));
  log.take();
  ASSERT_TRUE(commit(e2)) << "a mismatched commit took the pending prepare";
  EXPECT_EQ(commit(e2).error(), fmt::format("no prepare is outstanding for {}", e2));
}

// The rank that failed is stopped too: its machine may not have answered in
// time while its start went on, or docker may have made the container.
TEST_F(Driving, AFailedStartStopsWhatMayHaveStartedAndReleasesTheRest) {
  transport->peers[kGamma].container = fail(Error("docker run exited 125").context("starting the rank"));
  const std::string epoch = prepared();
  log.take();
  EXPECT_EQ(commit(epoch).error(), "gamma could not start: starting the rank: docker run exited 125");
  EXPECT_EQ(calls(epoch), (std::vector<std::string>{"alpha start E", "beta commit E", "gamma commit E",
                                                    "alpha stop nimbrel-duo-rank0", "beta stop nimbrel-duo-rank1",
                                                    "gamma stop nimbrel-duo-rank2", "gamma abort E"}));
  EXPECT_EQ(commit(epoch).error(), fmt::format("no prepare is outstanding for {}", epoch));
  EXPECT_TRUE(settled.empty());
  EXPECT_EQ(record->holds(), std::nullopt);
  EXPECT_TRUE(prepare());

  // This node's own start ending abnormally is its failure to start.
  transport->peers[kGamma].container = std::string("nimbrel-duo-rank2");
  ranks->throw_on = "start";
  const std::string again = prepared();
  log.take();
  EXPECT_EQ(commit(again).error(), "alpha could not start: this node failed while starting its rank: boom");
  EXPECT_EQ(calls(again), (std::vector<std::string>{"alpha start E", "alpha stop nimbrel-duo-rank0", "alpha release E",
                                                    "beta abort E", "gamma abort E"}));
}

// Gamma's commit got no answer, and its stop none either: its rank may run,
// so it stays recorded, is tried every pass, and no launch starts meanwhile.
TEST_F(Driving, AStartThatGotNoAnswerAndCannotBeStoppedIsKept) {
  transport->peers[kGamma].container = fail("10.0.0.3:34334 did not answer the commit in time");
  transport->peers[kGamma].stopped = fail("10.0.0.3:34334 did not answer the stop in time");
  const std::string epoch = prepared();
  log.take();
  EXPECT_EQ(commit(epoch).error(),
            "gamma could not start: 10.0.0.3:34334 did not answer the commit in time. Of what this launch started, "
            "nimbrel-duo-rank2 on gamma (10.0.0.3:34334 did not answer the stop in time) could not be stopped yet: "
            "this agent tries again on every supervision pass, and starts no other cluster until it has stopped.");
  EXPECT_EQ(record->written(), (std::vector<std::string>{"preparing", "committing", "committing 0", "committing 0 1",
                                                         "tearing down 2"}));
  EXPECT_TRUE(prepare().error().starts_with("a teardown is still in progress: nimbrel-duo-rank2 on gamma"));
  EXPECT_EQ(shown().size(), 1u);
  EXPECT_EQ(told(), std::vector<std::string>{"raised on gamma"});

  log.take();
  transport->peers[kGamma].stopped = {};
  auto report = run(driver->supervise());
  ASSERT_TRUE(report && *report);
  EXPECT_EQ((*report)->report, "stopped nimbrel-duo-rank2 on gamma, which the teardown could not stop before; the "
                               "cluster is torn down completely.");
  EXPECT_EQ(calls(), std::vector<std::string>{"gamma stop nimbrel-duo-rank2"});
  EXPECT_EQ(told(), std::vector<std::string>{"cleared on gamma"});
  EXPECT_TRUE(prepare());
}

TEST_F(Driving, ARankDeadAfterTheSettleTimeShutsTheWholeClusterDown) {
  struct Case {
    std::string what;
    Duration settle;
    Result<bool> beta;
    Result<bool> gamma;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"one exited", 5s, false, true,
       "beta stopped within 5s of starting. The whole cluster has been shut down; check that machine's container "
       "logs."},
      {"two exited, under a second", 500ms, false, false,
       "beta and gamma stopped within 1s of starting. The whole cluster has been shut down; check that machine's "
       "container logs."},
      {"one that no longer answers", 5900ms, true, fail("gamma did not answer the liveness in time"),
       "gamma did not answer whether nimbrel-duo-rank2 runs (gamma did not answer the liveness in time). The whole "
       "cluster has been shut down; check that machine's container logs."},
      {"one exited, one that no longer answers", 5s, false, fail("connecting to 10.0.0.3:34334: No route to host"),
       "beta stopped within 5s of starting; gamma did not answer whether nimbrel-duo-rank2 runs (connecting to "
       "10.0.0.3:34334: No route to host). The whole cluster has been shut down; check that machine's container "
       "logs."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    rebuild(c.settle);
    settled.clear();
    transport->peers[kBeta].alive = c.beta;
    transport->peers[kGamma].alive = c.gamma;
    const std::string epoch = prepared();
    log.take();
    EXPECT_EQ(commit(epoch).error(), c.failure);
    EXPECT_EQ(settled, std::vector<Duration>{c.settle});
    auto log_after = calls(epoch);
    ASSERT_EQ(log_after.size(), 9u);
    EXPECT_EQ(std::vector<std::string>(log_after.begin() + 6, log_after.end()),
              (std::vector<std::string>{"alpha stop nimbrel-duo-rank0", "beta stop nimbrel-duo-rank1",
                                        "gamma stop nimbrel-duo-rank2"}));
    EXPECT_EQ(run(driver->stop_cluster()).error(), "this agent did not start a cluster");
  }
}

// The teardown of a commit keeps what did not stop, as supervision does.
TEST_F(Driving, ARankThatDidNotAnswerAfterTheSettleTimeAndDoesNotStopIsKept) {
  transport->peers[kGamma].alive = fail("gamma did not answer the liveness in time");
  transport->peers[kGamma].stopped = fail("gamma did not answer the stop in time");
  ranks->alive = fail("docker inspect exited 1: Cannot connect to the Docker daemon");
  const std::string epoch = prepared();
  log.take();
  EXPECT_EQ(commit(epoch).error(),
            "docker on alpha could not say whether nimbrel-duo-rank0 runs (docker inspect exited 1: Cannot connect to "
            "the Docker daemon); gamma did not answer whether nimbrel-duo-rank2 runs (gamma did not answer the "
            "liveness in time). The cluster is being shut down, but nimbrel-duo-rank2 on gamma (gamma did not answer "
            "the stop in time) could not be stopped yet: this agent tries again on every supervision pass, and starts "
            "no other cluster until it has stopped.");
  auto asked = calls(epoch);
  EXPECT_EQ(std::vector<std::string>(asked.end() - 3, asked.end()),
            (std::vector<std::string>{"alpha stop nimbrel-duo-rank0", "beta stop nimbrel-duo-rank1",
                                      "gamma stop nimbrel-duo-rank2"}));
  EXPECT_EQ(prepare().error(),
            std::string("a teardown is still in progress: nimbrel-duo-rank2 on gamma has not stopped since ") + kSince +
                " (gamma did not answer the stop in time). This agent tries again on every supervision pass, and "
                "starts no other cluster until it has stopped. If gamma is gone for good, remove its pin here "
                "(`nimbrelctl peer remove 3000-0000-0000-0000`) so that this agent forgets the container, then "
                "remove the container on gamma by hand (`docker rm -f nimbrel-duo-rank2`).");
  EXPECT_EQ(run(driver->supervise()).value(), std::nullopt);
  EXPECT_EQ(calls(), std::vector<std::string>{"gamma stop nimbrel-duo-rank2"});
}

TEST_F(Driving, NoSettleTimeMeansNoWait) {
  rebuild(0s);
  ASSERT_TRUE(commit(prepared()));
  EXPECT_TRUE(settled.empty());
}

// ---------------------------------------------------------------- abort

TEST_F(Driving, AnAbortReleasesThePendingEpochsRanksAndNothingElse) {
  const std::string epoch = prepared();
  log.take();
  run(driver->abort("not-this-one"));
  EXPECT_TRUE(calls().empty());

  run(driver->abort(epoch));
  EXPECT_EQ(calls(epoch), (std::vector<std::string>{"alpha release E", "beta abort E", "gamma abort E"}));
  EXPECT_EQ(commit(epoch).error(), fmt::format("no prepare is outstanding for {}", epoch));
}

// ---------------------------------------------------------------- stop

TEST_F(Driving, AStopNeedsAClusterThisAgentStarted) {
  EXPECT_EQ(run(driver->stop_cluster()).error(), "this agent did not start a cluster");
  EXPECT_TRUE(calls().empty());
}

TEST_F(Driving, AStopStopsEveryRankInStartOrderAndFreesTheHead) {
  started();
  auto rows = run(driver->stop_cluster());
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_EQ(rows_of(*rows), "0:alpha:nimbrel-duo-rank0:http://10.0.0.1:8888 1:beta:nimbrel-duo-rank1:- "
                            "2:gamma:nimbrel-duo-rank2:- ");
  EXPECT_EQ(calls(), (std::vector<std::string>{"alpha stop nimbrel-duo-rank0", "beta stop nimbrel-duo-rank1",
                                               "gamma stop nimbrel-duo-rank2"}));
  EXPECT_TRUE(prepare());
}

// What a stop could not stop is a teardown in progress: tried again on the
// next stop and on every supervision pass, and no launch starts meanwhile.
TEST_F(Driving, ARankThatDoesNotStopStaysRecordedForTheNextStop) {
  started();
  transport->peers[kBeta].stopped = fail(Error("Connection refused (os error 111)").context("connecting to 10.0.0.2:34334"));
  EXPECT_EQ(run(driver->stop_cluster()).error(),
            "could not stop beta: connecting to 10.0.0.2:34334: Connection refused (os error 111); this agent tries "
            "again on every supervision pass, and starts no other cluster until it has stopped.");
  log.take();
  EXPECT_TRUE(prepare().error().starts_with("a teardown is still in progress: nimbrel-duo-rank1 on beta has not "
                                            "stopped since"));
  EXPECT_EQ(run(driver->supervise()).value(), std::nullopt);
  EXPECT_EQ(calls(), (std::vector<std::string>{"beta stop nimbrel-duo-rank1"}));

  transport->peers[kBeta].stopped = {};
  auto rows = run(driver->stop_cluster());
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows_of(*rows), "1:beta:nimbrel-duo-rank1:- ");
  EXPECT_EQ(calls(), (std::vector<std::string>{"beta stop nimbrel-duo-rank1"}));

  started();
  ranks->stopped = fail("docker rm failed");
  transport->peers[kGamma].stopped = fail("gamma did not answer the stop in time");
  EXPECT_EQ(run(driver->stop_cluster()).error(),
            "could not stop alpha: docker rm failed; gamma: gamma did not answer the stop in time; this agent tries "
            "again on every supervision pass, and starts no other cluster until they have stopped.");
}

// ---------------------------------------------------------------- supervision

// "{why}, so the cluster was torn down. …": what a teardown says, and shows
// on the rows of the machines it lost.
std::string torn_down(const std::string& why) {
  return why + ", so the cluster was torn down. A half cluster waits at a rendezvous that will never complete while "
               "its survivors hold their GPUs.";
}

const std::string kTriesAgain =
    "this agent tries again on every supervision pass, and starts no other cluster until it has stopped.";

TEST_F(Driving, SupervisionLeavesALiveClusterAndNoClusterAlone) {
  EXPECT_EQ(run(driver->supervise()).value(), std::nullopt);
  EXPECT_TRUE(calls().empty());

  started();
  EXPECT_EQ(run(driver->supervise()).value(), std::nullopt);
  EXPECT_EQ(calls(), (std::vector<std::string>{"alpha alive nimbrel-duo-rank0", "beta alive nimbrel-duo-rank1",
                                               "gamma alive nimbrel-duo-rank2"}));
  EXPECT_TRUE(run(driver->stop_cluster())) << "supervision dropped a live cluster";
  EXPECT_EQ(said(), "");
}

// Said, and shown on the rows of the machines lost, as it is decided. Once
// every rank has stopped nothing is left to say, and the rows keep showing
// why until another launch starts.
TEST_F(Driving, AGoneRankTearsTheClusterDownAndShowsWhyUntilTheNextLaunch) {
  struct Case {
    std::string what;
    Result<bool> beta;
    Result<bool> gamma;
    std::vector<std::string> lost;
    std::string names;
  };
  const std::vector<Case> cases = {
      {"a rank whose container exited", false, true, {"beta"}, "beta"},
      {"two gone", false, false, {"beta", "gamma"}, "beta and gamma"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    transport->peers[kBeta].alive = true;
    transport->peers[kGamma].alive = true;
    started();
    EXPECT_TRUE(shown().empty()) << "what the launch before showed outlived this one's start";
    told();
    transport->peers[kBeta].alive = c.beta;
    transport->peers[kGamma].alive = c.gamma;

    EXPECT_EQ(run(driver->supervise()).value(), std::nullopt);
    const std::string text = torn_down(c.names + " stopped");
    EXPECT_EQ(said(), "cluster: " + text + "\n");
    std::map<std::string, std::string> expected;
    std::vector<std::string> raised;
    for (const auto& name : c.lost) {
      expected[name] = text;
      raised.push_back("raised on " + name);
    }
    EXPECT_EQ(shown(), expected);
    EXPECT_EQ(told(), raised) << "raised once, with one text";
    auto log_after = calls();
    EXPECT_EQ(std::vector<std::string>(log_after.end() - 3, log_after.end()),
              (std::vector<std::string>{"alpha stop nimbrel-duo-rank0", "beta stop nimbrel-duo-rank1",
                                        "gamma stop nimbrel-duo-rank2"}));
    EXPECT_EQ(run(driver->stop_cluster()).error(), "this agent did not start a cluster");
    EXPECT_EQ(run(driver->supervise()).value(), std::nullopt);
    EXPECT_EQ(shown(), expected);
  }
  transport->peers[kBeta].alive = true;
  transport->peers[kGamma].alive = true;
  started();
  EXPECT_TRUE(shown().empty());
  EXPECT_EQ(told(), (std::vector<std::string>{"cleared on beta", "cleared on gamma"}));
}

// A rank whose docker hangs holds up its stop for as long as docker's own
// limit: what the teardown says and shows does not wait for that.
TEST_F(Driving, ATeardownIsSaidAndShownWhenItIsDecidedBeforeItsStops) {
  const std::string hangs = "docker inspect ran past its time limit of 10s and was killed";
  started();
  start = clock;
  transport->peers[kBeta].docker_fails = hangs;
  transport->peers[kBeta].stopped = fail("10.0.0.2:34334 did not answer the stop in time");
  EXPECT_EQ(pass_said(0s), "");

  std::vector<std::string> said_at_stops;
  std::vector<std::map<std::string, std::string>> shown_at_stops;
  transport->on_stop = [&] {
    said_at_stops.push_back(said());
    shown_at_stops.push_back(shown());
  };
  auto report = pass_at(60s);
  transport->on_stop = {};
  const std::string text =
      torn_down("docker on beta has failed for 60s to say whether nimbrel-duo-rank1 runs (" + hangs + ")");
  ASSERT_EQ(said_at_stops.size(), 2u);  // beta's and gamma's
  EXPECT_EQ(said_at_stops[0], "cluster: " + text + "\n");
  EXPECT_EQ(shown_at_stops[0], (std::map<std::string, std::string>{{"beta", text}}));

  // What the stops left is said once they are over, and beta shows what to
  // do about its rank instead.
  ASSERT_TRUE(report);
  EXPECT_EQ(report->report,
            "nimbrel-duo-rank1 on beta (10.0.0.2:34334 did not answer the stop in time) could not be stopped yet: " +
                kTriesAgain);
  EXPECT_TRUE(shown().at("beta").starts_with("a teardown is still in progress: nimbrel-duo-rank1 on beta "))
      << shown().at("beta");
  EXPECT_EQ(told(), (std::vector<std::string>{"raised on beta", "raised on beta"}));
}

TEST_F(Driving, ARankThatDoesNotAnswerIsGoneOnlyOnceItHasFailedForTheWholeLimit) {
  const Result<bool> unreachable = fail("connecting to 10.0.0.2:34334: No route to host");

  started();
  start = clock;
  transport->peers[kBeta].alive = unreachable;
  EXPECT_EQ(pass_said(0s), "");
  EXPECT_EQ(pass_said(40s), "");
  transport->peers[kBeta].alive = true;  // one answer, and the failures start over
  EXPECT_EQ(pass_said(50s), "");
  transport->peers[kBeta].alive = unreachable;
  EXPECT_EQ(pass_said(60s), "");
  EXPECT_EQ(pass_said(119s), "");
  EXPECT_EQ(pass_said(120s), "cluster: " + torn_down("beta did not answer for 60s") + "\n");
  EXPECT_EQ(shown(), (std::map<std::string, std::string>{{"beta", torn_down("beta did not answer for 60s")}}));
  EXPECT_EQ(run(driver->stop_cluster()).error(), "this agent did not start a cluster");

  // With a rank that stopped beside one long silent, both are named.
  transport->peers[kBeta].alive = true;
  started();
  start = clock;
  transport->peers[kBeta].alive = unreachable;
  EXPECT_EQ(pass_said(0s), "");
  transport->peers[kGamma].alive = false;
  const std::string both = torn_down("gamma stopped and beta did not answer for 60s");
  EXPECT_EQ(pass_said(60s), "cluster: " + both + "\n");
  EXPECT_EQ(shown(), (std::map<std::string, std::string>{{"beta", both}, {"gamma", both}}));
}

TEST_F(Driving, ARankTheTeardownCannotStopStaysRecordedAndIsStoppedOnALaterPass) {
  const Error unreachable = Error("No route to host (os error 113)").context("connecting to 10.0.0.2:34334");

  // Beta drops off the network for longer than the patience.
  started();
  start = clock;
  told();
  transport->peers[kBeta].alive = fail(unreachable);
  transport->peers[kBeta].stopped = fail(unreachable);
  EXPECT_EQ(pass_at(0s), std::nullopt);
  log.take();
  // Told why once, then what is left; beta's row carries what to do about
  // it for as long as its rank runs.
  const std::string why = torn_down("beta did not answer for 60s");
  EXPECT_EQ(pass_said(60s), "cluster: " + why +
                                "\ncluster: nimbrel-duo-rank1 on beta (connecting to 10.0.0.2:34334: No route to host "
                                "(os error 113)) could not be stopped yet: " +
                                kTriesAgain + "\n");
  auto asked = calls();
  EXPECT_EQ(std::vector<std::string>(asked.end() - 3, asked.end()),
            (std::vector<std::string>{"alpha stop nimbrel-duo-rank0", "beta stop nimbrel-duo-rank1",
                                      "gamma stop nimbrel-duo-rank2"}));
  const std::string in_progress = std::string("nimbrel-duo-rank1 on beta has not stopped since ") + kSince;
  EXPECT_EQ(prepare().error(),
            "a teardown is still in progress: " + in_progress +
                " (connecting to 10.0.0.2:34334: No route to host (os error 113)). This agent tries again on every "
                "supervision pass, and starts no other cluster until it has stopped. If beta is gone for good, remove "
                "its pin here (`nimbrelctl peer remove 2000-0000-0000-0000`) so that this agent forgets the container, "
                "then remove the container on beta by hand (`docker rm -f nimbrel-duo-rank1`).");
  EXPECT_EQ(told(), (std::vector<std::string>{"raised on beta", "raised on beta"}));
  EXPECT_EQ(shown().at("beta"), "a teardown is still in progress: " + in_progress +
                                    ". This agent tries again on every supervision pass, and starts no other cluster "
                                    "until it has stopped. If beta is gone for good, remove its pin here (`nimbrelctl "
                                    "peer remove 2000-0000-0000-0000`) so that this agent forgets the container, then "
                                    "remove the container on beta by hand (`docker rm -f nimbrel-duo-rank1`).");

  // Each pass, and a stop the website asks for, tries beta's rank alone and
  // asks nothing else; nothing new is said while it fails.
  EXPECT_EQ(pass_said(80s), "");
  EXPECT_TRUE(run(driver->stop_cluster()).error().starts_with("could not stop beta: connecting to"));
  EXPECT_EQ(pass_said(100s), "");
  EXPECT_EQ(calls(), (std::vector<std::string>{"beta stop nimbrel-duo-rank1", "beta stop nimbrel-duo-rank1",
                                               "beta stop nimbrel-duo-rank1"}));
  EXPECT_TRUE(told().empty()) << "the alert was raised again";

  // Beta answers again: its rank is stopped and said so, and its row shows
  // again why the cluster went, until the next launch.
  transport->peers[kBeta].stopped = {};
  EXPECT_EQ(pass_said(120s), "cluster: stopped nimbrel-duo-rank1 on beta, which the teardown could not stop before; "
                             "the cluster is torn down completely.\n");
  EXPECT_EQ(calls(), std::vector<std::string>{"beta stop nimbrel-duo-rank1"});
  EXPECT_EQ(told(), std::vector<std::string>{"raised on beta"});
  EXPECT_EQ(shown(), (std::map<std::string, std::string>{{"beta", why}}));
  EXPECT_EQ(pass_at(140s), std::nullopt);
  EXPECT_TRUE(calls().empty());
  transport->peers[kBeta].alive = true;
  started();
  EXPECT_EQ(told(), std::vector<std::string>{"cleared on beta"});
}

TEST_F(Driving, AMachineStillRunningARankAfterATeardownShowsItUntilItStops) {
  started();
  told();
  transport->peers[kGamma].alive = false;
  ranks->stopped = fail("docker rm exited 1: Cannot connect to the Docker daemon");
  transport->peers[kBeta].stopped = fail("10.0.0.2:34334 did not answer the stop in time");
  auto report = run(driver->supervise());
  ASSERT_TRUE(report && *report);
  // Gamma shows why; alpha and beta what to do about their ranks.
  EXPECT_EQ(said(), "cluster: " + torn_down("gamma stopped") + "\n");
  EXPECT_EQ(told(), (std::vector<std::string>{"raised on gamma", "raised on beta", "raised on alpha"}));  // id order
  EXPECT_EQ(shown().at("gamma"), torn_down("gamma stopped"));
  EXPECT_TRUE(shown().at("alpha").ends_with(
      "It is stopped on the first pass after docker on alpha answers again; `docker rm -f nimbrel-duo-rank0` there "
      "stops it by hand."))
      << shown().at("alpha");
  EXPECT_EQ((*report)->report,
            "nimbrel-duo-rank0 on alpha (docker rm exited 1: Cannot connect to the Docker daemon) and "
            "nimbrel-duo-rank1 on beta (10.0.0.2:34334 did not answer the stop in time) could not be stopped yet: "
            "this agent tries again on every supervision pass, and starts no other cluster until they have stopped.");

  // A restart shows what is left on the rows before its first pass.
  resumed = record->holds();
  board = std::make_shared<fleet::AlertBoard>();
  rebuild(5s);
  EXPECT_EQ(shown().size(), 2u);

  ranks->stopped = {};
  EXPECT_EQ(run(driver->supervise()).value(), std::nullopt);
  EXPECT_EQ(shown().size(), 1u);
  EXPECT_TRUE(shown().contains("beta"));
  transport->peers[kBeta].stopped = {};
  (void)run(driver->supervise());
  EXPECT_TRUE(shown().empty());
}

// A machine whose listener is too busy to take the question may still reach
// this agent, and keeps its rank while it does. One whose questions find
// nothing at any address it is known at is not excused so: it can be
// neither asked nor stopped from here, wherever it calls from.
TEST_F(Driving, AMachineThatCannotBeAskedButIsHeardFromKeepsItsRankOnlyWhileItCanBeReached) {
  struct Case {
    std::string what;
    Error failure;
    Duration torn_down_at;
  };
  const std::vector<Case> cases = {
      {"its listener takes no question", Error("10.0.0.2:34334 did not answer within 5s"), 110s},
      {"no route to the one address it is known at",
       Error::from_errno(EHOSTUNREACH, "connecting to 10.0.0.2:34334"), 60s},
      {"nothing answers at any address it is known at",
       peer::NeverReached::under("10.0.0.2:34334: connecting to 10.0.0.2:34334: No route to host (os error 113); "
                                 "[fd00::2]:34334: connecting to [fd00::2]:34334: Connection refused (os error 111)"),
       60s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    transport->peers[kBeta].alive = true;
    started();
    start = clock;
    transport->peers[kBeta].alive = fail(c.failure);
    EXPECT_EQ(pass_said(0s), "");
    clock = start + 50s;
    contacts->heard(kBeta);  // beta reaches this agent
    for (Duration t : {60s, 109s}) {
      if (t >= c.torn_down_at) break;
      EXPECT_EQ(pass_said(t), "") << "heard from " << (t - 50s).count() << "s ago";
    }
    EXPECT_EQ(pass_said(c.torn_down_at), "cluster: " + torn_down("beta did not answer for 60s") + "\n");
  }

  // A rank known to have stopped goes at once, however lately its machine
  // was heard from.
  ranks->alive = true;
  transport->peers[kBeta].alive = true;
  started();
  start = clock;
  contacts->heard(kGamma);
  transport->peers[kGamma].alive = false;
  EXPECT_EQ(pass_said(1s), "cluster: " + torn_down("gamma stopped") + "\n");
}

// Each liveness question and each stop of a running launch goes where the
// fleet finds the machine now, in its order, and then where the plan found
// it: a machine renumbered while its rank runs is followed, and one an agent
// restarted since knows nothing of is still tried where it was.
TEST_F(Driving, ARankIsAskedAndStoppedWhereTheFleetFindsItNowThenWhereThePlanFoundIt) {
  struct Case {
    std::string what;
    std::vector<std::string> listed;  // beta's addresses in the listing now
    std::string tried;
  };
  const std::vector<Case> cases = {
      {"still where it was", {"10.0.0.2"}, "10.0.0.2:34334"},
      {"renumbered", {"10.0.0.12"}, "10.0.0.12:34334 10.0.0.2:34334"},
      {"renumbered, with IPv6 beside", {"fd00::2", "10.0.0.12"}, "10.0.0.12:34334 [fd00::2]:34334 10.0.0.2:34334"},
      {"nowhere the fleet knows", {}, "10.0.0.2:34334"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fleet->listing[1] = node("beta", kBeta, "10.0.0.2");
    started();
    transport->asked_at.take();
    transport->stopped_at.take();
    fleet->listing[1].addresses.clear();
    for (const auto& addr : c.listed)
      fleet->listing[1].addresses.push_back(NodeAddress{
          "eth0", addr, static_cast<std::uint8_t>(addr.find(':') == std::string::npos ? 24 : 64), LinkClass::Roce,
          100000, false});
    EXPECT_EQ(run(driver->supervise()).value(), std::nullopt);
    EXPECT_EQ(transport->asked_at.take(), (std::vector<std::string>{c.tried, "10.0.0.3:34334"}));
    ASSERT_TRUE(run(driver->stop_cluster()));
    EXPECT_EQ(transport->stopped_at.take(), (std::vector<std::string>{c.tried, "10.0.0.3:34334"}));
  }
}

// A docker that answers with errors has most likely lost its containers:
// however lately its machine was heard from, and on this node too, a rank
// whose docker failed for the whole patience is gone. A docker that then
// hangs holds up the answers; that is more of the same, not a busy machine.
TEST_F(Driving, ARankWhoseDockerFailsForTheWholePatienceIsGone) {
  const std::string cannot = "docker inspect exited 1: Cannot connect to the Docker daemon";
  const std::string hangs = "docker inspect ran past its time limit of 10s and was killed";
  struct Step {
    Duration at;
    std::optional<std::string> docker;  // set: its docker fails so; else no answer
  };
  struct Case {
    std::string what;
    bool local;
    std::vector<Step> steps;  // the last one tears the cluster down
    std::string said;
  };
  const std::vector<Case> cases = {
      {"beta's docker fails", false, {{0s, cannot}, {40s, cannot}, {60s, cannot}},
       "docker on beta has failed for 60s to say whether nimbrel-duo-rank1 runs (" + cannot + ")"},
      {"beta's docker fails, then hangs", false, {{0s, cannot}, {20s, std::nullopt}, {60s, std::nullopt}},
       "docker on beta has failed for 60s to say whether nimbrel-duo-rank1 runs (" + cannot + ")"},
      {"beta's docker hangs", false, {{0s, hangs}, {60s, hangs}},
       "docker on beta has failed for 60s to say whether nimbrel-duo-rank1 runs (" + hangs + ")"},
      {"this node's docker fails", true, {{0s, cannot}, {30s, cannot}, {60s, cannot}},
       "docker on alpha has failed for 60s to say whether nimbrel-duo-rank0 runs (" + cannot + ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    started();
    start = clock;
    for (const auto& step : c.steps) {
      clock = start + step.at;
      contacts->heard(kBeta);  // beta keeps reaching this agent throughout
      if (c.local) {
        ranks->alive = step.docker ? Result<bool>(fail(*step.docker)) : Result<bool>(true);
      } else {
        transport->peers[kBeta].docker_fails = step.docker;
        transport->peers[kBeta].alive = fail("10.0.0.2:34334 did not introduce itself within 5s");
      }
      const std::string got = pass_said(step.at);
      if (&step != &c.steps.back()) {
        EXPECT_EQ(got, "") << "torn down at " << step.at.count();
        continue;
      }
      EXPECT_EQ(got, "cluster: " + torn_down(c.said) + "\n");
      EXPECT_EQ(shown(), (std::map<std::string, std::string>{{c.local ? "alpha" : "beta", torn_down(c.said)}}));
    }
    EXPECT_EQ(record->holds(), std::nullopt);
    ranks->alive = true;
    transport->peers[kBeta] = {.name = "beta", .container = std::string("nimbrel-duo-rank1")};
  }

  // A docker that answers again in between starts the patience afresh.
  started();
  start = clock;
  transport->peers[kBeta].docker_fails = cannot;
  EXPECT_EQ(pass_said(0s), "");
  transport->peers[kBeta].docker_fails = std::nullopt;
  EXPECT_EQ(pass_said(30s), "");
  transport->peers[kBeta].docker_fails = cannot;
  EXPECT_EQ(pass_said(40s), "");
  EXPECT_EQ(pass_said(99s), "");
  EXPECT_NE(pass_said(100s), "");

  // Timed by when the answer came: a hung docker holds it up for as long as
  // its own limit, which may take the trouble past the patience.
  transport->peers[kBeta].docker_fails = std::nullopt;
  started();
  start = clock;
  EXPECT_EQ(pass_said(0s), "");
  transport->peers[kBeta].docker_fails = cannot;
  EXPECT_EQ(pass_said(10s), "");
  transport->peers[kBeta].docker_fails = hangs;
  transport->on_liveness = [this] { clock += 12s; };
  EXPECT_NE(pass_said(60s), "") << "the answer came 62s after the first failure";
  transport->on_liveness = {};
}

// ---------------------------------------------------------------- the record

// Recorded from before the first start, with each started rank as it comes
// back: an agent stopped at any moment of the commit finds all it started.
TEST_F(Driving, ACommitIsRecordedBeforeItsFirstStartAndAfterEach) {
  const std::string epoch = prepared();
  record->written();
  ASSERT_TRUE(commit(epoch));
  EXPECT_EQ(record->written(), (std::vector<std::string>{"committing", "committing 0", "committing 0 1",
                                                         "committing 0 1 2", "running 0 1 2"}));

  // A commit that fails at the settle check ends with no record.
  (void)run(driver->stop_cluster());
  transport->peers[kBeta].alive = false;
  const std::string again = prepared();
  record->written();
  EXPECT_FALSE(commit(again));
  EXPECT_EQ(record->written(), (std::vector<std::string>{"committing", "committing 0", "committing 0 1",
                                                         "committing 0 1 2", "none"}));
}

// An agent that stopped in the middle of a commit (killed, or stopped by its
// service manager) finds the record of it at start. Any rank of that plan
// may run, recorded or not: each is stopped by the name its machine gives
// it, and each machine releases the epoch's reservation.
TEST_F(Driving, ACommitThatNeverFinishedIsStoppedWholeByTheNextAgent) {
  const std::string epoch = prepared();
  ASSERT_TRUE(commit(epoch));
  const RunningCluster whole = *record->holds();
  const std::string stopped_all =
      "the commit of a cluster on alpha and beta and gamma did not finish before this agent stopped, so it stopped "
      "the ranks of that launch (nimbrel-duo-rank0 on alpha and nimbrel-duo-rank1 on beta and nimbrel-duo-rank2 on "
      "gamma) and released its reservations on every machine that answered.";
  for (std::size_t recorded = 0; recorded <= 3; ++recorded) {
    SCOPED_TRACE(recorded);
    RunningCluster left = whole;
    left.committing = true;
    left.started.resize(recorded);
    resumed = left;
    rebuild(5s);
    EXPECT_EQ(prepare().error(),
              "the commit of a cluster on alpha and beta and gamma did not finish before this agent last stopped, and "
              "its ranks are being stopped; try again in a moment");
    log.take();
    auto report = run(driver->supervise());
    ASSERT_TRUE(report && *report);
    EXPECT_EQ((*report)->report, stopped_all);
    EXPECT_EQ(calls(epoch), (std::vector<std::string>{"alpha stop nimbrel-duo-rank0", "beta stop nimbrel-duo-rank1",
                                                      "gamma stop nimbrel-duo-rank2", "alpha release E",
                                                      "beta abort E", "gamma abort E"}));
    EXPECT_EQ(record->holds(), std::nullopt);
    EXPECT_EQ(run(driver->stop_cluster()).error(), "this agent did not start a cluster");
  }

  // Beta's start may still be under way: its stop is refused until docker
  // run returns, and beta's rank stays a teardown, shown on its row.
  RunningCluster left = whole;
  left.committing = true;
  left.started.resize(1);
  resumed = left;
  rebuild(5s);
  transport->peers[kBeta].stopped = fail("nimbrel-duo-rank1 is still being started here");
  log.take();
  auto report = run(driver->supervise());
  ASSERT_TRUE(report && *report);
  EXPECT_EQ((*report)->report,
            "the commit of a cluster on alpha and beta and gamma did not finish before this agent stopped, so it "
            "stopped the ranks of that launch and released its reservations on every machine that answered, but "
            "nimbrel-duo-rank1 on beta (nimbrel-duo-rank1 is still being started here) could not be stopped yet: this "
            "agent tries again on every supervision pass, and starts no other cluster until it has stopped.");
  EXPECT_EQ(record->written().back(), "tearing down 1");
  EXPECT_EQ(told(), std::vector<std::string>{"raised on beta"});
  transport->peers[kBeta].stopped = {};
  log.take();
  EXPECT_TRUE(run(driver->supervise()).value());
  EXPECT_EQ(calls(), std::vector<std::string>{"beta stop nimbrel-duo-rank1"});
  EXPECT_EQ(told(), std::vector<std::string>{"cleared on beta"});

  // The website's stop, before the first pass, does the same.
  resumed = left;
  rebuild(5s);
  log.take();
  auto rows = run(driver->stop_cluster());
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_EQ(rows->size(), 3u);
  EXPECT_EQ(calls(epoch), (std::vector<std::string>{"alpha stop nimbrel-duo-rank0", "beta stop nimbrel-duo-rank1",
                                                    "gamma stop nimbrel-duo-rank2", "alpha release E", "beta abort E",
                                                    "gamma abort E"}));
  EXPECT_EQ(record->holds(), std::nullopt);
}

// A machine reinstalled, renumbered or gone for good can never stop its
// rank. Once the user removes its pin, the head forgets the rank and says
// which container to remove there by hand; pins it cannot read say nothing.
TEST_F(Driving, ARankOnAMachineTheUserUnpairedIsForgotten) {
  started();
  transport->peers[kBeta].alive = false;
  transport->peers[kBeta].stopped = fail("connecting to 10.0.0.2:34334: No route to host");
  ASSERT_TRUE(run(driver->supervise()).value());
  told();

  fleet->pins_unreadable = "reading peers.json: Permission denied";
  fleet->unpin(kBeta);
  EXPECT_EQ(run(driver->supervise()).value(), std::nullopt);
  EXPECT_TRUE(record->holds());

  fleet->pins_unreadable.clear();
  log.take();
  auto report = run(driver->supervise());
  ASSERT_TRUE(report && *report);
  EXPECT_EQ((*report)->report,
            "beta is no longer paired with this machine, so this agent no longer tries to stop nimbrel-duo-rank1 "
            "there: remove it on beta by hand (`docker rm -f nimbrel-duo-rank1`).");
  EXPECT_TRUE(calls().empty()) << "an unpaired machine was asked";
  EXPECT_EQ(record->holds(), std::nullopt);
  // Its row no longer shows why the cluster went either: the user gave it up.
  EXPECT_EQ(told(), std::vector<std::string>{"cleared on beta"});
  EXPECT_EQ(run(driver->supervise()).value(), std::nullopt);
}

// A machine renumbered since its rank started is tried where the fleet
// finds it now, and the record follows.
TEST_F(Driving, ARankOnARenumberedMachineIsTriedWhereItIsNow) {
  started();
  transport->peers[kGamma].alive = false;
  transport->peers[kBeta].stopped = fail("connecting to 10.0.0.2:34334: No route to host");
  ASSERT_TRUE(run(driver->supervise()).value());
  transport->stopped_at.take();

  fleet->listing[1] = node("beta", kBeta, "10.0.0.22");
  transport->peers[kBeta].stopped = {};
  auto report = run(driver->supervise());
  ASSERT_TRUE(report && *report);
  EXPECT_EQ(transport->stopped_at.take(), std::vector<std::string>{"10.0.0.22:34334"});
  EXPECT_EQ(record->holds(), std::nullopt);

  // Still kept, the record holds the new address for the next restart.
  transport->peers[kGamma].alive = true;
  started();
  transport->peers[kGamma].alive = false;
  transport->peers[kBeta].stopped = fail("connecting to 10.0.0.22:34334: No route to host");
  ASSERT_TRUE(run(driver->supervise()).value());
  fleet->listing[1] = node("beta", kBeta, "10.0.0.23");
  EXPECT_EQ(run(driver->supervise()).value(), std::nullopt);
  const auto held = record->holds();
  ASSERT_TRUE(held);
  const ResolvedRank* beta = rank_of(held->ranks, kBeta);
  ASSERT_TRUE(beta);
  EXPECT_EQ(fleet::socket_text(*beta->target.peer), "10.0.0.23:34334");
}


TEST_F(Driving, TheRecordFollowsTheRunningClusterUntilNothingOfItRuns) {
  auto rows_held = [&] {
    auto held = record->holds();
    return held ? rows_of(held->started) + (held->tearing_down ? "tearing down" : "running") : "none";
  };
  started();
  const auto held = record->holds();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->ranks.size(), 3u);
  EXPECT_EQ(held->epoch.size(), 32u);
  EXPECT_EQ(rows_held(), "0:alpha:nimbrel-duo-rank0:http://10.0.0.1:8888 1:beta:nimbrel-duo-rank1:- "
                         "2:gamma:nimbrel-duo-rank2:- running");

  transport->peers[kBeta].stopped = fail("beta did not answer the stop in time");
  EXPECT_FALSE(run(driver->stop_cluster()));
  EXPECT_EQ(rows_held(), "1:beta:nimbrel-duo-rank1:- tearing down");
  EXPECT_EQ(record->holds()->stopping_since, kUnix);
  transport->peers[kBeta].stopped = {};
  EXPECT_TRUE(run(driver->stop_cluster()));
  EXPECT_EQ(rows_held(), "none");

  // A teardown that leaves a rank keeps it recorded as a teardown.
  started();
  transport->peers[kGamma].alive = false;
  transport->peers[kBeta].stopped = fail("beta did not answer the stop in time");
  EXPECT_TRUE(run(driver->supervise()));
  EXPECT_EQ(rows_held(), "1:beta:nimbrel-duo-rank1:- tearing down");
  transport->peers[kBeta].stopped = {};
  EXPECT_TRUE(run(driver->supervise()));
  EXPECT_EQ(rows_held(), "none");
  EXPECT_EQ(said(), "cluster: " + torn_down("gamma stopped") + "\n") << "only the teardown was said";
}

TEST_F(Driving, AClusterAnEarlierRunLeftIsSupervisedAndStopped) {
  started();
  const RunningCluster left = *record->holds();

  // A restart: the new driver starts from the record alone.
  resumed = left;
  rebuild(5s);
  EXPECT_EQ(prepare().error(), "a cluster is already running on alpha, beta, gamma; stop it before starting another");
  EXPECT_EQ(run(driver->supervise()).value(), std::nullopt);
  EXPECT_EQ(calls(), (std::vector<std::string>{"alpha alive nimbrel-duo-rank0", "beta alive nimbrel-duo-rank1",
                                               "gamma alive nimbrel-duo-rank2"}));
  auto rows = run(driver->stop_cluster());
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 3u);
  EXPECT_EQ(record->holds(), std::nullopt);

  // Restarted while a rank was gone: torn down on the first pass.
  resumed = left;
  rebuild(5s);
  transport->peers[kBeta].alive = false;
  EXPECT_EQ(run(driver->supervise()).value(), std::nullopt);
  EXPECT_EQ(said(), "cluster: " + torn_down("beta stopped") + "\n");
  EXPECT_EQ(shown(), (std::map<std::string, std::string>{{"beta", torn_down("beta stopped")}}));
  EXPECT_EQ(record->holds(), std::nullopt);
  EXPECT_EQ(run(driver->stop_cluster()).error(), "this agent did not start a cluster");
}

// The record is the commit's safeguard: a commit that cannot write it
// starts nothing, releases every reservation and says why, whether the
// disk was full from before the prepare or filled since.
TEST_F(Driving, ACommitWhoseRecordCannotBeWrittenStartsNothing) {
  const Error full = Error::from_errno(ENOSPC).context("writing /state/.cluster.json.tmp1");
  const Error read_only = Error::from_errno(EROFS).context("creating /state/.cluster.json.tmp2");
  struct Case {
    std::string what;
    Error error;
    bool prepare_recorded;
    std::string log;
  };
  const std::string launch_line =
      "cluster: could not record the launch before its first start, so nothing of it was started: ";
  const std::vector<Case> cases = {
      {"full before the prepare", full, false,
       "cluster: could not record the prepared launch: writing /state/.cluster.json.tmp1: No space left on device "
       "(os error 28); were this agent to stop before it is committed or aborted, its machines would stay reserved "
       "until their reservations lapse\n" +
           launch_line + full.joined() + "\n"},
      {"made read-only after it", read_only, true, launch_line + read_only.joined() + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::fclose(log_file);
    log_file = std::tmpfile();
    rebuild(5s);
    settled.clear();
    record->failure = c.error;
    record->only_when = [&](const RunningCluster& r) { return !c.prepare_recorded || !r.preparing; };
    const std::string epoch = prepared();
    EXPECT_EQ(record->holds().has_value(), c.prepare_recorded);
    log.take();
    EXPECT_EQ(commit(epoch).error(),
              "the launch was not started: this agent could not record it (" + c.error.joined() +
                  "), and a launch it has not recorded could be neither supervised nor stopped after a restart. Every "
                  "machine's reservation was released; make room in its state directory, or make it writable again, "
                  "then prepare the launch again.");
    EXPECT_EQ(calls(epoch), (std::vector<std::string>{"alpha release E", "beta abort E", "gamma abort E"}));
    EXPECT_TRUE(settled.empty());
    EXPECT_EQ(record->holds(), std::nullopt) << "the record of the prepare outlived it";
    EXPECT_EQ(run(driver->stop_cluster()).error(), "this agent did not start a cluster");
    EXPECT_EQ(nimbrel::testing::read_back(log_file), c.log);
    EXPECT_TRUE(shown().empty());
    record->failure.reset();
    EXPECT_TRUE(commit(prepared())) << "a refused commit left something behind";
    (void)run(driver->stop_cluster());
  }
}

// Once the first write went through, the ranks start; a later write that
// fails leaves the record as it was last written. The commit's answer and
// this node's row say so, and every pass writes it again until it is.
TEST_F(Driving, ALaterWriteThatFailsIsSaidShownAndWrittenOnALaterPass) {
  record->failure = Error::from_errno(ENOSPC).context("writing /state/.cluster.json.tmp3");
  record->only_when = [](const RunningCluster& r) { return !r.started.empty(); };
  const std::string alert =
      "this agent could not record the cluster it runs (No space left on device (os error 28)); were it to restart "
      "before it has, it would find the cluster as last recorded. It tries again on every supervision pass: make "
      "room in its state directory, or make it writable again.";
  const std::string warning =
      "this agent could not record the cluster it runs (writing /state/.cluster.json.tmp3: No space left on device "
      "(os error 28)); were it to restart before it has, it would find the cluster as last recorded. It tries again "
      "on every supervision pass: make room in its state directory, or make it writable again.";
  const std::string epoch = prepared();
  auto outcome = committed(epoch);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->ranks.size(), 3u);
  EXPECT_EQ(outcome->warning, warning);
  // A restart now would find the commit under way, and stop every rank.
  ASSERT_TRUE(record->holds());
  EXPECT_TRUE(record->holds()->committing);
  EXPECT_EQ(shown(), (std::map<std::string, std::string>{{"alpha", alert}}));
  EXPECT_EQ(told(), std::vector<std::string>{"raised on alpha"});
  EXPECT_EQ(nimbrel::testing::read_back(log_file), "cluster: " + warning + "\n");

  record->written();
  EXPECT_EQ(run(driver->supervise()).value(), std::nullopt);
  EXPECT_TRUE(record->written().empty()) << "no room yet";
  EXPECT_TRUE(told().empty());
  EXPECT_EQ(nimbrel::testing::read_back(log_file), "cluster: " + warning + "\n") << "said again";

  record->failure.reset();
  EXPECT_EQ(run(driver->supervise()).value(), std::nullopt);
  EXPECT_EQ(record->written(), std::vector<std::string>{"running 0 1 2"});
  EXPECT_TRUE(shown().empty());
  EXPECT_EQ(told(), std::vector<std::string>{"cleared on alpha"});
  EXPECT_TRUE(run(driver->supervise()).value() == std::nullopt && record->written().empty());
}

// ---------------------------------------------------------------- the pending prepare

// Recorded from before its first rank is asked until it is committed or
// dropped; a refused prepare puts back the record of the one pending before.
TEST_F(Driving, APrepareIsRecordedUntilItIsCommittedOrDropped) {
  const std::string first = prepared();
  EXPECT_EQ(record->written(), std::vector<std::string>{"preparing"});
  ASSERT_TRUE(record->holds());
  EXPECT_EQ(record->holds()->epoch, first);
  EXPECT_EQ(record->holds()->ranks.size(), 3u);

  transport->peers[kBeta].reply = cluster::RefusalReason{cluster::RefusalReason::RuntimeUnavailable{}}.reply();
  ASSERT_FALSE(prepare()->may_commit);
  EXPECT_EQ(record->written(), (std::vector<std::string>{"preparing", "preparing"}));
  EXPECT_EQ(record->holds()->epoch, first);

  run(driver->abort(first));
  EXPECT_EQ(record->written(), std::vector<std::string>{"none"});
  transport->peers[kBeta].reply = {};
  ASSERT_TRUE(commit(prepared()));
  EXPECT_EQ(record->written().front(), "preparing");
}

// An agent killed between prepare and commit finds the prepare in its
// record: its first pass releases every machine's reservation, and a
// prepare that comes before that pass does so first.
TEST_F(Driving, APrepareAnEarlierRunLeftIsReleased) {
  const std::string epoch = prepared();
  const RunningCluster left = *record->holds();
  const std::string said =
      "cluster: the launch on alpha and beta and gamma was prepared but not committed before this agent stopped, so "
      "it released its reservations on every machine that answered\n";

  resumed = left;
  rebuild(5s);
  log.take();
  EXPECT_EQ(run(driver->stop_cluster()).error(), "this agent did not start a cluster");
  EXPECT_EQ(run(driver->supervise()).value(), std::nullopt);
  EXPECT_EQ(calls(epoch), (std::vector<std::string>{"alpha release E", "beta abort E", "gamma abort E"}));
  EXPECT_EQ(record->holds(), std::nullopt);
  EXPECT_EQ(nimbrel::testing::read_back(log_file), said);
  EXPECT_EQ(commit(epoch).error(), fmt::format("no prepare is outstanding for {}", epoch));
  EXPECT_EQ(run(driver->supervise()).value(), std::nullopt);
  EXPECT_TRUE(calls().empty()) << "released twice";

  resumed = left;
  rebuild(5s);
  log.take();
  auto fresh = prepare();
  ASSERT_TRUE(fresh && fresh->may_commit);
  auto asked = calls(epoch);
  ASSERT_EQ(asked.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(asked.begin(), asked.begin() + 3),
            (std::vector<std::string>{"alpha release E", "beta abort E", "gamma abort E"}));
  EXPECT_EQ(record->holds()->epoch, fresh->epoch);
}

// A clean shutdown releases the pending prepare itself; one whose machine
// does not answer is left to the record, and the shutdown goes on.
TEST_F(Driving, AShutdownReleasesThePendingPrepare) {
  const std::string epoch = prepared();
  log.take();
  run(driver->release_at_shutdown());
  EXPECT_EQ(calls(epoch), (std::vector<std::string>{"alpha release E", "beta abort E", "gamma abort E"}));
  EXPECT_EQ(record->holds(), std::nullopt);
  EXPECT_EQ(commit(epoch).error(), fmt::format("no prepare is outstanding for {}", epoch));
  run(driver->release_at_shutdown());
  EXPECT_TRUE(calls().empty());

  asio::steady_timer gate(io, asio::steady_timer::time_point::max());
  transport->on_abort = [&]() -> asio::awaitable<void> {
    (void)co_await gate.async_wait(asio::as_tuple(asio::use_awaitable));
  };
  const std::string held = prepared();
  bool ended = false;
  asio::co_spawn(io, driver->release_at_shutdown(100ms), [&](std::exception_ptr) { ended = true; });
  io.restart();
  for (int i = 0; i < 2000 && !ended; ++i) io.run_one_for(10ms);
  EXPECT_TRUE(ended);
  ASSERT_TRUE(record->holds());
  EXPECT_EQ(record->holds()->epoch, held) << "the next start would not release it";
  gate.expires_at(asio::steady_timer::time_point::min());  // lets the release end
  for (int i = 0; i < 2000 && !io.stopped(); ++i) io.run_one_for(10ms);
  transport->on_abort = {};
}

// A record that could not be read at start may name ranks that still run:
// no launch replaces it while anything stands in its place.
TEST_F(Driving, AnUnreadableRecordRefusesPreparesUntilItIsGone) {
  unreadable = "/state/cluster.json holds the record of a launch that this agent could not read";
  rebuild(5s);
  for (const Result<bool>& there : {Result<bool>(true), Result<bool>(fail("Permission denied (os error 13)"))}) {
    record->there = there;
    EXPECT_EQ(prepare().error(), "/state/cluster.json holds the record of a launch that this agent could not read");
    EXPECT_TRUE(calls().empty());
    EXPECT_TRUE(record->written().empty());
  }
  record->there = false;
  EXPECT_TRUE(prepare()->may_commit);
  record->there = true;  // now this agent's own
  EXPECT_TRUE(prepare()->may_commit);
}

// ---------------------------------------------------------------- taking turns

TEST_F(Driving, ACommitWaitsForTheCeremonyBeforeItWhileAPreviewDoesNot) {
  asio::steady_timer gate(io, asio::steady_timer::time_point::max());
  transport->on_commit = [&]() -> asio::awaitable<void> {
    (void)co_await gate.async_wait(asio::as_tuple(asio::use_awaitable));
  };
  const std::string epoch = prepared();
  log.take();

  std::vector<std::string> finished;
  auto note = [&](std::string what) {
    return [&finished, what](std::exception_ptr, auto&&...) { finished.push_back(what); };
  };
  asio::co_spawn(io, driver->commit(epoch), note("first commit"));
  asio::co_spawn(io, driver->commit(epoch), note("second commit"));
  asio::co_spawn(io, driver->preview(kDuo, kAll, kAlpha, {}), note("preview"));

  // While the first commit waits for beta's start, the preview ends and the
  // second commit does not even begin: it would fail at once if it did.
  auto beta_asked = [&] { return std::ranges::count(log.entries(), "beta commit " + epoch) > 0; };
  io.restart();
  for (int i = 0; i < 2000 && !(beta_asked() && !finished.empty()); ++i) io.run_one_for(10ms);
  for (int i = 0; i < 20; ++i) io.run_one_for(1ms);
  EXPECT_EQ(finished, std::vector<std::string>{"preview"});
  EXPECT_EQ(std::ranges::count(log.entries(), "beta commit " + epoch), 1);

  gate.expires_at(asio::steady_timer::time_point::min());  // opens it for gamma too
  for (int i = 0; i < 2000 && finished.size() < 3; ++i) io.run_one_for(10ms);
  EXPECT_EQ(finished, (std::vector<std::string>{"preview", "first commit", "second commit"}));
}

// The settle wait is a timer on the commit's own task: with one thread for
// everything, a preview started after the commit still ends first.
TEST_F(Driving, TheSettleTimeHoldsUpOnlyTheCommit) {
  rebuild(300ms, /*real_timer=*/true);
  const std::string pending = prepared();
  std::vector<std::string> finished;
  asio::co_spawn(io, driver->commit(pending), [&](std::exception_ptr, ClusterResult<session::CommitOutcome> r) {
    finished.push_back(r ? "commit" : "commit failed: " + r.error());
  });
  asio::co_spawn(io, driver->preview(kDuo, kAll, kAlpha, {}),
                 [&](std::exception_ptr, auto&&) { finished.push_back("preview"); });
  io.restart();
  for (int i = 0; i < 2000 && finished.size() < 2; ++i) io.run_one_for(10ms);
  EXPECT_EQ(finished, (std::vector<std::string>{"preview", "commit"}));
}

// The agent ends its loop and blocking pool before the last holder lets go
// of the driver.
TEST(DriverLifetime, TheDriverMayOutliveTheLoopAndPoolItRanOn) {
  CallLog log;
  auto fleet = std::make_shared<ListedFleet>();
  fleet->listing = {node("alpha", kAlpha, "10.0.0.1", true)};
  std::unique_ptr<ClusterDriver> driver;
  {
    asio::io_context io;
    nimbrel::agent::BlockingPool pool(1);
    driver = std::make_unique<ClusterDriver>(DriverParts{fleet, std::make_shared<ScriptedRankService>(log, "alpha"),
                                                         std::make_shared<ScriptedTransport>(log), &pool});
    bool answered = false;
    asio::co_spawn(io, driver->stop_cluster(), [&](std::exception_ptr e, ClusterResult<std::vector<RankStarted>> r) {
      answered = !e && !r;
    });
    io.run_for(10s);
    EXPECT_TRUE(answered);
  }
  driver.reset();
}

TEST(SettleSeconds, AreWholeSecondsButAtLeastOne) {
  EXPECT_EQ(settle_seconds(0s), 1u);
  EXPECT_EQ(settle_seconds(500ms), 1u);
  EXPECT_EQ(settle_seconds(5s), 5u);
  EXPECT_EQ(settle_seconds(5900ms), 5u);
}

}  // namespace
}  // namespace nimbrel::agent::clusterdriver
