#pragma once
// Stand-ins for what the cluster driver talks to: a fleet that lists what
// the test says, a rank service and a ceremony transport that answer from a
// script. Both scripted sides write every call into one shared log, so a
// test sees the order of the whole ceremony across this node and the
// others ("alpha start E", "beta commit E").
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "nimbrelctl-agent/cluster_launch.h"
#include "nimbrelctl-agent/clusterdriver/ceremony_transport.h"
#include "nimbrelctl-agent/fleet/dialing.h"
#include "nimbrelctl-agent/fleet/pairing.h"
#include "nimbrelctl-agent/fleet/view.h"

namespace nimbrel::testing {

namespace cluster = agent::cluster;

// A node id told apart by its first byte, and the three machines the
// launches here are made of.
inline protocol::NodeId id(std::uint8_t first) {
  protocol::NodeId::Bytes b{};
  b[0] = first;
  return protocol::NodeId(b);
}
inline const protocol::NodeId kAlpha = id(0x50);
inline const protocol::NodeId kBeta = id(0x20);
inline const protocol::NodeId kGamma = id(0x30);

// Calls from any thread, in the order they were made.
class CallLog {
 public:
  void add(std::string entry) {
    std::lock_guard lock(mu_);
    entries_.push_back(std::move(entry));
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mu_);
    return std::exchange(entries_, {});
  }
  std::vector<std::string> entries() const {
    std::lock_guard lock(mu_);
    return entries_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> entries_;
};

class ListedFleet final : public agent::fleet::FleetView {
 public:
  std::vector<protocol::NodeDescriptor> listing;

  std::vector<protocol::NodeDescriptor> nodes() const override { return listing; }
  PairingTask pair(protocol::NodeId, std::string) const override { co_return fail("no pairing here"); }
  PairingTask pair_at(std::string, std::string) const override { co_return fail("no pairing here"); }
  Status trust(const agent::fleet::PendingPairing&, bool) const override { return fail("no pins here"); }
  Result<bool> unpair(const protocol::NodeId&) const override { return false; }
  // A machine's listed addresses as what it announced, seen from the
  // machine listed as this one, whose own listener's port is not known:
  // tests list machines on loopback at ports of their own.
  std::vector<agent::fleet::SocketAddress> dial_addresses(const protocol::NodeId& node,
                                                          std::uint16_t port) const override {
    agent::fleet::Whereabouts where;
    std::vector<protocol::NodeAddress> own;
    for (const auto& row : listing) {
      if (row.is_local) own = row.addresses;
      if (row.id == node) where.announced = row.addresses;
    }
    return agent::fleet::dial_order(where, own, port, std::nullopt);
  }
  // Every listed machine but those the test unpinned; an error when set.
  Result<bool> pinned(const protocol::NodeId& node) const override {
    std::lock_guard lock(mu_);
    if (!pins_unreadable.empty()) return fail(pins_unreadable);
    return !unpinned.contains(node);
  }
  void unpin(const protocol::NodeId& node) {
    std::lock_guard lock(mu_);
    unpinned.insert(node);
  }

  std::string pins_unreadable;

 private:
  mutable std::mutex mu_;
  std::set<protocol::NodeId> unpinned;
};

// This node's rank. `throw_on` names an operation that throws instead of
// answering, as a call that ends abnormally would.
class ScriptedRankService final : public cluster::RankService {
 public:
  ScriptedRankService(CallLog& log, std::string name) : log_(log), name_(std::move(name)) {}

  Result<std::string> hash = std::string("hash-1");
  Result<cluster::NodeRange> range = cluster::NodeRange{1, std::nullopt};
  Result<std::optional<std::uint16_t>> port = std::optional<std::uint16_t>{};
  Result<cluster::RankPreview> shown = cluster::RankPreview{"docker run local", {}};
  Result<cluster::PrepareReply> reply = cluster::PrepareReply{};
  Result<std::string> container = std::string("nimbrel-r-rank0");
  Result<bool> alive = true;
  Status stopped = {};
  std::string throw_on;

  Result<cluster::RankPreview> preview(const cluster::RankAssignment&) const override {
    call("preview");
    return shown;
  }
  Result<std::string> recipe_hash(std::string_view) const override { return hash; }
  Result<std::optional<std::uint16_t>> recipe_port(std::string_view) const override { return port; }
  Result<cluster::NodeRange> recipe_nodes(std::string_view) const override { return range; }
  Result<cluster::PrepareReply> prepare(std::string_view epoch, const cluster::RankAssignment&) override {
    call("prepare", epoch);
    return reply;
  }
  Result<std::string> start(std::string_view epoch) override {
    call("start", epoch);
    return container;
  }
  Result<bool> is_alive(std::string_view c) const override {
    call("alive", c);
    return alive;
  }
  Status stop(std::string_view c) const override {
    call("stop", c);
    return stopped;
  }
  Status release(std::string_view epoch) override {
    call("release", epoch);
    return {};
  }

 private:
  void call(std::string_view op, std::string_view arg = {}) const {
    log_.add(arg.empty() ? fmt::format("{} {}", name_, op) : fmt::format("{} {} {}", name_, op, arg));
    if (op == throw_on) throw std::runtime_error("boom");
  }

  CallLog& log_;
  std::string name_;
};

// The other machines' ranks, each answering from its own script.
class ScriptedTransport final : public agent::clusterdriver::CeremonyTransport {
 public:
  struct Peer {
    std::string name;
    Result<cluster::RankPreview> shown = cluster::RankPreview{"docker run remote", {}};
    cluster::PrepareReply reply = cluster::PrepareReply{};
    Result<std::string> container = std::string("nimbrel-r-rank");
    Result<bool> alive = true;  // an error: no answer
    // Set: the machine answers that its docker failed, saying this.
    std::optional<std::string> docker_fails = std::nullopt;
    Status stopped = {};
  };

  explicit ScriptedTransport(CallLog& log) : log_(log) {}

  std::map<protocol::NodeId, Peer> peers;
  // Awaited inside every commit before it answers; lets a test hold one.
  std::function<boost::asio::awaitable<void>()> on_commit;
  // Called inside every liveness question before it answers.
  std::function<void()> on_liveness;
  // Awaited inside every abort before it answers; lets a test hold one.
  std::function<boost::asio::awaitable<void>()> on_abort;
  // Called inside every stop before it answers.
  std::function<void()> on_stop;

  boost::asio::awaitable<Result<cluster::RankPreview>> preview(protocol::NodeId node, agent::fleet::SocketAddress addr,
                                                              cluster::RankAssignment a) const override {
    const Peer& p = peer(node);
    log_.add(fmt::format("{} preview rank {} at {}", p.name, a.rank, agent::fleet::socket_text(addr)));
    co_return p.shown;
  }
  boost::asio::awaitable<cluster::PrepareReply> prepare(protocol::NodeId node, agent::fleet::SocketAddress,
                                                        std::string epoch, cluster::RankAssignment) const override {
    const Peer& p = peer(node);
    log_.add(fmt::format("{} prepare {}", p.name, epoch));
    co_return p.reply;
  }
  boost::asio::awaitable<Result<std::string>> commit(protocol::NodeId node, agent::fleet::SocketAddress,
                                                     std::string epoch) const override {
    const Peer& p = peer(node);
    log_.add(fmt::format("{} commit {}", p.name, epoch));
    if (on_commit) co_await on_commit();
    co_return p.container;
  }
  boost::asio::awaitable<void> abort(protocol::NodeId node, agent::fleet::SocketAddress,
                                     std::string epoch) const override {
    log_.add(fmt::format("{} abort {}", peer(node).name, epoch));
    if (on_abort) co_await on_abort();
  }
  boost::asio::awaitable<Result<agent::clusterdriver::RankLiveness>> liveness(
      protocol::NodeId node, std::vector<agent::fleet::SocketAddress> addresses,
      std::string container) const override {
    using agent::clusterdriver::RankLiveness;
    const Peer& p = peer(node);
    log_.add(fmt::format("{} alive {}", p.name, container));
    asked_at.add(listed(addresses));
    if (on_liveness) on_liveness();
    if (p.docker_fails) co_return RankLiveness::runtime_failed(*p.docker_fails);
    if (!p.alive) co_return fail(p.alive.error());
    co_return RankLiveness::answer(*p.alive);
  }
  boost::asio::awaitable<Status> stop(protocol::NodeId node, std::vector<agent::fleet::SocketAddress> addresses,
                                      std::string container) const override {
    const Peer& p = peer(node);
    log_.add(fmt::format("{} stop {}", p.name, container));
    stopped_at.add(listed(addresses));
    if (on_stop) on_stop();
    co_return p.stopped;
  }
  // Where each liveness question and each stop was sent, as the addresses
  // to try in turn: "10.0.0.2:34334 10.0.0.22:34334".
  mutable CallLog asked_at;
  mutable CallLog stopped_at;

 private:
  static std::string listed(const std::vector<agent::fleet::SocketAddress>& addresses) {
    std::string out;
    for (const auto& a : addresses) out += (out.empty() ? "" : " ") + agent::fleet::socket_text(a);
    return out;
  }

  const Peer& peer(const protocol::NodeId& node) const {
    auto it = peers.find(node);
    if (it == peers.end()) throw std::logic_error("the transport was asked about a machine it does not know");
    return it->second;
  }

  CallLog& log_;
};

}  // namespace nimbrel::testing
