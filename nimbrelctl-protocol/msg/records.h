#pragma once
// What an agent can run and what it is running, as listed to the website
// and carried back in control replies: an agent relaying a request reads
// them out of the other machine's answer, so each has a reader too.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "nimbrelctl-protocol/id.h"
#include "nimbrelctl-protocol/json/json.h"
#include "nimbrelctl-protocol/settings.h"

namespace nimbrel::protocol::msg {

// One recipe as listed to a client.
struct RecipeInfo {
  RecipeId id;
  std::string model;             // the model repository the recipe serves
  std::uint32_t nodes = 1;       // the recipe's minimum node count
  bool runnable = false;         // passes the launchability check here
  std::optional<std::string> reason;  // why not, when not runnable
  SettingsMap defaults;

  bool operator==(const RecipeInfo&) const = default;
};

// One statistics sample of a running launch. Every field is absent when the
// engine does not report its inputs or the computation has no defined
// result; the window-based ones also when there is no usable previous sample.
struct LaunchReading {
  std::optional<double> requests_total;
  std::optional<double> requests_active;
  std::optional<double> decode_tokens_per_s;
  std::optional<double> prompt_tokens_per_s;
  std::optional<double> ttft_p50_s;
  std::optional<double> ttft_p90_s;
  std::optional<double> accept_rate;
  std::optional<double> prefix_hit_rate;
  std::optional<double> isl_mean;
  std::optional<double> osl_mean;
  std::optional<double> window_s;

  bool operator==(const LaunchReading&) const = default;
};

// One container the agent manages.
struct RunningLaunch {
  std::string container;
  std::optional<RecipeId> recipe;  // from the container's name; see recipe_of_container
  std::string status;              // as docker reports it

  bool operator==(const RunningLaunch&) const = default;
};

// What the name of every container this system starts begins with; the
// recipe's name follows (core/docker/names.h builds the names).
inline constexpr std::string_view kContainerPrefix = "nimbrel-";

// The recipe a managed container runs, from its name: the prefix followed by
// a valid recipe id; none for any other name.
std::optional<RecipeId> recipe_of_container(std::string_view container);

// Objects of every field in table order; write_* append their compact text.
json::Value to_json(const RecipeInfo& r);
json::Value to_json(const LaunchReading& r);
json::Value to_json(const RunningLaunch& r);
void write_recipe_info(std::string& out, const RecipeInfo& r);
void write_launch_reading(std::string& out, const LaunchReading& r);
void write_running_launch(std::string& out, const RunningLaunch& r);
// The same writers, under the one name the codec tables find.
void write_json(std::string& out, const RecipeInfo& r);
void write_json(std::string& out, const LaunchReading& r);
void write_json(std::string& out, const RunningLaunch& r);

// Nested readers, object or array form.
json::Read<RecipeInfo> read_recipe_info(const json::Value& v);
json::Read<LaunchReading> read_launch_reading(const json::Value& v);
json::Read<RunningLaunch> read_running_launch(const json::Value& v);

// RecipeInfo { id: RecipeId("x"), ... }
std::string debug(const RecipeInfo& r);
std::string debug(const LaunchReading& r);
std::string debug(const RunningLaunch& r);

}  // namespace nimbrel::protocol::msg
