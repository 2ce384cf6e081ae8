// The embedded responder on a private network (a dummy interface in a
// namespace of the test's own): our own record comes back through browsing,
// what `registered` holds, and many threads using one discovery at once.
#include "nimbrelctl-agent/discovery/mdns.h"

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/netns.h"

namespace nimbrel::agent::discovery {
namespace {

using namespace std::chrono_literals;
using protocol::DisplayName;
using protocol::NodeId;

NodeId id_of(std::uint8_t fill) {
  NodeId::Bytes bytes;
  bytes.fill(fill);
  return NodeId(bytes);
}

Beacon beacon(std::uint8_t fill, std::string name) {
  Beacon b;
  b.id = id_of(fill);
  b.name = DisplayName(name);
  b.addresses = {boost::asio::ip::make_address(testing::kPrivateIpv4), boost::asio::ip::make_address("fd13:213:9::7")};
  b.accelerator = "NVIDIA GB10";
  b.can_launch = true;
  return b;
}

// Waits, boundedly, for a beacon equal to `want`.
bool receive(Receiver<Beacon>& rx, const Beacon& want, std::chrono::milliseconds limit = 20s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto got = rx.recv_for(200ms); got && *got == want) return true;
    if (rx.closed()) return false;
  }
  return false;
}

int discovery_threads() {
  int count = 0;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return -1;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(fmt::format("/proc/self/task/{}/comm", entry->d_name));
    std::string name;
    std::getline(comm, name);
    if (name == "nimbrelctl-mdns") ++count;
  }
  closedir(dir);
  return count;
}

// Waits, boundedly, until exactly `count` discovery threads run.
bool threads_become(int count, std::chrono::milliseconds limit = 10s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (discovery_threads() != count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

constexpr MdnsOptions kQuick{20ms};

TEST(MdnsDiscovery, OwnRecordComesBackThroughBrowsing) {
  auto why_not = testing::run_in_private_network([] {
    auto discovery = MdnsDiscovery::start(kQuick);
    ASSERT_TRUE(discovery) << discovery.error().joined();
    auto rx = (*discovery)->browse();
    ASSERT_TRUE(rx) << rx.error().joined();
    Beacon own = beacon(0xab, "own box");
    ASSERT_TRUE((*discovery)->advertise(own));
    EXPECT_TRUE(receive(*rx, own)) << "our own beacon never came back";

    // A changed TXT is an update of the same record, delivered as a change.
    Beacon renamed = own;
    renamed.name = DisplayName("renamed box");
    renamed.can_launch = false;
    ASSERT_TRUE((*discovery)->advertise(renamed));
    EXPECT_TRUE(receive(*rx, renamed)) << "the changed TXT never arrived";
  });
  if (why_not) GTEST_SKIP() << *why_not;
}

// A record that stays as it is keeps arriving while it lives, so whoever
// ages sightings can tell a machine still advertising from one that left;
// once withdrawn it stops.
TEST(MdnsDiscovery, ALiveRecordArrivesAgainUntilItIsWithdrawn) {
  auto why_not = testing::run_in_private_network([] {
    auto discovery = MdnsDiscovery::start(MdnsOptions{.settle = 20ms, .refresh = 100ms});
    ASSERT_TRUE(discovery) << discovery.error().joined();
    auto rx = (*discovery)->browse();
    ASSERT_TRUE(rx) << rx.error().joined();
    Beacon steady = beacon(0x42, "steady box");
    ASSERT_TRUE((*discovery)->advertise(steady));
    for (int delivery = 0; delivery < 4; ++delivery)
      EXPECT_TRUE(receive(*rx, steady)) << "delivery " << delivery << " of an unchanged, live record";

    ASSERT_TRUE((*discovery)->withdraw());
    // The goodbye takes about a second to reach the browse, and until then
    // the record goes on arriving at every refresh, behind whatever was still
    // queued: ten of them or more when this thread was slow to get here. So
    // the wait for a second without one is bounded by time, not by count.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    bool quiet = false;
    while (!quiet && std::chrono::steady_clock::now() < deadline) quiet = !rx->recv_for(1s).has_value();
    EXPECT_TRUE(quiet) << "a withdrawn record kept arriving";
  });
  if (why_not) GTEST_SKIP() << *why_not;
}

TEST(MdnsDiscovery, RegisteredFollowsAdvertiseAndWithdraw) {
  auto why_not = testing::run_in_private_network([] {
    auto discovery = MdnsDiscovery::start(kQuick);
    ASSERT_TRUE(discovery) << discovery.error().joined();
    MdnsDiscovery& d = **discovery;
    EXPECT_EQ(d.registered().value(), std::nullopt);

    Beacon b = beacon(0x01, "one");
    const std::string full = "nimbrel-0101010101010101._nimbrelctl._tcp.local.";
    ASSERT_TRUE(d.advertise(b));
    EXPECT_EQ(d.registered().value(), full);
    b.name = DisplayName("again");
    ASSERT_TRUE(d.advertise(b));
    EXPECT_EQ(d.registered().value(), full);

    // A record that cannot be built leaves what was registered alone.
    Beacon too_long = b;
    too_long.accelerator = std::string(300, 'x');
    auto refused = d.advertise(too_long);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "building the service record");
    EXPECT_EQ(d.registered().value(), full);

    EXPECT_TRUE(d.withdraw());
    EXPECT_EQ(d.registered().value(), std::nullopt);
    EXPECT_TRUE(d.withdraw());
  });
  if (why_not) GTEST_SKIP() << *why_not;
}

TEST(MdnsDiscovery, DroppingTheReceiverEndsItsThread) {
  auto why_not = testing::run_in_private_network([] {
    auto discovery = MdnsDiscovery::start(kQuick);
    ASSERT_TRUE(discovery) << discovery.error().joined();
    const int before = discovery_threads();
    {
      auto rx = (*discovery)->browse();
      ASSERT_TRUE(rx);
      EXPECT_TRUE(threads_become(before + 1)) << "no thread named nimbrelctl-mdns";
    }
    EXPECT_TRUE(threads_become(before)) << "the thread outlived its receiver";

    // Stopping the responder ends the stream of a receiver still held.
    auto rx = (*discovery)->browse();
    ASSERT_TRUE(rx);
    discovery->reset();
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!rx->closed() && std::chrono::steady_clock::now() < deadline) rx->recv_for(100ms);
    EXPECT_TRUE(rx->closed()) << "the stream outlived the responder";
    EXPECT_TRUE(threads_become(before));
  });
  if (why_not) GTEST_SKIP() << *why_not;
}

TEST(MdnsDiscovery, ManyThreadsAdvertiseWithdrawAndBrowseAtOnce) {
  auto why_not = testing::run_in_private_network([] {
    auto started = MdnsDiscovery::start(kQuick);
    ASSERT_TRUE(started) << started.error().joined();
    std::shared_ptr<MdnsDiscovery> discovery = std::move(*started);
    const int before = discovery_threads();
    auto watcher = discovery->browse();
    ASSERT_TRUE(watcher);

    std::atomic<int> failures{0};
    std::vector<Receiver<Beacon>> kept[4];
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w) {
      workers.emplace_back([&, w] {
        for (int k = 0; k < 20; ++k) {
          if (!discovery->advertise(beacon(static_cast<std::uint8_t>(0x10 + w), fmt::format("w{}-{}", w, k))))
            ++failures;
          if (k % 3 == 0 && !discovery->withdraw()) ++failures;
          if (!discovery->registered()) ++failures;
          if (k % 5 == 0) {
            auto rx = discovery->browse();
            if (!rx) ++failures;
            else if (k % 10 == 0) kept[w].push_back(std::move(*rx));
          }
        }
      });
    }
    for (auto& t : workers) t.join();
    EXPECT_EQ(failures.load(), 0);

    // The responder still works after the storm: the browse that lived
    // through it and a new one both see a new record, with its addresses in
    // the same order.
    Beacon last = beacon(0x77, "after the storm");
    ASSERT_TRUE(discovery->advertise(last));
    EXPECT_TRUE(receive(*watcher, last)) << "the browse that lived through the storm";
    auto fresh = discovery->browse();
    ASSERT_TRUE(fresh);
    EXPECT_TRUE(receive(*fresh, last)) << "a browse started after the storm";

    // Stopping it with streams still open ends them all.
    discovery.reset();
    EXPECT_TRUE(threads_become(before)) << "discovery threads outlived the responder";
    for (auto& list : kept)
      for (auto& rx : list) {
        while (rx.recv_for(0ms)) {
        }
        EXPECT_TRUE(rx.closed());
      }
  });
  if (why_not) GTEST_SKIP() << *why_not;
}

}  // namespace
}  // namespace nimbrel::agent::discovery
