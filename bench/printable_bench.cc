// io::printable over what a 100,000-recipe listing prints, measured beside
// the least any rewrite of the same text costs, in the same run:
//
//   copy       a plain copy of the text (the floor: printable makes one);
//   is_utf8    the UTF-8 walk alone, which every escape decision needs.
//
// Two listings: one of ASCII only, as most are, and one whose descriptions
// are in other scripts (accents, CJK, emoji, Arabic), where each non-ASCII
// character is also looked up in the Unicode tables (format characters and
// separators are escaped, since a terminal shows them as nothing). Each
// figure is the best of several rounds.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>

#include "nimbrelctl-core/io/utf8.h"

namespace {

constexpr int kRecipes = 100'000;

std::string listing(bool other_scripts) {
  const char* descriptions[] = {
      "Une recette rapide, déjà quantifiée — à essayer",
      "高速な推論のためのレシピ、日本語の説明つき",
      "وصفة سريعة للاستدلال 🚀 with emoji ✨",
      "Schnelle Inferenz für große Modelle, über 120 Milliarden Parameter",
  };
  std::string out;
  out.reserve(static_cast<std::size_t>(kRecipes) * 120);
  for (int i = 0; i < kRecipes; ++i) {
    const std::string description =
        other_scripts ? descriptions[i % 4] : "A fast recipe for serving a large model on one machine";
    out += fmt::format("model-{:06}  lab       1       org/model-{:<8} {}\n", i, i, description);
  }
  return out;
}

// Seconds per pass of `work`: the best of several rounds.
double best_seconds(const std::function<void()>& work) {
  double best = 1e9;
  for (int round = 0; round < 7; ++round) {
    const auto start = std::chrono::steady_clock::now();
    work();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count());
  }
  return best;
}

void BM_Printable(benchmark::State& state) {
  static const std::string text = listing(state.range(0) != 0);
  for (auto _ : state) benchmark::DoNotOptimize(nimbrel::core::io::printable(text, "\n"));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Printable)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void report(const char* name, const std::string& text) {
  using nimbrel::core::io::is_utf8;
  using nimbrel::core::io::printable;
  const double copy = best_seconds([&] { benchmark::DoNotOptimize(std::string(text)); });
  const double walk = best_seconds([&] { benchmark::DoNotOptimize(is_utf8(text)); });
  const double shown = best_seconds([&] { benchmark::DoNotOptimize(printable(text, "\n")); });
  fmt::print("\n{}: {} recipes, {:.1f} MB\n", name, kRecipes, static_cast<double>(text.size()) / 1e6);
  fmt::print("  copy (floor):  {:8.2f} ms\n", copy * 1e3);
  fmt::print("  is_utf8:       {:8.2f} ms\n", walk * 1e3);
  fmt::print("  printable:     {:8.2f} ms   {:.1f}x the copy, {:.1f}x the UTF-8 walk\n", shown * 1e3, shown / copy,
             shown / walk);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  report("ASCII listing", listing(false));
  report("listing in other scripts", listing(true));
  return 0;
}
