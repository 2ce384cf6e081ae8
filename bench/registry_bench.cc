// The cost of a registry of the user's as it grows, each figure beside the
// command line's own listing of the same registry, or beside the plain
// reading it cannot do without, measured in the same run:
//
//   greeting     the recipe inventory a website's hello is answered with,
//                built as the agent builds it (the shared listing, rows and
//                JSON), at 3,000 and 10,000 recipes; beside `nimbrelctl
//                recipe list --registry lab` of the same registry, run as
//                the built program.
//   typo         resolving a mistyped built-in name (the did-you-mean
//                search) with 100,000 recipes in the registry; beside the
//                listing of the recipe names that any suggestion must read.
//   recipe list  `nimbrelctl recipe list --registry lab` of 1,000 recipes;
//                beside `cat` of the same 1,000 files, one process each.
//
// The registry is a clone folder of small recipe files, as `registry add`
// leaves it; nothing is fetched. Each figure is the best of several runs.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "nimbrelctl-agent/session/listing.h"
#include "nimbrelctl-core/io/fs.h"
#include "nimbrelctl-core/registry_set.h"
#include "nimbrelctl-core/registry_set_loader.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

fs::path built_program() {
  // bench/ sits beside the executable in the build directory.
  return fs::canonical("/proc/self/exe").parent_path().parent_path() / "nimbrelctl";
}

// A state directory and one registry `lab` of `n` small recipes, in a
// scratch folder removed at the end.
struct Registry {
  fs::path root;
  fs::path recipes;
  std::vector<std::string> files;

  explicit Registry(std::size_t n) {
    char tmpl[] = "/tmp/nimbrel-registry-bench-XXXXXX";
    root = ::mkdtemp(tmpl);
    const fs::path clone = root / "cache/nimbrelctl/registries/lab";
    recipes = clone / "recipes";
    fs::create_directories(recipes);
    fs::create_directories(root / "state");
    fs::create_directories(root / "home");
    std::ofstream(root / "state/registries.yaml")
        << "registries:\n  - name: \"lab\"\n    url: \"file:///srv/lab\"\n    subpath: \"recipes\"\n    path: \""
        << clone.string() << "\"\n";
    files.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      const fs::path file = recipes / fmt::format("model-{:06}.yaml", i);
      std::ofstream(file) << fmt::format(
          "recipe_version: \"2\"\nmodel: org/model-{}\nruntime: nimbrel\ncontainer: example/engine:1\n"
          "defaults:\n  port: 8888\n  max_model_len: 8192\n",
          i);
      files.push_back(file.string());
    }
  }
  ~Registry() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  std::vector<std::string> env() const {
    return {"HOME=" + (root / "home").string(), "NIMBRELCTL_CONFIG_DIR=" + (root / "state").string(),
            "XDG_CACHE_HOME=" + (root / "cache").string(), "PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
  }
};

// Runs a program with its output thrown away and waits for it; false when it
// could not run or failed.
bool run_quietly(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  args.push_back(nullptr);
  envp.push_back(nullptr);
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&quiet, fd, "/dev/null", O_RDWR, 0);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, args[0], &quiet, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&quiet);
  int status = 0;
  if (spawned != 0 || ::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Seconds of the fastest of `rounds` runs of `work`; negative when a run
// failed.
double best_of(int rounds, const std::function<bool()>& work) {
  double best = 1e300;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    if (!work()) return -1;
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

std::string ms(double seconds) { return seconds < 0 ? "failed" : fmt::format("{:9.1f} ms", seconds * 1e3); }

std::string ratio(double ours, double reference) {
  if (ours < 0 || reference <= 0) return "no ratio";
  return fmt::format("{:.2f}x", ours / reference);
}

bool recipe_list(const Registry& registry) {
  return run_quietly({built_program().string(), "recipe", "list", "--registry", "lab"}, registry.env());
}

const nimbrel::core::io::StdFileSystem kFiles;

// The registry set `registry` makes, as every command and the agent load it.
std::optional<nimbrel::core::RegistrySet> loaded(const Registry& registry) {
  auto set = nimbrel::core::load_registry_set(kFiles, registry.root / "state",
                                               registry.root / "cache/nimbrelctl/registries");
  if (set) return std::move(*set);
  fmt::print("  could not load the registry: {}\n", set.error().joined());
  return std::nullopt;
}

void greeting(std::size_t n, int rounds) {
  const Registry registry(n);
  auto set = loaded(registry);
  if (!set) return;
  nimbrel::agent::session::RecipeListing listing;
  std::size_t rows = 0;
  const double ours = best_of(rounds, [&] {
    rows = listing.get(&*set).rows->size();
    return rows > n;
  });
  const double reference = best_of(rounds, [&] { return recipe_list(registry); });
  fmt::print("  {:6} recipes  greeting {} ({} rows) | recipe list {} | ratio {}\n", n, ms(ours), rows,
             ms(reference), ratio(ours, reference));
}

void typo(std::size_t n, int rounds) {
  const Registry registry(n);
  auto set = loaded(registry);
  if (!set) return;
  const auto ref = nimbrel::core::RecipeRef::parse("qwen3.5-0.8b-bf16-nimbrl");
  std::string message;
  const double ours = best_of(rounds, [&] {
    auto got = set->resolve(ref);
    if (got) return false;
    message = got.error().message();
    return true;
  });
  const double reference = best_of(rounds, [&] { return set->list().size() > n; });
  fmt::print("  {:6} recipes  typo {} | listing the names {} | ratio {}\n    ({})\n", n, ms(ours), ms(reference),
             ratio(ours, reference), message);
}

void list_beside_cat(std::size_t n, int rounds) {
  const Registry registry(n);
  std::vector<std::string> cat{"/bin/cat"};
  cat.insert(cat.end(), registry.files.begin(), registry.files.end());
  // Interleaved, so that a busy moment hurts neither alone.
  double ours = 1e300, reference = 1e300;
  for (int i = 0; i < rounds; ++i) {
    ours = std::min(ours, best_of(1, [&] { return recipe_list(registry); }));
    reference = std::min(reference, best_of(1, [&] { return run_quietly(cat, registry.env()); }));
  }
  fmt::print("  {:6} recipes  recipe list {} | cat of the files {} | ratio {}\n", n, ms(ours), ms(reference),
             ratio(ours, reference));
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  benchmark::Initialize(&argc, argv);
  if (!fs::exists(built_program())) {
    fmt::print("{} is not built\n", built_program().string());
    return 1;
  }
  fmt::print("greeting (the ready inventory, as the agent builds it) beside `recipe list` of the same registry\n");
  greeting(3'000, 5);
  greeting(10'000, 3);
  fmt::print("\na mistyped name beside listing the names it is compared with\n");
  typo(100'000, 3);
  fmt::print("\n`recipe list` beside `cat` of the same files\n");
  list_beside_cat(1'000, 15);
  return 0;
}
