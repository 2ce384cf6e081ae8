#pragma once
// A recipe file read as it stands, before any check: one optional field per
// known key, and every other top-level key in a catch-all map.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nimbrelctl-core/scalar.h"
#include "nimbrelctl-core/yaml.h"

namespace nimbrel::core::recipe {

// Top-level keys whose presence makes a recipe unlaunchable: each names
// something to execute, and a recipe supplies data only.
inline constexpr std::array<std::string_view, 8> EXECUTABLE_CONTENT_KEYS = {
    "pre_exec", "post_exec", "post_commands", "stop_after_post", "mods", "builder", "builder_config",
    "executor_config"};

struct RawRecipe {
  std::optional<std::string> recipe_version;
  std::optional<std::string> model;
  std::optional<std::string> model_revision;
  std::optional<std::string> runtime;
  std::optional<std::string> runtime_version;
  std::optional<std::string> container;
  std::optional<std::string> mode;
  std::optional<std::uint32_t> min_nodes;
  std::optional<std::uint32_t> max_nodes;
  std::optional<bool> solo_only;
  std::optional<bool> cluster_only;
  std::optional<std::string> description;
  ScalarMap defaults;
  std::map<std::string, std::string> env;
  std::optional<std::string> command;
  std::map<std::string, yaml::Node> metadata;
  // Every top-level key that is none of the above.
  std::map<std::string, yaml::Node> other;

  // The catch-all keys that are not executable-content keys, in key order.
  std::vector<std::string> unknown_keys() const;
};

// Reads one YAML document into a RawRecipe. Errors carry the line and column
// where the reader has them; a known key given twice is
// "duplicate field `{key}`".
yaml::Read<RawRecipe> read_raw(std::string_view text);

}  // namespace nimbrel::core::recipe
