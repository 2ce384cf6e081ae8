#pragma once
// The value of one engine setting inside the recipe core: a recipe default, a
// launch override, a layered setting. It carries no tag of its own; its case
// follows from how the YAML was written (8888 is an Int, 8888.0 a Float,
// "8888" a Str). It is never JSON: settings that travel in messages are
// SettingValues, converted case by case by the schema checks.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>

#include "nimbrelctl-core/yaml.h"

namespace nimbrel::core {

struct ScalarValue {
  enum class Kind { Bool, Int, Float, Str };
  // The alternatives are in Kind's order; a literal picks its own case
  // (ScalarValue{true}, ScalarValue{5}, ScalarValue{0.9}, ScalarValue{"fp8"}).
  std::variant<bool, std::int64_t, double, std::string> value;

  Kind kind() const { return static_cast<Kind>(value.index()); }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_int() const { return kind() == Kind::Int; }
  bool is_float() const { return kind() == Kind::Float; }
  bool is_str() const { return kind() == Kind::Str; }
  bool as_bool() const { return std::get<bool>(value); }
  std::int64_t as_int() const { return std::get<std::int64_t>(value); }
  double as_float() const { return std::get<double>(value); }
  const std::string& as_str() const { return std::get<std::string>(value); }

  // The text the inference engine receives: "true"/"false", decimal digits,
  // a float's canonical text (3.0, 0.9, 10000000000000000, NaN, inf), or the
  // string itself, unquoted.
  std::string render() const;

  // Whether a switch flag is emitted for this value: false, 0, 0.0 and the
  // empty text count as false; everything else (a NaN, the text "no") as true.
  bool truthy() const;

  bool operator==(const ScalarValue&) const = default;
};

// Settings keyed by recipe setting key, in ascending byte order of the keys.
using ScalarMap = std::map<std::string, ScalarValue>;

// Reads a composed YAML node as a ScalarValue: Bool, then an Int that fits 64
// signed bits, then Float (any other integer too), then Str; null, sequences
// and mappings fail with "data did not match any variant of untagged enum
// ScalarValue".
yaml::Read<ScalarValue> scalar_from_node(const yaml::Node& node);

// Reads a text as one YAML document holding one value (the `-o KEY=VALUE`
// value). The YAML reader's own errors pass through.
yaml::Read<ScalarValue> scalar_from_yaml(std::string_view text);

// A float's canonical text, as ScalarValue::render writes it.
std::string render_float(double d);

}  // namespace nimbrel::core
