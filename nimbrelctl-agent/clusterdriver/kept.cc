/*
 * Turns the rows still counted as started in a running cluster into sentences for people. The
 * texts go from machines to rows: the distinct machines are collected first, then each machine's
 * rows are worded together and followed by one piece of advice for that machine. The launch
 * refusal and the per-machine alerts share that wording and differ in which machines they cover
 * and whether failure reasons are passed. The restart line reuses the refusal's text when the
 * record says a teardown is under way. Nothing here changes the cluster or keeps state between
 * calls.
 */
#include "nimbrelctl-agent/clusterdriver/kept.h"

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "nimbrelctl-core/io/utf8.h"

namespace nimbrel::agent::clusterdriver {
namespace {

using protocol::msg::RankStarted;

// The pointers lead into `cluster.started`, so they hold only while that vector lives and is not
// changed.
std::vector<const RankStarted*> rows_on(const RunningCluster& cluster, const protocol::NodeId& node) {
  std::vector<const RankStarted*> rows;
  for (const auto& row : cluster.started)
    if (row.node == node) rows.push_back(&row);
  return rows;
}

// The machines of the rows, each once, in the rows' order.
std::vector<protocol::NodeId> machines_of(const RunningCluster& cluster) {
  // Rows on A, B and A again give A, B. The order of first appearance keeps the texts the same for
  // the same cluster.
  std::vector<protocol::NodeId> machines;
  for (const auto& row : cluster.started)
    if (std::ranges::find(machines, row.node) == machines.end()) machines.push_back(row.node);
  return machines;
}

// "2025-06-01 10:00:00 UTC".
std::string utc_text(std::uint64_t unix_seconds) {
  // 1748772000, for example, comes out as the time shown above.
  const auto t = static_cast<std::time_t>(unix_seconds);
  return fmt::format("{:%Y-%m-%d %H:%M:%S} UTC", fmt::gmtime(t));
}

// What the user can do about the rows of `cluster` left on `node`: wait, or,
// for a machine gone for good, remove its pin here and the container there.
std::string what_to_do(const RunningCluster& cluster, const protocol::NodeId& node) {
  const auto rows = rows_on(cluster, node);
  // Guards the `rows.front()` below. Callers that take the node from machines_of have at least one
  // row for it.
  if (rows.empty()) return {};
  std::vector<std::string> containers;
  for (const RankStarted* row : rows) containers.push_back(row->container);
  const std::string name = rows.front()->name.str();
  // Joined by spaces, so that one command removes every container left on the machine.
  const std::string by_hand = fmt::format("`docker rm -f {}`", fmt::join(containers, " "));
  const ResolvedRank* rank = rank_of(cluster.ranks, node);
  // Removing a pin only makes sense for another machine. This node, or a node the plan does not
  // hold, gets the advice to wait for docker instead.
  if (!rank || rank->target.is_local()) {
    return fmt::format("It is stopped on the first pass after docker on {} answers again; {} there stops it by hand.",
                       name, by_hand);
  }
  return fmt::format(
      "If {0} is gone for good, remove its pin here (`nimbrelctl peer remove {1}`) so that this agent forgets {2}, "
      "then remove {2} on {0} by hand ({3}).",
      name, node.short_form(), containers.size() == 1 ? "the container" : "the containers", by_hand);
}

std::string row_text(const RunningCluster& cluster, const RankStarted& row, const StopFailures& why) {
  std::string text = fmt::format("{} on {} has not stopped ", row.container, row.name.str());
  // A zero `stopping_since` means the time is not known, so the text reads "has not stopped yet"
  // instead of giving a date in 1970.
  text += cluster.stopping_since ? fmt::format("since {}", utc_text(cluster.stopping_since)) : std::string("yet");
  // A container without an entry in `why` gets no parentheses, which is how callers without
  // reasons use this.
  if (auto it = why.find(row.container); it != why.end()) text += fmt::format(" ({})", it->second);
  return text;
}

// The rows as a teardown in progress, and what to do on each machine.
std::string describe(const RunningCluster& cluster, const std::vector<protocol::NodeId>& machines,
                     const StopFailures& why) {
  std::vector<std::string> rows;
  std::vector<std::string> advice;
  // Two ranks on A and one on B give three row texts but two pieces of advice, since what_to_do
  // already covers all the containers of its machine.
  for (const auto& node : machines) {
    for (const RankStarted* row : rows_on(cluster, node)) rows.push_back(row_text(cluster, *row, why));
    advice.push_back(what_to_do(cluster, node));
  }
  return fmt::format(
      "{}. This agent tries again on every supervision pass, and starts no other cluster until {} stopped. {}",
      fmt::join(rows, "; "), rows.size() == 1 ? "it has" : "they have", fmt::join(advice, " "));
}

}  // namespace

std::string teardown_in_progress(const RunningCluster& cluster, const StopFailures& why) {
  // Does not look at `tearing_down` itself: the caller decides that a teardown is what the rows
  // are waiting for.
  return "a teardown is still in progress: " + describe(cluster, machines_of(cluster), why);
}

std::map<protocol::NodeId, protocol::NodeAlert> teardown_alerts(const RunningCluster& cluster) {
  std::map<protocol::NodeId, protocol::NodeAlert> alerts;
  if (!cluster.tearing_down) return alerts;
  // The machines are distinct, so no emplace meets a key already there. Each alert is given its
  // own node alone and an empty failure map, which leaves out other machines' rows and the
  // reasons, whose text may differ between tries.
  for (const auto& node : machines_of(cluster)) {
    // Nothing that changes from one pass to the next, so that the alert is
    // raised once and stays as it is until it is cleared.
    alerts.emplace(node, protocol::NodeAlert{.kind = protocol::AlertKind::PeerLost,
                                             .severity = protocol::Severity::Critical,
                                             .detail = "a teardown is still in progress: " + describe(cluster, {node}, {})});
  }
  return alerts;
}

std::optional<std::string> resumed_line(const RunningCluster& cluster, const std::filesystem::path& record) {
  // Tested before `tearing_down`, so a commit that was cut short stays silent here even if its
  // teardown had begun.
  if (cluster.committing || cluster.preparing) return std::nullopt;
  if (cluster.tearing_down) {
    // No failure reasons are passed: an agent that has just started has not tried to stop anything
    // yet.
    return fmt::format("cluster: as {} records, {}\n", core::io::display(record), teardown_in_progress(cluster));
  }
  std::vector<std::string> names;
  for (const auto& row : cluster.started) names.push_back(row.name.str());
  return fmt::format("cluster: supervising the cluster on {} again, as {} records it\n", fmt::join(names, ", "),
                     core::io::display(record));
}

}  // namespace nimbrel::agent::clusterdriver
