/*
 * Answers a browser session's requests for a launch's statistics and logs by asking the agent
 * state's telemetry, keeping nothing in the session itself. Either way the outcome becomes one
 * message under the request's id: the reading, or an error.
 */
#include "nimbrelctl-agent/session/telemetry.h"

#include <algorithm>
#include <utility>

#include "nimbrelctl-agent/local_control.h"
#include "nimbrelctl-agent/session/answers.h"
#include "nimbrelctl-agent/session/session.h"

namespace nimbrel::agent::session {

using protocol::msg::AgentError;

std::uint32_t log_lines(std::uint32_t asked) {
  // Zero is tested first because the cap alone would let it through as a request for no lines; 30
  // stays 30, 800 becomes 500.
  return asked == 0 ? control::kDefaultLogLines : std::min(asked, control::kMaxLogLines);
}

ServerMsg Session::launch_stats(std::uint32_t id, const protocol::RecipeId& recipe) {
  // An agent without telemetry answers not-ready before the pointer is used.
  if (!state_->telemetry) return failed(id, AgentError::NotReady{});
  auto reading = state_->telemetry->stats(recipe);
  if (!reading) return failed(id, AgentError::NotLaunchable{recipe, std::move(reading.error())});
  return ServerMsg{ServerMsg::Stats{id, recipe, std::move(*reading), std::nullopt, std::nullopt}};
}

ServerMsg Session::launch_logs(std::uint32_t id, const protocol::RecipeId& recipe, std::uint32_t lines) {
  if (!state_->telemetry) return failed(id, AgentError::NotReady{});
  auto logs = state_->telemetry->logs(recipe, log_lines(lines));
  if (!logs) return failed(id, AgentError::NotLaunchable{recipe, std::move(logs.error())});
  // Moving the container and lines out leaves the running flag intact, so it can still be read
  // here.
  return ServerMsg{ServerMsg::Logs{id, recipe, std::move(logs->container), std::move(logs->lines), logs->running,
                                   std::nullopt, std::nullopt}};
}

}  // namespace nimbrel::agent::session
