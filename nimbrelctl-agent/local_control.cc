/*
 * Answers control requests by checking them against the registries, the settings schema and the
 * launcher, and by packing the blocking part into jobs. Previews and launches both go through
 * resolve and the schema check before the launcher sees anything. For requests from other agents,
 * answer wraps these same methods in one job, where a visit picks the branch for the request's
 * type. Failures travel as AgentError inside an Outcome until that job turns them into a Refused
 * reply naming this machine. The inventory is built separately, from built-in rows parsed once
 * plus one read of each remote registry.
 */
#include "nimbrelctl-agent/local_control.h"

#include <algorithm>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <variant>

#include <fmt/format.h>

#include "nimbrelctl-core/recipes_data.h"
#include "nimbrelctl-core/settings.h"
#include "nimbrelctl-core/settings/caution.h"

namespace nimbrel::agent::control {
namespace {

using protocol::msg::ControlRep;
using protocol::msg::ControlReq;
using protocol::msg::RecipeInfo;

// The result names no value type, so one call can be returned as an Outcome of a recipe, a preview
// or a launch job alike.
std::unexpected<AgentError> refuse(AgentError::Variant e) { return std::unexpected(AgentError{std::move(e)}); }

protocol::msg::RecipeInfo info_of(protocol::RecipeId id, const core::Recipe& recipe) {
  RecipeInfo info{std::move(id), recipe.model, 1, false, std::nullopt, {}};
  info.nodes = recipe.min_nodes;
  // launchable() yields the obstacle, if there is one, so runnable ends up true exactly when no
  // reason was stored. The 1 and false given above are placeholders that this block overwrites.
  if (auto why = recipe.launchable()) info.reason = why->message();
  info.runnable = !info.reason;
  for (const auto& [key, value] : recipe.defaults) info.defaults.emplace(key, core::settings::to_setting_value(value));
  return info;
}

// A statistics or logs failure is a sentence about the launch, which the
// website shows as the reason it cannot be read.
AgentError unreadable(const protocol::RecipeId& recipe, std::string reason) {
  return AgentError{AgentError::NotLaunchable{recipe, std::move(reason)}};
}

}  // namespace

AgentError incomplete(std::string_view error) {
  return AgentError{AgentError::LaunchFailed{fmt::format("the launcher task did not complete: {}", error)}};
}

ControlRep incomplete_reply(const protocol::NodeId& self, std::string_view error) {
  return ControlRep{ControlRep::Refused{self, incomplete(error)}};
}

// A ControlRep has no separate error channel, so here the failure becomes a Refused reply, and
// `self` is needed to say which machine refused.
ControlRep complete(AnswerJob& job, const protocol::NodeId& self) noexcept {
  try {
    return job();
  } catch (const std::exception& e) {
    return incomplete_reply(self, e.what());
  } catch (...) {
    return incomplete_reply(self, "the job threw something that is not an exception");
  }
}

namespace {

// The compiled-in recipes never change, and a bare name finds one of them
// before any registry is looked at: their rows are the same for every
// registry set, so they are parsed once, not at every listing.
const std::vector<RecipeInfo>& builtin_rows() {
  // Initialised on the first call; concurrent first callers wait for that one run. The vector is
  // const and stays in place afterwards, which lets recipe_inventory keep pointers to its rows.
  static const std::vector<RecipeInfo> rows = [] {
    const core::RegistrySet builtin_only;
    std::vector<RecipeInfo> out;
    for (const core::ListedRecipe& entry : builtin_only.list()) {
      auto id = protocol::RecipeId::parse(entry.name);
      // An entry skipped here or below gets no row, but its name still blocks remote recipes of
      // the same name in recipe_inventory.
      if (!id) continue;
      auto recipe = builtin_only.resolve(core::RecipeRef{core::RecipeRef::Bare{entry.name}});
      if (!recipe) continue;
      out.push_back(info_of(std::move(*id), *recipe));
    }
    return out;
  }();
  return rows;
}

}  // namespace

std::vector<RecipeInfo> recipe_inventory(const core::RegistrySet& registries) {
  std::vector<RecipeInfo> out = builtin_rows();
  if (registries.remotes.empty()) return out;
  // Each file is read once, and each row is what resolving its bare name
  // would give, without resolving it (which lists every registry again):
  // a compiled-in recipe of that name is found first, and a name that two
  // registries hold finds nothing.
  std::unordered_map<std::string_view, const RecipeInfo*> builtin;
  // Every compiled-in name goes in with a null row first, and the next loop fills in those that
  // have one. A name left null is still found below, so a remote recipe of that name is not listed
  // in its place.
  for (const core::recipes_data::RecipeFile& file : core::recipes_data::all()) builtin.emplace(file.name, nullptr);
  for (const RecipeInfo& row : builtin_rows()) builtin[row.id.str()] = &row;
  std::vector<std::vector<core::ReadRecipe>> files;
  files.reserve(registries.remotes.size());
  // The keys are views of the names read into `files`, so `files` must outlive this map and its
  // names must not change while the map is in use.
  std::unordered_map<std::string_view, std::size_t> holders;
  for (const core::RemoteRegistry& r : registries.remotes) {
    files.push_back(r.read_all());
    // Files without a usable recipe count too: if one registry has a good "foo" and another has a
    // "foo" that gave no recipe, the count is 2 and neither is listed.
    for (const core::ReadRecipe& file : files.back()) ++holders[file.name];
  }
  // A second pass is needed because the counts are final only once every registry has been read;
  // in a single pass the first holder of a shared name would be listed.
  for (std::vector<core::ReadRecipe>& registry : files) {
    for (core::ReadRecipe& file : registry) {
      auto id = protocol::RecipeId::parse(file.name);
      if (!id) continue;
      if (auto found = builtin.find(file.name); found != builtin.end()) {
        // Adds the built-in row again at the remote's place in the listing. A built-in "foo" that
        // one remote also holds appears twice, both times with the built-in contents.
        if (found->second) out.push_back(*found->second);
        continue;
      }
      if (holders[file.name] > 1 || !file.recipe) continue;
      out.push_back(info_of(std::move(*id), *file.recipe));
    }
  }
  return out;
}

LocalControl::LocalControl(std::shared_ptr<const core::RegistrySet> registries,
                           std::shared_ptr<const launcher::Launcher> launcher,
                           std::optional<std::string> can_launch_reason, std::string accelerator,
                           std::shared_ptr<launchstats::LaunchTelemetry> telemetry)
    : registries_(std::move(registries)),
      launcher_(std::move(launcher)),
      can_launch_reason_(std::move(can_launch_reason)),
      accelerator_(std::move(accelerator)),
      telemetry_(std::move(telemetry)) {}

Outcome<core::Recipe> LocalControl::resolve(const protocol::RecipeId& recipe) const {
  auto found = registries_->resolve(core::RecipeRef{core::RecipeRef::Bare{recipe.str()}});
  if (!found) return refuse(AgentError::UnknownRecipe{recipe.str()});
  return std::move(*found);
}

Outcome<launcher::Preview> LocalControl::preview(const protocol::RecipeId& recipe,
                                                 const protocol::SettingsMap& settings) const {
  auto found = resolve(recipe);
  // An Outcome of a recipe cannot be returned as an Outcome of a preview, so only the error is
  // moved across.
  if (!found) return std::unexpected(std::move(found.error()));
  auto valid = core::settings::validate(settings);
  if (!valid) return refuse(AgentError::BadSettings{std::move(valid.error())});
  return launcher_->preview(recipe, *found, *valid);
}

Outcome<BlockingJob<launcher::StartedLaunch>> LocalControl::launch(const protocol::RecipeId& recipe,
                                                                   const protocol::SettingsMap& settings) const {
  if (can_launch_reason_) return refuse(AgentError::NotLaunchable{recipe, *can_launch_reason_});
  auto found = resolve(recipe);
  if (!found) return std::unexpected(std::move(found.error()));
  if (auto why = found->launchable()) return refuse(AgentError::NotLaunchable{recipe, why->message()});
  auto valid = core::settings::validate(settings);
  if (!valid) return refuse(AgentError::BadSettings{std::move(valid.error())});
  for (const auto& [key, value] : *valid) {
    // as_float() is for float values, so other kinds skip the caution. The first cautioned setting
    // ends the check, so the refusal names one key even though BadSettings carries a list.
    if (!value.is_float()) continue;
    if (auto caution = core::settings::caution(key, accelerator_, value.as_float())) {
      std::vector<protocol::SettingError> errors{protocol::SettingError::Denied{key, std::move(*caution)}};
      return refuse(AgentError::BadSettings{std::move(errors)});
    }
  }
  // The job takes the recipe and settings that were just checked, so it launches exactly those
  // even if a registry changes before it runs. Inside the lambda `id` is the requested id, and
  // `recipe` is the resolved recipe, hiding the parameter of that name.
  return BlockingJob<launcher::StartedLaunch>(
      [launcher = launcher_, id = recipe, recipe = std::move(*found), settings = std::move(*valid)] {
        return launcher->launch(id, recipe, settings);
      });
}

// Neither this nor status consults can_launch_reason_, so a machine that refuses launches can
// still be asked to stop and list them.
BlockingJob<void> LocalControl::stop(const protocol::RecipeId& recipe) const {
  return [launcher = launcher_, recipe] { return launcher->stop(recipe); };
}

BlockingJob<std::vector<protocol::msg::RunningLaunch>> LocalControl::status() const {
  return [launcher = launcher_] { return launcher->running(); };
}

AnswerJob LocalControl::answer(ControlReq request, const protocol::NodeId& self) const {
  // Copies the whole LocalControl, which shares ownership of the registries, launcher and
  // telemetry. Capturing `this` or a reference to `self` would dangle if the job ran after the
  // caller's objects were gone.
  return [control = *this, request = std::move(request), self]() -> ControlRep {
    auto reply = std::visit(
        [&](const auto& req) -> Outcome<ControlRep> {
          using R = std::decay_t<decltype(req)>;
          if constexpr (std::is_same_v<R, ControlReq::ListRecipes>) {
            return ControlRep{ControlRep::Recipes{control.inventory()}};
          } else if constexpr (std::is_same_v<R, ControlReq::Preview>) {
            auto p = control.preview(req.recipe, req.settings);
            if (!p) return std::unexpected(std::move(p.error()));
            return ControlRep{ControlRep::Previewed{std::move(p->command), std::move(p->unapplied)}};
          } else if constexpr (std::is_same_v<R, ControlReq::Launch>) {
            auto job = control.launch(req.recipe, req.settings);
            if (!job) return std::unexpected(std::move(job.error()));
            // Runs the inner job right here, because this code is already inside a blocking job.
            // The two error checks differ: the one above is a refusal before anything started, the
            // one below a launch that was tried and failed.
            auto started = (*job)();
            if (!started) return std::unexpected(std::move(started.error()));
            return ControlRep{
                ControlRep::Started{req.recipe, std::move(started->container), std::move(started->endpoint)}};
          } else if constexpr (std::is_same_v<R, ControlReq::Stop>) {
            if (auto stopped = control.stop(req.recipe)(); !stopped) return std::unexpected(std::move(stopped.error()));
            return ControlRep{ControlRep::Stopped{req.recipe}};
          } else if constexpr (std::is_same_v<R, ControlReq::Status>) {
            auto running = control.status()();
            if (!running) return std::unexpected(std::move(running.error()));
            return ControlRep{ControlRep::Status{std::move(*running)}};
          } else if constexpr (std::is_same_v<R, ControlReq::Stats>) {
            if (!control.telemetry_) return std::unexpected(AgentError{AgentError::NotReady{}});
            auto reading = control.telemetry_->stats(req.recipe);
            if (!reading) return std::unexpected(unreadable(req.recipe, std::move(reading.error())));
            return ControlRep{ControlRep::Stats{req.recipe, std::move(*reading)}};
          } else {
            // Makes a new request type without its own branch a compile error, where otherwise it
            // would be handled as a logs request.
            static_assert(std::is_same_v<R, ControlReq::Logs>);
            if (!control.telemetry_) return std::unexpected(AgentError{AgentError::NotReady{}});
            // A request for 0 lines gives 200, 50 stays 50, and 9000 is cut to 500.
            const std::uint32_t n = req.lines == 0 ? kDefaultLogLines : std::min(req.lines, kMaxLogLines);
            auto logs = control.telemetry_->logs(req.recipe, n);
            if (!logs) return std::unexpected(unreadable(req.recipe, std::move(logs.error())));
            return ControlRep{ControlRep::Logs{req.recipe, std::move(logs->container), std::move(logs->lines),
                                               logs->running}};
          }
        },
        request.value);
    // Errors from every branch of the visit meet here, so the branches need not know about `self`.
    if (!reply) return ControlRep{ControlRep::Refused{self, std::move(reply.error())}};
    return std::move(*reply);
  };
}

}  // namespace nimbrel::agent::control
