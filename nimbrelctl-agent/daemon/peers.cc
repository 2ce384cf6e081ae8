#include "nimbrelctl-agent/daemon/peers.h"

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "nimbrelctl-agent/daemon/unproven.h"
#include "nimbrelctl-agent/fleet/pairing.h"
#include "nimbrelctl-agent/fleet/pinning.h"
#include "nimbrelctl-core/io/write_out.h"
#include "nimbrelctl-agent/peer/deadline.h"
#include "nimbrelctl-agent/peer/tls.h"
#include "nimbrelctl-agent/peer/framing.h"
#include "nimbrelctl-agent/peer/wire.h"
#include "nimbrelctl-agent/spawn.h"

namespace nimbrel::agent::daemon {

using asio::ip::tcp;
using boost::system::error_code;
using protocol::msg::FleetEvent;

namespace {

constexpr std::string_view kConsequence =
    "other machines will not be able to reach this one, and this one cannot be added to a fleet";

std::string os_text(const error_code& ec) {
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category())
    return Error::from_errno(ec.value()).message();
  return ec.message();
}

error_code try_bind(tcp::acceptor& acceptor, const tcp::endpoint& at) {
  error_code ec;
  if (at.address() == asio::ip::address_v4::any()) {
    // Every interface means the IPv6 ones too: a hello announces all of
    // this machine's addresses, and a paired machine may choose an IPv6 one
    // to reach it. One dual-stack socket takes both; only where the system
    // has no IPv6 does the IPv4 socket serve alone.
    acceptor.open(tcp::v6(), ec);
    if (!ec) acceptor.set_option(asio::ip::v6_only(false), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(tcp::endpoint(asio::ip::address_v6::any(), at.port()), ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) return ec;
    error_code ignored;
    acceptor.close(ignored);
    if (ec != asio::error::address_family_not_supported && ec != boost::system::errc::protocol_not_supported &&
        ec != boost::system::errc::address_not_available)
      return ec;
    ec.clear();
  }
  acceptor.open(at.protocol(), ec);
  // A restarted agent must not wait out its predecessor's closing
  // connections; a live listener still keeps the port from us.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error_code ignored;
    acceptor.close(ignored);
  }
  return ec;
}

// A caller that is not pinned came through the handshake only because a
// join window was open: it is here to join this fleet, and proves it only
// by offering its half of the code exchange. Without a responder (an agent
// built without one, as in some tests) the connection is dropped and the
// caller sees it closed.
asio::awaitable<void> answer_joiner(peer::PeerStream& stream, Unproven& unproven, const PeerWork& work) {
  if (!work.joins) co_return;
  co_await join_responder(stream, unproven, work.joins);
}

// A paired machine that has no address in its pin (one paired through
// `agent pair` or a join code) is remembered where it called from, on the
// pool as the poll does, so that this agent starts polling it too.
asio::awaitable<void> remember_caller(const PeerWork& work, Blocking& pool, protocol::NodeId caller,
                                      asio::ip::address from) {
  auto remember = [pins = work.pins, caller, address = from.to_string()] {
    return fleet::pinning::remember_caller_address(pins, caller, address);
  };
  Status remembered = co_await pool.run(std::move(remember));
  if (work.skipped_writes) work.skipped_writes->note(remembered);
}

asio::awaitable<void> serve_peer_connection(tcp::socket socket, Unproven unproven,
                                            std::shared_ptr<asio::ssl::context> tls,
                                            std::shared_ptr<const PeerWork> work,
                                            std::shared_ptr<const PeerServeContext> serve, PeerTiming timing) {
  // The TLS state is most of what a connection costs: it is made only for a
  // caller that says something, and soon.
  if (!co_await unproven.spoke(socket, timing.first_bytes)) co_return;
  peer::PeerStream stream(std::move(socket), *tls);
  auto shook = co_await unproven.before(peer::tls::handshake(stream, asio::ssl::stream_base::server));
  if (!shook || !*shook) co_return;  // refused, silent or crowded out: dropped without a word
  // The verifier let through only pinned machines and, while a join window
  // is open, joiners, of which the window lets three at most get further
  // than their offer of a code exchange.

  std::optional<protocol::NodeId> pinned;
  bool addressless = false;
  if (auto caller = peer::tls::connected_peer(stream.native_handle())) {
    // A load takes no lock and, the file unchanged, reads nothing: the
    // handshake's verifier has just done the same on this thread.
    if (auto pins = work->pins.load())
      if (auto pin = pins->find(caller->id); pin != pins->end()) {
        pinned = caller->id;
        addressless = !pin->second.last_address;
      }
  }
  if (pinned) {
    unproven.proved();
    // Where it called from is where to try it when its pin's address stops
    // answering (a machine that moved); a loopback address or one of this
    // machine's own would lead back here.
    const auto dial_back = fleet::dial_back_address(unproven.from(), work->fleet->own_addresses());
    if (dial_back) {
      work->fleet->contacts().called_from(*pinned, *dial_back);
    } else {
      work->fleet->contacts().heard(*pinned);
    }
    Blocking& pool = *serve->blocking;
    co_await peer_serve(*pinned, stream, std::move(serve));
    // Only now, so that the caller's hello never waits on the pin store.
    if (addressless && dial_back) co_await remember_caller(*work, pool, *pinned, *dial_back);
    co_return;
  }
  co_await answer_joiner(stream, unproven, *work);
}

// More connections closed than this in a second, on average over a report,
// are more than paired machines make, even on a link that fails them all.
constexpr double kFloodPerSecond = 2;

// "1 connection", "2 connections".
std::string counted(std::size_t n, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

asio::awaitable<void> poll_one(const PeerWork& work, const PeerTiming& timing, Blocking& blocking,
                               const fleet::DialablePeer& peer, SkippedPinWrites* skipped) {
  const auto intro = peer::SelfIntro::make(work.env, work.fleet->can_launch(), work.accelerator);
  std::vector<protocol::NodeAddress> addresses = work.fleet->own_addresses();

  // The first address where the dial gets through to the pinned key; a dial
  // that failed sent nothing, so the next one is tried.
  std::unique_ptr<peer::Link> link;
  peer::SocketAddress at;
  for (const peer::SocketAddress& address : peer.addresses) {
    auto dialled = co_await peer::link::dial(*work.identity, work.pins, address, peer.node, timing.dial);
    if (!dialled) continue;
    link = std::move(*dialled);
    at = address;
    break;
  }
  if (!link) {
    work.fleet->reports().clear(peer.node);
    co_return;
  }
  work.fleet->contacts().answered_at(peer.node, at);
  const std::string ip = at.address().to_string();
  const protocol::LinkClass link_class = fleet::classify_peer_address(work.fleet->own_addresses(), ip);
  auto hello = co_await peer::link::exchange_hello(at, link->stream, intro, std::move(addresses), timing.hello);
  if (!hello) {
    work.fleet->reports().clear(peer.node);
    if (work.refused && peer::tls::alert_received(link->stream.native_handle()) && work.refused->first(peer.node)) {
      // Named as its pin names it, read on the pool as the pins always are.
      auto pins = co_await blocking.run([&work] { return work.pins.load(); });
      std::string name;
      if (pins)
        if (auto pin = pins->find(peer.node); pin != pins->end()) name = pin->second.name.str();
      work.refused->say(peer.node, name, at);
    }
    co_return;
  }
  if (work.refused) work.refused->accepted(peer.node);

  // The peer volunteers its vitals right after its hello, or not at all.
  std::optional<protocol::NodeVitals> vitals;
  {
    asio::steady_timer deadline(co_await asio::this_coro::executor, timing.vitals_wait);
    auto frame = co_await peer::before(deadline, peer::read_frame(link->stream));
    if (frame && *frame)
      if (auto* sent = std::get_if<peer::PeerFrame::Vitals>(&(*frame)->value)) vitals = *sent->vitals;
  }

  if (hello->vouched) work.fleet->vouches().record(peer.node, *hello->vouched);
  // The pin store's lock may be held by a `peer` command for a while: wait
  // for it on the pool, not on the event loop.
  auto remember = [&work, node = peer.node, address = ip] {
    return fleet::pinning::remember_address(work.pins, node, address);
  };
  Status remembered = co_await blocking.run(std::move(remember));
  if (skipped) skipped->note(remembered);
  work.fleet->reports().record(fleet::PeerReport{.node = peer.node,
                                              .name = std::move(hello->name),
                                              .accelerator = std::move(hello->accelerator),
                                              .os = std::move(hello->os),
                                              .addresses = std::move(hello->addresses),
                                              .version_max = hello->version_max.value_or(1),
                                              .can_launch = hello->can_launch,
                                              .vitals = std::move(vitals),
                                              .link = link_class});
  // The row alone: listing every machine would sample this one's devices
  // on the event loop.
  if (auto row = work.fleet->node_row(peer.node)) publish(work.events, FleetEvent{FleetEvent::NodeChanged{std::move(*row)}});
}

}  // namespace

AcceptBackoff::Step AcceptBackoff::failed() {
  const bool first = wait_.count() == 0;
  wait_ = std::clamp(wait_ * 2, kFirst, kMost);
  return Step{first, wait_};
}

std::string turned_away_text(const Admission::Tally& tally, std::chrono::milliseconds period) {
  const bool capped = tally.addresses >= Admission::kTallyAddresses;
  const std::string from =
      capped ? fmt::format("at least {} addresses", tally.addresses) : counted(tally.addresses, "address", "addresses");
  std::string out = fmt::format(
      "peer listener: closed {} from {} in the last {} before they completed a handshake: silent, crowded out by "
      "newer ones, or refused; ",
      counted(tally.closed, "connection", "connections"), from, peer::duration_text(period));
  if (tally.refused > 0)
    out += fmt::format("{} of them at once, over the budget of new handshakes for machines that are not paired; ",
                       tally.refused);
  out += fmt::format("{} unproven held now.", tally.held);
  if (!tally.most.empty()) {
    std::vector<std::string> named;
    for (const Admission::Caller& c : tally.most)
      named.push_back(fmt::format("{} ({}{})", c.from.to_string(), c.closed,
                                  c.paired     ? ", a paired machine"
                                  : c.unpaired ? ", a machine unpaired here"
                                               : ""));
    const std::size_t others = tally.addresses - tally.most.size();
    std::string rest;
    if (capped) rest = " and others";
    else if (others > 0) rest = fmt::format(" and {} more {}", others, others == 1 ? "address" : "addresses");
    out += fmt::format(" From {}{}.", fmt::join(named, ", "), rest);
  }
  // A paired machine whose handshakes a lossy or broken link cuts short
  // shows up here too, a few times a minute: that is no caller to block.
  // Nor is a machine unpaired here that still pins this one: it is refused
  // at every poll until its own pin goes.
  const double seconds = std::chrono::duration<double>(period).count();
  const bool flood = static_cast<double>(tally.closed) > kFloodPerSecond * seconds;
  if (tally.strangers || flood)
    return out + " If nothing at those addresses should be calling this port, find what is, or block it at the "
                 "firewall.\n";
  const auto named = [&tally](bool Admission::Caller::*kind) {
    return std::ranges::any_of(tally.most, [kind](const Admission::Caller& c) { return c.*kind; });
  };
  if (named(&Admission::Caller::paired) && tally.crowded > 0)
    out += fmt::format(
        " Those are paired machines: {} crowded out by newer ones from the same machines, which opened more "
        "at once than this machine holds before they prove themselves.",
        counted(tally.crowded, "connection was", "connections were"));
  else if (named(&Admission::Caller::paired))
    out += " Those are paired machines: a link that loses packets, or was cut, ends their handshakes like this. If it "
           "goes on, check the network between them and this machine.";
  if (named(&Admission::Caller::unpaired))
    out += " Machines unpaired here call until their own pin of this one is removed: remove it there (`nimbrelctl "
           "peer remove`), or pair them again.";
  return out + "\n";
}

std::string bind_failure_text(std::uint16_t port, const error_code& ec, std::chrono::milliseconds retry) {
  std::string out;
  if (ec == boost::system::errc::permission_denied || ec == boost::system::errc::operation_not_permitted) {
    out = fmt::format(
        "peer channel disabled: not allowed to bind {} ({}) — {}.\n\n"
        "A sandbox or a local policy is refusing the port, not another process: nothing here needs privileges, so "
        "this is the environment rather than the fleet.\n",
        port, os_text(ec), kConsequence);
  } else if (ec == boost::system::errc::address_in_use) {
    out = fmt::format(
        "peer channel disabled: {} is already in use — {}.\n\n"
        "The peer port is the same for every agent, so this is almost always another `nimbrelctl agent` already "
        "running here; `nimbrelctl agent status` will say. Stop that one, or leave it running and use it — two "
        "agents on one machine only ever gives you the one that got the port.\n",
        port, kConsequence);
  } else {
    out = fmt::format("peer channel disabled: could not bind {}: {} — {}\n", port, os_text(ec), kConsequence);
  }
  out += fmt::format("peer channel: retrying every {} until it is free; this agent cannot accept peers until then\n",
                     peer::duration_text(retry));
  return out;
}

asio::awaitable<void> accept_peers(std::shared_ptr<const PeerWork> work, std::shared_ptr<const PeerServeContext> serve,
                                   std::FILE* log, PeerTiming timing, ConnectionHome home) {
  auto is_open = [window = work->join_window] { return window && window->is_open(); };
  auto config =
      peer::tls::server_config(*work->identity, peer::tls::PinnedPeerVerifier::while_joining(work->pins, is_open));
  if (!config) {
    core::io::write_out(log, fmt::format("peer channel disabled: {}\n", config.error().message()));
    co_return;
  }
  auto tls = std::make_shared<asio::ssl::context>(std::move(*config));

  const auto io = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(io);
  asio::steady_timer wait(io);
  const tcp::endpoint at(timing.listen_on, work->port);
  bool failed_before = false;
  for (;;) {
    const error_code ec = try_bind(acceptor, at);
    if (!ec) break;
    if (!failed_before) core::io::write_out(log, bind_failure_text(work->port, ec, timing.bind_retry));
    failed_before = true;
    wait.expires_after(timing.bind_retry);
    if (auto [stopped] = co_await wait.async_wait(asio::as_tuple(asio::use_awaitable)); stopped) co_return;
  }
  error_code ignored;
  const std::uint16_t bound = acceptor.local_endpoint(ignored).port();
  core::io::write_out(log, fmt::format("peer channel on {}:{}{}\n", timing.listen_on.to_string(), bound,
                                       failed_before ? " (recovered)" : ""));
  work->accepting->store(bound);

  // Once a period, and only when there is something to say.
  Pass report = [admission = work->admission, log, period = timing.turned_away_report]() -> asio::awaitable<bool> {
    if (const Admission::Tally tally = admission->take_tally(); tally.closed > 0)
      core::io::write_out(log, turned_away_text(tally, period));
    co_return true;
  };
  agent::spawn(io, every(timing.turned_away_report, std::move(report)), "reporting turned-away peer connections",
               log);
  AcceptBackoff backoff;
  for (;;) {
    // Each connection where one handler runs at a time: its deadlines close
    // its stream from a timer's completion, which must not run beside the
    // connection's own steps. A loop of one thread does so without the
    // strand's hand-offs between the workers.
    const asio::any_io_executor where = home ? home() : asio::make_strand(io);
    auto [ec, socket] = co_await acceptor.async_accept(where, asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      const auto step = backoff.failed();
      if (step.report) core::io::write_out(log, fmt::format("peer listener: accept failed: {}\n", os_text(ec)));
      wait.expires_after(step.wait);
      if (auto [stopped] = co_await wait.async_wait(asio::as_tuple(asio::use_awaitable)); stopped) co_return;
      continue;
    }
    backoff.succeeded();
    auto unproven = Unproven::admit(*work->admission, socket, timing.handshake);
    if (!unproven) continue;  // gone already, or over the budget: closed as it goes out of scope
    // A hello and the vitals after it are two writes: without this the
    // second waits for the caller's delayed acknowledgement of the first.
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    const auto strand = socket.get_executor();
    agent::spawn(strand, serve_peer_connection(std::move(socket), std::move(*unproven), tls, work, serve, timing),
                 "serving a peer connection", log);
  }
}

std::string refused_poll_text(const protocol::NodeId& node, std::string_view name, const peer::SocketAddress& at) {
  const std::string fingerprint = node.short_form();
  const std::string who = name.empty() ? fingerprint : fmt::format("{} ({})", name, fingerprint);
  return fmt::format(
      "peer poll: {} at {} refused this machine's key: it may have removed its pin of this one. Pair the two again, "
      "or stop calling it with `nimbrelctl peer remove {}` here.\n",
      who, fleet::socket_text(at), fingerprint);
}

bool RefusedPolls::first(const protocol::NodeId& node) {
  std::lock_guard lock(mu_);
  return said_.insert(node).second;
}

void RefusedPolls::say(const protocol::NodeId& node, std::string_view name, const peer::SocketAddress& at) {
  core::io::write_out(log_, refused_poll_text(node, name, at));
}

void RefusedPolls::accepted(const protocol::NodeId& node) {
  std::lock_guard lock(mu_);
  said_.erase(node);
}

void SkippedPinWrites::note(const Status& wrote) {
  if (wrote || !wrote.error().has_kind(ErrorKind::TimedOut)) {
    if (wrote) said_ = false;
    return;
  }
  if (said_.exchange(true)) return;
  core::io::write_out(
      log_, fmt::format("peer poll: not recording where peers were reached while the pin store is held: {}\n",
                        wrote.error().joined()));
}

asio::awaitable<void> poll_pass(const PeerWork& work, const PeerTiming& timing, Blocking& blocking,
                                SkippedPinWrites* skipped) {
  auto list = [&work] { return std::pair(work.fleet->dialable_peers(work.port), work.fleet->unpaired_addresses()); };
  auto [peers, unpaired] = co_await blocking.run(std::move(list));
  if (!peers) co_return;  // peers.json unreadable: try again at the next tick
  // Places only where the paired machines proved to be: a beacon anyone
  // can forge in their name must not move their places to the forger.
  std::vector<asio::ip::address> places;
  for (const fleet::DialablePeer& peer : *peers) places.insert(places.end(), peer.proven.begin(), peer.proven.end());
  work.admission->keep_places_for(places);
  // A machine unpaired here may still pin this one and call: the
  // listener's report names it so, not as a stranger to block.
  if (unpaired) work.admission->know_unpaired(*unpaired);
  for (const fleet::DialablePeer& peer : *peers) co_await poll_one(work, timing, blocking, peer, skipped);
}

void spawn_peer_work(Runtime& runtime, PeerWork work, std::shared_ptr<const PeerServeContext> serve, std::FILE* log,
                     const PeerTiming& timing) {
  if (!work.skipped_writes) work.skipped_writes = std::make_shared<SkippedPinWrites>(log);
  if (!work.refused) work.refused = std::make_shared<RefusedPolls>(log);
  auto shared = std::make_shared<const PeerWork>(std::move(work));
  const asio::any_io_executor io = runtime.executor();
  agent::spawn(io, accept_peers(shared, std::move(serve), log, timing, [&runtime] { return runtime.next_loop(); }),
               "accepting peer connections", log);
  Pass poll = [shared, timing, &blocking = runtime.blocking()]() -> asio::awaitable<bool> {
    co_await poll_pass(*shared, timing, blocking, shared->skipped_writes.get());
    co_return true;
  };
  agent::spawn(io, every(timing.poll, std::move(poll)), "polling the paired machines", log);
}

}  // namespace nimbrel::agent::daemon
