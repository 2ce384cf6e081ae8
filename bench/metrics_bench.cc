// Parsing an engine's metrics page: metrics::parse against the Prometheus
// project's own Python parser (python3-prometheus-client) on the same text,
// timed in the same run.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "nimbrelctl-core/metrics.h"

#include "bench/python_timing.h"

namespace {

// A busy engine's page: counters and gauges, and many labelled histograms
// (latencies per model, route and status) with their HELP and TYPE lines.
std::string make_exposition() {
  const char* histograms[] = {
      "nimbrel_time_to_first_token_seconds", "nimbrel_time_per_output_token_seconds",
      "nimbrel_e2e_request_latency_seconds", "nimbrel_request_queue_time_seconds",
      "nimbrel_request_prefill_time_seconds", "nimbrel_request_decode_time_seconds",
      "nimbrel_request_prompt_tokens", "nimbrel_request_generation_tokens"};
  const char* models[] = {"nvidia/Gemma-4-31B-IT-NVFP4", "qwen/Qwen3-8B", "meta/Llama-3.3-70B"};
  const char* routes[] = {"/v1/chat/completions", "/v1/completions"};
  const char* statuses[] = {"ok", "error"};
  const double bounds[] = {0.001, 0.005, 0.01, 0.02, 0.04, 0.06, 0.08, 0.1, 0.25, 0.5, 0.75, 1.0, 2.5, 5.0, 7.5, 10.0};
  std::string out;
  unsigned seed = 1;
  // A linear congruential step with a fixed start, so the page is the same in each run. Unsigned
  // wraparound is well defined, and the shift drops the low bits, which repeat soonest. Results
  // run from 0 to 999: seed 1 becomes 1103527590, which shifted by 8 is 4310654, so the first draw
  // is 654.
  auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 8) % 1000; };
  for (const char* h : histograms) {
    out += fmt::format("# HELP {} Histogram of {}.\n# TYPE {} histogram\n", h, h, h);
    for (const char* m : models)
      for (const char* r : routes)
        for (const char* st : statuses) {
          std::string labels = fmt::format("model_name=\"{}\",route=\"{}\",status=\"{}\"", m, r, st);
          double count = 0;
          for (double le : bounds) {
            // Buckets are cumulative: count keeps growing through the bounds, so no bucket is
            // below the one before it.
            count += next();
            // Doubled braces print as one literal brace, and the quotes around le are part of the
            // label syntax.
            out += fmt::format("{}_bucket{{{},le=\"{}\"}} {}\n", h, labels, le, count);
          }
          out += fmt::format("{}_bucket{{{},le=\"+Inf\"}} {}\n", h, labels, count + next());
          out += fmt::format("{}_count{{{}}} {}\n", h, labels, count);
          out += fmt::format("{}_sum{{{}}} {}\n", h, labels, count * 0.137);
        }
  }
  // Each pass adds seven lines, 280 in all; with the 8 histograms at 2 + 12 * 19 = 230 lines each,
  // the page has 2120 lines.
  for (int i = 0; i < 40; ++i) {
    out += fmt::format("# HELP nimbrel_counter_{0}_total A counter.\n# TYPE nimbrel_counter_{0}_total counter\n", i);
    for (const char* m : models)
      out += fmt::format("nimbrel_counter_{}_total{{model_name=\"{}\"}} {} 1700000000000\n", i, m, next() * 17);
    // The .5 is literal text after the integer draw, so gauges give the parser fractional values:
    // a draw of 654 reads 654.5.
    out += fmt::format("# TYPE nimbrel_gauge_{0} gauge\nnimbrel_gauge_{0} {1}.5\n", i, next());
  }
  return out;
}

const std::string& exposition() {
  // Built on the first call and kept, so both parsers get identical bytes and callers that fetch
  // it before their clock starts don't time its generation.
  static const std::string text = make_exposition();
  return text;
}

void BM_MetricsParse(benchmark::State& state) {
  const auto& text = exposition();
  // The parsed result is a temporary, so the time includes destroying it.
  for (auto _ : state) benchmark::DoNotOptimize(nimbrel::core::metrics::parse(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_MetricsParse)->Unit(benchmark::kMillisecond);

// Seconds per parse: the best of several timed rounds.
double native_seconds() {
  const auto& text = exposition();
  double best = 1e9;
  for (int round = 0; round < 7; ++round) {
    constexpr int kRuns = 10;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRuns; ++i) benchmark::DoNotOptimize(nimbrel::core::metrics::parse(text));
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    // Averaging over ten runs smooths timer noise; the minimum over rounds then discards those
    // slowed by other load.
    best = std::min(best, took.count() / kRuns);
  }
  return best;
}

// The same text through prometheus_client, its generator consumed fully.
double python_seconds() {
  // A writable array, because mkstemp replaces the X's in place.
  char path[] = "/tmp/nimbrel-metrics-bench-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return -1;
  close(fd);
  // The temporary stream is flushed and closed at the end of this statement, before Python opens
  // the path.
  std::ofstream(path, std::ios::binary) << exposition();
  double seconds = time_python(
      "import sys, timeit\n"
      "from prometheus_client.parser import text_string_to_metric_families as parse\n"
      "text = open(sys.argv[1]).read()\n"
      "print(min(timeit.repeat(lambda: [list(f.samples) for f in parse(text)], number=3, repeat=5)) / 3)\n",
      path);
  std::remove(path);
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  const auto& text = exposition();
  size_t lines = std::count(text.begin(), text.end(), '\n');
  double python = python_seconds();
  double native = native_seconds();
  fmt::print("\nmetrics exposition: {} KB, {} lines\n", text.size() / 1024, lines);
  // Catches the -1 of a failed temporary file and also keeps a zero out of the ratio below.
  if (python <= 0) {
    fmt::print("prometheus_client: could not be run (is python3-prometheus-client installed?)\n");
    return 1;
  }
  fmt::print("prometheus_client text_string_to_metric_families: {:.3f} ms per parse\n", python * 1e3);
  fmt::print("metrics::parse:                                    {:.3f} ms per parse\n", native * 1e3);
  // The goal is only printed; missing it does not change the exit status.
  fmt::print("metrics::parse is {:.1f} times faster (goal: at least 20)\n", python / native);
  return 0;
}
