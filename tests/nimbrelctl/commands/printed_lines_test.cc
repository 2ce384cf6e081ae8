// The command lines the program prints for a person to run, run the way a
// person runs them: pasted into each shell they are for. Whatever a
// registry's recipe holds, each shell passes the argument vector the
// program itself runs, byte for byte, and never runs a part of a value as a
// command. Registries are real git repositories served over file://;
// `docker` and `hf` are fakes first on PATH that record their arguments.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "nimbrelctl-core/io/utf8.h"
#include "tests/nimbrelctl/commands/usercmds_fixture.h"
#include "tests/support/shells.h"

namespace nimbrel::cli::testing {
namespace {

using nimbrel::testing::nul_ended_words;

// `text` (UTF-8) as a YAML double-quoted text, every character that is not
// printable ASCII written as an escape, so that the file holds exactly it.
std::string yaml_text(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b >= 0x80) {
      const std::size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
      std::uint32_t c = b & (0x7Fu >> n);
      for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3Fu);
      out += c > 0xFFFF ? fmt::format("\\U{:08x}", c) : fmt::format("\\u{:04x}", c);
      i += n;
      continue;
    }
    if (b == '"' || b == '\\') out += '\\';
    if (b < 0x20 || b == 0x7F) out += fmt::format("\\x{:02x}", b);
    else out += static_cast<char>(b);
    ++i;
  }
  return out + "\"";
}

class PrintedLines : public UserCommands {
 protected:
  fs::path pwned = dir.path() / "PWNED";
  std::vector<std::string> missing_shells;

  // The registry `lab` with these recipe files (name to text), added from
  // its git repository.
  void add_lab(const std::map<std::string, std::string>& recipes) {
    std::map<std::string, std::string> files;
    for (const auto& [name, text] : recipes) files["recipes/" + name + ".yaml"] = text;
    auto added = nimbrelctl({"registry", "add", "lab", "file://" + repository("lab", files).string()});
    ASSERT_EQ(added.status, 0) << added.err;
  }

  // The arguments that a fake recorded in the runs given `base` as
  // NIMBREL_FAKE_ARGV: `program` is "hf", or the subcommand of a docker
  // call ("run").
  std::vector<std::string> recorded(const std::string& base, const std::string& program) const {
    const fs::path file = dir.path() / (base + "." + program);
    return fs::exists(file) ? nul_ended_words(nimbrel::testing::read_file(file)) : std::vector<std::string>{};
  }

  // Runs `line` under every installed shell, with the fakes first on PATH;
  // gives each shell's record of `program`'s arguments, by shell.
  std::map<std::string, std::vector<std::string>> run_everywhere(const std::string& line, const std::string& program) {
    std::map<std::string, std::vector<std::string>> out;
    for (const std::string_view name : nimbrel::testing::kShells) {
      const auto shell = nimbrel::testing::shell_path(name);
      if (!shell) {
        if (std::find(missing_shells.begin(), missing_shells.end(), name) == missing_shells.end())
          missing_shells.emplace_back(name);
        continue;
      }
      const std::string base = fmt::format("{}-{}", name, ++runs_);
      Env shell_env = env;
      shell_env["NIMBREL_FAKE_ARGV"] = (dir.path() / base).string();
      const auto run = nimbrel::testing::run_shell(*shell, line, shell_env);
      EXPECT_EQ(run.status, 0) << name << ": " << line << "\n" << run.err;
      out[std::string(name)] = recorded(base, program);
    }
    return out;
  }

  // A test whose lines some shell could not run says so.
  void TearDown() override {
    if (!missing_shells.empty() && !HasFailure())
      GTEST_SKIP() << "not run under " << fmt::format("{}", fmt::join(missing_shells, ", "))
                   << ": not installed (scripts/install-deps test installs them)";
  }

 private:
  int runs_ = 0;
};

// Every value the author might try, in the environment and in an engine
// argument, with the model cache under a home directory whose name holds
// command substitutions of its own: the four lines the program prints run,
// in every shell, exactly the `docker run` that `run` itself runs.
TEST_F(PrintedLines, EveryShellRunsWhatTheLaunchLinesShow) {
  std::vector<std::string> values;
  for (auto& v : nimbrel::testing::hostile_values(pwned))
    if (core::io::is_utf8(v)) values.push_back(std::move(v));  // a YAML text is UTF-8
  std::string extra = "defaults:\n  served_model_name: " + yaml_text(values[1]) + "\nenv:\n";
  for (std::size_t i = 0; i < values.size(); ++i) extra += fmt::format("  V{:02}: {}\n", i, yaml_text(values[i]));
  add_lab({{"r", recipe_yaml("org/m", extra)}});
  const fs::path models = home / "hf cache $(id) `id`";
  env["HF_HOME"] = models.string();
  dir.write((models / "hub/models--org--m/snapshots/r1/model.safetensors").lexically_relative(dir.path()).string(),
            "w");

  docker_answers("ps", 0, "f00d\n");
  const auto launched =
      nimbrelctl({"run", "@lab/r", "--no-pull"}, {{"NIMBREL_FAKE_ARGV", (dir.path() / "program").string()}});
  ASSERT_EQ(launched.status, 0) << launched.err;
  const auto program = recorded("program", "run");
  // The values reached the launch whole (but for `$NAME`, which a launch
  // fills in from this host's proxy settings).
  for (std::size_t i = 0; i < values.size(); ++i)
    if (values[i].find('$') == std::string::npos)
      EXPECT_NE(std::find(program.begin(), program.end(), fmt::format("V{:02}={}", i, values[i])), program.end()) << i;
  EXPECT_NE(std::find(program.begin(), program.end(), values[1]), program.end());

  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"run", "@lab/r", "--print"},
           {"run", "@lab/r", "--print", "--portable"},
           {"recipe", "show", "@lab/r", "--docker"},
           {"recipe", "show", "@lab/r", "--docker", "--portable"}}) {
    const auto shown = nimbrelctl(args);
    const std::string what = fmt::format("{}", fmt::join(args, " "));
    ASSERT_EQ(shown.status, 0) << what << "\n" << shown.err;
    ASSERT_TRUE(shown.out.ends_with('\n')) << what;
    const std::string line = shown.out.substr(0, shown.out.size() - 1);
    // Visible characters only; a line feed only where a value ends in one.
    EXPECT_TRUE(core::io::prints_as_is(line, "\n")) << what << "\n" << line;
    EXPECT_EQ(line.find("\n -e"), std::string::npos) << what << "\n" << line;
    for (const auto& [shell, argv] : run_everywhere(line, "run"))
      EXPECT_EQ(argv, program) << shell << ": " << what << "\n" << line;
  }
  EXPECT_FALSE(fs::exists(pwned));
}

// The hint for a model that is not in the cache is a line to copy: it
// downloads that model, in every shell, and does nothing else.
TEST_F(PrintedLines, TheFetchHintDownloadsTheModelAndNothingElse) {
  add_lab({{"r", recipe_yaml("Org-1/Model_2.5-x")}});
  const auto refused = nimbrelctl({"run", "@lab/r", "--no-pull"});
  ASSERT_EQ(refused.status, 1);
  const std::string marker = "Fetch it first:\n    ";
  const auto at = refused.err.find(marker);
  ASSERT_NE(at, std::string::npos) << refused.err;
  const std::string hint = refused.err.substr(at + marker.size(), refused.err.find('\n', at + marker.size()) -
                                                                       (at + marker.size()));
  EXPECT_EQ(hint, "hf download Org-1/Model_2.5-x");
  for (const auto& [shell, argv] : run_everywhere(hint, "hf"))
    EXPECT_EQ(argv, (std::vector<std::string>{"hf", "download", "Org-1/Model_2.5-x"})) << shell;
}

// A model that is no hub id, and an environment value that a launch would
// cut short, are not launchable: the listing says why, with the text
// escaped, and `run` refuses before it prints a line or a hint.
TEST_F(PrintedLines, WhatCannotLaunchSaysWhyAndSuggestsNothing) {
  const std::string hub_id_rule = " is not a model hub id. A launch hands the model to the engine";
  const std::string nul_rule = "the recipe's env `ZED` holds a NUL byte";
  add_lab({{"semi", recipe_yaml(yaml_text("acme/x;echo${IFS}PWNED"))},
           {"newline", recipe_yaml(yaml_text("acme/x\nhf download evil/x"))},
           {"plain", recipe_yaml("plainmodel")},
           {"nul", recipe_yaml("org/m", "env:\n  ZED: \"a\\0b\"\n")}});
  const std::map<std::string, std::string> reasons = {
      {"semi", "the model \"acme/x;echo${IFS}PWNED\"" + hub_id_rule},
      {"newline", "the model \"acme/x\\nhf download evil/x\"" + hub_id_rule},
      {"plain", "the model \"plainmodel\"" + hub_id_rule},
      {"nul", nul_rule}};

  const auto listed = nimbrelctl({"recipe", "list", "--all"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_TRUE(core::io::prints_as_is(listed.out, "\n")) << listed.out;
  for (const auto& [name, reason] : reasons) {
    EXPECT_NE(listed.out.find("\u2514\u2500 not launchable: " + reason), std::string::npos) << name << "\n"
                                                                                            << listed.out;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"run", "@lab/" + name, "--no-pull"}, {"run", "@lab/" + name, "--print"}}) {
      const auto run = nimbrelctl(args);
      EXPECT_EQ(run.status, 1) << name;
      EXPECT_EQ(run.out, "") << name;
      EXPECT_NE(run.err.find(reason), std::string::npos) << name << "\n" << run.err;
      EXPECT_EQ(run.err.find("Fetch it first"), std::string::npos) << name << "\n" << run.err;
      EXPECT_EQ(run.err.find("\nhf download"), std::string::npos) << name << "\n" << run.err;
      EXPECT_TRUE(core::io::prints_as_is(run.err, "\n")) << name << "\n" << run.err;
    }
  }
  EXPECT_EQ(calls().find("docker run"), std::string::npos) << calls();
}

}  // namespace
}  // namespace nimbrel::cli::testing
