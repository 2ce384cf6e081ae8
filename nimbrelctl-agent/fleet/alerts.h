#pragma once
// The alerts the fleet listing shows on machines' rows. An alert stays on
// its row until whoever raised it takes it back, and the website is told of
// every change as it happens (alert_raised, alert_cleared), so that a row
// shows a lasting trouble for as long as it lasts, not just at the moment it
// began.
//
// Safe from any thread. The lock is held only to change or copy the alerts;
// the changes are told after it is released.
#include <functional>
#include <map>
#include <vector>

#include "nimbrelctl-agent/poison.h"
#include "nimbrelctl-protocol/fleet.h"
#include "nimbrelctl-protocol/fleet/node.h"
#include "nimbrelctl-protocol/msg/fleet.h"

namespace nimbrel::agent::fleet {

class AlertBoard {
 public:
  // Where each change goes; nothing is told without it.
  using Tell = std::function<void(protocol::msg::FleetEvent)>;
  explicit AlertBoard(Tell tell = {}) : tell_(std::move(tell)) {}

  // Makes `shown` the alerts of `kind`, one per machine at most: raises each
  // one that is new or whose text changed, and clears those of that kind on
  // every other machine. Changes nothing, and tells nothing, when the board
  // is unusable (an earlier change left by an exception).
  void show(protocol::AlertKind kind, std::map<protocol::NodeId, protocol::NodeAlert> shown);

  // Every machine's alerts, each machine's in the order of their kinds.
  std::map<protocol::NodeId, std::vector<protocol::NodeAlert>> snapshot() const;

 private:
  using Key = std::pair<protocol::NodeId, protocol::AlertKind>;
  Tell tell_;
  mutable Poisonable<std::map<Key, protocol::NodeAlert>> alerts_;
};

}  // namespace nimbrel::agent::fleet
