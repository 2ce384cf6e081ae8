/*
 * Answers two questions about a launched recipe, both by first locating its container through
 * docker. The statistics path then learns the engine's metrics port from the container's arguments
 * and samples it; the log path collects the container's recent output. A step that fails ends the
 * call with an error text. The sampler keeps state between calls, so its reset on a change of
 * recipe has to come before the next sample.
 */
#include "nimbrelctl/launchtelemetry.h"

#include <fmt/format.h>

#include <utility>

#include "nimbrelctl-agent/logs.h"
#include "nimbrelctl-core/docker/cli.h"
#include "nimbrelctl-core/io/lines.h"
#include "nimbrelctl-core/io/utf8.h"

namespace nimbrel::cli::launchtelemetry {

using agent::launchstats::engine_port;
using agent::launchstats::find_launch_container;
using core::io::split_lines;
using core::io::trim_white_space;
using protocol::msg::LaunchReading;

DockerLaunchTelemetry::DockerLaunchTelemetry(std::shared_ptr<const core::io::ProcessRunner> runner,
                                             const core::io::Clock& clock,
                                             std::shared_ptr<const MetricsScraper> scraper,
                                             agent::launcher::DockerLimits limits)
    : runner_(std::move(runner)), clock_(clock), limits_(limits.command), sampler_(std::move(scraper)) {}

Reading<LaunchReading> DockerLaunchTelemetry::stats(const protocol::RecipeId& recipe) {
  {
    // The lock covers just this block, so it is not held while the docker commands below run.
    auto last = last_recipe_.lock();
    if (!last) return std::unexpected(std::string("telemetry lock poisoned"));
    // Before the first call the stored name is empty and differs from every recipe, so that call
    // resets too. The name is stored after the reset succeeds, so a failed reset is tried again on
    // the next call.
    if (**last != recipe.str()) {
      if (auto reset = sampler_.reset(); !reset) return std::unexpected(reset.error().message());
      **last = recipe.str();
    }
  }
  auto container = find_launch_container(*runner_, recipe.str(), false, limits_);
  if (!container) return std::unexpected(std::move(container.error()));
  if (!container->running) return std::unexpected(fmt::format("{} is not running on this machine", recipe.str()));

  // The template prints the container's arguments one per line, which is the text engine_port
  // looks for the port in.
  auto inspected =
      runner_->run_bounded(core::docker::cli::inspect(container->name, "{{range .Args}}{{println .}}{{end}}"), limits_);
  if (!inspected) return std::unexpected(inspected.error().joined(": "));
  if (inspected->code != 0) return std::unexpected(agent::launcher::docker_failure(*inspected, "docker inspect"));
  auto port = engine_port(inspected->stdout, recipe.str());
  if (!port) return std::unexpected(std::move(port.error()));

  auto reading = sampler_.sample(*port, clock_.now());
  if (!reading) return std::unexpected(reading.error().joined(": "));
  return std::move(*reading);
}

Reading<LaunchLogs> DockerLaunchTelemetry::logs(const protocol::RecipeId& recipe, std::uint32_t lines) {
  auto container = find_launch_container(*runner_, recipe.str(), true, limits_);
  if (!container) return std::unexpected(std::move(container.error()));
  // docker's standard error here is the container's own, so its exit status
  // says nothing that the text does not.
  auto out = runner_->run_bounded(core::docker::cli::logs(container->name, lines), limits_);
  if (!out) return std::unexpected(out.error().joined(": "));

  LaunchLogs result{container->name, {}, container->running};
  // Standard output lines all come before standard error lines, so the result is not in time order
  // across the two. Lines that are blank once sanitized are dropped.
  for (const std::string* stream : {&out->stdout, &out->stderr}) {
    for (std::string_view line : split_lines(*stream)) {
      std::string clean = agent::logs::sanitize(line);
      if (!trim_white_space(clean).empty()) result.lines.push_back(std::move(clean));
    }
  }
  return result;
}

}  // namespace nimbrel::cli::launchtelemetry
