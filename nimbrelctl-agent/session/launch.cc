// Launches on this machine for a browser session: previews, launches,
// stops and the running list, through local control.
#include <utility>

#include "nimbrelctl-agent/session/session.h"

namespace nimbrel::agent::session {

namespace asio = boost::asio;
using protocol::msg::AgentError;
using protocol::msg::RunningLaunch;

namespace {

ServerMsg failed(std::uint32_t id, AgentError error) { return ServerMsg{ServerMsg::Error{id, std::move(error)}}; }
ServerMsg not_ready(std::uint32_t id) { return failed(id, AgentError{AgentError::NotReady{}}); }

}  // namespace

std::optional<control::LocalControl> Session::local_control() const {
  if (!state_->registries || !state_->launcher) return std::nullopt;
  return control::LocalControl(state_->registries, state_->launcher, can_launch_reason_, state_->accelerator,
                               state_->telemetry);
}

void Session::note_denied(const AgentError& error) {
  const auto* bad = std::get_if<AgentError::BadSettings>(&error.value);
  if (!bad) return;
  for (const protocol::SettingError& e : bad->errors)
    if (const auto* denied = std::get_if<protocol::SettingError::Denied>(&e.detail))
      denied_keys_.push_back(denied->key);
}

ServerMsg Session::preview(std::uint32_t id, const protocol::RecipeId& recipe,
                           const protocol::SettingsMap& settings) {
  auto control = local_control();
  if (!control) return not_ready(id);
  auto previewed = control->preview(recipe, settings);
  if (!previewed) {
    note_denied(previewed.error());
    return failed(id, std::move(previewed.error()));
  }
  return ServerMsg{ServerMsg::Preview{id, std::move(previewed->command), std::move(previewed->unapplied),
                                      std::nullopt, std::nullopt}};
}

asio::awaitable<ServerMsg> Session::launch(std::uint32_t id, protocol::RecipeId recipe,
                                           protocol::SettingsMap settings) {
  auto control = local_control();
  if (!control) co_return not_ready(id);
  // The checks resolve the recipe, which may read registry clones from the
  // disk: they go to the pool with the launch itself.
  auto job = [control = std::move(*control), recipe, settings = std::move(settings)]() {
    auto checked = control.launch(recipe, settings);
    if (!checked) return launcher::Outcome<launcher::StartedLaunch>(std::unexpected(std::move(checked.error())));
    return control::complete(*checked);
  };
  auto started = co_await blocking_.run(std::move(job));
  if (!started) {
    note_denied(started.error());
    co_return failed(id, std::move(started.error()));
  }
  co_return ServerMsg{ServerMsg::Started{id, std::move(recipe), std::move(started->container),
                                         std::move(started->endpoint), std::nullopt, std::nullopt}};
}

asio::awaitable<ServerMsg> Session::stop(std::uint32_t id, protocol::RecipeId recipe) {
  auto control = local_control();
  if (!control) co_return not_ready(id);
  auto job = [stop = control->stop(recipe)]() mutable { return control::complete(stop); };
  auto stopped = co_await blocking_.run(std::move(job));
  if (!stopped) co_return failed(id, std::move(stopped.error()));
  co_return ServerMsg{ServerMsg::Stopped{id, std::move(recipe), std::nullopt, std::nullopt}};
}

asio::awaitable<ServerMsg> Session::status(std::uint32_t id) {
  auto control = local_control();
  if (!control) co_return not_ready(id);
  auto job = [list = control->status()]() mutable { return control::complete(list); };
  auto running = co_await blocking_.run(std::move(job));
  if (!running) co_return failed(id, std::move(running.error()));
  co_return ServerMsg{ServerMsg::Status{id, std::move(*running), std::nullopt, std::nullopt}};
}

}  // namespace nimbrel::agent::session
