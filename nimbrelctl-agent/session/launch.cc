// Launches on this machine for a browser session: previews, launches,
// stops and the running list, through local control. A refusal of denied
// setting keys leaves a log line for each.
#include <utility>

#include "nimbrelctl-agent/session/answers.h"
#include "nimbrelctl-agent/session/session.h"

namespace nimbrel::agent::session {

namespace asio = boost::asio;
using protocol::msg::AgentError;
using protocol::msg::RunningLaunch;

// The denied keys of a bad_settings refusal, in the order found.
std::vector<std::string> denied_key_lines(const ServerMsg& reply) {
  // Stays empty for a reply that is not an error and for an error of another kind, so a caller can
  // pass in any refusal.
  std::vector<std::string> lines;
  const auto* error = std::get_if<ServerMsg::Error>(&reply.value);
  if (!error) return lines;
  const auto* bad = std::get_if<AgentError::BadSettings>(&error->error.value);
  if (!bad) return lines;
  // Other setting errors are skipped: Denied, another kind, Denied gives two lines.
  for (const protocol::SettingError& e : bad->errors)
    if (const auto* denied = std::get_if<protocol::SettingError::Denied>(&e.detail))
      lines.push_back(denied_key_line(denied->key));
  return lines;
}

// Builds a fresh control for each request. Registries and launcher are both required, and without
// either one the callers answer not_ready; accelerator and telemetry are handed on untested.
std::optional<control::LocalControl> Session::local_control() const {
  if (!state_->registries || !state_->launcher) return std::nullopt;
  return control::LocalControl(state_->registries, state_->launcher, can_launch_reason_, state_->accelerator,
                               state_->telemetry);
}

// Answers directly instead of returning pool work, so the preview runs on whatever thread calls
// this.
ServerMsg Session::preview(std::uint32_t id, const protocol::RecipeId& recipe,
                           const protocol::SettingsMap& settings) {
  auto control = local_control();
  if (!control) return not_ready(id);
  auto previewed = control->preview(recipe, settings);
  if (!previewed) return failed(id, std::move(previewed.error()));
  return ServerMsg{ServerMsg::Preview{id, std::move(previewed->command), std::move(previewed->unapplied),
                                      std::nullopt, std::nullopt}};
}

// The task owns its control, recipe and settings and does not capture the session, so it needs
// nothing from the request once this returns.
Action Session::launch(std::uint32_t id, protocol::RecipeId recipe, protocol::SettingsMap settings) const {
  auto control = local_control();
  if (!control) return answer(not_ready(id));
  // The checks resolve the recipe, which may read registry clones from the
  // disk: they go to the pool with the launch itself.
  return RunOnPool{[control = std::move(*control), id, recipe = std::move(recipe), settings = std::move(settings)] {
    auto checked = control.launch(recipe, settings);
    // Folds the two stages into one outcome: a failed check skips complete and its error takes the
    // same path as a launch that failed later.
    auto started = checked ? control::complete(*checked)
                           : launcher::Outcome<launcher::StartedLaunch>(std::unexpected(std::move(checked.error())));
    if (!started) {
      ServerMsg refused = failed(id, std::move(started.error()));
      // Read before the reply is moved into the answer on the next line, since the lines are drawn
      // from the reply's own error.
      std::vector<std::string> log = denied_key_lines(refused);
      return Answer{one(std::move(refused)), std::move(log)};
    }
    return answer(ServerMsg{ServerMsg::Started{id, recipe, std::move(started->container), std::move(started->endpoint),
                                               std::nullopt, std::nullopt}});
  }};
}

Action Session::stop(std::uint32_t id, protocol::RecipeId recipe) const {
  auto control = local_control();
  if (!control) return answer(not_ready(id));
  // control->stop is called here, on the caller's side, and only complete waits for the pool. The
  // lambda is mutable because complete is given the captured operation itself, not a const view of
  // it.
  return RunOnPool{[stop = control->stop(recipe), id, recipe = std::move(recipe)]() mutable {
    auto stopped = control::complete(stop);
    if (!stopped) return answer(failed(id, std::move(stopped.error())));
    return answer(ServerMsg{ServerMsg::Stopped{id, recipe, std::nullopt, std::nullopt}});
  }};
}

Action Session::status(std::uint32_t id) const {
  auto control = local_control();
  if (!control) return answer(not_ready(id));
  // Split as in stop: the listing is prepared now and completed on the pool, where a failure
  // becomes an error answer under the same id.
  return RunOnPool{[list = control->status(), id]() mutable {
    auto running = control::complete(list);
    if (!running) return answer(failed(id, std::move(running.error())));
    return answer(ServerMsg{ServerMsg::Status{id, std::move(*running), std::nullopt, std::nullopt}});
  }};
}

}  // namespace nimbrel::agent::session
