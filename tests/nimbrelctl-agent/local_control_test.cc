// Local control against a recording launcher and telemetry: the order of a
// launch's checks, what reaches the launcher, the recipe inventory, and the
// answer to every control request.
#include "nimbrelctl-agent/local_control.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <tuple>

#include "nimbrelctl-core/io/fs.h"
#include "nimbrelctl-core/recipes_data.h"
#include "nimbrelctl-core/settings/caution.h"
#include "tests/fakes/counting_files.h"
#include "tests/fakes/launcher.h"
#include "tests/support/testing.h"

namespace nimbrel::agent::control {
namespace {

using protocol::RecipeId;
using protocol::SettingError;
using protocol::SettingsMap;
using protocol::SettingValue;
using protocol::msg::ControlRep;
using protocol::msg::ControlReq;
using protocol::msg::LaunchReading;
using protocol::msg::RecipeInfo;
using protocol::msg::RunningLaunch;

// Dereferences the parse result unchecked, so it is only for literals that are valid ids.
// `Bad_Name` must not go through it.
RecipeId id(std::string_view text) { return *RecipeId::parse(text); }

using nimbrel::testing::RecordingLauncher;

// Logs each call as text and returns whatever answer the test has stored. The log shows both that
// a request arrived and with which arguments, such as the line count after clamping.
class RecordingTelemetry final : public launchstats::LaunchTelemetry {
 public:
  std::vector<std::string> calls;
  launchstats::Reading<LaunchReading> stats_answer = LaunchReading{};
  launchstats::Reading<launchstats::LaunchLogs> logs_answer = launchstats::LaunchLogs{"nimbrel-alpha", {"a"}, true};

  launchstats::Reading<LaunchReading> stats(const RecipeId& recipe) override {
    calls.push_back("stats " + recipe.str());
    return stats_answer;
  }
  launchstats::Reading<launchstats::LaunchLogs> logs(const RecipeId& recipe, std::uint32_t lines) override {
    calls.push_back(fmt::format("logs {} {}", recipe.str(), lines));
    return logs_answer;
  }
};

// The four defaults have four different types (integer, floating point, boolean and string), so
// the inventory test can see each one carried over with its type.
constexpr const char* kAlpha =
    "model: org/alpha\ncontainer: img:1\nruntime: nimbrel\nmin_nodes: 2\ndefaults:\n"
    "  port: 8000\n  gpu_memory_utilization: 0.5\n  enable_prefix_caching: true\n  kv_cache_dtype: fp8\n";
constexpr const char* kPlain = "model: org/plain\ncontainer: img:1\nruntime: nimbrel\n";
// Parses like the others, but its runtime makes it not launchable. That separates "cannot be
// resolved" from "resolved but refused".
constexpr const char* kForeign = "model: org/f\ncontainer: img:1\nruntime: tgi\n";

// Two remote registries on disk beside the compiled-in recipes:
//   lab:  Bad_Name (not an id), alpha, broken (unreadable), dup, foreign
//   more: beta, dup (so `dup` is ambiguous)
class Control : public ::testing::Test {
 protected:
  Control() {
    // `broken` is an unclosed YAML list, so the file is listed but cannot be parsed. `dup` is also
    // in the second registry, which makes its bare name ambiguous.
    set->remotes.push_back(remote("lab", {{"Bad_Name", kPlain},
                                          {"alpha", kAlpha},
                                          {"broken", "model: [\n"},
                                          {"dup", kPlain},
                                          {"foreign", kForeign}}));
    set->remotes.push_back(remote("more", {{"beta", kPlain}, {"dup", kPlain}}));
  }

  core::RemoteRegistry remote(const std::string& name,
                              const std::vector<std::pair<std::string, std::string>>& recipes) {
    // Files must lie under `recipes/` inside the registry's own path, with the recipe's name as
    // the file stem.
    for (const auto& [file, text] : recipes) dir.write(name + "/recipes/" + file + ".yaml", text);
    core::RemoteRegistry r;
    r.name = name;
    r.url = "file:///srv/" + name;
    r.path = dir.path() / name;
    return std::move(r).with_fs(std::make_shared<core::io::StdFileSystem>());
  }

  // Builds a new LocalControl for each call, while the registries, launcher and telemetry stay
  // shared, so recorded calls add up across calls. Tests often run a job after this temporary is
  // gone, so a job has to own what it uses. A `reason` puts the control in a mode that refuses
  // launches.
  LocalControl control(std::optional<std::string> reason = std::nullopt, std::string accelerator = "NVIDIA GB10",
                       bool with_telemetry = true) {
    return LocalControl(set, launcher, std::move(reason), std::move(accelerator),
                        with_telemetry ? telemetry : nullptr);
  }

  testing::TempDir dir;
  std::shared_ptr<core::RegistrySet> set = std::make_shared<core::RegistrySet>();
  std::shared_ptr<RecordingLauncher> launcher = std::make_shared<RecordingLauncher>();
  std::shared_ptr<RecordingTelemetry> telemetry = std::make_shared<RecordingTelemetry>();
  // A node id is parsed from 64 characters. Refusals carry it, so replies can be compared whole.
  protocol::NodeId self = *protocol::NodeId::parse(std::string(64, 'a'));
};

TEST_F(Control, LaunchChecksComeInOrderAndRefuseBeforeTheLauncher) {
  const std::string client = "this agent runs in control-only mode";
  const SettingsMap unknown_key{{"no_such_key", SettingValue(1)}};
  const SettingsMap too_much{{"gpu_memory_utilization", SettingValue(0.95)}};
  struct Case {
    const char* what;
    std::optional<std::string> reason;
    std::string recipe;
    SettingsMap settings;
    AgentError want;
  };
  // Rows carry more than one fault where they can, and only the check that comes first may answer.
  // The first has a refusing mode, an unknown recipe and an unknown key, yet reports the mode. The
  // order pinned is: mode, recipe, launchability, schema, caution. In the schema row 0.95 would
  // also be cautioned, but only the unknown key is listed.
  const Case cases[] = {
      {"client mode before an unknown recipe", client, "nope", unknown_key,
       AgentError{AgentError::NotLaunchable{id("nope"), client}}},
      {"an unknown recipe", std::nullopt, "nope", unknown_key, AgentError{AgentError::UnknownRecipe{"nope"}}},
      {"an ambiguous name is unknown too", std::nullopt, "dup", {}, AgentError{AgentError::UnknownRecipe{"dup"}}},
      {"launchability before the settings", std::nullopt, "foreign", unknown_key,
       AgentError{AgentError::NotLaunchable{id("foreign"), core::Recipe::parse("foreign", kForeign, {})
                                                                ->launchable()
                                                                ->message()}}},
      {"the schema before the caution", std::nullopt, "alpha",
       SettingsMap{{"gpu_memory_utilization", SettingValue(0.95)}, {"no_such_key", SettingValue(1)}},
       AgentError{AgentError::BadSettings{{SettingError::UnknownKey{"no_such_key"}}}}},
      {"the caution as one denied setting", std::nullopt, "alpha", too_much,
       AgentError{AgentError::BadSettings{
           {SettingError::Denied{"gpu_memory_utilization",
                                 *core::settings::caution("gpu_memory_utilization", "NVIDIA GB10", 0.95)}}}}},
  };
  for (const Case& c : cases) {
    auto job = control(c.reason).launch(id(c.recipe), c.settings);
    ASSERT_FALSE(job) << c.what;
    EXPECT_EQ(job.error(), c.want) << c.what << ": " << protocol::msg::debug(job.error());
  }
  // Checked once for the whole table: not one of the refusals reached the launcher.
  EXPECT_TRUE(launcher->calls.empty());
  // The caution text itself, once, to be sure it is the accelerator's.
  EXPECT_TRUE(core::settings::caution("gpu_memory_utilization", "NVIDIA GB10", 0.95)
                  ->starts_with("gpu_memory_utilization 0.95 is above 0.88 on NVIDIA GB10."));
}

TEST_F(Control, ALaunchThatPassesRunsOnlyWhenItsJobRuns) {
  // The same 0.95 that is denied on the NVIDIA GB10 passes here, because the caution depends on
  // the accelerator's name.
  auto job = control(std::nullopt, "NVIDIA H100").launch(
      id("alpha"), {{"gpu_memory_utilization", SettingValue(0.95)}, {"port", SettingValue(9000)}});
  ASSERT_TRUE(job) << protocol::msg::debug(job.error());
  // Passing the checks only yields a job. The launcher is first touched when that job is called.
  EXPECT_TRUE(launcher->calls.empty());
  auto started = (*job)();
  ASSERT_TRUE(started);
  EXPECT_EQ(started->container, "nimbrel-alpha");
  EXPECT_EQ(launcher->calls, std::vector<std::string>{"launch alpha"});
  // Only the settings of the request are handed over, not the recipe's defaults: `port` is the
  // requested 9000, and alpha's prefix caching and cache type are absent. Numbers keep their kind,
  // so the port arrives as a 64-bit integer.
  EXPECT_EQ(launcher->last_settings, (core::ScalarMap{{"gpu_memory_utilization", core::ScalarValue{0.95}},
                                                      {"port", core::ScalarValue{std::int64_t{9000}}}}));
}

TEST_F(Control, PreviewResolvesAndValidatesButIgnoresTheLaunchGates) {
  // Client mode, a recipe that cannot be launched and a cautioned value do
  // not stop a preview: the launcher's translation decides.
  auto shown = control("control-only").preview(id("foreign"), {{"gpu_memory_utilization", SettingValue(0.95)}});
  ASSERT_TRUE(shown);
  EXPECT_EQ(launcher->calls, std::vector<std::string>{"preview foreign"});

  // Resolution and the schema still apply to a preview. Both refusals stop before the launcher,
  // which is why the count below is still 1.
  EXPECT_EQ(control().preview(id("nope"), {}).error(), AgentError{AgentError::UnknownRecipe{"nope"}});
  EXPECT_EQ(control().preview(id("alpha"), {{"no_such_key", SettingValue(1)}}).error(),
            AgentError{AgentError::BadSettings{{SettingError::UnknownKey{"no_such_key"}}}});
  EXPECT_EQ(launcher->calls.size(), 1u);
}

TEST_F(Control, StopAndStatusAreJobsAndStopDoesNotResolve) {
  // The name is in none of the registries. A container can outlive the recipe that started it, so
  // a stop that had to resolve the name could not reach it.
  auto stop = control().stop(id("gone-from-every-registry"));
  auto status = control().status();
  EXPECT_TRUE(launcher->calls.empty());
  EXPECT_TRUE(stop());
  EXPECT_TRUE(status());
  EXPECT_EQ(launcher->calls, (std::vector<std::string>{"stop gone-from-every-registry", "running"}));
}

TEST_F(Control, AJobThatDoesNotCompleteIsALaunchFailure) {
  // Jobs run where an exception has no caller to catch it usefully. `complete` turns it into an
  // ordinary LaunchFailed, keeping the exception's text after a fixed prefix.
  BlockingJob<void> job = []() -> Outcome<void> { throw std::runtime_error("the pool was shut down"); };
  EXPECT_EQ(complete(job).error(),
            AgentError{AgentError::LaunchFailed{"the launcher task did not complete: the pool was shut down"}});
  AnswerJob answer = []() -> ControlRep { throw std::runtime_error("cancelled"); };
  // An answer job has no error channel, only a reply, so `complete` needs this machine's id to
  // build the refusal.
  EXPECT_EQ(complete(answer, self),
            (ControlRep{ControlRep::Refused{
                self, AgentError{AgentError::LaunchFailed{"the launcher task did not complete: cancelled"}}}}));
}

TEST_F(Control, TheInventoryFollowsTheRegistriesAndLeavesOutWhatDoesNotResolve) {
  const auto inventory = control().inventory();
  const auto builtin = core::recipes_data::all();
  // The three extra rows are alpha, foreign and beta. `Bad_Name` is no valid id, `broken` does not
  // parse, and both copies of `dup` drop out because the name is ambiguous.
  ASSERT_EQ(inventory.size(), builtin.size() + 3);
  for (std::size_t i = 0; i < builtin.size(); ++i) EXPECT_EQ(inventory[i].id.str(), builtin[i].name);

  RecipeInfo alpha{id("alpha"), "org/alpha", 2, true, std::nullopt,
                   SettingsMap{{"enable_prefix_caching", SettingValue(true)},
                               {"gpu_memory_utilization", SettingValue(0.5)},
                               {"kv_cache_dtype", SettingValue("fp8")},
                               {"port", SettingValue(8000)}}};
  // Rows follow the compiled-in recipes in registry order, so the index depends on the entries
  // left out before it.
  EXPECT_EQ(inventory[builtin.size()], alpha);
  const RecipeInfo& foreign = inventory[builtin.size() + 1];
  EXPECT_EQ(foreign.id, id("foreign"));
  // A recipe that cannot be launched is still listed, with the reason, unlike one that does not
  // resolve.
  EXPECT_FALSE(foreign.runnable);
  ASSERT_TRUE(foreign.reason);
  EXPECT_NE(foreign.reason->find("tgi"), std::string::npos) << *foreign.reason;
  EXPECT_EQ(inventory[builtin.size() + 2].id, id("beta"));
}

// Each row is what resolving the entry's bare name gives (a compiled-in
// recipe of that name first; nothing for a name two registries hold), yet
// each registry is listed once and each file read once: resolving every
// name on its own listed every registry again for each, which costs a
// registry of thousands of recipes the greeting.
TEST(Inventory, GivesWhatEachBareNameResolvesToReadingEachFileOnce) {
  testing::TempDir dir;
  auto counting = std::make_shared<testing::CountingFiles>();
  // A name that is compiled in, reused below for a remote recipe with other content, to see which
  // of the two the row describes.
  const std::string builtin(core::recipes_data::all().front().name);
  core::RegistrySet set;
  std::size_t files = 0;
  // Adds a registry with the given recipes and 150 plain ones, r000 to r149. Both registries get
  // the same 150 names, so these are all ambiguous and leave no rows, but their files still have
  // to be read. `files` sums what was written: 154 for the first registry and 151 for the second,
  // 305 in all.
  auto remote = [&](const std::string& name, std::vector<std::pair<std::string, std::string>> recipes) {
    for (int i = 0; i < 150; ++i) recipes.emplace_back(fmt::format("r{:03}", i), kPlain);
    for (const auto& [file, text] : recipes) dir.write(name + "/recipes/" + file + ".yaml", text);
    files += recipes.size();
    core::RemoteRegistry r;
    r.name = name;
    r.url = "file:///srv/" + name;
    r.path = dir.path() / name;
    set.remotes.push_back(std::move(r).with_fs(counting));
  };
  remote("one", {{builtin, kForeign}, {"solo", kAlpha}, {"Bad_Name", kPlain}, {"broken", "model: [\n"}});
  remote("two", {{"foreign", kForeign}});

  const auto inventory = recipe_inventory(set);
  // The counters are checked before anything below lists or resolves again, since that goes
  // through the same counting file system and would raise them.
  EXPECT_EQ(counting->listings, 2u);
  EXPECT_EQ(counting->resolutions, 2u);
  EXPECT_EQ(counting->reads, files);

  // The expected rows are built the slow way, resolving each listed name on its own, and then
  // compared in order with the inventory. The model is part of the comparison, so a row describing
  // the remote file instead of the compiled-in recipe would show.
  std::vector<std::tuple<std::string, std::string, bool>> resolved;
  for (const core::ListedRecipe& entry : set.list()) {
    auto recipe = set.resolve(core::RecipeRef{core::RecipeRef::Bare{entry.name}});
    if (protocol::RecipeId::parse(entry.name) && recipe)
      resolved.emplace_back(entry.name, recipe->model, recipe->is_launchable());
  }
  std::vector<std::tuple<std::string, std::string, bool>> rows;
  for (const RecipeInfo& row : inventory) rows.emplace_back(row.id.str(), row.model, row.runnable);
  EXPECT_EQ(rows, resolved);
  EXPECT_EQ(rows.size(), core::recipes_data::all().size() + 3);  // the compiled-in one again, solo, foreign
}

TEST_F(Control, AnswerEveryControlRequest) {
  RecordingLauncher& l = *launcher;
  // Stored answers differ from the fakes' defaults, so the status and stats replies must come from
  // the launcher and the telemetry.
  l.running_answer = std::vector<RunningLaunch>{{"nimbrel-alpha", id("alpha"), "Up 1 minute"}};
  LaunchReading reading;
  reading.requests_total = 3;
  telemetry->stats_answer = reading;
  struct Case {
    const char* what;
    ControlReq request;
    ControlRep reply;
    std::vector<std::string> launcher_calls;
    std::vector<std::string> telemetry_calls;
  };
  // Each row names the calls expected on both fakes, so a request sent to the wrong one fails as
  // well. The log rows show the line count being settled before telemetry is asked: 0 becomes 200,
  // 7 stays, and 900 is cut to 500.
  const Case cases[] = {
      {"preview", {ControlReq::Preview{id("alpha"), {}}}, {ControlRep::Previewed{"docker run x", {"k"}}},
       {"preview alpha"}, {}},
      {"launch", {ControlReq::Launch{id("alpha"), {}}},
       {ControlRep::Started{id("alpha"), "nimbrel-alpha", "http://localhost:8000/v1"}}, {"launch alpha"}, {}},
      {"a refused launch", {ControlReq::Launch{id("nope"), {}}},
       {ControlRep::Refused{self, AgentError{AgentError::UnknownRecipe{"nope"}}}}, {}, {}},
      {"stop", {ControlReq::Stop{id("alpha")}}, {ControlRep::Stopped{id("alpha")}}, {"stop alpha"}, {}},
      {"status", {ControlReq::Status{}}, {ControlRep::Status{{{"nimbrel-alpha", id("alpha"), "Up 1 minute"}}}},
       {"running"}, {}},
      {"stats", {ControlReq::Stats{id("alpha")}}, {ControlRep::Stats{id("alpha"), reading}}, {}, {"stats alpha"}},
      {"logs 0 asks 200", {ControlReq::Logs{id("alpha"), 0}},
       {ControlRep::Logs{id("alpha"), "nimbrel-alpha", {"a"}, true}}, {}, {"logs alpha 200"}},
      {"logs 7", {ControlReq::Logs{id("alpha"), 7}}, {ControlRep::Logs{id("alpha"), "nimbrel-alpha", {"a"}, true}},
       {}, {"logs alpha 7"}},
      {"logs at most 500", {ControlReq::Logs{id("alpha"), 900}},
       {ControlRep::Logs{id("alpha"), "nimbrel-alpha", {"a"}, true}}, {}, {"logs alpha 500"}},
  };
  for (const Case& c : cases) {
    // The fakes outlive each row, so their logs are emptied to keep one row's calls out of the
    // next.
    launcher->calls.clear();
    telemetry->calls.clear();
    auto job = control().answer(c.request, self);
    // Holds for the refused launch too: the refusal is delivered by the job as its reply, not by
    // `answer` itself.
    EXPECT_TRUE(launcher->calls.empty() && telemetry->calls.empty()) << c.what << ": ran before its job";
    EXPECT_EQ(job(), c.reply) << c.what;
    EXPECT_EQ(launcher->calls, c.launcher_calls) << c.what;
    EXPECT_EQ(telemetry->calls, c.telemetry_calls) << c.what;
  }
}

TEST_F(Control, AnswerListsRecipesAndRefusesAsThisMachine) {
  auto listed = control().answer({ControlReq::ListRecipes{}}, self)();
  ASSERT_TRUE(std::holds_alternative<ControlRep::Recipes>(listed.value));
  EXPECT_EQ(std::get<ControlRep::Recipes>(listed.value).recipes, control().inventory());

  // From here on the fakes fail. The launcher already fails with an AgentError, while telemetry
  // fails with plain text that has to be turned into one.
  launcher->stop_answer = std::unexpected(AgentError{AgentError::LaunchFailed{"No such container: nimbrel-x"}});
  telemetry->stats_answer = std::unexpected(std::string("x is not running on this machine"));
  telemetry->logs_answer = std::unexpected(std::string("x has not been launched on this machine"));
  struct Case {
    const char* what;
    ControlReq request;
    AgentError error;
    bool with_telemetry = true;
  };
  // Telemetry's text becomes NotLaunchable with the recipe's id added, although nothing was being
  // launched. Without telemetry the answer is NotReady, and the failing answers stored above are
  // not consulted.
  const Case cases[] = {
      {"the launcher's error unchanged", {ControlReq::Stop{id("x")}},
       AgentError{AgentError::LaunchFailed{"No such container: nimbrel-x"}}},
      {"a stats failure names the recipe", {ControlReq::Stats{id("x")}},
       AgentError{AgentError::NotLaunchable{id("x"), "x is not running on this machine"}}},
      {"a logs failure names the recipe", {ControlReq::Logs{id("x"), 5}},
       AgentError{AgentError::NotLaunchable{id("x"), "x has not been launched on this machine"}}},
      {"stats without telemetry", {ControlReq::Stats{id("x")}}, AgentError{AgentError::NotReady{}}, false},
      {"logs without telemetry", {ControlReq::Logs{id("x"), 5}}, AgentError{AgentError::NotReady{}}, false},
  };
  for (const Case& c : cases) {
    // Built and run in one expression, so the temporary control lives until the reply is made.
    auto reply = control(std::nullopt, "NVIDIA GB10", c.with_telemetry).answer(c.request, self)();
    EXPECT_EQ(reply, (ControlRep{ControlRep::Refused{self, c.error}})) << c.what;
  }
}

}  // namespace
}  // namespace nimbrel::agent::control
