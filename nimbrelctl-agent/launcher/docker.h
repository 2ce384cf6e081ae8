#pragma once
// Single-node launches as docker containers, through the docker client.
// Nothing is remembered between calls: which launches exist is whatever
// docker lists, so an agent that restarts sees the containers of the one
// before it, and two agents on a machine see the same ones.
#include <chrono>
#include <memory>

#include "nimbrelctl-agent/launcher/launcher.h"
#include "nimbrelctl-core/docker/command.h"
#include "nimbrelctl-core/docker/translate.h"
#include "nimbrelctl-core/host.h"
#include "nimbrelctl-core/io/process.h"

namespace nimbrel::agent::launcher {

// How long a docker command may run before it is stopped, so that a docker
// daemon that hangs costs a blocking-pool thread for a while, not for good.
// `docker run` may first pull the engine's image, several gigabytes, so it
// gets far longer than the listings, inspections and stops.
struct DockerLimits {
  core::io::RunLimits command{std::chrono::seconds(60), std::chrono::seconds(2)};
  core::io::RunLimits run{std::chrono::minutes(30), std::chrono::seconds(2)};
};

class DockerLauncher final : public Launcher {
 public:
  // `host.hf_home` is both the cache the container mounts and the one the
  // launch checks for the model. The profiles must outlive the launcher
  // (the built-in ones are static).
  DockerLauncher(core::HostSnapshot host, std::shared_ptr<const core::io::ProcessRunner> runner,
                 core::docker::LaunchProfiles profiles = core::docker::builtin_profiles(), DockerLimits limits = {});

  // The translated command, whose `unmapped` lists the settings it leaves
  // out. A recipe that cannot be launched, or settings that cannot be
  // rendered faithfully, give not_launchable for `id` with the
  // translation's text.
  Outcome<core::docker::DockerCommand> command_for(const protocol::RecipeId& id, const core::Recipe& recipe,
                                                   const core::ScalarMap& settings) const;

  Outcome<Preview> preview(const protocol::RecipeId& id, const core::Recipe& recipe,
                           const core::ScalarMap& settings) const override;

  // Checks the model cache (the container runs with the model hub offline
  // and could not fetch the weights), removes any container of the same
  // name, then runs `docker run`. Blocking.
  Outcome<StartedLaunch> launch(const protocol::RecipeId& id, const core::Recipe& recipe,
                                const core::ScalarMap& settings) const override;

  // Stops every running container labelled with the recipe, in one docker
  // command; with none, the single-node name. Blocking.
  Outcome<void> stop(const protocol::RecipeId& recipe) const override;

  // The managed containers that run, in docker's order. Blocking.
  Outcome<std::vector<protocol::msg::RunningLaunch>> running() const override;

 private:
  core::HostSnapshot host_;
  std::shared_ptr<const core::io::ProcessRunner> runner_;
  core::docker::LaunchProfiles profiles_;
  DockerLimits limits_;
};

// The text of a docker command that exited with a failure: its standard
// error without the white space around it, or, when it said nothing, which
// command exited with which status.
std::string docker_failure(const core::io::ProcessOutput& out, std::string_view command);

}  // namespace nimbrel::agent::launcher
