// The browser server and its sessions in this process, over loopback: what
// only the inside of the agent can drive (publishing fleet events, shutting
// the server down on cue, stalled clients).
#include "nimbrelctl-core/io/clock.h"
#include "nimbrelctl-agent/server/http.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "nimbrelctl-agent/daemon/runtime.h"
#include "nimbrelctl-agent/daemon/state.h"
#include "nimbrelctl-agent/server/guard.h"
#include "nimbrelctl-core/io/fs.h"
#include "nimbrelctl-core/registry_set_loader.h"
#include "tests/fakes/counting_files.h"
#include "tests/support/testing.h"

namespace {

// What sessions measure pending pairings by.
const nimbrel::core::io::SystemClock kSystemClock;

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using nimbrel::agent::daemon::AgentState;
using nimbrel::agent::daemon::Runtime;
using nimbrel::protocol::msg::FleetEvent;
using nimbrel::protocol::msg::ServerMsg;
using Trigger = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

const std::string kToken(64, 'a');

ServerMsg node_gone(std::uint8_t first_byte) {
  nimbrel::protocol::NodeId::Bytes bytes{};
  bytes[0] = first_byte;
  return ServerMsg{ServerMsg::FleetEvent{FleetEvent{FleetEvent::NodeGone{nimbrel::protocol::NodeId(bytes)}}}};
}

// Every blocking read and write of a test client gives up after a while, so
// a fault shows as a failure rather than a hang.
void bound(tcp::socket& socket) {
  timeval limit{10, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

// How much of what `client` sent the server has not read yet: the receive
// queue of the server's end of the connection, as the kernel lists it.
std::optional<std::size_t> unread_by_server(const tcp::socket& client) {
  auto listed = [](const tcp::endpoint& e) {
    return fmt::format("{:08X}:{:04X}", htonl(e.address().to_v4().to_uint()), e.port());
  };
  const std::string server_end = listed(client.remote_endpoint()), client_end = listed(client.local_endpoint());
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    if (local == server_end && remote == client_end)
      return std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
  }
  return std::nullopt;
}

// Waits until the server has read all that `client` sent, so that what the
// client started is an exchange under way and no longer an idle connection.
void until_read_by_server(const tcp::socket& client) {
  ASSERT_TRUE(nimbrel::testing::eventually(std::chrono::seconds(30),
                                           [&] { return unread_by_server(client) == std::size_t{0}; }))
      << "the server never read the request";
}

class BrowserServer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = Runtime::start(2, 1);
    ASSERT_TRUE(started);
    runtime_ = std::move(*started);
    auto bound_listener = nimbrel::agent::server::bind_browser_listener(runtime_->io().get_executor(), 0);
    ASSERT_TRUE(bound_listener) << bound_listener.error().render();
    listener_ = std::make_unique<tcp::acceptor>(std::move(*bound_listener));
    port_ = listener_->local_endpoint().port();
    auto registries = this->registries();
    ASSERT_TRUE(registries);
    state_ = std::make_shared<const AgentState>(AgentState{
        .registries = std::move(registries),
        .token = kToken,
        .accelerator = "",
        .can_launch_reason = std::nullopt,
        .launcher = nullptr,
        .events = events_,
        .join_window = nullptr,
        .fleet = nullptr,
        .cluster = nullptr,
        .telemetry = nullptr,
        .relay = nullptr,
        .port = port_,
        .dev_origins = false,
        .clock = kSystemClock,
    });
    trigger_ = std::make_unique<Trigger>(runtime_->io(), 1);
    nimbrel::agent::server::ServerLimits limits;
    limits.drain = std::chrono::milliseconds(300);
    tune(limits);
    served_ = asio::co_spawn(
        listener_->get_executor(),
        nimbrel::agent::server::serve(*listener_,
                                      {runtime_->io().get_executor(), runtime_->blocking(),
                                       [rt = runtime_.get()] { return rt->next_loop(); }},
                                      state_, shutdown(), log_, limits),
        asio::use_future);
  }

  void TearDown() override {
    if (trigger_) trigger_->try_send(boost::system::error_code{});
    if (served_.valid()) served_.wait_for(std::chrono::seconds(20));
    if (runtime_) runtime_->stop();
    listener_.reset();
    trigger_.reset();
    runtime_.reset();
  }

  virtual void tune(nimbrel::agent::server::ServerLimits&) {}
  // The registries the sessions list: the compiled-in recipes alone.
  virtual std::shared_ptr<const nimbrel::core::RegistrySet> registries() {
    auto loaded = nimbrel::core::load_registry_set(files_, dir_.path(), dir_.path());
    if (!loaded) return nullptr;
    return std::make_shared<const nimbrel::core::RegistrySet>(std::move(*loaded));
  }

  // Runs a no-op on each of the runtime's loops and waits for it: whatever
  // was queued on a session's loop before (an event's wake-up) has run.
  void loops_caught_up() {
    for (std::size_t loop = 0; loop < runtime_->worker_count(); ++loop) {
      std::promise<void> ran;
      auto done = ran.get_future();
      asio::post(runtime_->next_loop(), [&ran] { ran.set_value(); });
      ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    }
  }

  asio::awaitable<void> shutdown() { co_await trigger_->async_receive(asio::as_tuple(asio::use_awaitable)); }

  // Shuts the server down and says whether it returned in time.
  bool shut_down() {
    trigger_->try_send(boost::system::error_code{});
    if (served_.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return false;
    auto result = served_.get();
    EXPECT_TRUE(result) << result.error().render();
    return true;
  }

  tcp::socket connect() {
    tcp::socket s(client_io_);
    s.connect({asio::ip::address_v4::loopback(), port_});
    bound(s);
    return s;
  }

  std::unique_ptr<websocket::stream<tcp::socket>> open_session() {
    auto ws = std::make_unique<websocket::stream<tcp::socket>>(connect());
    ws->set_option(websocket::stream_base::decorator([](websocket::request_type& r) {
      r.set(http::field::origin, std::string(nimbrel::agent::server::guard::kWebOrigin));
    }));
    ws->handshake("127.0.0.1:" + std::to_string(port_), "/ws");
    return ws;
  }

  static std::string next(websocket::stream<tcp::socket>& ws) {
    beast::flat_buffer buffer;
    ws.read(buffer);
    return beast::buffers_to_string(buffer.data());
  }

  nimbrel::testing::TempDir dir_;
  nimbrel::core::io::StdFileSystem files_;
  std::FILE* log_ = stderr;
  nimbrel::agent::daemon::FleetEvents events_ = nimbrel::agent::events::channel<ServerMsg>(256);
  std::unique_ptr<Runtime> runtime_;
  std::unique_ptr<tcp::acceptor> listener_;
  std::unique_ptr<Trigger> trigger_;
  std::uint16_t port_ = 0;
  std::shared_ptr<const AgentState> state_;
  std::future<nimbrel::Status> served_;
  asio::io_context client_io_;
};

TEST_F(BrowserServer, EventsReachASessionOnlyOnceItIsGreeted) {
  auto ws = open_session();
  EXPECT_EQ(next(*ws), R"({"type":"welcome","protocol_min":4,"protocol_max":4,"agent_version":"0.4.0"})");
  ASSERT_TRUE(events_.has_receivers());
  events_.send(node_gone(1));
  // The session takes the event, and drops it, before the hello arrives.
  loops_caught_up();
  ws->text(true);
  ws->write(asio::buffer(R"({"type":"hello","protocol_version":4,"token":")" + kToken + "\"}"));
  EXPECT_NE(next(*ws).find(R"("type":"ready")"), std::string::npos);

  events_.send(node_gone(2));
  events_.send(node_gone(3));
  const std::string two = nimbrel::protocol::msg::write_server_msg(node_gone(2));
  const std::string three = nimbrel::protocol::msg::write_server_msg(node_gone(3));
  EXPECT_EQ(next(*ws), two);
  EXPECT_EQ(next(*ws), three);
}

TEST_F(BrowserServer, ShutdownClosesIdleConnectionsAndDoesNotWaitForSessions) {
  auto ws = open_session();
  next(*ws);
  // A keep-alive connection that has had its answer and waits for more.
  tcp::socket idle = connect();
  asio::write(idle, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")));
  beast::flat_buffer buffer;
  http::response<http::string_body> answered;
  http::read(idle, buffer, answered);
  ASSERT_EQ(answered.result(), http::status::not_found);
  ASSERT_TRUE(answered.keep_alive());
  ASSERT_TRUE(shut_down());

  // The idle keep-alive connection was closed; no new one is accepted.
  char byte;
  boost::system::error_code ec;
  idle.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);
  tcp::socket late(client_io_);
  late.connect({asio::ip::address_v4::loopback(), port_}, ec);
  EXPECT_TRUE(ec);
}

// A drain far longer than the rest of the exchange can take, however loaded
// the machine.
class PatientDrain : public BrowserServer {
 protected:
  void tune(nimbrel::agent::server::ServerLimits& limits) override { limits.drain = std::chrono::seconds(60); }
};

TEST_F(PatientDrain, AnExchangeUnderWayFinishesAfterShutdownBegins) {
  tcp::socket s = connect();
  asio::write(s, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n")));
  until_read_by_server(s);
  trigger_->try_send(boost::system::error_code{});
  asio::write(s, asio::buffer(std::string("\r\n")));

  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  boost::system::error_code ec;
  http::read(s, buffer, response, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(response.result(), http::status::not_found);
  EXPECT_EQ(served_.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST_F(BrowserServer, AClientThatStallsMidRequestCannotHoldTheShutdownUp) {
  tcp::socket s = connect();
  asio::write(s, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n")));
  until_read_by_server(s);
  ASSERT_TRUE(shut_down());
}

// Ctrl-c while connections keep arriving, with the server started from the
// shared loop as the agent starts it: however the shutdown falls between
// one accept and the next, the server ends. Each round binds a server of
// its own; clients connect and hang up as fast as they can meanwhile.
TEST_F(BrowserServer, ShutdownEndsTheServerWhileConnectionsKeepArriving) {
  constexpr int kRounds = 100;
  nimbrel::agent::server::ServerLimits limits;
  limits.drain = std::chrono::milliseconds(300);
  // Kept until the runtime has stopped, as the agent keeps its one.
  std::vector<std::unique_ptr<tcp::acceptor>> listeners;
  for (int round = 0; round < kRounds; ++round) {
    auto bound_listener = nimbrel::agent::server::bind_browser_listener(runtime_->io().get_executor(), 0);
    ASSERT_TRUE(bound_listener);
    tcp::acceptor& listener = *listeners.emplace_back(std::make_unique<tcp::acceptor>(std::move(*bound_listener)));
    const std::uint16_t port = listener.local_endpoint().port();
    Trigger stop(runtime_->io(), 1);
    auto wait_for_stop = [&stop]() -> asio::awaitable<void> {
      co_await stop.async_receive(asio::as_tuple(asio::use_awaitable));
    };
    auto served = asio::co_spawn(
        runtime_->io(),
        nimbrel::agent::server::serve(listener,
                                      {runtime_->io().get_executor(), runtime_->blocking(),
                                       [rt = runtime_.get()] { return rt->next_loop(); }},
                                      state_, wait_for_stop(), stderr, limits),
        asio::use_future);
    std::atomic<bool> done{false};
    std::atomic<int> connected{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 2; ++c)
      clients.emplace_back([&] {
        asio::io_context io;
        while (!done) {
          tcp::socket s(io);
          boost::system::error_code ec;
          s.connect({asio::ip::address_v4::loopback(), port}, ec);
          if (!ec) ++connected;
        }
      });
    ASSERT_TRUE(nimbrel::testing::eventually(std::chrono::seconds(10), [&] { return connected >= 20; }));
    stop.try_send(boost::system::error_code{});
    const bool ended = served.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    done = true;
    for (auto& client : clients) client.join();
    ASSERT_TRUE(ended) << "round " << round << ": the server went on after its shutdown";
    EXPECT_TRUE(served.get());
  }
  ASSERT_TRUE(shut_down());
  runtime_->stop();
}

}  // namespace

namespace {

// Every wait for the client shortened, so that a connection left alone is
// closed well inside the client's own bound.
class ImpatientServer : public BrowserServer {
 protected:
  static constexpr auto kDeadline = std::chrono::milliseconds(300);
  void tune(nimbrel::agent::server::ServerLimits& limits) override {
    limits.request_read = kDeadline;
    limits.idle = kDeadline;
    limits.session.greeting = kDeadline;
  }

  // Whether the server has closed `s`; does not wait.
  static bool closed_by_server(tcp::socket& s) {
    char byte;
    const auto got = ::recv(s.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }

  // Reads until the server closes: the error the read ended with, which is
  // "would block" only when the client's own bound ran out first.
  static boost::system::error_code read_to_end(tcp::socket& s) {
    char buffer[4096];
    boost::system::error_code ec;
    while (!ec) s.read_some(asio::buffer(buffer), ec);
    return ec;
  }
};

TEST_F(ImpatientServer, ConnectionsThatNeverBecomeASessionAreClosed) {
  // Says nothing at all.
  tcp::socket silent = connect();
  EXPECT_EQ(read_to_end(silent), asio::error::eof);

  // Had its answer and keeps the connection open without asking again.
  tcp::socket kept = connect();
  asio::write(kept, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")));
  beast::flat_buffer buffer;
  http::response<http::string_body> answered;
  http::read(kept, buffer, answered);
  ASSERT_TRUE(answered.keep_alive());
  EXPECT_EQ(read_to_end(kept), asio::error::eof);

  // Sends its header a line at a time, never finishing it: closed while it
  // still writes, well before the 200 lines run out.
  tcp::socket slow = connect();
  asio::write(slow, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n")));
  bool closed = false;
  for (int line = 0; line < 200 && !closed; ++line) {
    boost::system::error_code ec;
    asio::write(slow, asio::buffer(std::string("X-Slow: 1\r\n")), ec);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    closed = ec || closed_by_server(slow);
  }
  EXPECT_TRUE(closed);
}

TEST_F(ImpatientServer, ASessionThatNeverGreetsIsClosedAndAGreetedOneIsNot) {
  auto silent = open_session();
  next(*silent);  // the welcome
  auto greeted = open_session();
  next(*greeted);
  greeted->text(true);
  greeted->write(asio::buffer(R"({"type":"hello","protocol_version":4,"token":")" + kToken + "\"}"));
  EXPECT_NE(next(*greeted).find(R"("type":"ready")"), std::string::npos);

  beast::flat_buffer buffer;
  boost::system::error_code ec;
  silent->read(buffer, ec);
  EXPECT_TRUE(ec == asio::error::eof || ec == websocket::error::closed || ec == asio::error::connection_reset)
      << ec.message();

  // Long past every deadline, the greeted session still gets its events.
  std::this_thread::sleep_for(3 * kDeadline);
  events_.send(node_gone(7));
  EXPECT_EQ(next(*greeted), nimbrel::protocol::msg::write_server_msg(node_gone(7)));
}

// A registry whose listing takes longer than a website waits for its
// greeting: each listing is held until the test lets it go.
class SlowRegistryServer : public ImpatientServer {
 protected:
  void SetUp() override {
    log_ = log_file_.get();
    ImpatientServer::SetUp();
  }
  void TearDown() override {
    release();
    ImpatientServer::TearDown();
  }
  std::shared_ptr<const nimbrel::core::RegistrySet> registries() override {
    dir_.write("lab/recipes/tiny.yaml", "model: org/tiny\ncontainer: img:1\nruntime: nimbrel\n");
    auto files = std::make_shared<nimbrel::testing::CountingFiles>();
    files->before_listing = [gate = gate_] { gate.wait_for(std::chrono::seconds(30)); };
    nimbrel::core::RemoteRegistry lab;
    lab.name = "lab";
    lab.url = "file:///srv/lab";
    lab.path = dir_.path() / "lab";
    auto set = std::make_shared<nimbrel::core::RegistrySet>();
    set->remotes.push_back(std::move(lab).with_fs(std::move(files)));
    return set;
  }
  void release() {
    if (!released_) opened_.set_value();
    released_ = true;
  }
  std::string logged() { return nimbrel::testing::read_back(log_); }

  std::unique_ptr<std::FILE, int (*)(std::FILE*)> log_file_{std::tmpfile(), &std::fclose};
  std::promise<void> opened_;
  std::shared_future<void> gate_ = opened_.get_future().share();
  bool released_ = false;
};

TEST_F(SlowRegistryServer, AGreetingTheRecipeListingHeldPastItsTimeIsLogged) {
  // A website that never says hello is closed without a word.
  auto silent = open_session();
  next(*silent);  // the welcome
  beast::flat_buffer buffer;
  boost::system::error_code ec;
  silent->read(buffer, ec);
  ASSERT_TRUE(ec);
  EXPECT_EQ(logged(), "");

  auto slow = open_session();
  next(*slow);
  slow->text(true);
  slow->write(asio::buffer(R"({"type":"hello","protocol_version":4,"token":")" + kToken + "\"}"));
  slow->read(buffer, ec);
  EXPECT_TRUE(ec == asio::error::eof || ec == websocket::error::closed || ec == asio::error::connection_reset)
      << ec.message();
  release();
  EXPECT_EQ(logged(),
            "nimbrelctl agent: closed a website's session: its greeting was not answered within 0.3s, because "
            "listing the recipes of the registries took longer. Fewer recipes list faster: remove a registry you do "
            "not need with `nimbrelctl registry remove NAME`\n");
}

TEST(BrowserListener, APortInUseGivesTheFourLineAdviceOverTheSystemError) {
  boost::asio::io_context io;
  auto first = nimbrel::agent::server::bind_browser_listener(io.get_executor(), 0);
  ASSERT_TRUE(first) << first.error().render();
  const std::uint16_t port = first->local_endpoint().port();
  EXPECT_EQ(first->local_endpoint().address().to_string(), "127.0.0.1");

  auto second = nimbrel::agent::server::bind_browser_listener(io.get_executor(), port);
  ASSERT_FALSE(second);
  const std::string p = std::to_string(port);
  EXPECT_EQ(second.error().message(),
            "could not bind 127.0.0.1:" + p +
                " — an agent is already listening there.\n"
                "  If you meant to upgrade it, `nimbrelctl agent install` now replaces\n"
                "  a running service in place. If you started one by hand, stop that\n"
                "  process first, or pass `--port` to run a second one alongside it.");
  ASSERT_NE(second.error().cause(), nullptr);
  EXPECT_EQ(second.error().cause()->message(), "Address already in use (os error 98)");
}

}  // namespace
