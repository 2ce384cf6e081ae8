/*
 * Carries one control request to another node, directly or through a machine that forwards it, and
 * brings back the reply. ControlDriver::control takes a route from the fleet, wraps the request in
 * a Control or ControlTo frame and gives it to ask, which dials the addresses in turn. On the link
 * that opens, converse trades hellos, checks the peer's version, writes the request and leaves the
 * waiting to await_reply. A link serves one request and is closed when ask is done with it. Apart
 * from that path, fit_reply cuts a reply down to a size limit.
 */
#include "nimbrelctl-agent/peer/relay.h"

#include <variant>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "nimbrelctl-agent/fleet/local.h"
#include "nimbrelctl-agent/fleet/pairing.h"
#include "nimbrelctl-agent/fleet/routing.h"
#include "nimbrelctl-agent/peer/deadline.h"
#include "nimbrelctl-agent/peer/framing.h"

namespace nimbrel::agent::peer::control {

using fleet::socket_text;
using protocol::msg::AgentError;
using protocol::msg::ControlRep;

namespace {

// Encodes a copy of the whole reply to learn its exact size, so each probe of fit_reply's search
// costs a full encoding.
std::size_t reply_frame_size(const ControlRep& rep) {
  const PeerFrame frame{PeerFrame::ControlReply{rep}};
  return frame.encode().size();
}

std::string left_out_line(std::size_t dropped, std::size_t limit) {
  return fmt::format("[{} older log lines left out: the reply has to fit in one peer frame of at most {} bytes]",
                     dropped, limit);
}

}  // namespace

// A reply within `limit` comes back unchanged. Only logs can be shortened, oldest lines first;
// another kind of reply, or logs whose note alone is too big, is replaced by a refusal that gives
// the size before any cutting.
ControlRep fit_reply(ControlRep rep, const protocol::NodeId& self, std::size_t limit) {
  const std::size_t size = reply_frame_size(rep);
  if (size <= limit) return rep;
  if (auto* logs = std::get_if<ControlRep::Logs>(&rep.value)) {
    std::vector<std::string> all = std::move(logs->lines);
    // The newest `kept` lines behind the note. The frame grows with every
    // line kept (each costs at least its quotes and a comma, more than the
    // note's count loses in digits), so the largest count that fits is
    // found by halving.
    auto keep = [&](std::size_t kept) {
      std::vector<std::string> lines;
      lines.reserve(kept + 1);
      lines.push_back(left_out_line(all.size() - kept, limit));
      // Copied, not moved: later probes, and the fallback after the search, still need `all`
      // whole.
      lines.insert(lines.end(), all.end() - static_cast<std::ptrdiff_t>(kept), all.end());
      return lines;
    };
    // `too_many` starts at a count known to fail, as the full reply was too big even without the
    // note; `fits` starts at 0 untested. With 10 lines of which 6 fit, the probes are 5 (fits), 7
    // (too many) and 6 (fits), and the loop stops at 6 and 7.
    std::size_t fits = 0, too_many = all.size();
    while (too_many - fits > 1) {
      const std::size_t mid = fits + (too_many - fits) / 2;
      logs->lines = keep(mid);
      if (reply_frame_size(rep) <= limit) {
        fits = mid;
      } else {
        too_many = mid;
      }
    }
    // The last probe may have left a count that was too large, so the chosen one is built again.
    // It is measured again because 0 may never have been tried.
    logs->lines = keep(fits);
    if (reply_frame_size(rep) <= limit) return rep;
    // Not even the note fits beside the rest of the reply.
    logs->lines = std::move(all);
  }
  return ControlRep{ControlRep::Refused{
      self, AgentError{AgentError::NotRoutable{
                self, fmt::format("its answer is {} bytes, more than the {} bytes one peer frame may carry, so it "
                                  "cannot be sent back",
                                  size, limit)}}}};
}

Status ensure_control_capable(const PeerHello& hello, const protocol::NodeId& expected) {
  // A hello without version_max counts as version 1 and is turned away. Anything above 1 passes,
  // even a version higher than this build speaks.
  const std::uint32_t speaks = hello.version_max.value_or(1);
  if (speaks > 1) return {};
  return fail(fmt::format("{} ({}) speaks peer protocol {} and cannot carry control frames (this build speaks up to "
                          "{}); upgrade it",
                          hello.name, expected.short_form(), speaks, kPeerProtocolMax));
}

asio::awaitable<Result<ControlRep>> await_reply(PeerStream& stream, const SocketAddress& address,
                                                std::chrono::milliseconds wait) {
  const std::string where = socket_text(address);
  // Armed once, outside the loop, so vitals that arrive meanwhile do not extend the wait.
  asio::steady_timer deadline(co_await asio::this_coro::executor, wait);
  // Vitals may come ahead of the reply and are skipped, but they use up the count: after
  // kMaxReplyFrames of them the request fails even with time left.
  for (int read = 1; read <= kMaxReplyFrames; ++read) {
    auto frame = co_await before(deadline, read_frame(stream));
    // Two layers: the outer one is empty when the deadline came first, the inner one holds the
    // read's own frame or error.
    if (!frame)
      co_return fail(fmt::format("{} did not answer the control request within {}", where, duration_text(wait)));
    if (!*frame) co_return fail(std::move(frame->error()));
    if (auto* reply = (*frame)->get_if<PeerFrame::ControlReply>()) co_return reply->rep;
    if (!(*frame)->is<PeerFrame::Vitals>())
      co_return fail(fmt::format("expected a control reply from {}, got {}", where, (*frame)->debug_text()));
  }
  co_return fail(fmt::format("{} kept sending vitals instead of answering the control request", where));
}

namespace {

// The request over a link already dialled.
asio::awaitable<Result<ControlRep>> converse(PeerStream& stream, const SocketAddress& address,
                                             const protocol::NodeId& expect, const SelfIntro& intro,
                                             const PeerFrame& request, const Waits& waits,
                                             std::chrono::milliseconds wait) {
  std::vector<protocol::NodeAddress> announce;  // a one-off request link tells nothing of this node
  auto hello = co_await link::exchange_hello(address, stream, intro, std::move(announce), waits.hello);
  if (!hello) co_return fail(std::move(hello.error()));
  // Checked before the request is written, so a peer that speaks only version 1 is never sent a
  // control frame.
  if (auto capable = ensure_control_capable(*hello, expect); !capable) co_return fail(std::move(capable.error()));
  if (auto sent = co_await write_frame(stream, request); !sent) co_return fail(std::move(sent.error()));
  co_return co_await await_reply(stream, address, wait);
}

}  // namespace

asio::awaitable<Result<ControlRep>> ask(const identity::Identity& identity, pins::PinStore pins,
                                        std::vector<SocketAddress> addresses, protocol::NodeId expect,
                                        const SelfIntro& intro, const PeerFrame& request, const Waits& waits,
                                        std::chrono::milliseconds wait, fleet::Contacts& contacts) {
  std::string tried;
  auto note = [&tried](const SocketAddress& address, const Error& failure) {
    if (!tried.empty()) tried += "; ";
    tried += fmt::format("{}: {}", socket_text(address), failure.joined());
  };
  for (const SocketAddress& address : addresses) {
    auto link = co_await link::dial(identity, pins, address, expect, waits.dial);
    // Any failed dial moves on to the next address, including one where the wrong node answered.
    if (!link) {
      note(address, link.error());
      continue;
    }
    // The dial has already proven the node by its pin, so the address is recorded even if the
    // conversation then fails.
    contacts.answered_at(expect, address);
    auto rep = co_await converse((*link)->stream, address, expect, intro, request, waits, wait);
    if (rep) co_return rep;
    note(address, rep.error());
    // Once a link was made, no other address is tried: it would lead to the same node, and the
    // request may already have been acted on. If the first address times out and the second drops
    // the link after the hello, the error lists those two and a third stays untried.
    break;
  }
  // Empty only when `addresses` was, since every failed attempt leaves a note.
  if (tried.empty()) co_return fail("no address to try");
  co_return fail(std::move(tried));
}

// `fleet` must not be null: `control` dereferences it without a test.
ControlDriver::ControlDriver(pins::PinStore pins, identity::Identity identity,
                             std::shared_ptr<const fleet::LocalFleet> fleet, std::uint16_t peer_port,
                             core::Environment env, Waits waits)
    : pins_(std::move(pins)),
      identity_(std::move(identity)),
      fleet_(std::move(fleet)),
      peer_port_(peer_port),
      env_(std::move(env)),
      waits_(waits) {}

// The coroutine reads the driver's members again after it has been suspended, so the driver must
// outlive the awaitable.
asio::awaitable<session::RelayOutcome> ControlDriver::control(protocol::NodeId node,
                                                             protocol::msg::ControlReq req) const {
  auto route = fleet::Routes(*fleet_).plan_control_route(node, peer_port_);
  if (!route) co_return std::unexpected(std::move(route.error()));
  // Kept in a local because ask takes the intro and the request by reference and uses them across
  // its own suspensions.
  const SelfIntro intro = SelfIntro::make(env_, fleet_->can_launch(), "");

  if (auto* direct = std::get_if<fleet::ControlRoute::Direct>(&route->value)) {
    const PeerFrame request{PeerFrame::Control{std::move(req)}};
    auto rep = co_await ask(identity_, pins_, std::move(direct->addresses), node, intro, request, waits_, waits_.direct,
                           fleet_->contacts());
    // Only a failure to get a reply lands here. A reply that itself says Refused counts as a
    // success and is passed on as Relayed.
    if (!rep)
      co_return std::unexpected(AgentError{AgentError::NotRoutable{
          .node = node, .reason = fmt::format("could not reach it directly: {}", rep.error().joined())}});
    co_return session::Relayed{std::move(*rep), std::nullopt};
  }

  const auto& relay = std::get<fleet::ControlRoute::Relay>(route->value);
  const PeerFrame request{PeerFrame::ControlTo{node, std::move(req)}};
  // The voucher is the node dialled and checked against its pin; the final node appears only
  // inside the ControlTo frame. The reply is given waits_.relayed instead of waits_.direct.
  auto rep = co_await ask(identity_, pins_, relay.addresses, relay.voucher, intro, request, waits_, waits_.relayed,
                         fleet_->contacts());
  // Names both machines, since the fault lies on the way to the voucher and says nothing about
  // `node` itself.
  if (!rep)
    co_return std::unexpected(AgentError{AgentError::RelayRefused{
        .node = node,
        .via = relay.voucher,
        .detail = fmt::format("could not ask {} to forward: {}", relay.voucher.short_form(), rep.error().joined())}});
  co_return session::Relayed{std::move(*rep), relay.voucher};
}

}  // namespace nimbrel::agent::peer::control
