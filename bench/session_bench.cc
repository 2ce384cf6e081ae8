// One greeted browser session on loopback, as the website drives it: the
// agent's own HTTP server and session on a runtime of its own threads, and
// a WebSocket client that sends one request, waits for its answer, then
// sends the next. Each request's time from send to reply is recorded; the
// counters are its 50th and 99th percentiles in microseconds.
//
//   list_recipes: the compiled-in recipe inventory, served on the blocking
//                 pool (no child process).
//   hello:        a second hello, answered "already greeted" by the
//                 greeting gate: the channel alone.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "nimbrelctl-agent/daemon/run.h"
#include "nimbrelctl-agent/daemon/runtime.h"
#include "nimbrelctl-agent/server/guard.h"
#include "nimbrelctl-agent/server/http.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using nimbrel::agent::daemon::AgentState;
using nimbrel::agent::daemon::Runtime;
using nimbrel::protocol::msg::ServerMsg;
using Trigger = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
using Clock = std::chrono::steady_clock;

constexpr int kRequests = 10'000;
const std::string kToken(64, 'b');

// The agent's browser side: its runtime, listener, server and state.
class Agent {
 public:
  Agent() {
    runtime_ = std::move(*Runtime::start());
    listener_ = std::make_unique<tcp::acceptor>(
        std::move(*nimbrel::agent::daemon::bind_browser_listener(runtime_->io().get_executor(), 0)));
    port_ = listener_->local_endpoint().port();
    auto state = std::make_shared<const AgentState>(AgentState{
        .registries = std::make_shared<const nimbrel::core::RegistrySet>(),
        .token = kToken,
        .accelerator = "",
        .can_launch_reason = std::nullopt,
        .launcher = nullptr,
        .events = nimbrel::agent::events::channel<ServerMsg>(256),
        .join_window = nullptr,
        .fleet = nullptr,
        .cluster = nullptr,
        .telemetry = nullptr,
        .relay = nullptr,
        .port = port_,
        .dev_origins = false,
    });
    trigger_ = std::make_unique<Trigger>(runtime_->io(), 1);
    served_ = asio::co_spawn(
        listener_->get_executor(),
        nimbrel::agent::server::serve(*listener_, {runtime_->io().get_executor(), runtime_->blocking()},
                                      std::move(state), wait_for_trigger(), stderr),
        asio::use_future);
  }
  ~Agent() {
    trigger_->try_send(boost::system::error_code{});
    served_.wait_for(std::chrono::seconds(20));
    runtime_->stop();
  }
  std::uint16_t port() const { return port_; }

 private:
  asio::awaitable<void> wait_for_trigger() {
    co_await trigger_->async_receive(asio::as_tuple(asio::use_awaitable));
  }

  std::unique_ptr<Runtime> runtime_;
  std::unique_ptr<tcp::acceptor> listener_;
  std::unique_ptr<Trigger> trigger_;
  std::future<nimbrel::Status> served_;
  std::uint16_t port_ = 0;
};

// A website's side of a greeted session.
class Website {
 public:
  explicit Website(std::uint16_t port) : ws_(io_) {
    ws_.next_layer().connect({asio::ip::address_v4::loopback(), port});
    ws_.next_layer().set_option(tcp::no_delay(true));
    ws_.set_option(websocket::stream_base::decorator([](websocket::request_type& r) {
      r.set(http::field::origin, std::string(nimbrel::agent::server::guard::kWebOrigin));
    }));
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/ws");
    ws_.text(true);
    read();  // welcome
    ask("{\"type\":\"hello\",\"protocol_version\":4,\"token\":\"" + kToken + "\"}");
  }
  ~Website() {
    beast::error_code ignored;
    ws_.close(websocket::close_code::normal, ignored);
  }

  std::string ask(const std::string& request) {
    ws_.write(asio::buffer(request));
    return read();
  }

 private:
  std::string read() {
    buffer_.consume(buffer_.size());
    ws_.read(buffer_);
    return beast::buffers_to_string(buffer_.data());
  }

  asio::io_context io_;
  websocket::stream<tcp::socket> ws_;
  beast::flat_buffer buffer_;
};

void one_by_one(benchmark::State& state, const std::string& request, std::string_view reply_type) {
  Agent agent;
  Website website(agent.port());
  const std::string expected = "{\"type\":\"" + std::string(reply_type) + "\"";
  if (website.ask(request).rfind(expected, 0) != 0) {
    state.SkipWithError("unexpected reply");
    return;
  }
  std::vector<double> micros;
  micros.reserve(kRequests);
  for (auto _ : state) {
    for (int i = 0; i < kRequests; ++i) {
      const auto start = Clock::now();
      std::string reply = website.ask(request);
      micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      benchmark::DoNotOptimize(reply);
    }
  }
  std::sort(micros.begin(), micros.end());
  auto at = [&](double q) { return micros[static_cast<std::size_t>(q * static_cast<double>(micros.size() - 1))]; };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  state.counters["max_us"] = micros.back();
  state.SetItemsProcessed(static_cast<std::int64_t>(micros.size()));
}

void BM_ListRecipes(benchmark::State& state) {
  one_by_one(state, R"({"type":"list_recipes","id":1})", "recipes");
}
BENCHMARK(BM_ListRecipes)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SecondHello(benchmark::State& state) {
  one_by_one(state, "{\"type\":\"hello\",\"protocol_version\":4,\"token\":\"" + kToken + "\"}", "error");
}
BENCHMARK(BM_SecondHello)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
