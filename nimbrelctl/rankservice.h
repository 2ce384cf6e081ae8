#pragma once
// The rank service this node runs for every multi-node launch it takes part
// in: it renders a rank from the recipes this node ships, holds the node for
// one ceremony epoch at a time, starts the reserved container through
// docker, and answers whether a rank container runs and stops it.
//
// Every operation blocks its caller while docker runs, the rendezvous is
// probed or recipes are read and rendered; callers on the event loop use the
// blocking pool. The reservation and the names of the containers being
// started are the only changing state; their locks are never held across
// any of that.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "nimbrelctl-agent/cluster_launch.h"
#include "nimbrelctl-agent/poison.h"
#include "nimbrelctl-agent/rendezvous.h"
#include "nimbrelctl-core/docker/command.h"
#include "nimbrelctl-core/docker/translate.h"
#include "nimbrelctl-core/host.h"
#include "nimbrelctl-core/io/clock.h"
#include "nimbrelctl-core/io/process.h"
#include "nimbrelctl-core/registry_set.h"
#include "nimbrelctl-protocol/fleet.h"

namespace nimbrel::cli::rankservice {

namespace cluster = agent::cluster;
namespace rendezvous = agent::rendezvous;
using agent::Poisonable;

// How long a prepare holds the node for its epoch when no commit or abort
// follows. Past it, another epoch's prepare may take the node; the epoch
// itself can still start or release it.
inline constexpr std::chrono::seconds kReservationLifetime{600};

// Whether `name` is a rank container of this fleet: "nimbrel-", a recipe
// id's characters (a-z, 0-9, "." and "-"), then "-rank" and the rank number.
// Nothing else may be inspected or stopped by a peer: pairing alone lets a
// machine run ranks here, not reach this node's single-node launches, whose
// names lack the rank suffix.
bool is_rank_container(std::string_view name);

// How long each docker call may take before it is stopped. The run may
// first pull the image, which takes minutes on a fresh node; the head waits
// no longer than these for a remote rank's start and stop either.
struct DockerLimits {
  core::io::RunLimits probe{.time_limit = std::chrono::seconds(10)};
  core::io::RunLimits inspect{.time_limit = std::chrono::seconds(10)};
  core::io::RunLimits remove{.time_limit = std::chrono::seconds(60)};
  core::io::RunLimits run{.time_limit = std::chrono::seconds(300)};
};

// What the agent gathered at start-up for its rank service.
struct Inputs {
  core::RegistrySet registries;
  core::HostSnapshot host;
  std::vector<protocol::NodeAddress> addresses;  // this node's, as listed at start
  std::optional<std::string> cannot_launch;      // why this node cannot run models
  // Borrowed: the run profile, device profile and collective environment
  // every translation applies; they must outlive the service.
  core::docker::LaunchProfiles profiles;
  std::shared_ptr<const core::io::ProcessRunner> runner;
  std::shared_ptr<const rendezvous::Reachability> reachability;
  std::map<std::string, std::string> rdma_devices;  // interface name -> RDMA device
  DockerLimits limits = {};
  // This node's addresses as it holds them at this moment, asked at every
  // prepare: a machine renumbered while its agent runs must not take part
  // in a launch at an address it gave up, or that it can no longer reach.
  // Null, or an inventory that fails: `addresses`.
  std::function<Result<std::vector<protocol::NodeAddress>>()> addresses_now = {};
};

class DockerRankService final : public cluster::RankService {
 public:
  // `clock` must outlive the service.
  DockerRankService(Inputs inputs, const core::io::Clock& clock);

  Result<cluster::RankPreview> preview(const cluster::RankAssignment& assignment) const override;
  Result<std::string> recipe_hash(std::string_view recipe) const override;
  Result<std::optional<std::uint16_t>> recipe_port(std::string_view recipe) const override;
  Result<cluster::NodeRange> recipe_nodes(std::string_view recipe) const override;
  Result<cluster::PrepareReply> prepare(std::string_view epoch, const cluster::RankAssignment& assignment) override;
  Result<std::string> start(std::string_view epoch) override;
  Result<bool> is_alive(std::string_view container) const override;
  Status stop(std::string_view container) const override;
  Status release(std::string_view epoch) override;

 private:
  struct Reservation {
    std::string epoch;
    std::string recipe;
    core::docker::DockerCommand command;
    core::io::Clock::Instant expires;
  };

  Result<core::Recipe> resolve(std::string_view recipe) const;
  Result<core::docker::DockerCommand> render(const cluster::RankAssignment& assignment) const;
  // Why this node cannot take its part at the assignment's rendezvous from
  // the addresses it holds now, if it cannot: as rank 0 it must hold the
  // address itself, as another rank reach it.
  std::optional<std::string> rendezvous_refusal(const cluster::RankAssignment& assignment) const;
  // Another epoch's reservation that still holds the node, as a refusal.
  std::optional<cluster::RefusalReason> held_by_another(const std::optional<Reservation>& slot,
                                                        std::string_view epoch) const;

  Inputs inputs_;
  const core::io::Clock& clock_;
  Poisonable<std::optional<Reservation>> reservation_;
  // The containers whose `docker run` has not returned yet. Such a
  // container is not there to remove but may appear any moment, so a stop
  // of it is refused: a head that stopped in the middle of its commit, and
  // asks again after it restarts, tries again until the run has returned.
  mutable Poisonable<std::set<std::string>> starting_;
};

}  // namespace nimbrel::cli::rankservice
