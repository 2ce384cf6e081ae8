// Reading the compiled-in recipe set, as `recipe list` does: every file
// parsed into a checked Recipe and asked whether it may be launched, against
// PyYAML's C loader (python3-yaml, CSafeLoader) loading the same 31 texts
// into plain Python values, timed in the same run.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "nimbrelctl-core/recipe.h"
#include "nimbrelctl-core/recipes_data.h"

#include "bench/python_timing.h"

namespace {

using nimbrel::core::Recipe;
using nimbrel::core::RecipeSource;
namespace recipes_data = nimbrel::core::recipes_data;

// Parses and checks every compiled-in recipe; gives how many may be launched.
int read_all() {
  int launchable = 0;
  for (const auto& f : recipes_data::all()) {
    auto r = Recipe::parse(f.name, f.contents, RecipeSource{RecipeSource::Builtin{std::string(f.path)}});
    if (!r) std::abort();
    launchable += r->is_launchable();
  }
  return launchable;
}

void BM_ReadCompiledInSet(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(read_all());
}
BENCHMARK(BM_ReadCompiledInSet)->Unit(benchmark::kMicrosecond);

// Seconds per reading of the whole set: the best of several timed rounds.
double native_seconds() {
  double best = 1e9;
  for (int round = 0; round < 7; ++round) {
    constexpr int kRuns = 50;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRuns; ++i) benchmark::DoNotOptimize(read_all());
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count() / kRuns);
  }
  return best;
}

// The same 31 texts through yaml.load with the C loader.
double python_seconds() {
  char dir_template[] = "/tmp/nimbrel-recipes-bench-XXXXXX";
  const char* dir = mkdtemp(dir_template);
  if (!dir) return -1;
  int n = 0;
  for (const auto& f : recipes_data::all())
    std::ofstream(fmt::format("{}/{:02}.yaml", dir, n++), std::ios::binary) << f.contents;
  double seconds = time_python(
      "import sys, glob, timeit, yaml\n"
      "texts = [open(p).read() for p in sorted(glob.glob(sys.argv[1] + \"/*.yaml\"))]\n"
      "assert len(texts) == 31\n"
      "run = lambda: [yaml.load(t, Loader=yaml.CSafeLoader) for t in texts]\n"
      "print(min(timeit.repeat(run, number=20, repeat=7)) / 20)\n",
      dir);
  std::filesystem::remove_all(dir);
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  std::size_t bytes = 0;
  for (const auto& f : recipes_data::all()) bytes += f.contents.size();
  double python = python_seconds();
  double native = native_seconds();
  fmt::print("\ncompiled-in recipes: 31 files, {} KB\n", bytes / 1024);
  if (python <= 0) {
    fmt::print("PyYAML could not be run (is python3-yaml installed?)\n");
    return 1;
  }
  fmt::print("yaml.load(CSafeLoader), 31 texts:     {:.3f} ms\n", python * 1e3);
  fmt::print("Recipe::parse + launchable, 31 texts: {:.3f} ms\n", native * 1e3);
  fmt::print("ours is {:.1f} times faster (goal: at least 2)\n", python / native);
  return 0;
}
