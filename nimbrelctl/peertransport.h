#pragma once
// The head's ceremony steps to another machine's rank: preview, prepare,
// commit, abort, liveness and stop, each one short exchange on a link of
// its own. A step opens a pinned link to the node that must answer, sends
// one request frame and reads at most eight frames for its answer, each
// read under a fresh deadline; vitals frames and answers about another
// epoch or container are dropped on the way. A step given several addresses
// dials them in turn until a link opens; nothing sent is ever sent again,
// and no link is reused: a link is closed when its step ends, however it
// ends.
//
// The answer rules (what each step makes of one frame) are plain functions;
// the loop around them is the only part that waits.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "nimbrelctl-agent/cluster_launch.h"
#include "nimbrelctl-agent/clusterdriver/ceremony_transport.h"
#include "nimbrelctl-agent/fleet/parts.h"
#include "nimbrelctl-agent/identity.h"
#include "nimbrelctl-agent/peer/link.h"
#include "nimbrelctl-agent/peer/framing.h"
#include "nimbrelctl-agent/pins.h"
#include "nimbrelctl-agent/peer/wire.h"

namespace nimbrel::cli::peertransport {

namespace cluster = agent::cluster;
namespace clusterdriver = agent::clusterdriver;
namespace fleet = agent::fleet;
namespace identity = agent::identity;
namespace link = agent::peer::link;
namespace pins = agent::pins;
using agent::peer::PeerFrame;
using agent::peer::read_frame;
using agent::peer::SelfIntro;
using agent::peer::write_frame;

using fleet::SocketAddress;
using Duration = std::chrono::steady_clock::duration;

// Frames one step reads at most before it gives up on an answer.
inline constexpr std::size_t kMaxAnswerFrames = 8;

// How long each read of a step's answer may wait. A commit may pull an
// image and start a container, a stop waits for docker to remove one. A
// liveness answer waits for `docker inspect`, whose own limit (10 s and a
// 2 s grace) must run out before the far side can say that its docker does
// not answer: cut off sooner, that word would arrive as no answer at all,
// which says nothing about the machine.
struct StepDeadlines {
  Duration answer = std::chrono::seconds(5);
  Duration commit = std::chrono::seconds(300);
  Duration stop = std::chrono::seconds(60);
  Duration liveness = std::chrono::seconds(15);
};

// An open link to a rank's agent that has passed the pinned handshake and
// the hello exchange: the step's own frames are all that is left to say.
// Closed when destroyed.
class RankLink {
 public:
  virtual ~RankLink() = default;
  virtual boost::asio::awaitable<Status> send(const PeerFrame& frame) = 0;
  // The next frame. No deadline of its own; cancelling it ends it promptly,
  // after which the link is only fit to be closed.
  virtual boost::asio::awaitable<Result<PeerFrame>> receive() = 0;
};

// A link over any stream the frame transport can use. `keep` holds what the
// stream borrows (a TLS context) for as long as the link lives.
template <class Stream>
class StreamLink final : public RankLink {
 public:
  explicit StreamLink(Stream stream, std::shared_ptr<const void> keep = nullptr)
      : keep_(std::move(keep)), stream_(std::move(stream)) {}

  boost::asio::awaitable<Status> send(const PeerFrame& frame) override { co_return co_await write_frame(stream_, frame); }
  boost::asio::awaitable<Result<PeerFrame>> receive() override { co_return co_await read_frame(stream_); }

 private:
  std::shared_ptr<const void> keep_;  // outlives the stream
  Stream stream_;
};

using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

// How a step reaches a rank's agent: dial `addr` over TLS accepting only the
// pinned `node`, then trade hellos, this node announcing no addresses (a
// ceremony step is no introduction to the fleet). The errors of the dial and
// of the hello exchange come back unchanged, and nothing has been sent for
// the step when opening fails.
class LinkOpener {
 public:
  virtual ~LinkOpener() = default;
  virtual boost::asio::awaitable<Result<std::unique_ptr<RankLink>>> open(protocol::NodeId node,
                                                                        SocketAddress addr) const = 0;
};

// The agent's opener: link::dial with this node's identity and a copy of
// the pin store handle, accepting only the expected node, then hellos with
// this node's introduction and an empty address list. A dial that completes
// its handshake is noted in `contacts` (null: nowhere), so that the next
// dial of that machine, by anyone, tries that address first.
class PinnedLinkOpener final : public LinkOpener {
 public:
  PinnedLinkOpener(std::shared_ptr<const identity::Identity> identity, pins::PinStore pins, SelfIntro intro,
                   link::DialLimits limits = {}, std::shared_ptr<fleet::Contacts> contacts = nullptr);

  boost::asio::awaitable<Result<std::unique_ptr<RankLink>>> open(protocol::NodeId node,
                                                                SocketAddress addr) const override;

 private:
  std::shared_ptr<const identity::Identity> identity_;
  pins::PinStore pins_;
  SelfIntro intro_;
  link::DialLimits limits_;
  std::shared_ptr<fleet::Contacts> contacts_;
};

// ---------------------------------------------------------------- answer rules
// What a step makes of one frame other than vitals: its result, its error,
// or nothing when the frame is dropped and the next one read.

template <class T>
using Answer = std::optional<Result<T>>;
struct Done {
  bool operator==(const Done&) const = default;
};

// rank_previewed is taken whatever it holds; rank_refused is an error whose
// text is the reason.
Answer<cluster::RankPreview> preview_answer(const PeerFrame& frame);
// prepared for `epoch`; rank_refused is the refusal, not an error.
Answer<cluster::PrepareReply> prepare_answer(const PeerFrame& frame, std::string_view epoch);
// committed for `epoch` gives the container; rank_refused is an error.
Answer<std::string> commit_answer(const PeerFrame& frame, std::string_view epoch);
Answer<Done> abort_answer(const PeerFrame& frame, std::string_view epoch);
// rank_liveness for `container` is whether it runs; rank_refused is the far
// side's container runtime failing to tell, in its words (the far side
// refuses a liveness question only so).
Answer<clusterdriver::RankLiveness> liveness_answer(const PeerFrame& frame, std::string_view container);
// rank_stopped for `container`; rank_refused is an error whose text is the
// reason (the far side's docker, or a start of it still under way).
Answer<Done> stop_answer(const PeerFrame& frame, std::string_view container);

// Reads frames from `link` until `rule` ends the step, dropping vitals
// frames and what `rule` drops: at most kMaxAnswerFrames reads, each under
// a fresh `per_read` deadline. "{addr} did not answer the {step} in time";
// "{addr} kept sending vitals instead of answering the {step}" without a
// ninth read; a read's own error unchanged.
template <class T>
boost::asio::awaitable<Result<T>> await_answer(RankLink& link, const SocketAddress& addr, std::string_view step,
                                               Duration per_read,
                                               const std::function<Answer<T>(const PeerFrame&)>& rule);

// ---------------------------------------------------------------- the transport

class PeerTransport final : public clusterdriver::CeremonyTransport {
 public:
  explicit PeerTransport(std::shared_ptr<const LinkOpener> opener, StepDeadlines deadlines = {});
  // The transport the agent builds at start-up: every step over a fresh
  // pinned link presenting `identity`, introducing this node as `intro`,
  // and noting in `contacts` where each machine answered.
  PeerTransport(std::shared_ptr<const identity::Identity> identity, pins::PinStore pins, SelfIntro intro,
                std::shared_ptr<fleet::Contacts> contacts);

  boost::asio::awaitable<Result<cluster::RankPreview>> preview(protocol::NodeId node, SocketAddress addr,
                                                              cluster::RankAssignment assignment) const override;
  // "could not be reached: {}" over the step's whole error, unless the far
  // side refused, whose reason comes back as it was sent.
  boost::asio::awaitable<cluster::PrepareReply> prepare(protocol::NodeId node, SocketAddress addr, std::string epoch,
                                                        cluster::RankAssignment assignment) const override;
  boost::asio::awaitable<Result<std::string>> commit(protocol::NodeId node, SocketAddress addr,
                                                     std::string epoch) const override;
  boost::asio::awaitable<void> abort(protocol::NodeId node, SocketAddress addr, std::string epoch) const override;
  boost::asio::awaitable<Result<clusterdriver::RankLiveness>> liveness(protocol::NodeId node,
                                                                        std::vector<SocketAddress> addresses,
                                                                        std::string container) const override;
  boost::asio::awaitable<Status> stop(protocol::NodeId node, std::vector<SocketAddress> addresses,
                                      std::string container) const override;

  // The prepare and abort steps with their errors, before the operations
  // above turn them into a refusal or drop them.
  boost::asio::awaitable<Result<cluster::PrepareReply>> ask_prepare(protocol::NodeId node, SocketAddress addr,
                                                                    std::string epoch,
                                                                    cluster::RankAssignment assignment) const;
  boost::asio::awaitable<Result<Done>> ask_abort(protocol::NodeId node, SocketAddress addr, std::string epoch) const;

 private:
  // Opens a link at the first of `addresses` that takes one, or says why
  // none did (ceremony_transport.h).
  boost::asio::awaitable<Result<std::pair<std::unique_ptr<RankLink>, SocketAddress>>> open_first(
      const protocol::NodeId& node, const std::vector<SocketAddress>& addresses) const;
  template <class T>
  boost::asio::awaitable<Result<T>> step(protocol::NodeId node, std::vector<SocketAddress> addresses,
                                         PeerFrame request, std::string_view name, Duration per_read,
                                         std::function<Answer<T>(const PeerFrame&)> rule) const;

  std::shared_ptr<const LinkOpener> opener_;
  StepDeadlines deadlines_;
};

}  // namespace nimbrel::cli::peertransport
