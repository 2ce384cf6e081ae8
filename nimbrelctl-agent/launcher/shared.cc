#include "nimbrelctl-agent/launcher/shared.h"

#include <utility>

namespace nimbrel::agent::launcher {

SharedListing::SharedListing(std::shared_ptr<const Launcher> inner, const core::io::Clock& clock,
                             core::io::Clock::Duration max_age)
    : inner_(std::move(inner)), listing_([launcher = inner_.get()] { return launcher->running(); }, clock, max_age) {}

Outcome<Preview> SharedListing::preview(const core::Recipe& recipe, const core::ScalarMap& settings) const {
  return inner_->preview(recipe, settings);
}

Outcome<StartedLaunch> SharedListing::launch(const core::Recipe& recipe, const core::ScalarMap& settings) const {
  auto started = inner_->launch(recipe, settings);
  listing_.invalidate();
  return started;
}

Outcome<void> SharedListing::stop(const protocol::RecipeId& recipe) const {
  auto stopped = inner_->stop(recipe);
  listing_.invalidate();
  return stopped;
}

NoContainers::NoContainers(std::shared_ptr<const Launcher> previews, std::string reason)
    : previews_(std::move(previews)), reason_(std::move(reason)) {}

Outcome<Preview> NoContainers::preview(const core::Recipe& recipe, const core::ScalarMap& settings) const {
  return previews_->preview(recipe, settings);
}

Outcome<StartedLaunch> NoContainers::launch(const core::Recipe& recipe, const core::ScalarMap&) const {
  auto id = protocol::RecipeId::parse(recipe.name);
  if (!id) id = protocol::RecipeId::parse("unknown");
  return std::unexpected(AgentError{AgentError::NotLaunchable{std::move(*id), reason_}});
}

Outcome<void> NoContainers::stop(const protocol::RecipeId& recipe) const {
  return std::unexpected(AgentError{AgentError::NotLaunchable{recipe, reason_}});
}

}  // namespace nimbrel::agent::launcher
