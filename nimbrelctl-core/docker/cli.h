#pragma once
// The docker client's command lines, spelled once. Every caller runs these
// through its own process runner (bounded in the agent, streaming or plain
// at the terminal) and reads the answer itself; only the words live here, so
// two callers that ask docker the same thing ask it the same way.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nimbrelctl-core/docker/command.h"
#include "nimbrelctl-core/hfcache.h"
#include "nimbrelctl-core/io/process.h"
#include "nimbrelctl-protocol/error.h"

namespace nimbrel::core::docker::cli {

using Argv = std::vector<std::string>;

// Which containers a listing covers: the running ones, or stopped ones too.
enum class Listing { Running, All };

// `docker ps` of the containers matching `filter` (a --filter value, see
// names.h), one line each as `format` renders it.
Argv ps(std::string_view filter, std::string_view format, Listing listing = Listing::Running);
// The same, the ids only.
Argv ps_ids(std::string_view filter);

// Stops the containers, in one command.
Argv stop(std::span<const std::string> containers);
// Removes the container whatever it is doing.
Argv remove(std::string_view container);
// The newest `tail` lines of a container's output; with `follow`, and what
// it prints after.
Argv logs(std::string_view container, std::uint32_t tail, bool follow = false);
// One value about a container, as the Go template `format` renders it.
Argv inspect(std::string_view container, std::string_view format);
Argv pull(std::string_view image);
// The engine's version as the client sees it: fails when the engine does
// not answer.
Argv server_version();
// The same through `docker info`.
Argv info_server_version();

// Where the model a launch runs stands in the cache the container mounts,
// which the container cannot fill: it runs with the model hub offline.
// Weights when the command takes its model from a path, or when the model
// has no place in the cache.
CacheState model_cache(const DockerCommand& command, const std::filesystem::path& hf_home, std::string_view model);

// How long each step of starting a launch may take.
struct StartLimits {
  io::RunLimits remove;
  io::RunLimits run;
};

// Starting a launch, the same for every launcher: whatever holds the
// command's name goes first (an earlier launch of the recipe, running or
// not; "No such container", the usual answer, is ignored), then `docker
// run`. Within `limits` when given (the agent's pool); without, unbounded,
// for a person at a terminal who can interrupt. docker's answer to the run
// comes back, a non-zero exit included, for the caller to say in its own
// words.
Result<io::ProcessOutput> replace_and_run(const io::ProcessRunner& runner, const DockerCommand& command,
                                          const std::optional<StartLimits>& limits);

// "http://localhost:<port>/v1", where the engine of a launch serves; nothing
// when it names no port, or port 0 (no listener).
std::optional<std::string> endpoint_url(std::optional<std::string_view> port);

}  // namespace nimbrel::core::docker::cli
