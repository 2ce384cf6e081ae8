#pragma once
// How this system marks the containers it starts, spelled once: `stop`,
// `logs` and `status` find them by these labels and names, the translation
// writes them, and the agent adopts running containers by them.
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "nimbrelctl-protocol/msg/records.h"

namespace nimbrel::core::docker {

// Set to "1" on every container this system starts.
inline constexpr std::string_view kManagedLabel = "io.nimbrelctl.managed";
// Set to the recipe's name.
inline constexpr std::string_view kRecipeLabel = "io.nimbrelctl.recipe";

// "nimbrel-<recipe>": the container of a single-node launch.
inline std::string container_name(std::string_view recipe) {
  return fmt::format("{}{}", protocol::msg::kContainerPrefix, recipe);
}

// "nimbrel-<recipe>-rank<rank>": one rank of a multi-node launch.
inline std::string rank_container_name(std::string_view recipe, std::uint16_t rank) {
  return fmt::format("{}{}-rank{}", protocol::msg::kContainerPrefix, recipe, rank);
}

// The `docker ps --filter` values: every container this system started, and
// those of one recipe.
inline std::string managed_filter() { return fmt::format("label={}=1", kManagedLabel); }
inline std::string recipe_filter(std::string_view recipe) { return fmt::format("label={}={}", kRecipeLabel, recipe); }

}  // namespace nimbrel::core::docker
