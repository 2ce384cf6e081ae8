#include "nimbrelctl-agent/daemon/peer_serve.h"

#include <exception>
#include <type_traits>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "nimbrelctl-agent/fleet/local.h"
#include "nimbrelctl-agent/fleet/vitals_wait.h"
#include "nimbrelctl-agent/peer/relay.h"
#include "nimbrelctl-agent/peer/framing.h"

namespace nimbrel::agent::daemon {
namespace {

using peer::PeerFrame;
using protocol::NodeId;
using protocol::msg::AgentError;
using protocol::msg::ControlRep;
using protocol::msg::ControlReq;

// A rank-service call whose exception becomes its failure: the service
// belongs to another module, and a throw must end neither the pool's thread
// nor the connection's task.
template <class F>
auto guarded(F call) -> std::invoke_result_t<F&> {
  try {
    return call();
  } catch (const std::exception& e) {
    return fail(e.what());
  } catch (...) {
    return fail("the rank service failed without saying why");
  }
}

// The caller's first frame must be a hello of this protocol. The texts
// are for nobody: the connection just ends.
Status accept_hello(const PeerFrame& frame) {
  const auto* hello = frame.get_if<PeerFrame::Hello>();
  if (!hello) return fail(fmt::format("a peer must introduce itself first, got {}", frame.debug_text()));
  if (hello->version != peer::kPeerProtocol)
    return fail(
        fmt::format("this node speaks peer protocol {}, the caller speaks {}", peer::kPeerProtocol, hello->version));
  return {};
}

enum class Standing { Pinned, Unpinned, Unknown };

Standing standing_of(const pins::PinStore& pins, const NodeId& caller) {
  auto pinned = pins.load();
  if (!pinned) return Standing::Unknown;
  return pinned->contains(caller) ? Standing::Pinned : Standing::Unpinned;
}

class Server {
 public:
  Server(NodeId caller, std::shared_ptr<const PeerServeContext> context)
      : caller_(caller), ctx_(std::move(context)), self_(ctx_->identity.node_id()) {}

  // The answer to one frame, or nothing: the connection ends unanswered.
  asio::awaitable<std::optional<PeerFrame>> answer(PeerFrame frame) {
    const bool control = frame.is<PeerFrame::Control>() || frame.is<PeerFrame::ControlTo>();
    // A machine unpaired while its link stays open must lose what the pin
    // gave it at once, not when it reconnects. When the pins cannot be read
    // a rank request cannot be vouched for; a control request gets its
    // grant's own refusal.
    const Standing standing = standing_of(ctx_->pins, caller_);
    if (standing == Standing::Unpinned) co_return std::nullopt;
    if (standing == Standing::Unknown && !control) co_return std::nullopt;

    if (auto* f = frame.get_if<PeerFrame::Control>()) {
      auto rep = co_await local(std::move(f->req));
      co_return PeerFrame{PeerFrame::ControlReply{peer::control::fit_reply(std::move(rep), self_)}};
    }
    if (auto* f = frame.get_if<PeerFrame::ControlTo>()) {
      auto rep = co_await forward(f->node, std::move(f->req));
      co_return PeerFrame{PeerFrame::ControlReply{peer::control::fit_reply(std::move(rep), self_)}};
    }
    co_return co_await rank(std::move(frame));
  }

 private:
  ControlRep refused(AgentError error) const { return ControlRep{ControlRep::Refused{self_, std::move(error)}}; }

  asio::awaitable<ControlRep> local(ControlReq req) {
    if (auto refusal = grant_of(ctx_->pins, caller_, self_))
      co_return refused(AgentError{AgentError::ControlRefused{self_, std::move(*refusal)}});
    auto answer = [job = ctx_->local_control.answer(std::move(req), self_), self = self_]() mutable {
      return control::complete(job, self);
    };
    co_return co_await ctx_->blocking->run(std::move(answer));
  }

  asio::awaitable<ControlRep> forward(const NodeId& target, ControlReq req) {
    auto refuse = [&](std::string detail) {
      return refused(AgentError{AgentError::RelayRefused{target, self_, std::move(detail)}});
    };
    if (auto refusal = grant_of(ctx_->pins, caller_, self_)) co_return refuse(std::move(*refusal));
    auto pinned = ctx_->pins.load();
    if (!pinned) co_return refuse("this agent's pin store could not be read");
    if (!pinned->contains(target))
      co_return refuse(fmt::format(
          "{} is not a peer of this agent; a relay only forwards to machines it has itself pinned", target.short_form()));
    auto addresses = ctx_->fleet->dial_addresses(target, ctx_->peer_port);
    if (addresses.empty())
      co_return refuse(fmt::format("this agent has no known address for {}", target.short_form()));

    const auto intro = peer::SelfIntro::make(ctx_->env, ctx_->fleet->can_launch(), "");
    const PeerFrame request{PeerFrame::Control{std::move(req)}};
    const peer::control::Waits waits{.dial = ctx_->dial, .hello = ctx_->hello_wait};
    auto rep = co_await peer::control::ask(ctx_->identity, ctx_->pins, std::move(addresses), target, intro, request,
                                           waits, ctx_->reply_wait, ctx_->fleet->contacts());
    if (!rep) co_return refuse(rep.error().joined());
    co_return std::move(*rep);
  }

  // The rank frames; nothing for any frame that is no request.
  asio::awaitable<std::optional<PeerFrame>> rank(PeerFrame frame) {
    std::shared_ptr<cluster::RankService> ranks = ctx_->ranks;
    Blocking& pool = *ctx_->blocking;
    const std::string no_ranks(kNoRanks);

    if (auto* f = frame.get_if<PeerFrame::PreviewRank>()) {
      if (!ranks) co_return PeerFrame{PeerFrame::RankRefused{no_ranks}};
      auto job = [ranks, a = *f->assignment] { return guarded([&] { return ranks->preview(a); }); };
      auto preview = co_await pool.run(std::move(job));
      if (!preview) co_return PeerFrame{PeerFrame::RankRefused{preview.error().joined()}};
      co_return PeerFrame{PeerFrame::RankPreviewed{std::move(preview->command), std::move(preview->unmapped)}};
    }
    if (auto* f = frame.get_if<PeerFrame::Prepare>()) {
      if (!ranks) co_return PeerFrame{PeerFrame::Prepared{f->epoch, {cluster::PrepareReply::Refused{no_ranks}}}};
      auto job = [ranks, e = f->epoch, a = *f->assignment] { return guarded([&] { return ranks->prepare(e, a); }); };
      auto reply = co_await pool.run(std::move(job));
      if (!reply) co_return PeerFrame{PeerFrame::Prepared{f->epoch, {cluster::PrepareReply::Refused{reply.error().joined()}}}};
      co_return PeerFrame{PeerFrame::Prepared{f->epoch, std::move(*reply)}};
    }
    if (auto* f = frame.get_if<PeerFrame::Commit>()) {
      if (!ranks) co_return PeerFrame{PeerFrame::RankRefused{no_ranks}};
      auto job = [ranks, e = f->epoch] { return guarded([&] { return ranks->start(e); }); };
      auto started = co_await pool.run(std::move(job));
      if (!started) co_return PeerFrame{PeerFrame::RankRefused{started.error().joined()}};
      co_return PeerFrame{PeerFrame::Committed{f->epoch, std::move(*started)}};
    }
    if (auto* f = frame.get_if<PeerFrame::Abort>()) {
      // Answered alike whatever the release said: a reservation that could
      // not be dropped now lapses on its own.
      if (ranks) {
        auto job = [ranks, e = f->epoch] { return guarded([&] { return ranks->release(e); }); };
        (void)co_await pool.run(std::move(job));
      }
      co_return PeerFrame{PeerFrame::Aborted{f->epoch}};
    }
    if (auto* f = frame.get_if<PeerFrame::IsRankAlive>()) {
      if (!ranks) co_return PeerFrame{PeerFrame::RankLiveness{f->container, false}};
      auto job = [ranks, c = f->container] { return guarded([&] { return ranks->is_alive(c); }); };
      auto alive = co_await pool.run(std::move(job));
      // A question this node could not answer is refused, never answered
      // "not running": the head tears a cluster down at once for a rank
      // that stopped, and waits out its patience for one it cannot hear.
      if (!alive) co_return PeerFrame{PeerFrame::RankRefused{alive.error().joined()}};
      co_return PeerFrame{PeerFrame::RankLiveness{f->container, *alive}};
    }
    if (auto* f = frame.get_if<PeerFrame::StopRank>()) {
      // Stopped only when it is: a head told otherwise forgets a rank that
      // still holds its GPUs.
      if (!ranks) co_return PeerFrame{PeerFrame::RankRefused{no_ranks}};
      auto job = [ranks, c = f->container] { return guarded([&] { return ranks->stop(c); }); };
      auto stopped = co_await pool.run(std::move(job));
      if (!stopped) co_return PeerFrame{PeerFrame::RankRefused{stopped.error().joined()}};
      co_return PeerFrame{PeerFrame::RankStopped{f->container}};
    }
    co_return std::nullopt;
  }

  NodeId caller_;
  std::shared_ptr<const PeerServeContext> ctx_;
  NodeId self_;
};

// Frames go out one at a time: the fresh vitals may come while an answer
// is being written. One read and one write may be under way at once. Every
// user runs on the connection's executor, so the flag needs no lock.
class Writer {
 public:
  Writer(peer::PeerStream& stream, const asio::any_io_executor& executor)
      : stream_(stream), turn_(executor, asio::steady_timer::time_point::max()) {}

  // False once a write has failed: the connection is then done for.
  asio::awaitable<bool> write(const PeerFrame& frame) {
    while (busy_) co_await turn_.async_wait(asio::as_tuple(asio::use_awaitable));
    busy_ = true;
    const bool sent = static_cast<bool>(co_await peer::write_frame(stream_, frame));
    busy_ = false;
    turn_.cancel();  // wakes whoever waits for the turn; the timer stays set
    co_return sent;
  }

 private:
  peer::PeerStream& stream_;
  asio::steady_timer turn_;
  bool busy_ = false;
};

// One request frame after another, each answered before the next is read,
// until the caller goes or sends what is no request.
asio::awaitable<void> serve_requests(peer::PeerStream& stream, Writer& writer, Server& server) {
  for (;;) {
    auto frame = co_await peer::read_frame(stream);
    if (!frame) co_return;
    auto answer = co_await server.answer(std::move(*frame));
    if (!answer) co_return;
    if (!co_await writer.write(*answer)) co_return;
  }
}

// This node's vitals once a fresh reading comes; then nothing more until
// the requests end the connection. The wait holds no thread of the pool, and
// ends with the requests: a caller that left is let go at once, however
// long the measurement still runs.
asio::awaitable<void> follow_with_fresh_vitals(Writer& writer, const PeerServeContext& context,
                                               std::shared_ptr<const fleet::VitalsSource> source) {
  const auto reading = co_await fleet::next_vitals(std::move(source), *context.blocking, context.log);
  // The requests ended while the sample ran: nothing more is written.
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
  if (reading) {
    const PeerFrame vitals{PeerFrame::Vitals{*reading}};
    if (!co_await writer.write(vitals)) co_return;
  }
  asio::steady_timer until_the_requests_end(co_await asio::this_coro::executor,
                                            asio::steady_timer::time_point::max());
  co_await until_the_requests_end.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

std::optional<std::string> grant_of(const pins::PinStore& pins, const NodeId& caller, const NodeId& self) {
  auto pinned = pins.load();
  if (!pinned) return "this agent's pin store could not be read; refusing control";
  auto it = pinned->find(caller);
  if (it == pinned->end()) return fmt::format("{} is not paired with this machine", caller.short_form());
  if (!it->second.controller)
    return fmt::format(
        "{0} is paired with {1} but not granted control of it. Run `nimbrelctl peer grant-control {0}` ON {1} to allow "
        "it.",
        caller.short_form(), self.short_form());
  return std::nullopt;
}

asio::awaitable<void> peer_serve(NodeId caller, peer::PeerStream& stream,
                                 std::shared_ptr<const PeerServeContext> context) {
  auto intro = peer::SelfIntro::make(context->env, context->fleet->can_launch(), "");
  if (auto digest = peer::link::fleet_digest(context->pins, *context->fleet))
    intro = std::move(intro).with_vouched(std::move(*digest));

  auto first = co_await peer::read_frame(stream);
  if (!first || !accept_hello(*first)) co_return;
  const PeerFrame hello{PeerFrame::Hello{
      .version = peer::kPeerProtocol,
      .name = intro.name,
      .can_launch = intro.can_launch,
      .accelerator = intro.accelerator,
      .os = intro.os,
      .addresses = context->fleet->own_addresses(),
      .version_max = intro.version_max,
      .vouched = std::move(intro.vouched),
  }};
  if (!co_await peer::write_frame(stream, hello)) co_return;

  // The hello never waits for a sample: one that runs `docker info` takes
  // as long as docker does, up to its time limit, and a caller gives up on
  // a hello long before that. A reading still fresh follows the hello at
  // once; otherwise the last one taken does, if any (none leaves docker
  // unknown), and a fresh one follows whenever it comes. Callers take
  // vitals frames wherever they come.
  const fleet::VitalsSource* source = context->fleet->vitals_source();
  const std::optional<protocol::NodeVitals> fresh = source ? source->ready() : std::nullopt;
  Writer writer(stream, co_await asio::this_coro::executor);
  if (const auto now = fresh ? fresh : source ? source->last() : std::nullopt) {
    const PeerFrame vitals{PeerFrame::Vitals{*now}};
    if (!co_await writer.write(vitals)) co_return;
  }

  Server server(caller, context);
  if (!source || fresh) {
    co_await serve_requests(stream, writer, server);
    co_return;
  }
  // Until the caller goes. The fleet owns the source; the measurement may
  // outlive this connection.
  std::shared_ptr<const fleet::VitalsSource> shared_source(context->fleet, source);
  using namespace asio::experimental::awaitable_operators;
  co_await (serve_requests(stream, writer, server) ||
            follow_with_fresh_vitals(writer, *context, std::move(shared_source)));
}

}  // namespace nimbrel::agent::daemon
