#pragma once
// How a browser session and the supervision task drive launches across
// several machines. The cluster driver is the one implementation; the
// session holds it through this interface so that its tests can stand a
// small fake in its place.
//
// Every operation returns a coroutine that does nothing until it is
// awaited. Arguments are taken by value: the coroutine keeps its own copy,
// so the caller's request may go away while it waits. A failure is a text
// for the website, passed on unchanged (preview and prepare as
// not_launchable, commit and stop as launch_failed).
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "nimbrelctl-protocol/fleet.h"
#include "nimbrelctl-protocol/id.h"
#include "nimbrelctl-protocol/msg/fleet.h"
#include "nimbrelctl-protocol/settings.h"

namespace nimbrel::agent::session {

template <class T>
using ClusterResult = std::expected<T, std::string>;

struct PreviewOutcome {
  std::vector<protocol::msg::RankPreview> ranks;  // in rank order
  std::optional<std::string> link_warning;
  bool operator==(const PreviewOutcome&) const = default;
};

struct PrepareOutcome {
  std::string epoch;
  std::vector<protocol::msg::RankPrepare> ranks;  // in rank order, refusals included
  bool may_commit = false;
  bool operator==(const PrepareOutcome&) const = default;
};

struct CommitOutcome {
  std::vector<protocol::msg::RankStarted> ranks;  // in rank order
  // Set when the cluster runs but this agent could not record it as it
  // runs: what that means and what to do.
  std::optional<std::string> warning;
  bool operator==(const CommitOutcome&) const = default;
};

// What a supervision pass has left to say once it is over: which ranks a
// teardown could not stop yet, that it finally stopped them or forgot one,
// or what it did about a commit that never finished. What the machines'
// rows show about it is the cluster control's own business (the alerts are
// raised and cleared as what they report begins and ends).
struct TeardownReport {
  std::string report;
  bool operator==(const TeardownReport&) const = default;
};

class ClusterControl {
 public:
  virtual ~ClusterControl() = default;

  virtual boost::asio::awaitable<ClusterResult<PreviewOutcome>> preview(protocol::RecipeId recipe,
                                                                        std::vector<protocol::NodeId> nodes,
                                                                        protocol::NodeId head,
                                                                        protocol::SettingsMap settings) = 0;
  // A refusal by some rank is no failure: it shows in the rows and in
  // may_commit.
  virtual boost::asio::awaitable<ClusterResult<PrepareOutcome>> prepare(protocol::RecipeId recipe,
                                                                        std::vector<protocol::NodeId> nodes,
                                                                        protocol::NodeId head,
                                                                        protocol::SettingsMap settings) = 0;
  virtual boost::asio::awaitable<ClusterResult<CommitOutcome>> commit(std::string epoch) = 0;
  // Reports nothing, whatever happened.
  virtual boost::asio::awaitable<void> abort(std::string epoch) = 0;
  // The rows of the cluster as they were when the stop began.
  virtual boost::asio::awaitable<ClusterResult<std::vector<protocol::msg::RankStarted>>> stop_cluster() = 0;
  // For the supervision task only. Nothing while no cluster runs or every
  // rank lives, and nothing more once a gone rank made it tear the cluster
  // down and every rank stopped (that is said as it is decided, before the
  // stops); a report once that teardown could not stop some rank, once it
  // stopped the last such rank or forgot one on a machine the user
  // unpaired, and once it stopped what a commit that never finished left. A
  // failure ("running lock poisoned") means supervision cannot go on.
  virtual boost::asio::awaitable<ClusterResult<std::optional<TeardownReport>>> supervise() = 0;
};

}  // namespace nimbrel::agent::session
