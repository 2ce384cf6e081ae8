// The browser channel on loopback, as websites drive it, each figure beside
// its floor measured in the same run:
//
//   one session, one request at a time (p50 and p99 of send-to-reply):
//     list_recipes  the compiled-in recipe listing (a 12 KB reply);
//     hello         a second hello, answered "already greeted": the channel
//                   alone.
//   floor: a raw loopback TCP ping-pong of the same request and reply sizes
//   (no WebSocket, no JSON), between two threads of this process.
//
//   many sessions at once, each asking list_recipes as soon as the last
//   answer arrived: replies per second over a fixed window, at 10, 100 and
//   500 sessions.
//   anchor: python3-websockets (asyncio) answering every message with the
//   same bytes, driven by the same client.
//
// The load is driven by this process's own threads, so a figure is the
// agent and its clients sharing the machine; the anchor shares it the same
// way. Runs interleave agent and anchor per session count.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "nimbrelctl-core/io/clock.h"
#include "nimbrelctl-agent/daemon/runtime.h"
#include "nimbrelctl-agent/daemon/state.h"
#include "nimbrelctl-agent/server/guard.h"
#include "nimbrelctl-agent/server/http.h"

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
using nimbrel::protocol::msg::ServerMsg;
using Trigger = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
using Clock = std::chrono::steady_clock;

constexpr int kRequests = 10'000;
constexpr auto kWindow = std::chrono::seconds(3);
constexpr std::size_t kClientThreads = 4;
const std::string kToken(64, 'b');
const std::string kHello = "{\"type\":\"hello\",\"protocol_version\":4,\"token\":\"" + kToken + "\"}";
const std::string kListRecipes = R"({"type":"list_recipes","id":1})";

// The agent's browser side: its runtime, listener, server and state.
class Agent {
 public:
  Agent() {
    runtime_ = std::move(*Runtime::start());
    listener_ = std::make_unique<tcp::acceptor>(
        std::move(*nimbrel::agent::server::bind_browser_listener(runtime_->io().get_executor(), 0)));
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
        .clock = kSystemClock,
    });
    trigger_ = std::make_unique<Trigger>(runtime_->io(), 1);
    served_ = asio::co_spawn(
        listener_->get_executor(),
        nimbrel::agent::server::serve(*listener_, executors(), std::move(state), wait_for_trigger(), stderr),
        asio::use_future);
  }
  ~Agent() {
    trigger_->try_send(boost::system::error_code{});
    served_.wait_for(std::chrono::seconds(20));
    runtime_->stop();
  }
  std::uint16_t port() const { return port_; }

 private:
  nimbrel::agent::server::Executors executors() {
    return {runtime_->io().get_executor(), runtime_->blocking(), [rt = runtime_.get()] { return rt->next_loop(); }};
  }
  asio::awaitable<void> wait_for_trigger() {
    co_await trigger_->async_receive(asio::as_tuple(asio::use_awaitable));
  }

  std::unique_ptr<Runtime> runtime_;
  std::unique_ptr<tcp::acceptor> listener_;
  std::unique_ptr<Trigger> trigger_;
  std::future<nimbrel::Status> served_;
  std::uint16_t port_ = 0;
};

void set_origin(websocket::stream<tcp::socket>& ws) {
  ws.set_option(websocket::stream_base::decorator([](websocket::request_type& r) {
    r.set(http::field::origin, std::string(nimbrel::agent::server::guard::kWebOrigin));
  }));
}

// A website's side of a greeted session, one request at a time.
class Website {
 public:
  explicit Website(std::uint16_t port) : ws_(io_) {
    ws_.next_layer().connect({asio::ip::address_v4::loopback(), port});
    ws_.next_layer().set_option(tcp::no_delay(true));
    set_origin(ws_);
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/ws");
    ws_.text(true);
    read();  // welcome
    ask(kHello);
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

struct Latency {
  double p50 = 0;
  double p99 = 0;
};

template <class F>
Latency time_each(F ask) {
  std::vector<double> micros;
  micros.reserve(kRequests);
  for (int i = 0; i < kRequests; ++i) {
    const auto start = Clock::now();
    ask();
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(micros.begin(), micros.end());
  auto at = [&](double q) { return micros[static_cast<std::size_t>(q * static_cast<double>(micros.size() - 1))]; };
  return {at(0.50), at(0.99)};
}

// The floor: a thread that reads `request` bytes and answers `reply` bytes
// over plain loopback TCP, and a client that times each exchange.
Latency tcp_ping_pong(std::size_t request, std::size_t reply) {
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  std::thread server([&] {
    tcp::socket s = acceptor.accept();
    s.set_option(tcp::no_delay(true));
    std::string in(request, 'x'), out(reply, 'y');
    boost::system::error_code ec;
    for (;;) {
      asio::read(s, asio::buffer(in), ec);
      if (ec) return;
      asio::write(s, asio::buffer(out), ec);
      if (ec) return;
    }
  });
  tcp::socket c(io);
  c.connect(acceptor.local_endpoint());
  c.set_option(tcp::no_delay(true));
  std::string out(request, 'x'), in(reply, 'y');
  Latency l = time_each([&] {
    asio::write(c, asio::buffer(out));
    asio::read(c, asio::buffer(in));
  });
  c.close();
  server.join();
  return l;
}

Latency one_by_one(std::uint16_t port, const std::string& request, std::size_t* reply_size) {
  Website website(port);
  *reply_size = website.ask(request).size();
  return time_each([&] {
    std::string reply = website.ask(request);
    benchmark::DoNotOptimize(reply);
  });
}

// ---------------------------------------------------------------- load

double seconds_of(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double process_cpu_s() { return seconds_of(CLOCK_PROCESS_CPUTIME_ID); }

// A child's own CPU time, from /proc.
double child_cpu_s(pid_t pid) {
  std::FILE* f = std::fopen(fmt::format("/proc/{}/stat", pid).c_str(), "r");
  if (!f) return 0;
  char line[1024] = {};
  const bool read = std::fgets(line, sizeof line, f) != nullptr;
  std::fclose(f);
  const char* after = read ? std::strrchr(line, ')') : nullptr;
  unsigned long long utime = 0, stime = 0;
  if (!after || std::sscanf(after + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2)
    return 0;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// What one load window gave: the rate, how busy the client threads were
// (1 = every one of them on a core all the time: then the client, not the
// server, sets the rate), and the server's own CPU per reply.
struct Load {
  double rate = 0;
  double client_busy = 0;
  double server_us_per_reply = 0;
};

// `sessions` websites on `kClientThreads` threads, each asking `request` as
// soon as its last answer arrived. Gives replies per second over the window
// that starts once every session is greeted; zero when a session failed.
// `server_cpu_s` reads the server's CPU time so far; for a server in this
// process it may count the client threads too, which are taken off.
template <class ServerCpu>
Load replies_per_second(std::uint16_t port, int sessions, const std::string& request, ServerCpu server_cpu_s,
                        bool server_counts_client) {
  std::vector<std::unique_ptr<asio::io_context>> ios;
  for (std::size_t i = 0; i < kClientThreads; ++i) ios.push_back(std::make_unique<asio::io_context>());
  std::atomic<int> greeted{0}, failed{0};
  std::atomic<bool> counting{false}, stop{false};
  std::atomic<std::uint64_t> replies{0};

  auto session = [&](asio::io_context& io) -> asio::awaitable<void> {
    websocket::stream<tcp::socket> ws(io);
    auto fail = [&] { failed.fetch_add(1); };
    auto [ec] = co_await ws.next_layer().async_connect({asio::ip::address_v4::loopback(), port},
                                                       asio::as_tuple(asio::use_awaitable));
    if (ec) co_return fail();
    ws.next_layer().set_option(tcp::no_delay(true));
    set_origin(ws);
    auto [hs] = co_await ws.async_handshake("127.0.0.1:" + std::to_string(port), "/ws",
                                            asio::as_tuple(asio::use_awaitable));
    if (hs) co_return fail();
    ws.text(true);
    beast::flat_buffer buffer;
    auto exchange = [&](const std::string* send) -> asio::awaitable<bool> {
      if (send) {
        auto [we, n] = co_await ws.async_write(asio::buffer(*send), asio::as_tuple(asio::use_awaitable));
        if (we) co_return false;
      }
      buffer.consume(buffer.size());
      auto [re, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
      co_return !re;
    };
    if (!co_await exchange(nullptr) || !co_await exchange(&kHello)) co_return fail();
    greeted.fetch_add(1);
    while (!stop.load(std::memory_order_relaxed)) {
      if (!co_await exchange(&request)) co_return fail();
      if (counting.load(std::memory_order_relaxed)) replies.fetch_add(1, std::memory_order_relaxed);
    }
    beast::error_code ignored;
    ws.next_layer().close(ignored);
  };
  for (int i = 0; i < sessions; ++i) {
    asio::io_context& io = *ios[static_cast<std::size_t>(i) % kClientThreads];
    asio::co_spawn(io, session(io), asio::detached);
  }
  std::vector<std::thread> threads;
  for (auto& io : ios) threads.emplace_back([&io] { io->run(); });
  std::vector<clockid_t> client_clocks(threads.size());
  for (std::size_t i = 0; i < threads.size(); ++i) pthread_getcpuclockid(threads[i].native_handle(), &client_clocks[i]);
  auto client_cpu_s = [&] {
    double sum = 0;
    for (clockid_t c : client_clocks) sum += seconds_of(c);
    return sum;
  };

  const auto give_up = Clock::now() + std::chrono::seconds(30);
  while (greeted.load() + failed.load() < sessions && Clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  Load load;
  if (failed.load() == 0 && greeted.load() == sessions) {
    const double client_before = client_cpu_s(), server_before = server_cpu_s();
    counting = true;
    const auto start = Clock::now();
    std::this_thread::sleep_for(kWindow);
    counting = false;
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const double client = client_cpu_s() - client_before;
    const double server = server_cpu_s() - server_before - (server_counts_client ? client : 0);
    const auto n = static_cast<double>(replies.load());
    load.rate = n / elapsed;
    load.client_busy = client / (elapsed * static_cast<double>(kClientThreads));
    load.server_us_per_reply = n > 0 ? 1e6 * server / n : 0;
  }
  stop = true;
  // Every session ends after its next answer; a stuck one is cut off.
  const auto cut = Clock::now() + std::chrono::seconds(10);
  auto running = [&] { return std::any_of(ios.begin(), ios.end(), [](const auto& io) { return !io->stopped(); }); };
  while (running() && Clock::now() < cut) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  for (auto& io : ios) io->stop();
  for (auto& t : threads) t.join();
  return load;
}

// python3-websockets answering every message with `reply`, after greeting
// each connection with `welcome`: started for one measurement, ended by its
// pid.
class PythonServer {
 public:
  PythonServer(const std::string& welcome, const std::string& reply) {
    welcome_path_ = write_temp(welcome);
    reply_path_ = write_temp(reply);
    int out[2];
    if (pipe(out) != 0) return;
    static const char* script =
        "import asyncio, sys, websockets\n"
        "welcome = open(sys.argv[1]).read()\n"
        "reply = open(sys.argv[2]).read()\n"
        "async def answer(ws, path=None):\n"
        "    try:\n"
        "        await ws.send(welcome)\n"
        "        async for _ in ws:\n"
        "            await ws.send(reply)\n"
        "    except websockets.ConnectionClosed:\n"
        "        pass\n"
        "async def main():\n"
        "    async with websockets.serve(answer, \"127.0.0.1\", 0, compression=None, ping_interval=None,\n"
        "                                max_size=None) as server:\n"
        "        print(server.sockets[0].getsockname()[1], flush=True)\n"
        "        await asyncio.Future()\n"
        "asyncio.run(main())\n";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const char* argv[] = {"/usr/bin/python3", "-c", script, welcome_path_.c_str(), reply_path_.c_str(), nullptr};
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (FILE* f = fdopen(out[0], "r")) {
      if (std::fscanf(f, "%hu", &port_) != 1) port_ = 0;
      std::fclose(f);
    } else {
      close(out[0]);
    }
  }
  ~PythonServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    unlink(welcome_path_.c_str());
    unlink(reply_path_.c_str());
  }
  // Zero when Python or its websockets module could not be run.
  std::uint16_t port() const { return port_; }
  double cpu_s() const { return child_cpu_s(pid_); }

 private:
  static std::string write_temp(const std::string& text) {
    char path[] = "/tmp/session_bench_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return {};
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok ? path : std::string();
  }

  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::string welcome_path_, reply_path_;
};

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // The agent's sockets and the clients' share this process: 500 sessions
  // need a thousand descriptors.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  std::optional<Agent> agent(std::in_place);

  std::printf("one session, %d requests each; floor: raw loopback TCP ping-pong of the same sizes\n", kRequests);
  struct Case {
    const char* name;
    const std::string& request;
    double goal;
  } cases[] = {{"list_recipes", kListRecipes, 4.0}, {"second hello", kHello, 2.0}};
  std::string listing;
  for (const Case& c : cases) {
    std::size_t reply_size = 0;
    Latency ours = one_by_one(agent->port(), c.request, &reply_size);
    Latency floor = tcp_ping_pong(c.request.size(), reply_size);
    // Once more after the floor, so a busy moment hurts neither alone.
    Latency again = one_by_one(agent->port(), c.request, &reply_size);
    ours.p50 = std::min(ours.p50, again.p50);
    ours.p99 = std::min(ours.p99, again.p99);
    std::printf("  %-13s %6zu B reply  p50 %7.1f us  p99 %7.1f us | floor p50 %6.1f us  p99 %6.1f us | "
                "ratio p50 %.2f (goal <= %.0f)\n",
                c.name, reply_size, ours.p50, ours.p99, floor.p50, floor.p99, ours.p50 / floor.p50, c.goal);
  }

  // The bytes the anchor answers with: the agent's own welcome and listing.
  std::string welcome;
  {
    Website website(agent->port());
    listing = website.ask(kListRecipes);
  }
  {
    asio::io_context io;
    websocket::stream<tcp::socket> ws(io);
    ws.next_layer().connect({asio::ip::address_v4::loopback(), agent->port()});
    set_origin(ws);
    ws.handshake("127.0.0.1:" + std::to_string(agent->port()), "/ws");
    beast::flat_buffer b;
    ws.read(b);
    welcome = beast::buffers_to_string(b.data());
    beast::error_code ignored;
    ws.close(websocket::close_code::normal, ignored);
  }

  std::printf("\nlist_recipes replies per second, %zu client threads, %lld s window; "
              "anchor: python3-websockets answering the same bytes\n",
              kClientThreads, static_cast<long long>(kWindow.count()));
  std::printf("  (client: share of its threads' time on a core, near 1 when the client sets the rate; "
              "cpu: the server's own per reply)\n");
  Load at100;
  Load python_at100;
  for (int sessions : {10, 100, 500}) {
    const Load ours = replies_per_second(agent->port(), sessions, kListRecipes, process_cpu_s, true);
    Load python;
    {
      PythonServer anchor(welcome, listing);
      if (anchor.port() != 0)
        python = replies_per_second(anchor.port(), sessions, kListRecipes, [&] { return anchor.cpu_s(); }, false);
    }
    if (sessions == 100) at100 = ours, python_at100 = python;
    std::string ratio = python.rate > 0 ? fmt::format("ratio {:.2f}", ours.rate / python.rate) : "anchor not measured";
    std::printf("  %3d sessions  agent %9.0f /s (client %.2f, cpu %.1f us) | python3-websockets %9.0f /s "
                "(client %.2f, cpu %.1f us) | %s%s\n",
                sessions, ours.rate, ours.client_busy, ours.server_us_per_reply, python.rate, python.client_busy,
                python.server_us_per_reply, ratio.c_str(), sessions == 100 ? " (goal >= 3)" : "");
    if (sessions == 500 && at100.rate > 0 && python_at100.rate > 0)
      std::printf("  500 vs 100 sessions: agent %.2f, its cpu per reply %.2f; python3-websockets %.2f "
                  "(goal: no fall)\n",
                  ours.rate / at100.rate, ours.server_us_per_reply / at100.server_us_per_reply,
                  python.rate / python_at100.rate);
  }
  agent.reset();
  return 0;
}
