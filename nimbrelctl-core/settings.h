#pragma once
// The settings schema: for each of the engine flag table's keys, whether a
// client of the agent may set it (and within which bound, under which label)
// or why not; and the checks built on it. A denied key may still come from a
// recipe's defaults or a command-line override; only clients are refused it.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "nimbrelctl-core/scalar.h"
#include "nimbrelctl-protocol/settings.h"

namespace nimbrel::core::settings {

// A bound as fixed data; `bound()` gives the protocol's Bound.
struct BoundSpec {
  enum class Kind { Int, Float, Enum, Toggle, BoolValue, IntOrAuto };
  Kind kind = Kind::Toggle;
  std::int64_t min = 0;  // Int, IntOrAuto
  std::int64_t max = 0;
  double float_min = 0;  // Float
  double float_max = 0;
  std::span<const std::string_view> variants;  // Enum

  static constexpr BoundSpec ints(std::int64_t lo, std::int64_t hi) { return {Kind::Int, lo, hi, 0, 0, {}}; }
  static constexpr BoundSpec floats(double lo, double hi) { return {Kind::Float, 0, 0, lo, hi, {}}; }
  static constexpr BoundSpec one_of(std::span<const std::string_view> v) { return {Kind::Enum, 0, 0, 0, 0, v}; }
  static constexpr BoundSpec toggle() { return {Kind::Toggle, 0, 0, 0, 0, {}}; }
  static constexpr BoundSpec bool_value() { return {Kind::BoolValue, 0, 0, 0, 0, {}}; }
  static constexpr BoundSpec int_or_auto(std::int64_t lo, std::int64_t hi) {
    return {Kind::IntOrAuto, lo, hi, 0, 0, {}};
  }

  protocol::Bound bound() const;
};

// A key that clients may set.
struct Allowed {
  BoundSpec bound;
  std::optional<std::string_view> unit;
  protocol::Group group = protocol::Group::Server;
  bool advanced = false;
  std::string_view label;
  std::string_view help;
};

// A key that clients may not set, and why; the reason goes back to them.
struct Denied {
  std::string_view reason;
};

struct SchemaRow {
  std::string_view key;
  std::variant<Allowed, Denied> access;

  const Allowed* allowed() const { return std::get_if<Allowed>(&access); }
  const Denied* denied() const { return std::get_if<Denied>(&access); }
};

// Every row: the 39 allowed ones in schema order, then the 18 denied ones.
std::span<const SchemaRow> rows();

// The row whose key is exactly `key`, or null.
const SchemaRow* lookup(std::string_view key);

// The settable keys as the agent sends them to the website, in schema order,
// every entry unlocked.
std::vector<protocol::SettingSpec> schema();

// Checks a client's settings: unknown and denied keys and values out of
// their bound are all reported, in key order; with none, the accepted values
// (as normalised by the bound, an Int for a float setting becoming a Float).
std::expected<ScalarMap, std::vector<protocol::SettingError>> validate(const protocol::SettingsMap& settings);

// Checks one `-o key=value` override of the run command. A key the schema
// does not know or denies to clients passes unchecked; a toggle or
// bool_value takes the value's truthiness, an enum its rendered text.
std::expected<void, protocol::SettingError> check_override(std::string_view key, const ScalarValue& value);

// The two value types have the same four cases.
protocol::SettingValue to_setting_value(const ScalarValue& value);
ScalarValue to_scalar(const protocol::SettingValue& value);

}  // namespace nimbrel::core::settings
