/*
 * Turns a recipe and its settings into a docker command, and drives the docker command line
 * through the process runner to start, stop and list this node's containers. Preview and launch
 * share one translation step, so both work from the same command for the same input. Nothing is
 * remembered between calls: stop and the listing ask docker afresh what is there. Failures come
 * back as values whose kind tells a recipe that cannot be translated from a docker step that
 * failed.
 */
#include "nimbrelctl-agent/launcher/docker.h"

#include <fmt/format.h>

#include "nimbrelctl-core/docker/cli.h"
#include "nimbrelctl-core/docker/names.h"
#include "nimbrelctl-core/hfcache.h"
#include "nimbrelctl-core/io/lines.h"
#include "nimbrelctl-core/io/utf8.h"

namespace nimbrel::agent::launcher {
namespace {

using protocol::msg::RunningLaunch;

// Stop uses this as well as launch, so a failed stop also reaches the caller as LaunchFailed.
std::unexpected<AgentError> launch_failed(std::string detail) {
  return std::unexpected(AgentError{AgentError::LaunchFailed{std::move(detail)}});
}

std::unexpected<AgentError> docker_unavailable(std::string detail) {
  return std::unexpected(AgentError{AgentError::DockerUnavailable{std::move(detail)}});
}

std::string_view trimmed(std::string_view text) { return core::io::trim_white_space(text); }

}  // namespace

// What docker wrote to stderr wins, trimmed; blank stderr falls back to the exit code, as in
// "`docker ps` exited 1 without saying why", so the text is never empty.
std::string docker_failure(const core::io::ProcessOutput& out, std::string_view command) {
  const auto said = trimmed(out.stderr);
  if (!said.empty()) return std::string(said);
  return fmt::format("`{}` exited {} without saying why", command, out.code);
}

// The host snapshot is taken once, here: every later translation and cache check uses it, whatever
// changes on the machine afterwards.
DockerLauncher::DockerLauncher(core::HostSnapshot host, std::shared_ptr<const core::io::ProcessRunner> runner,
                               core::docker::LaunchProfiles profiles, DockerLimits limits)
    : host_(std::move(host)), runner_(std::move(runner)), profiles_(profiles), limits_(limits) {}

Outcome<core::docker::DockerCommand> DockerLauncher::command_for(const protocol::RecipeId& id,
                                                                 const core::Recipe& recipe,
                                                                 const core::ScalarMap& settings) const {
  auto command = core::docker::translate(recipe, settings, {}, host_, std::nullopt, profiles_);
  if (command) return std::move(*command);
  return std::unexpected(AgentError{AgentError::NotLaunchable{id, command.error().to_error().joined(": ")}});
}

Outcome<Preview> DockerLauncher::preview(const protocol::RecipeId& id, const core::Recipe& recipe,
                                         const core::ScalarMap& settings) const {
  auto command = command_for(id, recipe, settings);
  if (!command) return std::unexpected(std::move(command.error()));
  Preview p{command->display(), {}};
  // Only the keys of the unmapped settings are passed on. Launch does not report them, so the
  // preview is where a caller learns of them.
  for (const auto& [key, value] : command->unmapped) p.unapplied.push_back(key);
  return p;
}

Outcome<StartedLaunch> DockerLauncher::launch(const protocol::RecipeId& id, const core::Recipe& recipe,
                                              const core::ScalarMap& settings) const {
  auto command = command_for(id, recipe, settings);
  if (!command) return std::unexpected(std::move(command.error()));

  // Checked before docker is touched, so a launch refused for its model leaves existing containers
  // as they were.
  switch (core::docker::cli::model_cache(*command, host_.hf_home, recipe.model)) {
    case core::CacheState::Absent:
      return launch_failed(fmt::format(
          "the model `{}` is not in this machine's HuggingFace cache ({}). The launch runs offline, so it cannot "
          "download it \u2014 fetch it first with `{}`.",
          core::io::printable(recipe.model), host_.hf_home, core::download_command(recipe.model)));
    case core::CacheState::NoWeights:
      return launch_failed(fmt::format(
          "the model `{}` has a cache directory in {} but no weight files \u2014 what an interrupted or "
          "metadata-only download leaves behind. Complete it with `{}`.",
          core::io::printable(recipe.model), host_.hf_home, core::download_command(recipe.model)));
    case core::CacheState::Weights:
      break;
  }

  auto started = core::docker::cli::replace_and_run(*runner_, *command,
                                                    core::docker::cli::StartLimits{limits_.command, limits_.run});
  // An error here means there is no exit code to look at; a docker run that ended badly is told
  // apart by its code below.
  if (!started) return launch_failed(started.error().joined(": "));
  if (started->code != 0)
    return launch_failed(fmt::format("docker run exited {}: {}", started->code, trimmed(started->stderr)));

  // The URL is read from the same arguments docker was given, so it follows the port in the
  // command.
  return StartedLaunch{command->name, core::docker::cli::endpoint_url(core::docker::port_argument(command->args))};
}

Outcome<void> DockerLauncher::stop(const protocol::RecipeId& recipe) const {
  auto listed =
      runner_->run_bounded(core::docker::cli::ps_ids(core::docker::recipe_filter(recipe.str())), limits_.command);
  if (!listed) return launch_failed(listed.error().joined(": "));
  // A failed listing must end here: its empty output would otherwise pass for "nothing labelled"
  // and trigger the fallback by name.
  if (listed->code != 0) return launch_failed(docker_failure(*listed, "docker ps"));

  std::vector<std::string> containers;
  for (std::string_view line : core::io::non_blank_lines(listed->stdout)) containers.emplace_back(trimmed(line));
  // Nothing labelled runs. Stopping by the single-node name lets docker say
  // why ("No such container") instead of reporting a stop that stopped
  // nothing.
  if (containers.empty()) containers.push_back(core::docker::container_name(recipe.str()));

  // One command stops all the containers found, under a single time limit, and one non-zero exit
  // fails the whole call even if some of them did stop.
  auto stopped = runner_->run_bounded(core::docker::cli::stop(containers), limits_.command);
  if (!stopped) return launch_failed(stopped.error().joined(": "));
  if (stopped->code != 0) return launch_failed(docker_failure(*stopped, "docker stop"));
  return {};
}

Outcome<std::vector<RunningLaunch>> DockerLauncher::running() const {
  auto listed = runner_->run_bounded(core::docker::cli::ps(core::docker::managed_filter(), "{{.Names}}\t{{.Status}}"),
                                     limits_.command);
  // Failure is kept apart from an empty list, which means docker answered and listed nothing
  // managed.
  if (!listed) return docker_unavailable(listed.error().joined(": "));
  if (listed->code != 0) return docker_unavailable(docker_failure(*listed, "docker ps"));

  std::vector<RunningLaunch> running;
  for (std::string_view line : core::io::non_blank_lines(listed->stdout)) {
    // "web\tUp 2 hours" gives tab 3, container "web" and status "Up 2 hours". Without a tab the
    // whole line is the container and the status keeps its default.
    const auto tab = line.find('\t');
    RunningLaunch launch;
    launch.container = std::string(line.substr(0, tab));
    if (tab != std::string_view::npos) {
      const std::string_view rest = line.substr(tab + 1);
      launch.status = std::string(rest.substr(0, rest.find('\t')));
    }
    // The recipe is worked out from the container's name, so the name must be set first.
    launch.recipe = protocol::msg::recipe_of_container(launch.container);
    running.push_back(std::move(launch));
  }
  return running;
}

}  // namespace nimbrel::agent::launcher
