#pragma once
// Both ends of ceremony steps over real pinned TLS on loopback, for the
// peer transport's tests and the cluster benchmark.
//
// PinnedOpener is the agent's own opener (the pinned dial, then hellos
// announcing no addresses) with a count of the links it opened. PeerListener is the other machine's agent: it
// accepts on its own thread, admits pinned clients only, trades hellos,
// reads the one request and hands it to the test's answer; RankPeerServer
// answers the rank frames through a rank service.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "nimbrelctl-agent/cluster_launch.h"
#include "nimbrelctl-agent/fleet/pairing.h"
#include "nimbrelctl-agent/identity.h"
#include "nimbrelctl-agent/peer/stream_error.h"
#include "nimbrelctl-agent/peer/tls.h"
#include "nimbrelctl-agent/peer/framing.h"
#include "nimbrelctl-agent/pins.h"
#include "nimbrelctl/peertransport.h"

namespace nimbrel::testing {

namespace ceremony_peers {

namespace asio = boost::asio;
namespace peer = agent::peer;
namespace tls = agent::peer::tls;
using agent::peer::PeerFrame;
using cli::peertransport::TlsStream;
using asio::ip::tcp;

inline PeerFrame hello_frame(std::string name) {
  PeerFrame::Hello hello;
  hello.version = 1;
  hello.name = std::move(name);
  hello.can_launch = true;
  hello.os = "Linux";
  hello.version_max = 2;
  return PeerFrame{std::move(hello)};
}

// Reads one frame within `limit`; nothing when it did not come in time.
inline asio::awaitable<std::optional<Result<PeerFrame>>> read_within(TlsStream& s, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto got = co_await (peer::read_frame(s) || timer.async_wait(asio::use_awaitable));
  if (got.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(got));
}

}  // namespace ceremony_peers

// Pins `who` in `store` under `name`.
inline void pin(const agent::pins::PinStore& store, const agent::identity::Identity& who, std::string name) {
  agent::pins::Pin p;
  p.id = who.node_id();
  p.public_key = who.public_key_hex();
  p.name = protocol::DisplayName(name);
  if (!store.add(p)) throw std::runtime_error("cannot write the pins");
}

// The agent's own opener, counting the links it opens.
class PinnedOpener final : public cli::peertransport::LinkOpener {
 public:
  // Noting in `contacts` where each machine answered, when given.
  PinnedOpener(agent::identity::Identity id, agent::pins::PinStore pins,
               std::shared_ptr<agent::fleet::Contacts> contacts = nullptr)
      : real_(std::make_shared<const agent::identity::Identity>(std::move(id)), std::move(pins), head_intro(), {},
              std::move(contacts)) {}

  // Links opened so far.
  int opened() const { return opened_; }

  boost::asio::awaitable<Result<std::unique_ptr<cli::peertransport::RankLink>>> open(
      protocol::NodeId node, agent::fleet::SocketAddress addr) const override {
    ++opened_;
    co_return co_await real_.open(node, addr);
  }

 private:
  static agent::peer::SelfIntro head_intro() {
    agent::peer::SelfIntro intro;
    intro.name = "head";
    intro.os = "Linux";
    intro.version_max = agent::peer::kPeerProtocolMax;
    intro.can_launch = true;
    return intro;
  }

  cli::peertransport::PinnedLinkOpener real_;
  mutable int opened_ = 0;
};

// The other machine's agent, on a thread of its own.
class PeerListener {
 public:
  using TlsStream = cli::peertransport::TlsStream;
  using PeerFrame = agent::peer::PeerFrame;
  using Answer = std::function<boost::asio::awaitable<void>(TlsStream&, const PeerFrame&)>;

  // What one connection brought before the answer.
  struct Heard {
    std::optional<PeerFrame> hello;
    std::optional<PeerFrame> request;
  };

  // Listens at `at` (port 0: any), admitting clients pinned in `pins`.
  PeerListener(const agent::identity::Identity& id, const agent::pins::PinStore& pins,
               boost::asio::ip::tcp::endpoint at, Answer answer)
      : answer_(std::move(answer)), acceptor_(io_) {
    using namespace ceremony_peers;
    auto ctx = tls::server_config(id, tls::PinnedPeerVerifier::pinned(pins, std::nullopt));
    if (!ctx) throw std::runtime_error(ctx.error().joined());
    ctx_.emplace(std::move(*ctx));
    boost::system::error_code ec;
    acceptor_.open(at.protocol(), ec);
    if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor_.bind(at, ec);
    if (!ec) acceptor_.listen(64, ec);
    if (ec) throw std::runtime_error(fmt::format("listening at {}: {}", agent::fleet::socket_text(at), ec.message()));
    address_ = acceptor_.local_endpoint();
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~PeerListener() {
    io_.stop();
    thread_.join();
  }
  PeerListener(const PeerListener&) = delete;
  PeerListener& operator=(const PeerListener&) = delete;

  boost::asio::ip::tcp::endpoint address() const { return address_; }
  std::vector<Heard> heard() const {
    std::lock_guard lock(mu_);
    return heard_;
  }

 private:
  boost::asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return;
      boost::asio::co_spawn(io_, serve(std::move(socket)), boost::asio::detached);
    }
  }

  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket) {
    using namespace ceremony_peers;
    boost::system::error_code ignored;
    socket.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
    TlsStream s(std::move(socket), *ctx_);
    Heard heard;
    auto shaken = co_await tls::handshake(s, boost::asio::ssl::stream_base::server);
    if (shaken) {
      auto hello = co_await read_within(s, std::chrono::seconds(5));
      if (hello && *hello) {
        heard.hello = **hello;
        const PeerFrame mine = hello_frame("rank");
        if (co_await peer::write_frame(s, mine)) {
          auto request = co_await read_within(s, std::chrono::seconds(5));
          if (request && *request) heard.request = **request;
        }
      }
    }
    {
      std::lock_guard lock(mu_);
      heard_.push_back(heard);
    }
    if (!heard.request) co_return;
    co_await answer_(s, *heard.request);
    // Held open until the step closes its end: a step reads no further than
    // its answer, and the link goes with the step.
    (void)co_await read_within(s, std::chrono::seconds(10));
  }

  Answer answer_;
  // Before the loop: connections still open when it goes hold streams on it.
  std::optional<boost::asio::ssl::context> ctx_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::ip::tcp::endpoint address_;
  mutable std::mutex mu_;
  std::vector<Heard> heard_;
  std::thread thread_;
};

// A rank's agent answering the rank frames through its rank service, as the
// peer service does.
inline PeerListener::Answer answer_through(std::shared_ptr<agent::cluster::RankService> ranks) {
  using PeerFrame = agent::peer::PeerFrame;
  return [ranks](cli::peertransport::TlsStream& s, const PeerFrame& request) -> boost::asio::awaitable<void> {
    PeerFrame answer{PeerFrame::RankRefused{"not a rank request"}};
    if (const auto* f = request.get_if<PeerFrame::PreviewRank>()) {
      auto shown = ranks->preview(*f->assignment);
      if (shown) answer = PeerFrame{PeerFrame::RankPreviewed{shown->command, shown->unmapped}};
      else answer = PeerFrame{PeerFrame::RankRefused{shown.error().joined()}};
    } else if (const auto* f = request.get_if<PeerFrame::Prepare>()) {
      auto reply = ranks->prepare(f->epoch, *f->assignment);
      if (reply) answer = PeerFrame{PeerFrame::Prepared{f->epoch, *reply}};
      else answer = PeerFrame{PeerFrame::RankRefused{reply.error().joined()}};
    } else if (const auto* f = request.get_if<PeerFrame::Commit>()) {
      auto started = ranks->start(f->epoch);
      if (started) answer = PeerFrame{PeerFrame::Committed{f->epoch, *started}};
      else answer = PeerFrame{PeerFrame::RankRefused{started.error().joined()}};
    } else if (const auto* f = request.get_if<PeerFrame::Abort>()) {
      (void)ranks->release(f->epoch);
      answer = PeerFrame{PeerFrame::Aborted{f->epoch}};
    } else if (const auto* f = request.get_if<PeerFrame::IsRankAlive>()) {
      auto alive = ranks->is_alive(f->container);
      answer = PeerFrame{PeerFrame::RankLiveness{f->container, alive && *alive}};
    } else if (const auto* f = request.get_if<PeerFrame::StopRank>()) {
      auto stopped = ranks->stop(f->container);
      if (stopped) answer = PeerFrame{PeerFrame::RankStopped{f->container}};
      else answer = PeerFrame{PeerFrame::RankRefused{stopped.error().joined()}};
    }
    (void)co_await agent::peer::write_frame(s, answer);
  };
}

}  // namespace nimbrel::testing
