/*
 * Composes docker argument lists and holds the few decisions launchers share. The builders run
 * nothing and put each value in as one separate argument, while replace_and_run passes its lists
 * to the runner it is given. Checking the model cache and forming the endpoint are separate steps
 * that start no process.
 */
#include "nimbrelctl-core/docker/cli.h"

#include <fmt/format.h>

namespace nimbrel::core::docker::cli {

Argv ps(std::string_view filter, std::string_view format, Listing listing) {
  Argv argv{"docker", "ps"};
  if (listing == Listing::All) argv.push_back("-a");
  argv.insert(argv.end(), {"--filter", std::string(filter), "--format", std::string(format)});
  return argv;
}

Argv ps_ids(std::string_view filter) { return {"docker", "ps", "-q", "--filter", std::string(filter)}; }

// Needs at least one container, as docker rejects a stop without a name.
Argv stop(std::span<const std::string> containers) {
  Argv argv{"docker", "stop"};
  argv.insert(argv.end(), containers.begin(), containers.end());
  return argv;
}

Argv remove(std::string_view container) { return {"docker", "rm", "-f", std::string(container)}; }

Argv logs(std::string_view container, std::uint32_t tail, bool follow) {
  Argv argv{"docker", "logs", "--tail", std::to_string(tail)};
  if (follow) argv.push_back("--follow");
  argv.emplace_back(container);
  return argv;
}

Argv inspect(std::string_view container, std::string_view format) {
  return {"docker", "inspect", "-f", std::string(format), std::string(container)};
}

Argv pull(std::string_view image) { return {"docker", "pull", std::string(image)}; }

Argv server_version() { return {"docker", "version", "--format", "{{.Server.Version}}"}; }

// The template differs from the one above because info keeps the version at its top level, not
// under Server.
Argv info_server_version() { return {"docker", "info", "--format", "{{.ServerVersion}}"}; }

CacheState model_cache(const DockerCommand& command, const std::filesystem::path& hf_home, std::string_view model) {
  // Must come first: a model loaded from a path never uses the hub cache, so its state there would
  // mislead.
  if (loads_model_from_path(command.args)) return CacheState::Weights;
  const auto dir = hub_dir(hf_home, model);
  return dir ? cache_state(*dir) : CacheState::Weights;
}

Result<io::ProcessOutput> replace_and_run(const io::ProcessRunner& runner, const DockerCommand& command,
                                          const std::optional<StartLimits>& limits) {
  // Docker refuses to run under a name already in use, so removal has to finish before the run.
  // Its result is dropped in both branches, and the run is tried even after a failed removal. With
  // limits, each step has its own, so a slow removal takes nothing from the run's time.
  if (!limits) {
    (void)runner.run(remove(command.name));
    return runner.run(command.to_argv());
  }
  (void)runner.run_bounded(remove(command.name), limits->remove);
  return runner.run_bounded(command.to_argv(), limits->run);
}

std::optional<std::string> endpoint_url(std::optional<std::string_view> port) {
  // The port is compared and inserted as text, without being parsed as a number.
  if (!port || *port == "0") return std::nullopt;
  return fmt::format("http://localhost:{}/v1", *port);
}

}  // namespace nimbrel::core::docker::cli
