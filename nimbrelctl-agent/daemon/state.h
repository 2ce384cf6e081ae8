#pragma once
// What `agent run` builds once and hands, by shared reference, to every
// browser connection. It never changes after start-up; each member with
// mutable state carries its own lock, so sessions on any thread read it
// without one.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "nimbrelctl-agent/daemon/accepting_port.h"
#include "nimbrelctl-agent/events.h"
#include "nimbrelctl-agent/fleet/view.h"
#include "nimbrelctl-agent/joining.h"
#include "nimbrelctl-agent/launcher/launcher.h"
#include "nimbrelctl-agent/launchstats.h"
#include "nimbrelctl-agent/session/listing.h"
#include "nimbrelctl-core/io/clock.h"
#include "nimbrelctl-core/registry_set.h"
#include "nimbrelctl-protocol/msg/server.h"

namespace nimbrel::agent {

// The session's two ways of driving other subsystems; their operations are
// declared with the session's request handling.
namespace session {
class ClusterControl;
class ControlRelay;
}  // namespace session

namespace daemon {

// The fleet-event channel: every message sent on it is a fleet_event.
using FleetEvents = events::Sender<protocol::msg::ServerMsg>;

// Members in the order the agent builds them. A member whose subsystem is
// not part of this agent stays null, and the requests that need it answer
// not_ready.
struct AgentState {
  std::shared_ptr<const core::RegistrySet> registries;
  std::optional<std::string> token;  // absent with --no-browser
  std::string accelerator;           // empty when none could be read
  std::optional<std::string> can_launch_reason;  // absent when this node can launch
  std::shared_ptr<const launcher::Launcher> launcher;
  FleetEvents events;
  std::shared_ptr<joining::JoinWindow> join_window;
  std::shared_ptr<const fleet::FleetView> fleet;
  std::shared_ptr<session::ClusterControl> cluster;
  std::shared_ptr<launchstats::LaunchTelemetry> telemetry;
  std::shared_ptr<session::ControlRelay> relay;
  std::uint16_t port = 0;  // the browser port as given with --port
  bool dev_origins = false;
  // Measures how long a finished pairing may wait for the user's decision;
  // must outlive every session.
  const core::io::Clock& clock;
  // The peer listener's port once it is bound; the listener shares this
  // same value and stores into it.
  std::shared_ptr<AcceptingPort> accepting_port = not_accepting();
  // The recipe listing of `registries`, written once for all sessions.
  std::shared_ptr<session::RecipeListing> listing = std::make_shared<session::RecipeListing>();
};

}  // namespace daemon
}  // namespace nimbrel::agent
