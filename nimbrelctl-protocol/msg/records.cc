/*
 * Holds the JSON tables of the records that list recipes, running containers and their statistics,
 * and works out a recipe id from a container name. Each record has one table, and Record uses it
 * for the value tree, the appended text, the reader and the debug text, so these four stay in step
 * when a field changes. The records have no tag: the enclosing message decides which type is
 * expected at a given place.
 */
#include "nimbrelctl-protocol/msg/records.h"

#include "nimbrelctl-protocol/json/codec.h"
#include "nimbrelctl-protocol/msg/protocol_codecs.h"

namespace nimbrel::protocol::json::codec {
// The message types of msg/, whose field tables these are.
using namespace msg;

template <>
struct Schema<RecipeInfo> {
  using V = RecipeInfo;
  // `name` is for the debug text, which opens with it.
  static constexpr std::string_view name = "RecipeInfo";
  // `defaults` is required: an answer without it is refused rather than read
  // as a recipe without defaults.
  static constexpr std::tuple fields{field<&V::id, RecipeIdC>("id"),
                                     field<&V::model, Text>("model"),
                                     field<&V::nodes, U32>("nodes"),
                                     field<&V::runnable, Bool>("runnable"),
                                     field<&V::reason, Opt<Text>, Presence::Optional>("reason"),
                                     field<&V::defaults, SettingsMapC>("defaults")};
};

template <>
struct Schema<LaunchReading> {
  using V = LaunchReading;
  using F = Opt<F64>;
  // Optional lets an object leave the key out; Defaulted also lets a short array end before the
  // field. Absent is not zero: a requests_active of 0 is a measured value, none means that there
  // is no value to report.
  static constexpr Presence kOpt = Presence::Optional;
  static constexpr std::string_view name = "LaunchReading";
  // isl_mean and osl_mean may be missing from an array form, but window_s
  // after them is optional again, so an array still needs all eleven.
  static constexpr std::tuple fields{field<&V::requests_total, F, kOpt>("requests_total"),
                                     field<&V::requests_active, F, kOpt>("requests_active"),
                                     field<&V::decode_tokens_per_s, F, kOpt>("decode_tokens_per_s"),
                                     field<&V::prompt_tokens_per_s, F, kOpt>("prompt_tokens_per_s"),
                                     field<&V::ttft_p50_s, F, kOpt>("ttft_p50_s"),
                                     field<&V::ttft_p90_s, F, kOpt>("ttft_p90_s"),
                                     field<&V::accept_rate, F, kOpt>("accept_rate"),
                                     field<&V::prefix_hit_rate, F, kOpt>("prefix_hit_rate"),
                                     field<&V::isl_mean, F, Presence::Defaulted>("isl_mean"),
                                     field<&V::osl_mean, F, Presence::Defaulted>("osl_mean"),
                                     field<&V::window_s, F, kOpt>("window_s")};
};

template <>
struct Schema<RunningLaunch> {
  using V = RunningLaunch;
  static constexpr std::string_view name = "RunningLaunch";
  // `recipe` may be none, so a container whose name yields no valid recipe id can still be listed
  // with its name and status.
  static constexpr std::tuple fields{field<&V::container, Text>("container"),
                                     field<&V::recipe, Opt<RecipeIdC>, Presence::Optional>("recipe"),
                                     field<&V::status, Text>("status")};
};

}  // namespace nimbrel::protocol::json::codec

namespace nimbrel::protocol::msg {

// Strips the prefix and lets RecipeId::parse judge the rest, so "nimbrel-x" is decided by whether
// "x" is a valid id. The match is case-sensitive and only at the start: "my-nimbrel-x" gives none.
std::optional<RecipeId> recipe_of_container(std::string_view container) {
  // Has to come before substr, which throws when its start lies beyond the end. After this check
  // the name has at least the prefix's 8 characters, so the bare prefix yields an empty rest, not
  // an exception.
  if (!container.starts_with(kContainerPrefix)) return std::nullopt;
  auto id = RecipeId::parse(container.substr(kContainerPrefix.size()));
  // The parse error is dropped here, so callers cannot tell a foreign container from one with an
  // invalid id after the prefix.
  if (!id) return std::nullopt;
  // `*id` is an lvalue, so without the move the id would be copied into the returned optional.
  return std::move(*id);
}

json::Value to_json(const RecipeInfo& r) { return json::codec::Record<RecipeInfo>::write(r); }
json::Value to_json(const LaunchReading& r) { return json::codec::Record<LaunchReading>::write(r); }
json::Value to_json(const RunningLaunch& r) { return json::codec::Record<RunningLaunch>::write(r); }
// Appends without clearing `out`, as the other two writers do.
void write_recipe_info(std::string& out, const RecipeInfo& r) { json::codec::Record<RecipeInfo>::put(out, r); }
void write_launch_reading(std::string& out, const LaunchReading& r) { json::codec::Record<LaunchReading>::put(out, r); }
void write_running_launch(std::string& out, const RunningLaunch& r) { json::codec::Record<RunningLaunch>::put(out, r); }
void write_json(std::string& out, const RecipeInfo& r) { write_recipe_info(out, r); }
void write_json(std::string& out, const LaunchReading& r) { write_launch_reading(out, r); }
void write_json(std::string& out, const RunningLaunch& r) { write_running_launch(out, r); }

// The three readers are named by address in protocol_codecs.h, which is how lists of these records
// inside other messages find them.
json::Read<RecipeInfo> read_recipe_info(const json::Value& v) { return json::codec::Record<RecipeInfo>::read(v); }
json::Read<LaunchReading> read_launch_reading(const json::Value& v) { return json::codec::Record<LaunchReading>::read(v); }
json::Read<RunningLaunch> read_running_launch(const json::Value& v) { return json::codec::Record<RunningLaunch>::read(v); }

std::string debug(const RecipeInfo& r) { return json::codec::Record<RecipeInfo>::debug(r); }
std::string debug(const LaunchReading& r) { return json::codec::Record<LaunchReading>::debug(r); }
std::string debug(const RunningLaunch& r) { return json::codec::Record<RunningLaunch>::debug(r); }

}  // namespace nimbrel::protocol::msg
