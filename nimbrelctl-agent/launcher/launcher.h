#pragma once
// What the agent needs of single-node launches on this machine: preview the
// command, start it, stop it, list what runs. Local control calls it for the
// browser sessions and for other agents' control requests; the one real
// implementation drives the docker client (launcher/docker.h).
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "nimbrelctl-core/recipe.h"
#include "nimbrelctl-core/scalar.h"
#include "nimbrelctl-protocol/id.h"
#include "nimbrelctl-protocol/msg/error.h"
#include "nimbrelctl-protocol/msg/records.h"

namespace nimbrel::agent::launcher {

using protocol::msg::AgentError;

template <class T>
using Outcome = std::expected<T, AgentError>;

// The command a launch would run, shown before anything runs.
struct Preview {
  std::string command;                 // one shell-quoted line, secrets redacted
  std::vector<std::string> unapplied;  // setting keys no engine flag carries
  bool operator==(const Preview&) const = default;
};

struct StartedLaunch {
  std::string container;
  std::optional<std::string> endpoint;  // "http://localhost:{port}/v1", when the engine names a port
  bool operator==(const StartedLaunch&) const = default;
};

// Settings handed in have passed the schema's checks already. Every
// operation but `preview` blocks until the container runtime answers, so
// callers on the event loop run them on the blocking pool. Implementations
// are immutable and may be called from several threads at once.
class Launcher {
 public:
  virtual ~Launcher() = default;

  // `id` is what the caller resolved `recipe` from, and what a refusal
  // names: a recipe's own name need not be a valid id.
  // Runs no process and reads nothing from the disk.
  virtual Outcome<Preview> preview(const protocol::RecipeId& id, const core::Recipe& recipe,
                                   const core::ScalarMap& settings) const = 0;
  // Blocking.
  virtual Outcome<StartedLaunch> launch(const protocol::RecipeId& id, const core::Recipe& recipe,
                                        const core::ScalarMap& settings) const = 0;
  // Blocking. `recipe` need not resolve any more: containers outlive recipes.
  virtual Outcome<void> stop(const protocol::RecipeId& recipe) const = 0;
  // Blocking.
  virtual Outcome<std::vector<protocol::msg::RunningLaunch>> running() const = 0;
};

}  // namespace nimbrel::agent::launcher
