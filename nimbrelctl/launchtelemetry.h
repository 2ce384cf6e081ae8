#pragma once
// The launch telemetry the program gives its sessions and its peers' local
// control: what docker says about a launch's container, and what its engine
// says on its metrics port (the scraping and sampling are in
// nimbrelctl-agent/launchstats.h).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "nimbrelctl-agent/launcher/docker.h"
#include "nimbrelctl-agent/launchstats.h"
#include "nimbrelctl-agent/poison.h"
#include "nimbrelctl-core/io/clock.h"
#include "nimbrelctl-core/io/process.h"
#include "nimbrelctl-protocol/id.h"
#include "nimbrelctl-protocol/msg/records.h"

namespace nimbrel::cli::launchtelemetry {

using agent::launchstats::HttpScraper;
using agent::launchstats::LaunchLogs;
using agent::launchstats::LaunchSampler;
using agent::launchstats::MetricsScraper;
using agent::launchstats::Reading;

// Statistics through the docker client and the engine's metrics; logs
// through `docker logs`. One sampler serves every caller of one instance,
// and it is reset whenever the recipe asked about changes, so a rate never
// compares two different engines. A poisoned lock fails the call with
// "telemetry lock poisoned" or "sampler lock poisoned".
class DockerLaunchTelemetry final : public agent::launchstats::LaunchTelemetry {
 public:
  // `clock` must outlive this object. Docker commands get `limits.command`.
  DockerLaunchTelemetry(std::shared_ptr<const core::io::ProcessRunner> runner, const core::io::Clock& clock,
                        std::shared_ptr<const MetricsScraper> scraper = std::make_shared<HttpScraper>(),
                        agent::launcher::DockerLimits limits = {});

  Reading<protocol::msg::LaunchReading> stats(const protocol::RecipeId& recipe) override;
  Reading<LaunchLogs> logs(const protocol::RecipeId& recipe, std::uint32_t lines) override;

 private:
  std::shared_ptr<const core::io::ProcessRunner> runner_;
  const core::io::Clock& clock_;
  core::io::RunLimits limits_;
  LaunchSampler sampler_;
  // Taken before the sampler's lock, never after it.
  agent::Poisonable<std::optional<std::string>> last_recipe_;
};

}  // namespace nimbrel::cli::launchtelemetry
