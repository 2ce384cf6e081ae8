// Reading and writing one browser-channel message, each beside Python's json
// on the same bytes in the same run:
//   parse: one fleet update's text to a value; anchor json.loads.
//   write: a `recipes` reply of the compiled-in recipes, from the rows to its
//          text, the building of the message included (what a reply costs
//          before it reaches the socket); anchor: building the same dicts
//          and json.dumps of them.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "nimbrelctl-agent/local_control.h"
#include "nimbrelctl-protocol/json/json.h"
#include "nimbrelctl-protocol/msg/server.h"

#include "bench/python_timing.h"

namespace {

using nimbrel::protocol::json::Value;

// A fleet update as the website receives it: one machine's descriptor with
// its addresses, vitals, running launches and alerts.
std::string make_message() {
  Value addrs = Value::array();
  const char* ifaces[] = {"enp1s0f0np0", "enp1s0f1np1", "wlP9s9", "docker0"};
  for (int i = 0; i < 4; ++i) {
    addrs.push(Value::object()
                   .add("iface", ifaces[i])
                   .add("addr", fmt::format("192.168.{}.{}", 100 + i, 17 + i))
                   .add("prefix_len", 24)
                   .add("class", i < 2 ? "rdma" : "ethernet")
                   .add("speed_mbps", i < 2 ? 200000 : 1000)
                   .add("rdma", i < 2));
  }
  auto metric = [](double v) { return Value::object().add("state", "reading").add("value", v); };
  Value vitals = Value::object()
                     .add("gpu_util", metric(87.5))
                     .add("gpu_temp_c", metric(71.0))
                     .add("gpu_power_w", metric(143.25))
                     .add("gpu_mem_used_bytes", metric(98304000000.0))
                     .add("gpu_mem_total_bytes", metric(128000000000.0))
                     .add("mem_used_bytes", metric(101234567890.0))
                     .add("mem_total_bytes", metric(128849018880.0))
                     .add("disk_free_bytes", metric(1.2345e12))
                     .add("disk_total_bytes", metric(3.84e12))
                     .add("cpu_load", Value::object().add("state", "unsupported"));
  Value running = Value::array();
  const char* recipes[] = {"@nimbrel/gemma-4-31b-it-nvfp4", "@nimbrel/qwen3-8b", "@nimbrel/llama-3.3-70b-fp8"};
  for (int i = 0; i < 3; ++i) {
    Value settings = Value::object()
                         .add("max_model_len", 32768)
                         .add("gpu_memory_utilization", 0.85)
                         .add("enable_prefix_caching", true)
                         .add("served_model_name", fmt::format("model-{}", i));
    running.push(Value::object()
                     .add("recipe", recipes[i])
                     .add("container", fmt::format("nimbrel-{}", i))
                     .add("port", 8000 + i)
                     .add("started_at", 1765860000 + i * 3600)
                     .add("settings", settings)
                     .add("requests_total", 12345.0 * (i + 1))
                     .add("tokens_per_second", 1534.2890625 / (i + 1))
                     .add("ttft_p50_seconds", 0.0412)
                     .add("ttft_p99_seconds", 0.2875)
                     .add("prefix_cache_hit_rate", nullptr));
  }
  Value alerts = Value::array();
  alerts.push(Value::object()
                  .add("kind", "disk_low")
                  .add("severity", "warning")
                  .add("detail", "only 9% of /var/lib/docker is free; prune unused images with \"docker image prune\"")
                  .add("raised_at", 1765861234));
  alerts.push(Value::object()
                  .add("kind", "peer_lost")
                  .add("severity", "critical")
                  .add("detail", "spark-03 (4f1c…) stopped answering\nlast seen 45 s ago")
                  .add("raised_at", 1765861299));
  Value peers = Value::array();
  for (int i = 0; i < 4; ++i) {
    peers.push(Value::object()
                   .add("node_id", std::string(64, "0123456789abcdef"[i * 3]))
                   .add("via", fmt::format("192.168.100.{}", 30 + i))
                   .add("seen_at", 1765861000 + i));
  }
  Value node = Value::object()
                   .add("node_id", "9f2b987a41c3d5e6f708192a3b4c5d6e7f8091a2b3c4d5e6f708192a3b4c5d6e")
                   .add("name", "spark-01")
                   .add("pairing", "paired")
                   .add("launchability", "ready")
                   .add("gpu", "NVIDIA GB10")
                   .add("addrs", addrs)
                   .add("vitals", vitals)
                   .add("running", running)
                   .add("alerts", alerts)
                   .add("vouched", peers);
  Value msg = Value::object().add("type", "fleet").add("change", "node_updated").add("node", node);
  return nimbrel::protocol::json::write(msg);
}

const std::string& message() {
  static const std::string text = make_message();
  return text;
}

void BM_Parse(benchmark::State& state) {
  const std::string& text = message();
  for (auto _ : state) {
    auto v = nimbrel::protocol::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Parse);

using nimbrel::protocol::msg::RecipeInfo;
using nimbrel::protocol::msg::ServerMsg;

const std::vector<RecipeInfo>& rows() {
  static const std::vector<RecipeInfo> inventory = nimbrel::agent::control::recipe_inventory({});
  return inventory;
}

// The reply as the agent writes it: the message built from the rows, then
// streamed to text.
std::string reply_text() {
  ServerMsg msg{ServerMsg::Recipes{1, rows(), std::nullopt, std::nullopt}};
  std::string out;
  nimbrel::protocol::msg::write_server_msg(out, msg);
  return out;
}

// The same reply through a tree of values, as every reply was written before.
std::string reply_through_tree() {
  ServerMsg msg{ServerMsg::Recipes{1, rows(), std::nullopt, std::nullopt}};
  return nimbrel::protocol::json::write(to_json(msg));
}

// The reply written by `Writer`, the message built from the rows included.
template <std::string (*Writer)()>
void BM_WriteReply(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = Writer();
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK_TEMPLATE(BM_WriteReply, reply_text);
BENCHMARK_TEMPLATE(BM_WriteReply, reply_through_tree);

// Seconds per call of `job`: the best of several timed rounds.
template <class F>
double our_seconds_per(F job) {
  constexpr int kRounds = 7;
  constexpr int kPerRound = 5000;
  double best = 1e9;
  for (int r = 0; r < kRounds; ++r) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kPerRound; ++i) {
      auto v = job();
      benchmark::DoNotOptimize(v);
    }
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count() / kPerRound);
  }
  return best;
}

// Seconds per run of Python's `statement` on `text` (held as `data`), after
// `setup`, measured the same way by Python's timeit; negative when Python
// cannot be run.
double python_seconds_per(const std::string& text, const std::string& setup, const std::string& statement) {
  char path[] = "/tmp/json_bench_XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return -1;
  bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  double seconds = -1;
  if (written) {
    seconds = time_python(
        "import json, sys, timeit\n"
        "data = open(sys.argv[1], \"rb\").read()\n" +
            setup +
            "n = 5000\n"
            "print(min(timeit.repeat(lambda: " +
            statement + ", number=n, repeat=7)) / n)",
        path);
  }
  unlink(path);
  return seconds;
}

void report(const char* what, const char* anchor, std::size_t bytes, double ours, double python, const char* goal = "") {
  std::printf("%-6s %6zu bytes  ours %8.2f us (%4.0f MB/s)", what, bytes, ours * 1e6, bytes / ours / 1e6);
  if (python <= 0) {
    std::printf(" | %s: not measured (/usr/bin/python3 unavailable)\n", anchor);
    return;
  }
  std::printf(" | %s %8.2f us | ratio (Python's time / ours) %.2f%s\n", anchor, python * 1e6, python / ours, goal);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  // Both sides report their best round; ours is timed before and after
  // Python's so that a busy moment on the machine hurts neither side alone.
  const std::string& text = message();
  auto parse = [&] { return nimbrel::protocol::json::parse(text); };
  double ours = our_seconds_per(parse);
  double python = python_seconds_per(text, "", "json.loads(data)");
  ours = std::min(ours, our_seconds_per(parse));
  report("parse", "json.loads", text.size(), ours, python, " (goal: at least 3)");

  // Python builds the reply's dicts from rows it holds, as the agent builds
  // the message from its rows, then writes them compactly.
  const std::string reply = reply_text();
  double write = our_seconds_per(reply_text);
  double dumps = python_seconds_per(
      reply,
      "rows = json.loads(data)[\"recipes\"]\n"
      "def reply():\n"
      "    msg = {\"type\": \"recipes\", \"id\": 1, \"recipes\": [dict(r, defaults=dict(r[\"defaults\"])) for r in rows],\n"
      "           \"on\": None, \"via\": None}\n"
      "    return json.dumps(msg, separators=(\",\", \":\"), ensure_ascii=False)\n"
      "assert reply().encode() == data\n",
      "reply()");
  write = std::min(write, our_seconds_per(reply_text));
  report("write", "dict + json.dumps", reply.size(), write, dumps);
  const double tree = our_seconds_per(reply_through_tree);
  std::printf("       (the same reply through a tree of values: %.2f us, %.2fx the streamed write)\n", tree * 1e6,
              tree / write);
  return 0;
}
