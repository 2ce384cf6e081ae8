/*
 * Forwards launcher calls to a wrapped launcher, with two variations. One answers `running` from a
 * cached listing that it refills through the wrapped launcher, and drops that listing after each
 * launch or stop. The other forwards previews alone and turns launches and stops into refusals.
 */
#include "nimbrelctl-agent/launcher/shared.h"

#include <utility>

namespace nimbrel::agent::launcher {

// The refill callback holds a raw pointer into `inner_`, so `inner_` must stay declared before
// `listing_`: it is then set first and destroyed last.
SharedListing::SharedListing(std::shared_ptr<const Launcher> inner, const core::io::Clock& clock,
                             core::io::Clock::Duration max_age)
    : inner_(std::move(inner)), listing_([launcher = inner_.get()] { return launcher->running(); }, clock, max_age) {}

Outcome<Preview> SharedListing::preview(const protocol::RecipeId& id, const core::Recipe& recipe,
                                        const core::ScalarMap& settings) const {
  return inner_->preview(id, recipe, settings);
}

Outcome<StartedLaunch> SharedListing::launch(const protocol::RecipeId& id, const core::Recipe& recipe,
                                             const core::ScalarMap& settings) const {
  auto started = inner_->launch(id, recipe, settings);
  // Dropped after a failure too, since a failed launch may already have removed the old container
  // of that name.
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

Outcome<Preview> NoContainers::preview(const protocol::RecipeId& id, const core::Recipe& recipe,
                                       const core::ScalarMap& settings) const {
  return previews_->preview(id, recipe, settings);
}

Outcome<StartedLaunch> NoContainers::launch(const protocol::RecipeId& id, const core::Recipe&,
                                            const core::ScalarMap&) const {
  return std::unexpected(AgentError{AgentError::NotLaunchable{id, reason_}});
}

Outcome<void> NoContainers::stop(const protocol::RecipeId& recipe) const {
  return std::unexpected(AgentError{AgentError::NotLaunchable{recipe, reason_}});
}

}  // namespace nimbrel::agent::launcher
