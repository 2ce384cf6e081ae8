#pragma once
// Acting on launches on this machine: find a recipe, preview its command,
// launch it, stop it, list what runs, and the recipe inventory. A browser
// session uses it for requests aimed at this machine; the peer service loop
// uses it, through `answer`, for control requests from other agents.
//
// Resolution, previews and the inventory start no process and run where
// they are called. Launching, stopping and listing run docker, which blocks:
// those calls make their checks at once and hand back a job, which the
// caller runs on the blocking pool (never on an I/O thread). A job owns what
// it touches, so it may outlive the LocalControl and the request; a job that
// has started runs to its end even when nobody waits for it any more.
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nimbrelctl-agent/launcher/launcher.h"
#include "nimbrelctl-agent/launchstats.h"
#include "nimbrelctl-core/recipe.h"
#include "nimbrelctl-core/registry_set.h"
#include "nimbrelctl-protocol/id.h"
#include "nimbrelctl-protocol/msg/control.h"
#include "nimbrelctl-protocol/msg/error.h"
#include "nimbrelctl-protocol/msg/records.h"
#include "nimbrelctl-protocol/settings.h"

namespace nimbrel::agent::control {

using launcher::Outcome;
using protocol::msg::AgentError;

// Log lines a control request gets when it asks for 0, and the most it gets.
inline constexpr std::uint32_t kDefaultLogLines = 200;
inline constexpr std::uint32_t kMaxLogLines = 500;

// Blocking work for the blocking pool.
template <class T>
using BlockingJob = std::move_only_function<Outcome<T>()>;
using AnswerJob = std::move_only_function<protocol::msg::ControlRep()>;

// The failure of a job that did not complete: the pool was shut down before
// it ran, or it threw. `error` is how the pool describes that.
AgentError incomplete(std::string_view error);
// The same, as the reply to a control request, refused by `self`.
protocol::msg::ControlRep incomplete_reply(const protocol::NodeId& self, std::string_view error);

// Runs a job on the calling thread, as a blocking-pool thread should: an
// exception that escapes it becomes `incomplete` instead of ending the agent.
template <class T>
Outcome<T> complete(BlockingJob<T>& job) noexcept {
  try {
    return job();
  } catch (const std::exception& e) {
    return std::unexpected(incomplete(e.what()));
  } catch (...) {
    return std::unexpected(incomplete("the job threw something that is not an exception"));
  }
}
protocol::msg::ControlRep complete(AnswerJob& job, const protocol::NodeId& self) noexcept;

// Every recipe of the set, built-in registry first, in listing order. Names
// that are not recipe ids, and names that do not resolve on their own, are
// left out; nothing is sorted or merged. Reads registry clones from disk,
// each file once: the cost grows with the number of recipes, no faster.
std::vector<protocol::msg::RecipeInfo> recipe_inventory(const core::RegistrySet& registries);

// Holds shared references only; cheap to copy, one per request or shared.
class LocalControl {
 public:
  // `can_launch_reason` is why this machine must never launch (client mode,
  // no docker at start-up), absent when it may. `accelerator` is this
  // machine's accelerator name, for the setting caution. `telemetry` may be
  // null: then statistics and logs are not_ready.
  LocalControl(std::shared_ptr<const core::RegistrySet> registries,
               std::shared_ptr<const launcher::Launcher> launcher, std::optional<std::string> can_launch_reason,
               std::string accelerator, std::shared_ptr<launchstats::LaunchTelemetry> telemetry);

  // The recipe of that bare name; unknown_recipe when it does not resolve or
  // is ambiguous (the resolver's suggestions are not passed on).
  Outcome<core::Recipe> resolve(const protocol::RecipeId& recipe) const;

  // Resolution, then the schema's checks of the client's settings, then the
  // launcher's preview. Launchability is left to the translation.
  Outcome<launcher::Preview> preview(const protocol::RecipeId& recipe, const protocol::SettingsMap& settings) const;

  // Checks, in this order: the can-launch reason (before anything else, even
  // whether the recipe exists), resolution, launchability, the schema, the
  // setting caution. The job then starts the launch. Blocking job.
  Outcome<BlockingJob<launcher::StartedLaunch>> launch(const protocol::RecipeId& recipe,
                                                       const protocol::SettingsMap& settings) const;

  // Not resolved first: a recipe no registry knows any more still stops.
  BlockingJob<void> stop(const protocol::RecipeId& recipe) const;
  BlockingJob<std::vector<protocol::msg::RunningLaunch>> status() const;

  std::vector<protocol::msg::RecipeInfo> inventory() const { return recipe_inventory(*registries_); }

  // A control request from another agent, answered as this machine (`self`).
  // The whole answer runs in the job: even listing recipes reads the disk.
  // Whether the asker may control this machine is decided before this.
  AnswerJob answer(protocol::msg::ControlReq request, const protocol::NodeId& self) const;

 private:
  std::shared_ptr<const core::RegistrySet> registries_;
  std::shared_ptr<const launcher::Launcher> launcher_;
  std::optional<std::string> can_launch_reason_;
  std::string accelerator_;
  std::shared_ptr<launchstats::LaunchTelemetry> telemetry_;
};

}  // namespace nimbrel::agent::control
