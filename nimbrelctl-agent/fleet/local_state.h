#pragma once
// The guarded states of LocalFleet, shared by the files that implement it.
#include <map>
#include <optional>
#include <string>

#include "nimbrelctl-agent/fleet/local.h"
#include "nimbrelctl-agent/poison.h"

namespace nimbrel::agent::fleet {

struct LocalFleet::State {
  State(const protocol::NodeId& self, const core::io::Clock& clock)
      : sightings(self, clock), reports(clock), vouches(self, clock), contacts(clock) {}

  Sightings sightings;
  PeerReports reports;
  VouchBook vouches;
  Contacts contacts;
  Poisonable<std::optional<std::string>> last_running;
};

}  // namespace nimbrel::agent::fleet
