#include "nimbrelctl-core/scalar.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

namespace nimbrel::core {

std::string shortest_decimal(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  // The shortest round-trip digits come from the scientific form; they are
  // then laid out positionally, padded with zeros rather than carrying the
  // exact binary expansion of a large value.
  char buf[40];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  std::size_t e = sci.find('e');
  std::string digits(1, sci.front());
  if (e > 1) digits.append(sci.substr(2, e - 2));
  std::string_view exp_text = sci.substr(e + 1);
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  int exponent = 0;
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  const long point = exponent + 1;  // digits before the decimal point
  const auto count = static_cast<long>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= count) {
    out += digits;
    out.append(static_cast<std::size_t>(point - count), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point));
  }
  return out;
}

std::string render_float(double d) {
  // Whole numbers that a reader could take for integers keep one decimal.
  if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e16) return shortest_decimal(d) + ".0";
  return shortest_decimal(d);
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
        if (r.negative) return ScalarValue{r.int_value};
        if (r.uint_value <= static_cast<std::uint64_t>(INT64_MAX))
          return ScalarValue{static_cast<std::int64_t>(r.uint_value)};
        return ScalarValue{r.float_value};
      case yaml::ScalarType::Float:
        return ScalarValue{r.float_value};
      case yaml::ScalarType::String:
        return ScalarValue{node.text};
      case yaml::ScalarType::Null:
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
