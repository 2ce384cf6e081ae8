#pragma once
// A container launch described as data before anything runs. One argument
// builder produces every rendering, so the argument vector that is executed
// and the lines shown to a person can never disagree about order or content.
#include <fmt/format.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nimbrel::core::docker {

// Stands in for the engine's API key in every rendering meant for a person:
// the key must reach the engine, but not a terminal, a log or a pasted line.
inline constexpr std::string_view kRedacted = "<redacted>";

struct DockerCommand {
  bool detach = false;
  std::optional<std::string> entrypoint;  // present and empty clears the image's own
  bool privileged = false;
  std::vector<std::string> device_flags;
  std::string ipc;
  std::string shm_size;
  std::string network;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> user;  // (user id, group id)
  std::vector<std::string> security_opt;
  std::vector<std::string> cap_add;
  std::vector<std::string> ulimits;
  std::vector<std::string> devices;
  std::optional<std::string> memory;
  std::vector<std::pair<std::string, std::string>> labels;  // insertion order
  bool rm = false;
  std::optional<std::string> restart;
  std::string name;
  std::map<std::string, std::string> env;
  std::map<std::string, std::string> volumes;  // host path -> container path
  std::string image;
  std::vector<std::string> args;  // after the image: the container's command
  // Not rendered: settings no engine flag carries, and the recipe file's
  // unrecognised top-level keys, kept for the callers' warnings.
  std::vector<std::pair<std::string, std::string>> unmapped;
  std::vector<std::string> unknown_keys;

  // What the process runner executes; the first element is "docker".
  std::vector<std::string> to_argv() const;
  // One POSIX shell line, every argument quoted where needed.
  std::string display() const;
  // A line to paste into another shell or onto another machine: a host path
  // under `home` is written relative to `home_text` (callers pass "$HOME")
  // and the user ids are left to `id`.
  std::string display_portable(const std::optional<std::string>& home,
                               std::string_view home_text) const;

  bool operator==(const DockerCommand&) const = default;
};

// What the engine's own command line (the arguments after the image) tells
// every launcher. Both read a flag only as its own argument: "--port=8000"
// and "--model-from-path=/m" are the engine's business, not the launcher's.

// The model comes from a path inside the container, not from the model
// cache, so the cache need not hold it.
bool loads_model_from_path(const std::vector<std::string>& engine_args);

// The value after the first "--port" that has one.
std::optional<std::string> port_argument(const std::vector<std::string>& engine_args);

}  // namespace nimbrel::core::docker

template <>
struct fmt::formatter<nimbrel::core::docker::DockerCommand> : fmt::formatter<std::string_view> {
  auto format(const nimbrel::core::docker::DockerCommand& c, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(c.display(), ctx);
  }
};
