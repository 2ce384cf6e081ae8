#pragma once
// Launchers over another one, for what the agent shares or leaves out.
#include <memory>
#include <string>

#include "nimbrelctl-agent/fleet/shared_sample.h"
#include "nimbrelctl-agent/launcher/launcher.h"
#include "nimbrelctl-core/io/clock.h"

namespace nimbrel::agent::launcher {

using Listing = Outcome<std::vector<protocol::msg::RunningLaunch>>;

// Every session's `status` reads one shared listing of what runs (see
// fleet/shared_sample.h) instead of a `docker ps` each. A launch or stop
// through this launcher drops the listing, so the next one shows it.
class SharedListing final : public Launcher {
 public:
  // `clock` must outlive this object.
  SharedListing(std::shared_ptr<const Launcher> inner, const core::io::Clock& clock,
                core::io::Clock::Duration max_age = fleet::kSampleLife);

  Outcome<Preview> preview(const protocol::RecipeId& id, const core::Recipe& recipe,
                           const core::ScalarMap& settings) const override;
  Outcome<StartedLaunch> launch(const protocol::RecipeId& id, const core::Recipe& recipe,
                                const core::ScalarMap& settings) const override;
  Outcome<void> stop(const protocol::RecipeId& recipe) const override;
  Listing running() const override { return listing_.get(); }

 private:
  std::shared_ptr<const Launcher> inner_;
  fleet::SharedSample<Listing> listing_;
};

// A control node's: it previews (which runs nothing) but has no containers
// and never asks the container runtime anything. Launching and stopping
// are refused with `reason`.
class NoContainers final : public Launcher {
 public:
  NoContainers(std::shared_ptr<const Launcher> previews, std::string reason);

  Outcome<Preview> preview(const protocol::RecipeId& id, const core::Recipe& recipe,
                           const core::ScalarMap& settings) const override;
  Outcome<StartedLaunch> launch(const protocol::RecipeId& id, const core::Recipe& recipe,
                                const core::ScalarMap& settings) const override;
  Outcome<void> stop(const protocol::RecipeId& recipe) const override;
  Listing running() const override { return Listing{}; }

 private:
  std::shared_ptr<const Launcher> previews_;
  std::string reason_;
};

}  // namespace nimbrel::agent::launcher
