#pragma once
// The ranks a teardown could not stop yet, as people are told of them: the
// refusal of another launch, the line of an agent that restarts in the
// middle of a teardown, and the alert on each machine that still holds
// one. A rank whose machine stopped answering may hold its GPUs for as long
// as nobody notices, and a machine gone for good blocks every later launch
// until its user forgets it; so each text says which container runs where,
// since when, that it is tried again, and what the user can do about it.
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "nimbrelctl-agent/clusterdriver/resolve.h"
#include "nimbrelctl-protocol/fleet.h"
#include "nimbrelctl-protocol/fleet/node.h"

namespace nimbrel::agent::clusterdriver {

// Why each kept rank did not stop the last time it was tried, by container;
// known only to the agent that tried.
using StopFailures = std::map<std::string, std::string>;

// The teardown of `cluster` still in progress, for a refusal: every row
// left, since when it has not stopped and why, that every supervision pass
// tries it again, and what the user can do on its machine.
std::string teardown_in_progress(const RunningCluster& cluster, const StopFailures& why = {});

// The alert each machine that holds a row of `cluster`'s teardown shows on
// its row, by machine; none for a cluster that is not being torn down.
std::map<protocol::NodeId, protocol::NodeAlert> teardown_alerts(const RunningCluster& cluster);

// What an agent says at start about the cluster its record at `record`
// holds. Nothing for a commit that never finished, nor for a prepare never
// committed: the first supervision pass stops or releases it, and says so.
std::optional<std::string> resumed_line(const RunningCluster& cluster, const std::filesystem::path& record);

}  // namespace nimbrel::agent::clusterdriver
