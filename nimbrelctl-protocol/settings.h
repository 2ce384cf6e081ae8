#pragma once
// The engine settings a user or the website may change: what values one
// setting accepts (Bound), where the website lists it (Group), one schema
// entry (SettingSpec), a value as it travels (SettingValue) and why a value
// was refused (SettingError). Bound::check is the single place a value is
// held against its bound; which keys exist or may be set remotely is the
// schema's business, not this module's.
#include <concepts>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "nimbrelctl-protocol/json/json.h"

namespace nimbrel::protocol {

// One setting's value: a boolean, a signed 64-bit integer, a double or a
// text. On the wire it carries no tag; its JSON type tells the case.
class SettingValue {
 public:
  enum class Kind { Bool, Int, Float, Str };
  using Storage = std::variant<bool, std::int64_t, double, std::string>;

  SettingValue() : v_(false) {}
  SettingValue(bool b) : v_(b) {}
  // Any integer type whose every value fits a signed 64-bit integer.
  template <std::integral I>
    requires(!std::same_as<I, bool> && (std::is_signed_v<I> || sizeof(I) < sizeof(std::int64_t)))
  SettingValue(I i) : v_(static_cast<std::int64_t>(i)) {}
  SettingValue(double d) : v_(d) {}
  SettingValue(std::string s) : v_(std::move(s)) {}
  SettingValue(std::string_view s) : v_(std::string(s)) {}
  SettingValue(const char* s) : v_(std::string(s)) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_int() const { return kind() == Kind::Int; }
  bool is_float() const { return kind() == Kind::Float; }
  bool is_str() const { return kind() == Kind::Str; }

  // Calling the accessor of another case is a programming error.
  bool as_bool() const { return std::get<bool>(v_); }
  std::int64_t as_int() const { return std::get<std::int64_t>(v_); }
  double as_float() const { return std::get<double>(v_); }
  const std::string& as_str() const { return std::get<std::string>(v_); }
  const Storage& storage() const { return v_; }

  bool operator==(const SettingValue&) const = default;

 private:
  Storage v_;
};

// Setting values by key; iterates in ascending byte order of the keys.
using SettingsMap = std::map<std::string, SettingValue>;

// Why one setting value was refused. Every case names the key.
struct SettingError {
  struct UnknownKey {
    std::string key;
    bool operator==(const UnknownKey&) const = default;
  };
  struct Denied {
    std::string key;
    std::string reason;  // why the key may not be set; from the schema
    bool operator==(const Denied&) const = default;
  };
  struct OutOfRange {
    std::string key;
    std::string min;  // the bounds as Bound::check writes them
    std::string max;
    bool operator==(const OutOfRange&) const = default;
  };
  struct NotAVariant {
    std::string key;
    std::vector<std::string> allowed;  // every variant of the bound, in order
    bool operator==(const NotAVariant&) const = default;
  };
  struct WrongType {
    std::string key;
    std::string expected;  // "a whole number", "a number", ...
    bool operator==(const WrongType&) const = default;
  };
  using Detail = std::variant<UnknownKey, Denied, OutOfRange, NotAVariant, WrongType>;

  SettingError(UnknownKey e) : detail(std::move(e)) {}
  SettingError(Denied e) : detail(std::move(e)) {}
  SettingError(OutOfRange e) : detail(std::move(e)) {}
  SettingError(NotAVariant e) : detail(std::move(e)) {}
  SettingError(WrongType e) : detail(std::move(e)) {}

  const std::string& key() const;
  // "`port` must be between 1 and 65535", ...: the text `run` shows as is
  // and the rank service joins into its refusal.
  std::string message() const;

  bool operator==(const SettingError&) const = default;

  Detail detail;
};

// What values one setting accepts.
struct Bound {
  struct Int {  // both ends inclusive
    std::int64_t min = 0;
    std::int64_t max = 0;
    bool operator==(const Int&) const = default;
  };
  struct Float {  // both ends inclusive
    double min = 0;
    double max = 0;
    bool operator==(const Float&) const = default;
  };
  struct Enum {  // exact texts; a refusal lists them in this order
    std::vector<std::string> variants;
    bool operator==(const Enum&) const = default;
  };
  // A bare engine switch.
  struct Toggle {
    bool operator==(const Toggle&) const = default;
  };
  // An engine flag that carries true or false.
  struct BoolValue {
    bool operator==(const BoolValue&) const = default;
  };
  // A whole number in range, or the text "auto".
  struct IntOrAuto {
    std::int64_t min = 0;
    std::int64_t max = 0;
    bool operator==(const IntOrAuto&) const = default;
  };
  using Kind = std::variant<Int, Float, Enum, Toggle, BoolValue, IntOrAuto>;

  Bound(Int b) : kind(b) {}
  Bound(Float b) : kind(b) {}
  Bound(Enum b) : kind(std::move(b)) {}
  Bound(Toggle b) : kind(b) {}
  Bound(BoolValue b) : kind(b) {}
  Bound(IntOrAuto b) : kind(b) {}

  // The accepted value (an Int given to a float bound comes back as a
  // Float), or the refusal naming `key`: only OutOfRange, NotAVariant or
  // WrongType.
  std::expected<SettingValue, SettingError> check(std::string_view key, const SettingValue& value) const;

  bool operator==(const Bound&) const = default;

  Kind kind;
};

// Where the website lists a setting, in the website's order.
enum class Group { Server, Performance, MemoryKv, Speculative, ToolsChat, Topology };

// One entry of the settings schema the agent sends to the website.
struct SettingSpec {
  std::string key;
  Bound bound;
  std::string label;
  std::string help;
  std::optional<std::string> unit;  // "tokens", "ms", "MB", "s"; absent when unit-less
  Group group = Group::Server;
  bool advanced = false;
  bool locked = false;  // the agent always sends false

  bool operator==(const SettingSpec&) const = default;
};

// A bound written for a person: the fewest digits that read back as the
// same double, never an exponent, no fraction when whole (0.1, 1, 1e16 as
// 10000000000000000).
std::string plain_decimal(double d);

// ---------------------------------------------------------------- JSON
// A SettingValue is untagged: true/false, an integer, a float (null when
// not finite), a string. Reading tells the case by the JSON type; an integer
// beyond the signed 64-bit range reads as the nearest Float, and anything
// else is "data did not match any variant of untagged enum SettingValue".
// A settings map is an object in ascending key order; reading keeps the
// last of a repeated key. A SettingError is tagged by `code` (a name or, in
// a nested reading, its index) followed by its fields. Bound (tagged by
// `kind`), Group and SettingSpec are only ever written.

json::Value to_json(const SettingValue& v);
void write_json(std::string& out, const SettingValue& v);
json::Read<SettingValue> read_setting_value(const json::Value& v);

json::Value to_json(const SettingsMap& settings);
void write_json(std::string& out, const SettingsMap& settings);
json::Read<SettingsMap> read_settings_map(const json::Value& v);

json::Value to_json(const SettingError& e);
json::Read<SettingError> read_setting_error(const json::Value& v);

json::Value to_json(const Bound& b);
json::Value to_json(Group g);
json::Value to_json(const SettingSpec& s);
void write_json(std::string& out, const SettingSpec& s);

// `Int(5)`, `Str("auto")`; `{"port": Int(8000)}`;
// `OutOfRange { key: "port", min: "1", max: "65535" }`; and so on.
std::string debug(const SettingValue& v);
std::string debug(const SettingsMap& settings);
std::string debug(const SettingError& e);
std::string debug(const Bound& b);
std::string debug(Group g);
std::string debug(const SettingSpec& s);

}  // namespace nimbrel::protocol

template <>
struct fmt::formatter<nimbrel::protocol::SettingError> : fmt::formatter<std::string_view> {
  auto format(const nimbrel::protocol::SettingError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
