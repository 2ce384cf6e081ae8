#pragma once
// Turning a recipe and the settings of one launch into the docker command
// that starts its container on this machine, for a single node or for one
// rank of a multi-node launch. Translation decides nothing about what runs
// where; it refuses recipes and placements that cannot be launched faithfully.
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <variant>

#include "nimbrelctl-core/docker/collective.h"
#include "nimbrelctl-core/docker/command.h"
#include "nimbrelctl-core/docker/profile.h"
#include "nimbrelctl-core/flags.h"
#include "nimbrelctl-core/host.h"
#include "nimbrelctl-core/recipe.h"
#include "nimbrelctl-core/scalar.h"
#include "nimbrelctl-protocol/error.h"
#include "nimbrelctl-protocol/id.h"

namespace nimbrel::core::docker {

// Which rank of a multi-node launch a container is.
struct Placement {
  std::string master_addr;  // the rendezvous address
  std::uint16_t rank = 0;   // 0 for the head
  std::uint16_t world_size = 1;
  std::uint16_t master_port = 0;
};
static_assert(std::numeric_limits<decltype(Placement::world_size)>::max() == kMaxLaunchNodes,
              "a recipe is refused for needing more nodes than a placement can count");

// The profiles a translation applies, borrowed for its length.
struct LaunchProfiles {
  const ContainerProfile& container;
  const DeviceProfile& device;
  const CollectiveEnv& collective;
};

// rootless-v1, NvidiaDevices and NcclRoce: what every launch uses.
LaunchProfiles builtin_profiles();

// Why a translation failed. Every case carries the recipe's name.
struct TranslateError {
  struct NotLaunchable {
    std::string name;
    core::NotLaunchable source;
  };
  struct AliasConflict {
    std::string name;
    flags::AliasConflict source;
  };
  struct NodeCountMismatch {
    std::string name;
    std::uint32_t required;
    std::uint32_t supplied;
  };
  struct BadRendezvousAddress {
    std::string name;
    std::string addr;
  };
  // The model cache is a relative path and the current directory, which it
  // is relative to, cannot be read.
  struct CacheRoot {
    std::string name;
    std::string hf_home;
    Error source;
  };
  // The model or image is blank or shaped like an option (an image given
  // with the launch instead of the recipe's, say `--privileged`): docker
  // would read it as one of its own options.
  struct BadField {
    std::string name;
    RecipeError source;
  };
  std::variant<NotLaunchable, AliasConflict, NodeCountMismatch, BadRendezvousAddress, CacheRoot, BadField> error;

  const std::string& name() const;
  std::string message() const;
  // "NodeCountMismatch { name: \"x\", required: 2, supplied: 1 }"
  std::string debug() const;
  // For callers that pass it up as an Error (kind InvalidInput). An
  // operating-system error becomes the cause; every other text is printed
  // once, as the message.
  Error to_error() const;
};

// `middle` is a layer between the recipe's defaults and the overrides;
// every caller passes an empty one today.
std::expected<DockerCommand, TranslateError> translate(const Recipe& recipe, const ScalarMap& overrides,
                                                       const ScalarMap& middle, const HostSnapshot& host,
                                                       const std::optional<Placement>& placement,
                                                       const LaunchProfiles& profiles);

}  // namespace nimbrel::core::docker
