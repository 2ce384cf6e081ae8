/*
 * Runs one request and answer exchange with another node per call. Each operation builds a request
 * frame and a rule that judges the replies, then hands both to step, which gets a link from
 * open_first, sends the request and lets await_answer read until the rule settles the matter. A
 * rule returns an empty Answer to keep reading and a filled one, holding a result or an error, to
 * finish; the meaning of replies thus stays in the rules and the timing in the loop. Steps share
 * the opener and the deadlines, while each owns its link.
 */
#include "nimbrelctl/peertransport.h"

#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "nimbrelctl-agent/fleet/pairing.h"
#include "nimbrelctl-agent/peer/reach.h"

namespace nimbrel::cli::peertransport {

namespace asio = boost::asio;
using agent::peer::Link;
using namespace boost::asio::experimental::awaitable_operators;

// Frames, closures and other braced temporaries are named before any
// co_await that uses them: g++ 12 destroys such a temporary twice when it is
// built inside the co_await expression.

namespace {

// The error comes back inside a filled Answer, so a frame of the wrong kind ends the step at once
// instead of being dropped like a stale one.
template <class T>
Answer<T> unexpected_frame(std::string_view expected, const PeerFrame& frame) {
  return Result<T>(fail(fmt::format("expected {}, got {}", expected, frame.debug_text())));
}

}  // namespace

// ---------------------------------------------------------------- the opener

namespace {

// Adapts a dialled Link to the interface the steps use. It keeps the whole Link and not just its
// stream, so whatever else the Link owns lives as long as the stream does.
class DialledLink final : public RankLink {
 public:
  explicit DialledLink(std::unique_ptr<Link> link) : link_(std::move(link)) {}
  asio::awaitable<Status> send(const PeerFrame& frame) override { co_return co_await write_frame(link_->stream, frame); }
  asio::awaitable<Result<PeerFrame>> receive() override { co_return co_await read_frame(link_->stream); }

 private:
  std::unique_ptr<Link> link_;
};

}  // namespace

PinnedLinkOpener::PinnedLinkOpener(std::shared_ptr<const identity::Identity> identity, pins::PinStore pins,
                                   SelfIntro intro, link::DialLimits limits, std::shared_ptr<fleet::Contacts> contacts)
    : identity_(std::move(identity)),
      pins_(std::move(pins)),
      intro_(std::move(intro)),
      limits_(limits),
      contacts_(std::move(contacts)) {}

// The order is dial, note the contact, set the socket option, trade hellos. A failure on the way
// returns early and destroys the dialled link with it, so the caller gets either a link ready for
// its request or an error.
asio::awaitable<Result<std::unique_ptr<RankLink>>> PinnedLinkOpener::open(protocol::NodeId node,
                                                                         SocketAddress addr) const {
  auto dialled = co_await link::dial(*identity_, pins_, addr, node, limits_);
  if (!dialled) co_return fail(std::move(dialled.error()));
  // Noted before the hello exchange, so an address whose dial succeeded is remembered even when
  // the hello then fails.
  if (contacts_) contacts_->answered_at(node, addr);
  // A step is a handful of small frames each way; without this each hello
  // and request waits for the far side's delayed acknowledgement.
  boost::system::error_code ignored;
  (*dialled)->stream.next_layer().set_option(asio::ip::tcp::no_delay(true), ignored);
  std::vector<protocol::NodeAddress> none;
  auto hello = co_await link::exchange_hello(addr, (*dialled)->stream, intro_, std::move(none));
  if (!hello) co_return fail(std::move(hello.error()));
  std::unique_ptr<RankLink> opened = std::make_unique<DialledLink>(std::move(*dialled));
  co_return opened;
}

// ---------------------------------------------------------------- answer rules

Answer<cluster::RankPreview> preview_answer(const PeerFrame& frame) {
  // A preview carries no epoch to compare, so this rule has no empty answer: the first frame it is
  // given ends the step.
  if (const auto* shown = frame.get_if<PeerFrame::RankPreviewed>()) {
    return Result<cluster::RankPreview>(cluster::RankPreview{shown->command, shown->unmapped});
  }
  if (const auto* refused = frame.get_if<PeerFrame::RankRefused>()) {
    return Result<cluster::RankPreview>(fail(refused->reason));
  }
  return unexpected_frame<cluster::RankPreview>("a rank preview", frame);
}

// A refusal is returned as a successful result holding Refused, which keeps the far side's own no
// apart from a link failure or an unexpected frame. ask_prepare passes that difference on to its
// caller.
Answer<cluster::PrepareReply> prepare_answer(const PeerFrame& frame, std::string_view epoch) {
  if (const auto* prepared = frame.get_if<PeerFrame::Prepared>()) {
    // While waiting for epoch "b", a Prepared for epoch "a" gives an empty answer and the loop
    // reads on. The dropped frame still counts towards the frame limit.
    if (prepared->epoch != epoch) return std::nullopt;
    return Result<cluster::PrepareReply>(prepared->reply);
  }
  // The refusal is taken without an epoch check, so it ends the step whichever epoch is being
  // waited for.
  if (const auto* refused = frame.get_if<PeerFrame::RankRefused>()) {
    return Result<cluster::PrepareReply>(cluster::PrepareReply{cluster::PrepareReply::Refused{refused->reason}});
  }
  return unexpected_frame<cluster::PrepareReply>("a prepare result", frame);
}

// Unlike in prepare_answer, a refusal here is an error, because the result type is the container's
// name and has no way to express a no.
Answer<std::string> commit_answer(const PeerFrame& frame, std::string_view epoch) {
  if (const auto* committed = frame.get_if<PeerFrame::Committed>()) {
    if (committed->epoch != epoch) return std::nullopt;
    return Result<std::string>(committed->container);
  }
  if (const auto* refused = frame.get_if<PeerFrame::RankRefused>()) return Result<std::string>(fail(refused->reason));
  return unexpected_frame<std::string>("a commit result", frame);
}

// There is no branch for a refusal: a RankRefused frame falls through to the unexpected frame
// error.
Answer<Done> abort_answer(const PeerFrame& frame, std::string_view epoch) {
  if (const auto* aborted = frame.get_if<PeerFrame::Aborted>()) {
    if (aborted->epoch != epoch) return std::nullopt;
    return Result<Done>(Done{});
  }
  return unexpected_frame<Done>("an abort acknowledgement", frame);
}

// Running, not running and a container runtime that failed are all successful results, since in
// each case the machine answered. An error is left for a frame of the wrong kind here, and for
// link failures and timeouts in the loop.
Answer<clusterdriver::RankLiveness> liveness_answer(const PeerFrame& frame, std::string_view container) {
  using clusterdriver::RankLiveness;
  if (const auto* liveness = frame.get_if<PeerFrame::RankLiveness>()) {
    if (liveness->container != container) return std::nullopt;
    return Result<RankLiveness>(RankLiveness::answer(liveness->running));
  }
  // The one refusal a liveness question gets, from this version and the
  // ones before it alike: the machine answered, its docker did not.
  if (const auto* refused = frame.get_if<PeerFrame::RankRefused>())
    return Result<RankLiveness>(RankLiveness::runtime_failed(refused->reason));
  return unexpected_frame<RankLiveness>("a liveness answer", frame);
}

// A RankStopped naming another container is dropped, so it cannot be taken as proof that this one
// stopped. A refusal ends the step as an error.
Answer<Done> stop_answer(const PeerFrame& frame, std::string_view container) {
  if (const auto* stopped = frame.get_if<PeerFrame::RankStopped>()) {
    if (stopped->container != container) return std::nullopt;
    return Result<Done>(Done{});
  }
  if (const auto* refused = frame.get_if<PeerFrame::RankRefused>()) return Result<Done>(fail(refused->reason));
  return unexpected_frame<Done>("a stop acknowledgement", frame);
}

// ---------------------------------------------------------------- the answer loop

template <class T>
asio::awaitable<Result<T>> await_answer(RankLink& link, const SocketAddress& addr, std::string_view step,
                                        Duration per_read, const std::function<Answer<T>(const PeerFrame&)>& rule) {
  auto ex = co_await asio::this_coro::executor;
  // The limit is tested before reading, so reads 0 to 7 take place and the pass with read equal to
  // 8 fails without touching the link. With a 5 second deadline per read, a step can therefore
  // wait up to 8 times 5, or 40 seconds, for its answer once the request is sent.
  for (std::size_t read = 0;; ++read) {
    if (read == kMaxAnswerFrames) {
      co_return fail(fmt::format("{} kept sending vitals instead of answering the {}", fleet::socket_text(addr), step));
    }
    // A fresh deadline for every frame: a peer that keeps talking keeps the
    // step alive, up to the frame limit.
    asio::steady_timer deadline(ex, per_read);
    // Whichever side finishes first cancels the other: index 0 is the read, index 1 the timer. A
    // read that fails returns its error as a value, so it also arrives as index 0 and is handled
    // below. After a timeout the cancelled read leaves the link unfit for further use, which is
    // why the step ends there.
    auto got = co_await (link.receive() || deadline.async_wait(asio::use_awaitable));
    if (got.index() == 1) {
      co_return fail(fmt::format("{} did not answer the {} in time", fleet::socket_text(addr), step));
    }
    Result<PeerFrame>& frame = std::get<0>(got);
    if (!frame) co_return fail(std::move(frame.error()));
    // Vitals are skipped before the rule sees them, so the rules need no case for them.
    if (frame->is<PeerFrame::Vitals>()) continue;
    // This tests whether the rule answered, not whether it succeeded: an error inside the answer
    // ends the loop as well.
    if (auto answer = rule(*frame)) co_return std::move(*answer);
  }
}

// The template's body is in this source file, so other translation units can link against just the
// result types instantiated here. A step with a new result type needs its own line if await_answer
// is to be called from elsewhere.
template asio::awaitable<Result<cluster::RankPreview>> await_answer(
    RankLink&, const SocketAddress&, std::string_view, Duration,
    const std::function<Answer<cluster::RankPreview>(const PeerFrame&)>&);
template asio::awaitable<Result<cluster::PrepareReply>> await_answer(
    RankLink&, const SocketAddress&, std::string_view, Duration,
    const std::function<Answer<cluster::PrepareReply>(const PeerFrame&)>&);
template asio::awaitable<Result<std::string>> await_answer(RankLink&, const SocketAddress&, std::string_view, Duration,
                                                           const std::function<Answer<std::string>(const PeerFrame&)>&);
template asio::awaitable<Result<Done>> await_answer(RankLink&, const SocketAddress&, std::string_view, Duration,
                                                    const std::function<Answer<Done>(const PeerFrame&)>&);
template asio::awaitable<Result<clusterdriver::RankLiveness>> await_answer(
    RankLink&, const SocketAddress&, std::string_view, Duration,
    const std::function<Answer<clusterdriver::RankLiveness>(const PeerFrame&)>&);

// ---------------------------------------------------------------- the transport

PeerTransport::PeerTransport(std::shared_ptr<const LinkOpener> opener, StepDeadlines deadlines)
    : opener_(std::move(opener)), deadlines_(deadlines) {}

// Delegates to the constructor above with default dial limits and default step deadlines.
PeerTransport::PeerTransport(std::shared_ptr<const identity::Identity> identity, pins::PinStore pins, SelfIntro intro,
                             std::shared_ptr<fleet::Contacts> contacts)
    : PeerTransport(std::make_shared<const PinnedLinkOpener>(std::move(identity), std::move(pins), std::move(intro),
                                                             link::DialLimits{}, std::move(contacts))) {}

// Dials one address at a time, in the order given, and returns the address together with the link
// so that later errors can name the one in use.
asio::awaitable<Result<std::pair<std::unique_ptr<RankLink>, SocketAddress>>> PeerTransport::open_first(
    const protocol::NodeId& node, const std::vector<SocketAddress>& addresses) const {
  // Besides giving a clear error, this guarantees that the loop runs at least once, so last is set
  // when it is dereferenced below.
  if (addresses.empty()) co_return fail("no address to try");
  std::string failures;
  bool nothing_answered = true;
  std::optional<Error> last;
  for (const SocketAddress& addr : addresses) {
    auto link = co_await opener_->open(node, addr);
    if (link) co_return std::pair(std::move(*link), addr);
    // Stays true only while every failure so far means the address was never reached; a single
    // failure of another kind clears it for good. The error is read here and for the text below
    // before it is moved into last.
    nothing_answered = nothing_answered && agent::peer::reach::never_reached(link.error());
    // Two failures read as "first address: reason; second address: reason".
    if (!failures.empty()) failures += "; ";
    failures += fmt::format("{}: {}", fleet::socket_text(addr), link.error().joined());
    last = std::move(link.error());
  }
  // One address keeps its own error, which already names it.
  if (addresses.size() == 1) co_return fail(std::move(*last));
  // The NeverReached type preserves the fact that no address was reached at all. A mixed list of
  // failures becomes a plain error with the same text.
  if (nothing_answered) co_return fail(agent::peer::NeverReached::under(std::move(failures)));
  co_return fail(std::move(failures));
}

// The arguments are taken by value so that the coroutine owns them while it is suspended;
// references to a caller's temporaries could dangle.
template <class T>
asio::awaitable<Result<T>> PeerTransport::step(protocol::NodeId node, std::vector<SocketAddress> addresses,
                                               PeerFrame request, std::string_view name, Duration per_read,
                                               std::function<Answer<T>(const PeerFrame&)> rule) const {
  auto opened = co_await open_first(node, addresses);
  if (!opened) co_return fail(std::move(opened.error()));
  // These names refer into opened, which owns the link and so has to stay alive until await_answer
  // is done. Leaving this function destroys it and closes the link.
  auto& [link, addr] = *opened;
  // Addresses are tried for opening a link only: a failed send ends the step without moving on to
  // the next one.
  if (auto sent = co_await link->send(request); !sent) co_return fail(std::move(sent.error()));
  co_return co_await await_answer<T>(*link, addr, name, per_read, rule);
}

asio::awaitable<Result<cluster::RankPreview>> PeerTransport::preview(protocol::NodeId node, SocketAddress addr,
                                                                    cluster::RankAssignment assignment) const {
  PeerFrame request{PeerFrame::PreviewRank{std::move(assignment)}};
  std::function<Answer<cluster::RankPreview>(const PeerFrame&)> rule = preview_answer;
  std::vector<SocketAddress> at{addr};
  co_return co_await step<cluster::RankPreview>(node, std::move(at), std::move(request), "preview", deadlines_.answer,
                                                std::move(rule));
}

// The epoch is copied into both the request and the rule, so the rule owns the value it compares
// with for as long as the step runs.
asio::awaitable<Result<cluster::PrepareReply>> PeerTransport::ask_prepare(protocol::NodeId node, SocketAddress addr,
                                                                          std::string epoch,
                                                                          cluster::RankAssignment assignment) const {
  PeerFrame request{PeerFrame::Prepare{std::move(assignment), epoch}};
  std::function<Answer<cluster::PrepareReply>(const PeerFrame&)> rule = [epoch](const PeerFrame& f) {
    return prepare_answer(f, epoch);
  };
  std::vector<SocketAddress> at{addr};
  co_return co_await step<cluster::PrepareReply>(node, std::move(at), std::move(request), "prepare", deadlines_.answer,
                                                 std::move(rule));
}

// Has no error result: a step that failed is folded into a Refused reply, so a caller checks one
// type for both cases. The prefix also covers failures after the link opened, such as a timeout.
// Callers that must tell the cases apart use ask_prepare.
asio::awaitable<cluster::PrepareReply> PeerTransport::prepare(protocol::NodeId node, SocketAddress addr,
                                                              std::string epoch,
                                                              cluster::RankAssignment assignment) const {
  auto reply = co_await ask_prepare(node, addr, std::move(epoch), std::move(assignment));
  if (reply) co_return std::move(*reply);
  co_return cluster::PrepareReply{
      cluster::PrepareReply::Refused{fmt::format("could not be reached: {}", reply.error().joined())}};
}

// The request carries the epoch and not the assignment, so the far side has to know the assignment
// from an earlier prepare. A timeout does not tell whether the container was started, since the
// request had already been sent.
asio::awaitable<Result<std::string>> PeerTransport::commit(protocol::NodeId node, SocketAddress addr,
                                                           std::string epoch) const {
  PeerFrame request{PeerFrame::Commit{epoch}};
  std::function<Answer<std::string>(const PeerFrame&)> rule = [epoch](const PeerFrame& f) {
    return commit_answer(f, epoch);
  };
  std::vector<SocketAddress> at{addr};
  co_return co_await step<std::string>(node, std::move(at), std::move(request), "commit", deadlines_.commit,
                                       std::move(rule));
}

// Succeeds only on an Aborted frame for this epoch; frames for other epochs are passed over.
asio::awaitable<Result<Done>> PeerTransport::ask_abort(protocol::NodeId node, SocketAddress addr,
                                                       std::string epoch) const {
  PeerFrame request{PeerFrame::Abort{epoch}};
  std::function<Answer<Done>(const PeerFrame&)> rule = [epoch](const PeerFrame& f) { return abort_answer(f, epoch); };
  std::vector<SocketAddress> at{addr};
  co_return co_await step<Done>(node, std::move(at), std::move(request), "abort", deadlines_.answer, std::move(rule));
}

// Waits for the step to finish but discards its outcome, so returning is no proof that the far
// side aborted. ask_abort gives the error.
asio::awaitable<void> PeerTransport::abort(protocol::NodeId node, SocketAddress addr, std::string epoch) const {
  (void)co_await ask_abort(node, addr, std::move(epoch));
}

// May be given several addresses for the same node, and the first that opens a link gets the
// question. The rule holds its own copy of the container name, because the request takes one too.
asio::awaitable<Result<clusterdriver::RankLiveness>> PeerTransport::liveness(protocol::NodeId node,
                                                                              std::vector<SocketAddress> addresses,
                                                                              std::string container) const {
  using clusterdriver::RankLiveness;
  PeerFrame request{PeerFrame::IsRankAlive{container}};
  std::function<Answer<RankLiveness>(const PeerFrame&)> rule = [container](const PeerFrame& f) {
    return liveness_answer(f, container);
  };
  co_return co_await step<RankLiveness>(node, std::move(addresses), std::move(request), "liveness",
                                        deadlines_.liveness, std::move(rule));
}

// Addresses are handled as in liveness, but a refusal here is an error and the deadline is the
// longer stop one. An error after the request was sent leaves open whether the container was
// removed.
asio::awaitable<Status> PeerTransport::stop(protocol::NodeId node, std::vector<SocketAddress> addresses,
                                            std::string container) const {
  PeerFrame request{PeerFrame::StopRank{container}};
  std::function<Answer<Done>(const PeerFrame&)> rule = [container](const PeerFrame& f) {
    return stop_answer(f, container);
  };
  auto stopped =
      co_await step<Done>(node, std::move(addresses), std::move(request), "stop", deadlines_.stop, std::move(rule));
  // Done exists to give the step template a value type; here it is reduced to the plain Status the
  // interface asks for, with the error kept whole.
  if (!stopped) co_return fail(std::move(stopped.error()));
  co_return Status{};
}

}  // namespace nimbrel::cli::peertransport
