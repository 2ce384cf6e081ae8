/*
 * Reads one YAML scalar into a typed setting and writes such a setting back as text.
 * scalar_from_yaml parses the text and leaves the choice of case to scalar_from_node. render and
 * truthy then switch on that case.
 */
#include "nimbrelctl-core/scalar.h"

#include "nimbrelctl-protocol/settings.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

namespace nimbrel::core {

std::string render_float(double d) {
  // Whole numbers that a reader could take for integers keep one decimal.
  if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e16) return protocol::plain_decimal(d) + ".0";
  // 1e16 lands here and gets no `.0`, as do fractions, NaN and the infinities.
  return protocol::plain_decimal(d);
}

std::string ScalarValue::render() const {
  switch (kind()) {
    case Kind::Bool:
      return as_bool() ? "true" : "false";
    case Kind::Int:
      return fmt::format("{}", as_int());
    case Kind::Float:
      return render_float(as_float());
    case Kind::Str:
      break;
  }
  return as_str();
}

bool ScalarValue::truthy() const {
  switch (kind()) {
    case Kind::Bool:
      return as_bool();
    case Kind::Int:
      return as_int() != 0;
    case Kind::Float:
      // -0.0 equals 0.0, so it counts as false too.
      return !(as_float() == 0.0);
    case Kind::Str:
      break;
  }
  return !as_str().empty();
}

yaml::Read<ScalarValue> scalar_from_node(const yaml::Node& node) {
  if (node.is_scalar()) {
    yaml::Resolved r = node.resolve();
    switch (r.type) {
      case yaml::ScalarType::Bool:
        return ScalarValue{r.boolean};
      case yaml::ScalarType::Int:
        // int_value is read only for negatives; 9223372036854775808, one past INT64_MAX, passes
        // both integer returns and becomes a Float.
        if (r.negative) return ScalarValue{r.int_value};
        if (r.uint_value <= static_cast<std::uint64_t>(INT64_MAX))
          return ScalarValue{static_cast<std::int64_t>(r.uint_value)};
        return ScalarValue{r.float_value};
      case yaml::ScalarType::Float:
        return ScalarValue{r.float_value};
      case yaml::ScalarType::String:
        return ScalarValue{node.text};
      case yaml::ScalarType::Null:
        // Null leaves the switch to join sequences and mappings at the refusal below.
        break;
    }
  }
  return yaml::refuse("data did not match any variant of untagged enum ScalarValue", node.mark);
}

yaml::Read<ScalarValue> scalar_from_yaml(std::string_view text) {
  auto node = yaml::load_one(text);
  if (!node) return yaml::refuse(std::move(node.error()));
  return scalar_from_node(*node);
}

}  // namespace nimbrel::core
