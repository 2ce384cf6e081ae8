/*
 * Checks setting values against their bounds and writes values, bounds, refusals and schema
 * entries as JSON, as diagnostic text or as a sentence for a person. read_settings_map turns a
 * JSON object into SettingValues by way of read_setting_value; Bound::check takes one such value
 * and returns either the value to keep or a SettingError, which message() puts into words and
 * to_json puts on the wire. SettingSpec and SettingError get their JSON and debug forms from the
 * Schema tables at the top, while values, maps, bounds and groups are written by hand. The
 * functions share only constants, and the name tables among these must stay in step with the enum
 * and variant orders in the header.
 */
#include "nimbrelctl-protocol/settings.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/ranges.h>

#include "nimbrelctl-protocol/json/codec.h"
#include "nimbrelctl-protocol/json/detail.h"
#include "nimbrelctl-protocol/record_json.h"
#include "nimbrelctl-protocol/overloaded.h"

namespace nimbrel::protocol::json::codec {

using BoundC = Via<Bound>;
using GroupC = Via<Group>;

// The one field list behind to_json, write_json and debug of a SettingSpec. A member added to the
// struct reaches those three only once it is listed here, and the quoted name is its JSON key.
template <>
struct Schema<SettingSpec> {
  static constexpr std::string_view name = "SettingSpec";
  static constexpr auto fields = std::tuple{
      field<&SettingSpec::key, Text>("key"),
      field<&SettingSpec::bound, BoundC>("bound"),
      field<&SettingSpec::label, Text>("label"),
      field<&SettingSpec::help, Text>("help"),
      field<&SettingSpec::unit, Opt<Text>>("unit"),
      field<&SettingSpec::group, GroupC>("group"),
      field<&SettingSpec::advanced, Bool>("advanced"),
      field<&SettingSpec::locked, Bool>("locked"),
  };
};

using SE = SettingError;

// Describes the union as a whole: `code` is the JSON key that tells the cases apart, and `held`
// points at the variant member holding the current case. Each alternative of SettingError::Detail
// has its own Schema below.
template <>
struct Schema<SE> {
  static constexpr std::string_view name = "SettingError", tag = "code";
  static constexpr auto held = &SE::detail;
};
// Each case carries two names: `camel` is the one debug shows, `wire` the one that travels as
// `code`. Changing a `wire` text changes the protocol, changing a `camel` text only the
// diagnostics.
template <>
struct Schema<SE::UnknownKey> {
  static constexpr std::string_view camel = "UnknownKey", wire = "unknown_key";
  static constexpr std::tuple fields{field<&SE::UnknownKey::key, Text>("key")};
};
template <>
struct Schema<SE::Denied> {
  using V = SE::Denied;
  static constexpr std::string_view camel = "Denied", wire = "denied";
  static constexpr std::tuple fields{field<&V::key, Text>("key"), field<&V::reason, Text>("reason")};
};
template <>
struct Schema<SE::OutOfRange> {
  using V = SE::OutOfRange;
  static constexpr std::string_view camel = "OutOfRange", wire = "out_of_range";
  static constexpr std::tuple fields{field<&V::key, Text>("key"), field<&V::min, Text>("min"),
                                     field<&V::max, Text>("max")};
};
template <>
struct Schema<SE::NotAVariant> {
  using V = SE::NotAVariant;
  static constexpr std::string_view camel = "NotAVariant", wire = "not_a_variant";
  static constexpr std::tuple fields{field<&V::key, Text>("key"), field<&V::allowed, List<Text>>("allowed")};
};
template <>
struct Schema<SE::WrongType> {
  using V = SE::WrongType;
  static constexpr std::string_view camel = "WrongType", wire = "wrong_type";
  static constexpr std::tuple fields{field<&V::key, Text>("key"), field<&V::expected, Text>("expected")};
};

}  // namespace nimbrel::protocol::json::codec

namespace nimbrel::protocol {
namespace {

using SettingErrorUnion = json::codec::Union<SettingError>;

// These complete the sentence in SettingError::message, as in "`port` expected a whole number",
// and also travel as the `expected` field, so they are worded to follow "expected".
constexpr std::string_view kWholeNumber = "a whole number";
constexpr std::string_view kNumber = "a number";
constexpr std::string_view kTrueOrFalse = "true or false";
constexpr std::string_view kAutoOrWholeNumber = "`auto` or a whole number";


SettingError wrong_type(std::string_view key, std::string_view expected) {
  return SettingError::WrongType{std::string(key), std::string(expected)};
}

// Shared by the Int and IntOrAuto bounds, with both ends allowed. For 1 to 65535, the value 65535
// passes, while 0 is refused with the texts "1" and "65535". A range with min above max refuses
// every value.
std::expected<SettingValue, SettingError> whole_in_range(std::string_view key, std::int64_t v, std::int64_t min,
                                                         std::int64_t max) {
  if (v < min || v > max) {
    return std::unexpected(SettingError::OutOfRange{std::string(key), fmt::format("{}", min), fmt::format("{}", max)});
  }
  return SettingValue(v);
}

// Indexed by the numeric value of Group, so the order must match the enumerators: Group::MemoryKv
// is 2 and gives "memory_kv". Reordering one side alone would mislabel settings without a compile
// error.
constexpr std::array<std::string_view, 6> kGroupNames = {"server",      "performance", "memory_kv",
                                                        "speculative", "tools_chat",  "topology"};
constexpr std::array<std::string_view, 6> kGroupCamel = {"Server",      "Performance", "MemoryKv",
                                                        "Speculative", "ToolsChat",   "Topology"};
// Indexed by Bound::kind.index(), so both tables follow the order of alternatives in Bound::Kind:
// IntOrAuto is index 5 and gives "int_or_auto" in JSON, "IntOrAuto" in debug text.
constexpr std::array<std::string_view, 6> kBoundNames = {"int", "float", "enum", "toggle", "bool_value", "int_or_auto"};
constexpr std::array<std::string_view, 6> kBoundCamel = {"Int", "Float", "Enum", "Toggle", "BoolValue", "IntOrAuto"};
std::string debug_strings(const std::vector<std::string>& texts) {
  return record_json::debug_list(texts, [](const std::string& t) { return json::debug_string(t); });
}

}  // namespace

// NaN and the infinities have no decimal digits, so they are answered by name before the digit
// writer is reached.
std::string plain_decimal(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  // The writer's shortest round-trip digits, laid out positionally whatever
  // the magnitude (a large value is padded with zeros rather than showing its
  // exact binary expansion), without the fraction the writer keeps.
  std::string out;
  json::detail::append_shortest(out, d, std::numeric_limits<int>::min(), std::numeric_limits<int>::max(), false);
  // Only an exact ".0" ending is cut: "10.0" becomes "10", while "10.05" and a bare "10" stay as
  // they are.
  if (out.ends_with(".0")) out.resize(out.size() - 2);
  return out;
}

// Compiles only while every case has a `key` member. The spelled-out return type keeps the result
// a reference into this error, so it must not outlive the error.
const std::string& SettingError::key() const {
  return std::visit([](const auto& e) -> const std::string& { return e.key; }, detail);
}

// One lambda per case and no catch-all, so a new case in Detail fails to compile until it gets a
// sentence here.
std::string SettingError::message() const {
  return std::visit(
      Overloaded{
          [](const UnknownKey& e) { return fmt::format("`{}` is not a setting this agent understands", e.key); },
          [](const Denied& e) { return fmt::format("`{}` cannot be set remotely: {}", e.key, e.reason); },
          [](const OutOfRange& e) { return fmt::format("`{}` must be between {} and {}", e.key, e.min, e.max); },
          [](const NotAVariant& e) { return fmt::format("`{}` must be one of: {}", e.key, fmt::join(e.allowed, ", ")); },
          [](const WrongType& e) { return fmt::format("`{}` expected {}", e.key, e.expected); },
      },
      detail);
}

// Type is tested before range, so a text given to an Int bound is WrongType and never OutOfRange.
// `key` is used only to name the setting in a refusal; whether that key exists is not looked at.
std::expected<SettingValue, SettingError> Bound::check(std::string_view key, const SettingValue& value) const {
  using Result = std::expected<SettingValue, SettingError>;
  // Toggle and BoolValue accept the same values, so they share this test. Numbers and texts are
  // not converted: 1 and "true" are both refused.
  auto boolean = [&]() -> Result {
    if (!value.is_bool()) return std::unexpected(wrong_type(key, kTrueOrFalse));
    return value;
  };
  return std::visit(
      Overloaded{
          [&](const Int& b) -> Result {
            if (!value.is_int()) return std::unexpected(wrong_type(key, kWholeNumber));
            return whole_in_range(key, value.as_int(), b.min, b.max);
          },
          [&](const Float& b) -> Result {
            double d = 0;
            if (value.is_int()) {
              // A whole number is welcome where a float is expected: for a bound of 0 to 1, Int 1
              // becomes 1.0, passes and is returned as a Float. Integers beyond 2^53 in size may
              // round here, before the range test sees them.
              d = static_cast<double>(value.as_int());
            } else if (value.is_float()) {
              d = value.as_float();
            } else {
              return std::unexpected(wrong_type(key, kNumber));
            }
            // Written so that NaN fails too.
            if (!(std::isfinite(d) && d >= b.min && d <= b.max)) {
              // plain_decimal keeps the range readable in the message: bounds of 0 and 0.5 show as
              // "0" and "0.5".
              return std::unexpected(SettingError::OutOfRange{std::string(key), plain_decimal(b.min), plain_decimal(b.max)});
            }
            return SettingValue(d);
          },
          [&](const Enum& b) -> Result {
            // A value that is not a text falls through to the same refusal as an unknown text, so
            // the caller gets the allowed list rather than WrongType. Matching is exact, including
            // case, and an empty variant list refuses everything.
            if (value.is_str()) {
              for (const std::string& v : b.variants) {
                if (v == value.as_str()) return SettingValue(v);
              }
            }
            return std::unexpected(SettingError::NotAVariant{std::string(key), b.variants});
          },
          [&](const Toggle&) { return boolean(); },
          [&](const BoolValue&) { return boolean(); },
          [&](const IntOrAuto& b) -> Result {
            // An integer is settled here, so one outside the range is OutOfRange. Whatever is
            // neither an integer nor exactly "auto", such as "Auto" or 2.0, ends as WrongType.
            if (value.is_int()) return whole_in_range(key, value.as_int(), b.min, b.max);
            if (value.is_str() && value.as_str() == "auto") return value;
            return std::unexpected(wrong_type(key, kAutoOrWholeNumber));
          },
      },
      kind);
}

json::Value to_json(const SettingValue& v) {
  return std::visit([](const auto& x) { return json::Value(x); }, v.storage());
}

// Appends straight to `out` without building a json::Value first, and leaves what `out` already
// holds in place.
void write_json(std::string& out, const SettingValue& v) {
  std::visit(Overloaded{
                 [&](bool b) { out.append(b ? "true" : "false"); },
                 [&](std::int64_t i) { json::write_int(out, i); },
                 [&](double d) { json::write_double(out, d); },
                 [&](const std::string& s) { json::write_string(out, s); },
             },
             v.storage());
}

json::Read<SettingValue> read_setting_value(const json::Value& v) {
  switch (v.type()) {
    case json::Type::Bool: return SettingValue(v.as_bool());
    case json::Type::Int: return SettingValue(v.as_int());
    case json::Type::Uint:
      // An unsigned reading stays an Int as long as it fits: 9223372036854775807 does, and
      // 9223372036854775808 becomes a Float. The limit is cast to unsigned so that both sides
      // compare as unsigned, and the cast to signed follows only after the test.
      if (v.as_uint() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return SettingValue(static_cast<std::int64_t>(v.as_uint()));
      }
      return SettingValue(static_cast<double>(v.as_uint()));
    case json::Type::Float: return SettingValue(v.as_double());
    case json::Type::String: return SettingValue(v.as_string());
    // Null is refused with the containers, so a Float that was not finite, and was therefore
    // written as null, does not read back as a value.
    case json::Type::Null:
    case json::Type::Array:
    case json::Type::Object: break;
  }
  return json::refuse("data did not match any variant of untagged enum SettingValue");
}

json::Value to_json(const SettingsMap& settings) {
  json::Value out = json::Value::object();
  for (const auto& [key, value] : settings) out.add(key, to_json(value));
  return out;
}

// Must give the same object as to_json above, but as text. The comma goes before each entry except
// the first, so an empty map gives "{}" and two entries give {"a":1,"b":true}.
void write_json(std::string& out, const SettingsMap& settings) {
  out.push_back('{');
  bool first = true;
  for (const auto& [key, value] : settings) {
    if (!first) out.push_back(',');
    first = false;
    json::write_string(out, key);
    out.push_back(':');
    write_json(out, value);
  }
  out.push_back('}');
}

json::Read<SettingsMap> read_settings_map(const json::Value& v) {
  return json::read_map<SettingValue>(v, read_setting_value);
}

json::Value to_json(const SettingError& e) { return SettingErrorUnion::write(e); }

json::Read<SettingError> read_setting_error(const json::Value& v) { return SettingErrorUnion::read(v); }

// `kind` is added first and the limits follow beside it, not nested: an Int bound of 1 to 65535
// has `kind` "int", `min` 1 and `max` 65535. Toggle and BoolValue have nothing to add, so `kind`
// alone tells them apart.
json::Value to_json(const Bound& b) {
  json::Value out = json::Value::object();
  out.add("kind", std::string(kBoundNames[b.kind.index()]));
  std::visit(Overloaded{
                 [&](const Bound::Int& r) {
                   out.add("min", r.min);
                   out.add("max", r.max);
                 },
                 [&](const Bound::Float& r) {
                   out.add("min", r.min);
                   out.add("max", r.max);
                 },
                 [&](const Bound::Enum& e) { out.add("variants", record_json::list(e.variants)); },
                 [](const Bound::Toggle&) {},
                 [](const Bound::BoolValue&) {},
                 [&](const Bound::IntOrAuto& r) {
                   out.add("min", r.min);
                   out.add("max", r.max);
                 },
             },
             b.kind);
  return out;
}

// The index is not checked, so `g` must be one of the named enumerators; a Group cast from some
// other number would read past the table.
json::Value to_json(Group g) { return json::Value(kGroupNames[static_cast<std::size_t>(g)]); }

json::Value to_json(const SettingSpec& s) { return json::codec::Record<SettingSpec>::write(s); }
void write_json(std::string& out, const SettingSpec& s) { json::codec::Record<SettingSpec>::put(out, s); }

// Names the case as well as the value, which the untagged JSON form does not: the text "5" shows
// as Str("5") and the number as Int(5).
std::string debug(const SettingValue& v) {
  return std::visit(Overloaded{
                        [](bool b) { return "Bool(" + record_json::debug_bool(b) + ")"; },
                        [](std::int64_t i) { return fmt::format("Int({})", i); },
                        [](double d) { return "Float(" + json::debug_double(d) + ")"; },
                        [](const std::string& s) { return "Str(" + json::debug_string(s) + ")"; },
                    },
                    v.storage());
}

std::string debug(const SettingsMap& settings) {
  std::string out = "{";
  for (const auto& [key, value] : settings) {
    // `out` starts as "{", so a size above 1 means an entry has already been written and a
    // separator is due.
    if (out.size() > 1) out += ", ";
    out += json::debug_string(key) + ": " + debug(value);
  }
  return out + "}";
}

std::string debug(const SettingError& e) { return SettingErrorUnion::debug(e); }

// Follows the same cases as to_json for Bound, with names from kBoundCamel. A new kind of bound
// needs an entry in both name tables and a lambda in both functions, as well as in Bound::check.
std::string debug(const Bound& b) {
  json::DebugStruct out(kBoundCamel[b.kind.index()]);
  std::visit(Overloaded{
                 [&](const Bound::Int& r) { out.field("min", std::to_string(r.min)).field("max", std::to_string(r.max)); },
                 [&](const Bound::Float& r) {
                   out.field("min", json::debug_double(r.min)).field("max", json::debug_double(r.max));
                 },
                 [&](const Bound::Enum& e) { out.field("variants", debug_strings(e.variants)); },
                 [](const Bound::Toggle&) {},
                 [](const Bound::BoolValue&) {},
                 [&](const Bound::IntOrAuto& r) {
                   out.field("min", std::to_string(r.min)).field("max", std::to_string(r.max));
                 },
             },
             b.kind);
  return out.finish();
}

std::string debug(Group g) { return std::string(kGroupCamel[static_cast<std::size_t>(g)]); }

std::string debug(const SettingSpec& s) { return json::codec::Record<SettingSpec>::debug(s); }

}  // namespace nimbrel::protocol
