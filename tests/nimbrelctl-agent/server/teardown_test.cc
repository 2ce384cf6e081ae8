// The runtime torn down under open browser sessions, as a benchmark or an
// embedding does it: the server has returned, and the sessions alone hold
// the agent's state, so the last of them to be destroyed with the loop
// drops the last sender of the fleet-event channel while the loop is
// abandoning the other sessions' waits. Repeated, because which session
// goes last differs from one round to the next.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "nimbrelctl-core/io/clock.h"
#include "nimbrelctl-agent/daemon/runtime.h"
#include "nimbrelctl-agent/daemon/state.h"
#include "nimbrelctl-agent/server/guard.h"
#include "nimbrelctl-agent/server/http.h"
#include "nimbrelctl-core/registry_set_loader.h"

namespace {

// What sessions measure pending pairings by.
const nimbrel::core::io::SystemClock kWallClock;

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using nimbrel::agent::daemon::AgentState;
using nimbrel::agent::daemon::Runtime;
using nimbrel::protocol::msg::ServerMsg;
using Trigger = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
using Website = websocket::stream<tcp::socket>;

const std::string kSiteToken(64, 'c');
constexpr int kRounds = 30;
constexpr int kSessions = 6;

std::string next(Website& ws) {
  beast::flat_buffer buffer;
  ws.read(buffer);
  return beast::buffers_to_string(buffer.data());
}

// A greeted website; every read and write gives up after 10 s.
std::unique_ptr<Website> greeted(asio::io_context& io, std::uint16_t port) {
  auto ws = std::make_unique<Website>(io);
  ws->next_layer().connect({asio::ip::address_v4::loopback(), port});
  timeval limit{10, 0};
  ::setsockopt(ws->next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(ws->next_layer().native_handle(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  ws->set_option(websocket::stream_base::decorator([](websocket::request_type& r) {
    r.set(beast::http::field::origin, std::string(nimbrel::agent::server::guard::kWebOrigin));
  }));
  ws->handshake("127.0.0.1:" + std::to_string(port), "/ws");
  next(*ws);  // welcome
  ws->text(true);
  ws->write(asio::buffer(R"({"type":"hello","protocol_version":4,"token":")" + kSiteToken + "\"}"));
  EXPECT_NE(next(*ws).find(R"("type":"ready")"), std::string::npos);
  return ws;
}

TEST(RuntimeTeardown, SessionsThatHoldTheLastOfTheStateGoQuietlyWithTheLoop) {
  for (int round = 0; round < kRounds; ++round) {
    auto runtime = std::move(Runtime::start(2, 1).value());
    auto listener = std::make_unique<tcp::acceptor>(
        std::move(nimbrel::agent::server::bind_browser_listener(runtime->io().get_executor(), 0).value()));
    const std::uint16_t port = listener->local_endpoint().port();
    auto state = std::make_shared<const AgentState>(AgentState{
        .registries = std::make_shared<const nimbrel::core::RegistrySet>(),
        .token = kSiteToken,
        .accelerator = "",
        .can_launch_reason = std::nullopt,
        .launcher = nullptr,
        .events = nimbrel::agent::events::channel<ServerMsg>(256),
        .join_window = nullptr,
        .fleet = nullptr,
        .cluster = nullptr,
        .telemetry = nullptr,
        .relay = nullptr,
        .port = port,
        .dev_origins = false,
        .clock = kWallClock,
    });
    auto trigger = std::make_unique<Trigger>(runtime->io(), 1);
    auto shutdown = [&trigger]() -> asio::awaitable<void> {
      co_await trigger->async_receive(asio::as_tuple(asio::use_awaitable));
    };
    const nimbrel::agent::server::Executors executors{runtime->io().get_executor(), runtime->blocking(),
                                                      [rt = runtime.get()] { return rt->next_loop(); }};
    auto served = asio::co_spawn(
        listener->get_executor(),
        nimbrel::agent::server::serve(*listener, executors, std::move(state), shutdown(), stderr),
        asio::use_future);

    asio::io_context client_io;
    std::vector<std::unique_ptr<Website>> websites;
    for (int i = 0; i < kSessions; ++i) websites.push_back(greeted(client_io, port));

    // The server returns without waiting for its sessions; from here they
    // alone hold the state, and they go with the loop.
    trigger->try_send(boost::system::error_code{});
    ASSERT_EQ(served.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "round " << round;
    ASSERT_TRUE(served.get());
    // The listener goes once the workers are joined: its strand is shared
    // with the accept loop's frame, which a worker may still be releasing.
    EXPECT_TRUE(runtime->stop());
    listener.reset();
    trigger.reset();
    runtime.reset();  // the websites are still connected
  }
}

}  // namespace
