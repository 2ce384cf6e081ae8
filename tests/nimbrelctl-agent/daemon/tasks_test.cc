// The housekeeping tasks over stand-in sources: the timer rule, refresh with
// and without a listening session, prune's node_gone, the supervision's
// report, and the discovery loop's order and texts.
#include "nimbrelctl-agent/daemon/tasks.h"

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "nimbrelctl-agent/events.h"
#include "tests/fakes/vitals.h"
#include "tests/nimbrelctl-agent/peer/loopback.h"
#include "tests/support/testing.h"

namespace nimbrel::agent::daemon {
namespace {

using namespace std::chrono_literals;
using peer::testing::Machine;
using protocol::NodeId;
using protocol::msg::FleetEvent;
using protocol::msg::ServerMsg;

// ---- the timer rule

TEST(Ticks, FirstAtOnceThenMultiplesOfThePeriodSkippingWhatAPassOverran) {
  const auto t0 = SteadyClock::time_point{} + 1h;
  Ticks ticks(t0, 1s);
  struct Case {
    std::chrono::milliseconds pass_ended;  // after t0
    std::chrono::milliseconds next;        // after t0
  };
  const Case cases[] = {
      {100ms, 1000ms},   // on time: the next period
      {1300ms, 2000ms},  // short pass
      {4500ms, 5000ms},  // overran 3 and 4: both dropped, not run back to back
      {5200ms, 6000ms},
      {7000ms, 7000ms},  // overran to exactly the next tick: due at once
      {7100ms, 8000ms},
  };
  for (const auto& c : cases) EXPECT_EQ(ticks.next(t0 + c.pass_ended) - t0, c.next) << c.pass_ended.count();
}

// ---- stand-ins

class ScriptedRunning final : public fleet::RunningSource {
 public:
  std::optional<std::string> running() const override {
    std::lock_guard lock(mu);
    return now;
  }
  void set(std::optional<std::string> r) {
    std::lock_guard lock(mu);
    now = std::move(r);
  }
  mutable std::mutex mu;
  std::optional<std::string> now;
};

using nimbrel::testing::CountingVitals;

// What one receiver took, once the sender side is done.
std::vector<FleetEvent> drain(events::Receiver<ServerMsg>& rx) {
  std::vector<FleetEvent> out;
  for (;;) {
    auto got = rx.try_recv();
    auto* msg = std::get_if<ServerMsg>(&got);
    if (!msg) return out;
    out.push_back(std::get<ServerMsg::FleetEvent>(msg->value).event);
  }
}

struct Housekeeping : ::testing::Test {
  Housekeeping()
      : machine("here", vitals),
        runtime(std::move(Runtime::start(1, 2).value())),
        events(events::channel<ServerMsg>(events::kFleetEventCapacity)) {
    machine.fleet = std::make_shared<fleet::LocalFleet>(
        fleet::LocalFleet(machine.pins, {Machine::loopback_address()}, "", true, "GB10", protocol::DisplayName("here"),
                          machine.identity, machine.clock)
            .with_vitals(vitals)
            .with_running(running));
  }

  bool refresh() { return runtime->block_on(refresh_pass(machine.fleet, events, runtime->blocking(), stderr)); }

  std::shared_ptr<CountingVitals> vitals = std::make_shared<CountingVitals>(nimbrel::testing::uptime_vitals(7));
  std::shared_ptr<ScriptedRunning> running = std::make_shared<ScriptedRunning>();
  Machine machine;
  std::unique_ptr<Runtime> runtime;
  FleetEvents events;
};

TEST_F(Housekeeping, RefreshDoesNothingWhileNoSessionListens) {
  running->set("qwen");
  EXPECT_TRUE(refresh());
  EXPECT_EQ(vitals->calls, 0);
  // The change is still there to be found once somebody listens.
  auto rx = events.subscribe(runtime->executor());
  EXPECT_TRUE(refresh());
  auto got = drain(rx);
  ASSERT_EQ(got.size(), 2u);
  const auto* changed = std::get_if<FleetEvent::NodeChanged>(&got[0].value);
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->node.id, machine.id());
  EXPECT_TRUE(changed->node.is_local);
  EXPECT_EQ(changed->node.running, std::optional<std::string>("qwen"));
  const auto* sampled = std::get_if<FleetEvent::Vitals>(&got[1].value);
  ASSERT_TRUE(sampled);
  EXPECT_EQ(sampled->node, machine.id());
  EXPECT_EQ(sampled->vitals.agent_uptime_s, 7u);
}

TEST_F(Housekeeping, RefreshPublishesVitalsEveryPassAndTheRowOnlyOnAChange) {
  auto rx = events.subscribe(runtime->executor());
  EXPECT_TRUE(refresh());  // the first pass learns the summary (nothing runs)
  drain(rx);
  EXPECT_TRUE(refresh());
  auto quiet = drain(rx);
  ASSERT_EQ(quiet.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<FleetEvent::Vitals>(quiet[0].value));

  vitals->throws = true;  // a job that ends abnormally publishes nothing
  running->set("qwen");
  EXPECT_TRUE(refresh());
  EXPECT_TRUE(drain(rx).empty());
}

TEST_F(Housekeeping, PrunePublishesNodeGoneForWhatLeftTheListingOnly) {
  Machine pinned_peer("pinned"), stranger("stranger");
  machine.pin(pinned_peer);
  auto beacon_of = [](const Machine& m) {
    return discovery::Beacon{protocol::DisplayName("seen"), {}, "", m.id(), 34334, true};
  };
  machine.fleet->observe(beacon_of(pinned_peer));
  machine.fleet->observe(beacon_of(stranger));
  auto rx = events.subscribe(runtime->executor());

  machine.clock.advance(119s);
  prune_pass(*machine.fleet, events);
  EXPECT_TRUE(drain(rx).empty());

  machine.clock.advance(1s);
  prune_pass(*machine.fleet, events);
  auto got = drain(rx);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (FleetEvent{FleetEvent::NodeGone{stranger.id()}}));
  // Nobody reads a prune pass's listing: the device tools stay idle.
  EXPECT_EQ(vitals->calls, 0);
}

// ---- supervision

struct Teardown {
  std::string report;
};
struct StandInCluster {
  asio::awaitable<std::expected<std::optional<Teardown>, std::string>> supervise() {
    ++passes;
    co_return next;
  }
  std::expected<std::optional<Teardown>, std::string> next;
  int passes = 0;
};

// The alerts about a cluster are the driver's, on the alert board: a pass
// only says what it was given, and publishes nothing of its own.
TEST_F(Housekeeping, SupervisionPrintsTheReportAndPublishesNothing) {
  StandInCluster cluster;
  auto rx = events.subscribe(runtime->executor());
  std::FILE* log = std::tmpfile();

  cluster.next = std::nullopt;  // every rank alive
  EXPECT_TRUE(runtime->block_on(supervise_pass(cluster, log)));

  cluster.next = Teardown{"nimbrel-duo-rank1 on b (no route) could not be stopped yet"};
  EXPECT_TRUE(runtime->block_on(supervise_pass(cluster, log)));
  EXPECT_TRUE(drain(rx).empty());

  cluster.next = std::unexpected(std::string("running lock poisoned"));
  EXPECT_FALSE(runtime->block_on(supervise_pass(cluster, log)));
  EXPECT_EQ(cluster.passes, 3);

  std::rewind(log);
  char buffer[256] = {};
  const std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, log);
  std::fclose(log);
  EXPECT_EQ(std::string(buffer, n), "cluster: nimbrel-duo-rank1 on b (no route) could not be stopped yet\n");
}

// ---- discovery

class StandInDiscovery final : public discovery::Advertiser, public discovery::DiscoveryBrowser {
 public:
  Status advertise(const discovery::Beacon& b) override {
    std::lock_guard lock(mu);
    calls.push_back("advertise " + std::string(b.name.str()));
    if (refuse_advertise) return fail(Error("responder said no").context("registering the service record"));
    return {};
  }
  Status withdraw() override {
    std::lock_guard lock(mu);
    calls.push_back("withdraw");
    return {};
  }
  Result<discovery::Receiver<discovery::Beacon>> browse() override {
    std::lock_guard lock(mu);
    calls.push_back("browse");
    if (refuse_browse) return fail(Error("no multicast").context("browsing for agents"));
    auto [tx, rx] = discovery::channel<discovery::Beacon>();
    sender.emplace(std::move(tx));
    return std::move(rx);
  }
  std::mutex mu;
  std::vector<std::string> calls;
  std::optional<discovery::Sender<discovery::Beacon>> sender;
  bool refuse_browse = false;
  bool refuse_advertise = false;
};


TEST_F(Housekeeping, DiscoveryThatCannotBrowseWarnsTwiceAndAdvertisesNothing) {
  StandInDiscovery mdns;
  mdns.refuse_browse = true;
  DiscoveryStop stop;
  std::FILE* log = std::tmpfile();
  const auto own = own_beacon(protocol::DisplayName("here"), {}, "", machine.id(), 34334, true);
  discovery_loop(own, mdns, mdns, *machine.fleet, events, log, stop);
  EXPECT_EQ(mdns.calls, std::vector<std::string>{"browse"});
  EXPECT_EQ(nimbrel::testing::read_back(log),
            "discovery unavailable: browsing for agents\n"
            "  peers will not appear on their own; use `nimbrelctl peer add <host>` instead\n");
  std::fclose(log);
}

TEST_F(Housekeeping, DiscoveryPublishesFirstSightingsOnlyAndEndsOnStop) {
  StandInDiscovery mdns;
  mdns.refuse_advertise = true;
  auto stop = std::make_shared<DiscoveryStop>();
  std::FILE* log = std::tmpfile();
  auto rx = events.subscribe(runtime->executor());
  Machine other("other"), pinned_peer("pinned"), last("last");
  machine.pin(pinned_peer);
  const auto own = own_beacon(protocol::DisplayName("here"), {"10.0.0.1", "not-an-ip", "fd00::1"}, "GB10",
                              machine.id(), 34334, true);
  EXPECT_EQ(own.addresses.size(), 2u);

  std::thread loop([&] { discovery_loop(own, mdns, mdns, *machine.fleet, events, log, *stop); });
  auto sent = [&](const Machine& m) {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(mdns.mu);
        if (mdns.sender) return mdns.sender->send(discovery::Beacon{protocol::DisplayName("x"), {}, "", m.id(), 34334, false});
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  EXPECT_TRUE(sent(other));
  EXPECT_TRUE(sent(other));        // already listed: nothing new
  EXPECT_TRUE(sent(pinned_peer));  // listed as pinned before: nothing
  EXPECT_TRUE(sent(machine));      // its own record heard back: nothing
  EXPECT_TRUE(sent(last));
  // The loop takes beacons in order: once the last one is listed, every
  // beacon before it was handled.
  ASSERT_TRUE(nimbrel::testing::eventually(30s, [&] { return machine.fleet->node_row(last.id()).has_value(); }))
      << "the last beacon was never handled";
  stop->stop();
  loop.join();

  EXPECT_EQ(mdns.calls, (std::vector<std::string>{"browse", "advertise here"}));
  EXPECT_EQ(nimbrel::testing::read_back(log), "could not advertise on this network: registering the service record\n");
  std::fclose(log);
  auto got = drain(rx);
  ASSERT_EQ(got.size(), 2u);
  for (std::size_t i = 0; i < got.size(); ++i) {
    const auto* changed = std::get_if<FleetEvent::NodeChanged>(&got[i].value);
    ASSERT_TRUE(changed) << i;
    EXPECT_EQ(changed->node.id, (i == 0 ? other : last).id()) << i;
  }
  // Telling a first sighting apart needs none of this machine's vitals: a
  // slow device tool must not delay the news.
  EXPECT_EQ(vitals->calls, 0);
}

TEST(DiscoveryStopTest, AStopBeforeTheLoopAttachesStillEndsIt) {
  DiscoveryStop stop;
  stop.stop();
  bool interrupted = false;
  EXPECT_FALSE(stop.attach([&] { interrupted = true; }));
  DiscoveryStop later;
  EXPECT_TRUE(later.attach([&] { interrupted = true; }));
  later.stop();
  EXPECT_TRUE(interrupted);
}

}  // namespace
}  // namespace nimbrel::agent::daemon
