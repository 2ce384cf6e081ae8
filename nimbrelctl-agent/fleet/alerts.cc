/*
 * Holds at most one alert for each pair of machine and kind, swaps in a whole kind's alerts at
 * once, and copies them out grouped by machine. Changes are collected under the lock and told
 * after it, clearings before raisings, so the callback may itself use the board without deadlock.
 */
#include "nimbrelctl-agent/fleet/alerts.h"

#include <utility>

namespace nimbrel::agent::fleet {

using protocol::msg::FleetEvent;

void AlertBoard::show(protocol::AlertKind kind, std::map<protocol::NodeId, protocol::NodeAlert> shown) {
  std::vector<FleetEvent> told;
  {
    auto alerts = alerts_.lock();
    if (!alerts) return;
    auto& held = **alerts;
    for (auto it = held.begin(); it != held.end();) {
      if (it->first.second == kind && !shown.contains(it->first.first)) {
        told.push_back(FleetEvent{FleetEvent::AlertCleared{it->first.first, kind}});
        it = held.erase(it);
      } else {
        ++it;
      }
    }
    for (auto& [node, alert] : shown) {
      // The argument decides the kind, so the stored alert agrees with its key and the comparison
      // below cannot differ by kind alone.
      alert.kind = kind;
      auto [at, added] = held.try_emplace(Key{node, kind}, alert);
      if (!added && at->second == alert) continue;
      at->second = alert;
      told.push_back(FleetEvent{FleetEvent::AlertRaised{node, std::move(alert)}});
    }
  }
  if (tell_)
    for (auto& event : told) tell_(std::move(event));
}

std::map<protocol::NodeId, std::vector<protocol::NodeAlert>> AlertBoard::snapshot() const {
  std::map<protocol::NodeId, std::vector<protocol::NodeAlert>> rows;
  auto alerts = alerts_.lock();
  if (!alerts) return rows;
  for (const auto& [key, alert] : **alerts) rows[key.first].push_back(alert);
  return rows;
}

}  // namespace nimbrel::agent::fleet
