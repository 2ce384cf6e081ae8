// What a running agent costs while nothing happens: `agent run
// --no-discovery` with the fake docker first on PATH, no peers, sampled over
// a window (NIMBREL_IDLE_WINDOW_S seconds, 60 unless set) for its resident
// memory (the largest VmRSS seen, sampled every 500 ms) and its own CPU time
// as a share of one core. Beside it the same with one greeted browser
// session, which makes the agent refresh this node's running launch and
// vitals every second; the docker and device-tool children that refresh
// starts are counted apart (children_cpu_pct), and the agent's total is its
// own CPU and theirs (total_cpu_pct): what the machine pays for it.
//
// Its anchor runs beside it in the same window, sampled the same way: a
// python3-websockets server holding the same two listening ports (a
// WebSocket one, a plain TCP one) and, in the session case, one open
// WebSocket connection. It does nothing else, so it is what merely being a
// listening process costs; each figure is printed with the anchor's and the
// ratio.
//
// The program moves itself into a network namespace of its own first, so
// the agent's fixed ports belong to it and nothing leaves the box: it needs
// root, and says so when it is not.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace std::chrono_literals;

std::optional<std::string> g_unavailable;

int window_seconds() {
  const char* set = std::getenv("NIMBREL_IDLE_WINDOW_S");
  const int n = set ? std::atoi(set) : 60;
  return n > 0 ? n : 60;
}

fs::path built_agent() {
  // bench/ sits beside the executable in the build directory.
  return fs::canonical("/proc/self/exe").parent_path().parent_path() / "nimbrelctl";
}

struct Scratch {
  fs::path root;
  Scratch() {
    char tmpl[] = "/tmp/nimbrel-idle-bench-XXXXXX";
    root = ::mkdtemp(tmpl);
    fs::create_directories(root / "home");
    fs::create_directories(root / "bin");
    fs::create_directories(root / "fixture");
    fs::create_directories(root / "state");
    fs::permissions(root / "state", fs::perms::owner_all, fs::perm_options::replace);
    fs::create_symlink(fs::path(NIMBREL_SOURCE_DIR) / "tests" / "fakes" / "docker", root / "bin" / "docker");
    std::ofstream(root / "fixture" / "info.stdout") << "27.3.1\n";
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

// A child process with its output thrown away; killed when this goes away.
class Child {
 public:
  Child(std::vector<std::string> argv, std::vector<std::string> env) {
    std::vector<const char*> args, envp;
    for (const auto& a : argv) args.push_back(a.c_str());
    for (const auto& e : env) envp.push_back(e.c_str());
    args.push_back(nullptr);
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execve(args[0], const_cast<char* const*>(args.data()), const_cast<char* const*>(envp.data()));
      ::_exit(127);
    }
  }
  ~Child() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// The agent, with the fake docker first on PATH and its state in scratch.
Child running_agent(const Scratch& s) {
  return Child({built_agent().string(), "agent", "run", "--no-discovery"},
               {"HOME=" + (s.root / "home").string(), "PATH=" + (s.root / "bin").string() + ":/usr/bin:/bin",
                "NIMBREL_FAKE_DOCKER=" + (s.root / "fixture").string(),
                "XDG_CACHE_HOME=" + (s.root / "home" / ".cache").string(),
                "NIMBRELCTL_CONFIG_DIR=" + (s.root / "state").string(), "LANG=C.UTF-8"});
}

// The anchor: listens on these ports, holds what connects, answers nothing.
constexpr std::uint16_t kAnchorBrowserPort = 35333;
constexpr std::uint16_t kAnchorPeerPort = 35334;
constexpr const char* kAnchorScript = R"(
import asyncio, websockets
async def hold(ws, path=None):
    await ws.wait_closed()
async def main():
    async with websockets.serve(hold, "127.0.0.1", 35333):
        await asyncio.start_server(lambda r, w: None, "0.0.0.0", 35334)
        await asyncio.Future()
asyncio.run(main())
)";

Child running_anchor() { return Child({"/usr/bin/python3", "-c", kAnchorScript}, {"LANG=C.UTF-8"}); }

bool answers(std::uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  return !ec;
}

// utime, stime, cutime, cstime in clock ticks.
std::vector<long long> cpu_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::vector<std::string> f((std::istream_iterator<std::string>(fields)), {});
  // After the name: state is field 3, so utime (14) is index 11.
  return {std::stoll(f.at(11)), std::stoll(f.at(12)), std::stoll(f.at(13)), std::stoll(f.at(14))};
}

long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// A browser session, read on a thread of its own until closed: greeted
// with the token for the agent, only opened (no token) for the anchor.
class Session {
 public:
  Session(std::uint16_t port, std::optional<std::string> token) : ws_(io_) {
    asio::ip::tcp::resolver resolver(io_);
    asio::connect(beast::get_lowest_layer(ws_), resolver.resolve("127.0.0.1", std::to_string(port)));
    ws_.set_option(beast::websocket::stream_base::decorator([](beast::websocket::request_type& req) {
      req.set(beast::http::field::origin, "https://nimbrel.ai");
    }));
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/ws");
    if (token) {
      beast::flat_buffer buffer;
      ws_.read(buffer);  // welcome
      ws_.text(true);
      ws_.write(asio::buffer(R"({"type":"hello","protocol_version":4,"token":")" + *token + R"("})"));
      buffer.clear();
      ws_.read(buffer);  // ready
      greeted_ = beast::buffers_to_string(buffer.data()).find(R"("type":"ready")") != std::string::npos;
    }
    reader_ = std::thread([this] {
      beast::flat_buffer b;
      boost::system::error_code ec;
      while (!ec) {
        b.clear();
        ws_.read(b, ec);
      }
    });
  }
  ~Session() {
    boost::system::error_code ec;
    beast::get_lowest_layer(ws_).shutdown(asio::socket_base::shutdown_both, ec);
    reader_.join();
  }
  bool greeted() const { return greeted_; }

 private:
  asio::io_context io_;
  beast::websocket::stream<asio::ip::tcp::socket> ws_;
  std::thread reader_;
  bool greeted_ = false;
};

void Idle(benchmark::State& state, bool with_session) {
  if (g_unavailable) {
    state.SkipWithError(g_unavailable->c_str());
    return;
  }
  const int window = window_seconds();
  for (auto _ : state) {
    Scratch scratch;
    const Child agent = running_agent(scratch);
    const Child anchor = running_anchor();
    const auto listening = [] {
      return answers(34333) && answers(34334) && answers(kAnchorBrowserPort) && answers(kAnchorPeerPort);
    };
    for (int i = 0; i < 300 && !listening(); ++i) std::this_thread::sleep_for(100ms);
    if (!answers(34333) || !answers(34334)) {
      state.SkipWithError("the agent did not start listening within 30 s");
      return;
    }
    if (!answers(kAnchorBrowserPort) || !answers(kAnchorPeerPort)) {
      state.SkipWithError("the python3-websockets anchor did not start listening within 30 s "
                          "(is python3-websockets installed?)");
      return;
    }
    std::optional<Session> session;
    std::optional<Session> anchor_session;
    if (with_session) {
      std::ifstream token_file(scratch.root / "state" / "browser.token");
      std::string token((std::istreambuf_iterator<char>(token_file)), {});
      session.emplace(34333, token);
      if (!session->greeted()) {
        state.SkipWithError("the session was not greeted");
        return;
      }
      anchor_session.emplace(kAnchorBrowserPort, std::nullopt);
    }
    // Start-up work is done once the listeners answer; let it settle.
    std::this_thread::sleep_for(2s);
    const auto before = cpu_ticks(agent.pid());
    const auto anchor_before = cpu_ticks(anchor.pid());
    const auto start = std::chrono::steady_clock::now();
    long rss = rss_kib(agent.pid());
    long anchor_rss = rss_kib(anchor.pid());
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(window)) {
      std::this_thread::sleep_for(500ms);
      rss = std::max(rss, rss_kib(agent.pid()));
      anchor_rss = std::max(anchor_rss, rss_kib(anchor.pid()));
    }
    const auto after = cpu_ticks(agent.pid());
    const auto anchor_after = cpu_ticks(anchor.pid());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    const auto own_seconds = [&](const std::vector<long long>& a, const std::vector<long long>& b) {
      return static_cast<double>((b[0] + b[1]) - (a[0] + a[1])) / ticks;
    };
    const double own = own_seconds(before, after);
    const double anchor_own = own_seconds(anchor_before, anchor_after);
    const double children = static_cast<double>((after[2] + after[3]) - (before[2] + before[3])) / ticks;
    state.SetIterationTime(seconds);
    state.counters["rss_mb"] = static_cast<double>(rss) / 1024.0;
    state.counters["anchor_rss_mb"] = static_cast<double>(anchor_rss) / 1024.0;
    state.counters["rss_ratio"] = static_cast<double>(rss) / static_cast<double>(std::max(anchor_rss, 1L));
    state.counters["cpu_pct"] = 100.0 * own / seconds;
    state.counters["anchor_cpu_pct"] = 100.0 * anchor_own / seconds;
    // An idle anchor often uses no tick at all; one tick, the finest the
    // kernel counts, stands in for it then, so the ratio is a lower bound.
    state.counters["cpu_ratio"] = own / std::max(anchor_own, 1.0 / ticks);
    state.counters["children_cpu_pct"] = 100.0 * children / seconds;
    const double total_pct = 100.0 * (own + children) / seconds;
    state.counters["total_cpu_pct"] = total_pct;
    state.counters["rss_goal_ratio"] = (static_cast<double>(rss) / 1024.0) / 16.0;
    state.counters["cpu_goal_ratio"] = total_pct / 0.2;
    fmt::print("{}: rss {:.2f} MB (anchor {:.2f} MB, {:.2f}x); cpu {:.3f} % + children {:.3f} % = {:.3f} % of a "
               "core (goal <= 0.2 %, {:.2f}x); anchor {:.3f} %, total {:.2f}x the anchor  [{} s]\n",
               with_session ? "with a greeted session" : "idle", static_cast<double>(rss) / 1024.0,
               static_cast<double>(anchor_rss) / 1024.0,
               static_cast<double>(rss) / static_cast<double>(std::max(anchor_rss, 1L)), 100.0 * own / seconds,
               100.0 * children / seconds, total_pct, total_pct / 0.2, 100.0 * anchor_own / seconds,
               (own + children) / std::max(anchor_own, 1.0 / ticks), window);
  }
}

void IdleAgent(benchmark::State& state) { Idle(state, false); }
void IdleAgentWithGreetedSession(benchmark::State& state) { Idle(state, true); }

BENCHMARK(IdleAgent)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(IdleAgentWithGreetedSession)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  // Everything below happens in a network of this program's own, with only
  // loopback up.
  if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0 || std::system("ip link set lo up") != 0)
    g_unavailable = "needs root: the agent runs in a network namespace of this benchmark's own";
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
