#pragma once
// The built nimbrelctl run end to end with a home, state directory, cache
// and model cache of its own, a fake docker and nvidia-smi first on PATH,
// and registries made of plain recipe folders.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "nimbrelctl-core/context.h"
#include "nimbrelctl-core/io/fs.h"
#include "tests/fakes/scripted_runner.h"
#include "tests/support/fake_clock.h"
#include "tests/support/testing.h"

namespace nimbrel::cli::testing {

namespace fs = std::filesystem;
using Env = std::map<std::string, std::optional<std::string>>;

// A stream that can be read back.
struct Captured {
  std::FILE* file = std::tmpfile();
  ~Captured() { std::fclose(file); }
  std::string text() const {
    std::fflush(file);
    std::rewind(file);
    std::string out;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, file)) > 0;) out.append(buf, n);
    return out;
  }
};

// A handler run in this process: a scripted runner, the real files, a fake
// clock, the real port probe and an environment snapshot, with both streams
// captured.
struct InProcess {
  nimbrel::testing::ScriptedRunner runner;
  core::io::StdFileSystem files;
  nimbrel::testing::FakeClock clock;
  core::Environment env;
  core::io::TcpPortProbe ports;
  Captured out, err;
  core::Context context() const { return {runner, files, clock, env, out.file, err.file, ports}; }
};

class UserCommands : public ::testing::Test {
 protected:
  nimbrel::testing::TempDir dir;
  fs::path home = dir.path() / "home";
  fs::path state = dir.path() / "state";
  fs::path cache = dir.path() / "cache";
  fs::path hf = dir.path() / "hf";
  fs::path answers = dir.path() / "docker";
  fs::path log = dir.path() / "calls.log";
  Env env;
  std::string registries_yaml = "registries:\n";

  void SetUp() override {
    for (const auto& d : {home, state, cache, hf, answers}) fs::create_directories(d);
    env = {{"HOME", home.string()},
           {"NIMBRELCTL_CONFIG_DIR", state.string()},
           {"XDG_CONFIG_HOME", std::nullopt},
           {"XDG_CACHE_HOME", cache.string()},
           {"HF_HOME", hf.string()},
           {"PATH", (nimbrel::testing::source_dir() / "tests/fakes").string() + ":" + std::getenv("PATH")},
           {"NIMBREL_FAKE_LOG", log.string()},
           {"NIMBREL_FAKE_DOCKER", answers.string()},
           {"NIMBREL_FAKE_GPU", std::nullopt}};
  }

  nimbrel::testing::Run nimbrelctl(const std::vector<std::string>& args, const Env& extra = {}) {
    Env all = env;
    for (const auto& [k, v] : extra) all[k] = v;
    return nimbrel::testing::run_nimbrelctl(args, all);
  }

  // The same setting as an environment snapshot, for handlers run in this
  // process.
  core::Environment snapshot() const { return nimbrel::testing::environment(env); }

  // What the fakes were asked, one line per call.
  std::string calls() const { return fs::exists(log) ? nimbrel::testing::read_file(log) : ""; }

  // The fake docker's answer for the n-th call (0: every call) of `docker sub`.
  void docker_answers(const std::string& sub, int n, const std::string& stdout_text, int status = 0,
                      const std::string& stderr_text = "") const {
    const std::string stem = n == 0 ? sub : sub + "." + std::to_string(n);
    dir.write((answers / (stem + ".stdout")).lexically_relative(dir.path()).string(), stdout_text);
    dir.write((answers / (stem + ".stderr")).lexically_relative(dir.path()).string(), stderr_text);
    dir.write((answers / (stem + ".status")).lexically_relative(dir.path()).string(), std::to_string(status));
  }

  // A git repository holding `files` (path to text) in one commit, under
  // upstream/ in the test's directory; its path.
  fs::path repository(const std::string& name, const std::map<std::string, std::string>& files) {
    const fs::path root = dir.path() / "upstream" / name;
    for (const auto& [path, text] : files) dir.write((root / path).lexically_relative(dir.path()).string(), text);
    for (std::vector<std::string> args : {std::vector<std::string>{"init", "-q", "-b", "main"}, {"add", "-A"},
                                          {"-c", "user.name=t", "-c", "user.email=t@example.org", "commit", "-q",
                                           "-m", "recipes"}}) {
      args.insert(args.begin(), {"git", "-C", root.string()});
      auto r = nimbrel::testing::run_program(args, {{"HOME", home.string()}});
      EXPECT_EQ(r.status, 0) << r.err;
    }
    return root;
  }

  // A registry whose clone is a plain folder of recipe files (`name` to
  // text), recorded in registries.yaml.
  fs::path add_registry(const std::string& name, const std::map<std::string, std::string>& recipes,
                        const std::string& url = "file:///nowhere") {
    const fs::path clone = cache / "nimbrelctl/registries" / name;
    fs::create_directories(clone / "recipes");
    for (const auto& [file, text] : recipes)
      dir.write((clone / "recipes" / (file + ".yaml")).lexically_relative(dir.path()).string(), text);
    registries_yaml += "  - name: \"" + name + "\"\n    url: \"" + url + "\"\n    subpath: \"recipes\"\n    path: \"" +
                       clone.string() + "\"\n";
    dir.write("state/registries.yaml", registries_yaml);
    return clone;
  }
};

// A launchable recipe file for org/<model>.
inline std::string recipe_yaml(const std::string& model, const std::string& extra = "") {
  return "recipe_version: \"2\"\nmodel: " + model + "\nruntime: nimbrel\ncontainer: example/engine:1\n" + extra;
}

}  // namespace nimbrel::cli::testing
