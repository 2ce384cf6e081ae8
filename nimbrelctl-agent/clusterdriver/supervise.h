#pragma once
// The agent's cluster supervision task: a pass over the running cluster at
// once and then every 20 seconds. A pass that tore a cluster down is told
// on standard error and to every browser as one peer_lost alert per
// machine whose rank was gone.
#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "nimbrelctl-agent/session/cluster_control.h"
#include "nimbrelctl-protocol/msg/server.h"

namespace nimbrel::agent::clusterdriver {

inline constexpr std::chrono::seconds kSupervisionPeriod{20};

// One fleet_event per gone machine, in the report's order: alert_raised,
// peer_lost, critical, with the report's text as the detail.
std::vector<protocol::msg::ServerMsg> teardown_alerts(const session::TeardownReport& report);

// Passes never overlap: each is awaited before the next tick, and ticks
// missed while a pass overran are dropped, the next falling on the period's
// grid counted from the first. A report is written to `err` as "cluster:
// {}" and its alerts handed to `publish`, which must not block. A pass that
// fails (its cluster record is unusable) ends the task with a warning on
// `err`; the agent runs on without supervision. `err` must outlive the task.
boost::asio::awaitable<void> supervise_loop(std::shared_ptr<session::ClusterControl> cluster,
                                            std::function<void(protocol::msg::ServerMsg)> publish, std::ostream& err,
                                            std::chrono::steady_clock::duration period = kSupervisionPeriod);

}  // namespace nimbrel::agent::clusterdriver
